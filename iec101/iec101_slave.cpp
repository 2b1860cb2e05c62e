/*
 * Runs the IEC 101 slave. Start builds one channel thread per configured port, all sharing one
 * point set, then registers itself as the value consumer and resumes the threads. Stop terminates
 * and joins the threads and unregisters. A shared mutex guards the channel list: it is held
 * exclusively only to install or remove the list, and shared for fan-out and queries. started_
 * makes Set_101_value return early until Start finishes.
 */
#include "iec101/iec101_slave.h"

#include <algorithm>
#include <mutex>

#include "core/config.h"
#include "core/tag.h"
#include "iec101/type_ident101.h"

namespace tamrel::iec101 {

Iec101Slave::~Iec101Slave() { Stop_101_slave(); }

void Iec101Slave::Start_101_slave() {
  started_ = false;
  const TProjectConfig& cfg = Config();
  // Configuration entries are used from index 1, so at most size-1 channels are built; Kol 3 with
  // three entries builds two.
  const int kol = std::min<int>(cfg.Kol_iec101_slave,
                                static_cast<int>(cfg.iec101_slave_cfg.size()) - 1);
  if (kol > 0) {
    (void)TypeIdentList101();
    const std::vector<Tiec101_tag> points = BuildPoints101(Core());
    std::vector<std::unique_ptr<Tiec101_slave_thread>> threads;
    for (int j = 1; j <= kol; ++j)
      threads.push_back(std::make_unique<Tiec101_slave_thread>(
          j, cfg.iec101_slave_cfg[static_cast<size_t>(j)], points));
    {
      // Threads are created outside the lock and installed in one exclusive step.
      std::unique_lock<std::shared_mutex> g(mu_);
      iec101_slave_threads = std::move(threads);
    }
    // The hook goes in before the resume, but Set_101_value still returns early until started_ is
    // set below.
    Consumers().iec101.Set(this);
    std::shared_lock<std::shared_mutex> g(mu_);
    for (auto& t : iec101_slave_threads) t->Resume();
  }
  started_ = true;
}

void Iec101Slave::Stop_101_slave() {
  // The threads enter the command entry, whose fan-out comes back into the hook: they are
  // ended and joined without the list lock held. Only this stop takes channels out.
  std::vector<Tiec101_slave_thread*> running;
  {
    std::shared_lock<std::shared_mutex> g(mu_);
    // Raw pointers are collected under the shared lock; the list keeps ownership until it is
    // swapped out below.
    for (auto& t : iec101_slave_threads) running.push_back(t.get());
  }
  for (Tiec101_slave_thread* t : running) t->Terminate();
  // Every thread is told to terminate before any is joined, so they wind down together.
  for (Tiec101_slave_thread* t : running) t->WaitFor();
  std::vector<std::unique_ptr<Tiec101_slave_thread>> gone;
  {
    std::unique_lock<std::shared_mutex> g(mu_);
    // The threads are destroyed when gone leaves scope, after the exclusive lock is released.
    gone.swap(iec101_slave_threads);
  }
  // The hook is cleared only if it still points at this slave.
  if (Consumers().iec101.IsSet() && &Consumers().iec101.Get() == this)
    Consumers().iec101.Set(nullptr);
}

void Iec101Slave::Set_101_value(int kind, int reg, int n, int point_index, int state,
                                double value, TDateTime time, int quality) {
  (void)reg;
  if (!started_.load(std::memory_order_acquire)) return;
  std::shared_lock<std::shared_mutex> g(mu_);
  for (auto& t : iec101_slave_threads)
    if (t->accepting_values()) t->points().SetValue(kind, n, point_index, state, value, time, quality);
}

int Iec101Slave::ChannelCount() const {
  std::shared_lock<std::shared_mutex> g(mu_);
  return static_cast<int>(iec101_slave_threads.size());
}

bool Iec101Slave::ChannelRunning(int j) const {
  std::shared_lock<std::shared_mutex> g(mu_);
  // j is 1-based against a 0-based list; out-of-range j gives false.
  return j >= 1 && j <= static_cast<int>(iec101_slave_threads.size()) &&
         iec101_slave_threads[static_cast<size_t>(j - 1)]->start_ok();
}

}  // namespace tamrel::iec101
