// Once-a-minute sweeps of the periodic step: release of bounce-blocked tags and the
// watchdog of tag locks held longer than 30 s ("crit_sect.txt"). The watchdog runs on a
// thread of its own, so that no store waiting for a tag lock on a loop thread delays it.
#pragma once
#include <condition_variable>
#include <mutex>
#include <thread>

namespace tamrel {

void Drebezg_unblock();
void Check_crit_sections();

// The thread of the tag-lock watchdog: every second it calls Check_crit_sections, which
// sweeps when its minute has come. Runs from Start to Stop (both may be called again).
class TCritSectionsThread {
 public:
  TCritSectionsThread() = default;
  ~TCritSectionsThread();
  TCritSectionsThread(const TCritSectionsThread&) = delete;
  TCritSectionsThread& operator=(const TCritSectionsThread&) = delete;

  void Start();
  // Returns when the thread has ended.
  void Stop();
  bool Running() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread th_;
};

}  // namespace tamrel
