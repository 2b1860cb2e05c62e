// Periodic tag maintenance: release of bounce-blocked tags and the tag-lock watchdog. Each
// sweep runs at most once a minute (monotonic clock); the first call sweeps at once.
#include "core/tag_maintenance.h"

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/tag.h"
#include "core/utils.h"
#include "core/value_path.h"

namespace tamrel {

namespace {

constexpr int64_t kSweepMs = 60000;
constexpr int64_t kCritSectionMs = 30000;

std::atomic<int64_t> g_last_unblock_mono{0};
std::atomic<int64_t> g_last_crit_mono{0};

// True when a minute has passed since the last sweep (or there was none); claims the sweep,
// so that of two threads asking at once only one sweeps.
bool SweepDue(std::atomic<int64_t>& last_mono, std::atomic<TDateTime>& last_time) {
  const int64_t now = MonoMs();
  int64_t last = last_mono.load();
  if (last_time.load() != 0 && last != 0 && now - last <= kSweepMs) return false;
  if (!last_mono.compare_exchange_strong(last, now)) return false;
  last_time.store(Now());
  return true;
}

}  // namespace

void Drebezg_unblock() {
  CoreContext& c = Core();
  if (!SweepDue(g_last_unblock_mono, c.Last_drebezg_unblock_time)) return;
  const int kol = c.Kol_tx.load();
  for (int k = 1; k <= kol; ++k) {
    Tx2& t = c.Tx_arr[k];
    int32_t value = 0;
    TDateTime src = 0, srv = 0;
    {
      TagGuard g(t);
      Tdrebezg& d = t.drebezg(g);
      if (!d.is_control_drebezg || !d.value_is_blocked) continue;
      if (!MonoElapsed(d.Last_changed_mono_ms, d.Second * 1000.0)) continue;
      d.value_is_blocked = false;
      value = d.Real_value_TS;
      src = t.Source_timestamp1(g);
      srv = t.Server_timestamp1(g);
    }
    Set_val_from_source(t.perem, k, std::to_string(value), 192, Time_or_Now(src),
                        Time_or_Now(srv));
  }
}

void Check_crit_sections() {
  CoreContext& c = Core();
  if (!SweepDue(g_last_crit_mono, c.Last_crit_sections_check_time)) return;
  const int kol = c.Kol_tx.load();
  for (int k = 1; k <= kol; ++k) {
    Tx2& t = c.Tx_arr[k];
    if (!t.section_tx_is_entered.load()) continue;
    if (!(t.last_time_enter_to_section_tx.load() > 1)) continue;
    if (t.SectionTxAgeMs() <= kCritSectionMs) continue;
    Log_to_file_nocs(" Обнаружена несброшенная критическая секция " + t.perem, "crit_sect.txt");
    t.ForceReleaseSectionTx();
    Log_to_file_nocs(" сброшена критическая секция " + t.perem, "crit_sect.txt");
  }
}

TCritSectionsThread::~TCritSectionsThread() { Stop(); }

void TCritSectionsThread::Start() {
  std::lock_guard<std::mutex> g(mu_);
  if (th_.joinable()) return;
  stop_ = false;
  th_ = std::thread([this] {
    std::unique_lock<std::mutex> lk(mu_);
    while (!stop_) {
      lk.unlock();
      Check_crit_sections();
      lk.lock();
      cv_.wait_for(lk, std::chrono::seconds(1), [this] { return stop_; });
    }
  });
}

void TCritSectionsThread::Stop() {
  std::thread th;
  {
    std::lock_guard<std::mutex> g(mu_);
    stop_ = true;
    th = std::move(th_);
  }
  cv_.notify_all();
  if (th.joinable()) th.join();
}

bool TCritSectionsThread::Running() const {
  std::lock_guard<std::mutex> g(mu_);
  return th_.joinable();
}

}  // namespace tamrel
