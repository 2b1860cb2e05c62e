#include "opcda/opc_probe.h"

#include <sys/resource.h>
#include <unistd.h>

#include "core/log.h"
#include "core/tag.h"

namespace tamrel {

namespace {

constexpr const char* kProbeLog = "OPC_Connect_Thread.txt";

void ProbeLog(const char* text) {
  if (Core().SaveLogFlag.load(std::memory_order_relaxed)) Write_log(text, kProbeLog);
}

}  // namespace

TOPC_Connect_Thread::TOPC_Connect_Thread(com::IComRuntime& rt, TLostOpcServer lost, std::function<void()> obtained)
    : rt_(rt), lost_(std::move(lost)), obtained_(std::move(obtained)) {}

TOPC_Connect_Thread::~TOPC_Connect_Thread() { Join(); }

void TOPC_Connect_Thread::Start() {
  th_ = std::thread([this] { Execute(); });
}

void TOPC_Connect_Thread::Join() {
  if (th_.joinable()) th_.join();
}

bool TOPC_Connect_Thread::Probe(com::IComRuntime& rt, const TLostOpcServer& lost) {
  std::shared_ptr<com::IOPCServer> server;
  try {
    if (lost.computer.empty()) {
      server = com::CreateComObject(rt, com::ProgIDToClassID(rt, lost.server));
    } else if (!lost.server.empty() && lost.server[0] == '{') {
      server = com::CreateRemoteComObject(rt, lost.computer, com::StringToGuid(lost.server));
    } else if (!lost.guid.IsNull()) {
      server = com::CreateRemoteComObject(rt, lost.computer, lost.guid);
    }
  } catch (...) {
    server.reset();
  }
  // The object obtained is only a sign of life; it is released here.
  return server != nullptr;
}

void TOPC_Connect_Thread::Execute() {
  // A probe runs below the priority of the service thread.
  ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 5);
  try {
    ProbeLog("OPC_Connect_Thread.start");
    if (Probe(rt_, lost_) && obtained_) obtained_();
    ProbeLog("OPC_Connect_Thread.end");
  } catch (...) {
  }
  done_ = true;
}

}  // namespace tamrel
