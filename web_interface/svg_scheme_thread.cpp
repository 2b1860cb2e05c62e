#include "web_interface/svg_scheme_thread.h"

#include <mutex>

#include "core/config.h"
#include "platform/thread_priority.h"
#include "web_interface/tx_groups.h"

namespace tamrel {

namespace {

// The scheme thread runs one nice level below the process, as the link threads do.
constexpr int kSchemeThreadNiceSteps = 1;

std::mutex& ThreadMutex() {
  static std::mutex* m = new std::mutex();
  return *m;
}
// Svg_create_thr: the scheme thread of the current service start.
std::unique_ptr<Tsvg_create_thread>& Svg_create_thr() {
  static auto* p = new std::unique_ptr<Tsvg_create_thread>();
  return *p;
}

}  // namespace

Tsvg_create_thread::Tsvg_create_thread(TSvgSchemeTable table)
    : table_(std::move(table)), thread_([this] { Execute(); }) {}

Tsvg_create_thread::~Tsvg_create_thread() { TerminateAndJoin(); }

void Tsvg_create_thread::Execute() {
  platform::LowerCurrentThreadPriority(kSchemeThreadNiceSteps);
  // A failure ends the preparation; the schemes written before it keep their files.
  try {
    PrepareSvgSchemes(table_, &stop_);
  } catch (...) {
  }
  done_.store(true, std::memory_order_release);
}

void Tsvg_create_thread::TerminateAndJoin() {
  stop_.store(true, std::memory_order_relaxed);
  if (thread_.joinable()) thread_.join();
}

const TSvgSchemeTable* Tsvg_create_thread::Result() const {
  return done_.load(std::memory_order_acquire) ? &table_ : nullptr;
}

void StartSvgCreateThread() {
  PrepareTagGroups();
  std::lock_guard<std::mutex> lock(ThreadMutex());
  auto& thr = Svg_create_thr();
  thr.reset();
  thr = std::make_unique<Tsvg_create_thread>(TSvgSchemeTable::FromConfig(Config()));
}

void StopSvgCreateThread() {
  std::lock_guard<std::mutex> lock(ThreadMutex());
  if (auto& thr = Svg_create_thr()) thr->TerminateAndJoin();
}

const TSvgSchemeTable* PreparedSchemes() {
  std::lock_guard<std::mutex> lock(ThreadMutex());
  const auto& thr = Svg_create_thr();
  return thr ? thr->Result() : nullptr;
}

}  // namespace tamrel
