// The value entry: every source stores a new value into a tag here.
#include <string>

#include "core/log.h"
#include "core/numfmt.h"
#include "core/tag.h"
#include "core/utils.h"
#include "core/value_path.h"
#include "core/value_path_internal.h"
#include "core/value_texts.h"

namespace tamrel {

namespace {

constexpr int64_t kStaleLockMs = 2000;
constexpr int kMaxNesting = 8;

thread_local int t_nesting = 0;

struct NestingScope {
  NestingScope() { ++t_nesting; }
  ~NestingScope() { --t_nesting; }
};

bool TakesLockForNormalisation(uint8_t slot) {
  return slot == kSlotInternal || slot == kSlotOpcUaClient;
}
bool UnderStaleLockRule(uint8_t slot) {
  return slot == kSlotInternal || slot == kSlotDevice || slot == kSlotOpcUaClient;
}

// A lock of this tag marked as held longer than 2 s is released before the next store.
void StaleLockRule(Tx2& t, bool clear_mark) {
  if (t.section_tx_is_entered.load(std::memory_order_relaxed) &&
      t.SectionTxAgeMs() > kStaleLockMs) {
    if (clear_mark)
      t.ForceReleaseSectionTx();
    else
      t.section_tx.ForceRelease();
  }
}

// Takes the tag lock for one step and releases it on every way out. A take that finds the
// lock held by another past the wait's deadline leaves the step without the lock (taken()
// false).
class SectionScope {
 public:
  SectionScope(Tx2& t, bool take, bool stamp, bool always_clear = true)
      : t_(t), clear_(always_clear || take) {
    if (!take) return;
    if (stamp) {
      took_ = t_.EnterSectionTx();
    } else {
      took_ = t_.section_tx.EnterUntil(TagLockDeadline());
      if (took_) t_.section_tx_is_entered.store(true, std::memory_order_relaxed);
    }
    failed_ = !took_;
  }
  ~SectionScope() {
    if (clear_ && !failed_) t_.section_tx_is_entered.store(false, std::memory_order_relaxed);
    if (took_) t_.section_tx.Leave();
  }
  SectionScope(const SectionScope&) = delete;
  SectionScope& operator=(const SectionScope&) = delete;
  // The lock was to be taken and stayed held by another.
  bool failed() const { return failed_; }

 private:
  Tx2& t_;
  bool took_ = false;
  bool failed_ = false;
  bool clear_;
};

void LogLockHeld(const std::string& name, const std::string& what) {
  Write_log("Ошибка Set_val_from_source " + name + ": критическая секция тэга занята дольше " +
                std::to_string(kTagLockWaitMs / 1000) + " с, " + what,
            "log_service.txt");
}

}  // namespace

bool Check_drebezg(int n, std::string& text) {
  try {
    CoreContext& c = Core();
    if (!c.ValidTag(n)) return false;
    Tx2& t = c.Tx_arr[n];
    TagGuard g(t);
    Tdrebezg& d = t.drebezg(g);
    const TDateTime now = Now();
    const int64_t now_ms = MonoMs();
    d.Real_value_TS = TruncToInt32(t.AsFloat(g));
    // The window is measured on the monotonic clock; the date-times are kept for display.
    if (MonoElapsed(d.Last_operation_mono_ms, d.Second * 1000.0)) {
      d.Last_changed_time_good = now;
      d.Last_changed_mono_ms = now_ms;
      d.Count_of_operation_real = 0;
    }
    if (d.Real_value_TS != d.old_value1 || t.slot != kSlotInternal) {
      d.Last_operation_time = now;
      d.Last_operation_mono_ms = now_ms;
      ++d.Count_of_operation_real;
    }
    if (d.Count_of_operation_real > d.permiss_Count_of_operation) {
      t.Quality(g) = 0;
      text = "??";
      d.value_is_blocked = true;
      return true;
    }
    return false;
  } catch (...) {
    return false;
  }
}

namespace {

// Set_val_from_source, and the restore of a saved value when `restore` is set.
void StoreValue(const std::string& name, int n, const std::string& text, int quality,
                TDateTime source_time, TDateTime server_time, bool restore) {
  CoreContext& c = Core();
  // 1. Number and name.
  if (!c.ValidTag(n)) return;
  Tx2& t = c.Tx_arr[n];
  t.Step_izm.store(1, std::memory_order_relaxed);
  if (t.perem != name) return;
  if (t_nesting >= kMaxNesting) {
    Write_log("Ошибка Set_val_from_source " + name + ": вложенность больше " +
                  std::to_string(kMaxNesting) + ", значение " + text + " не записано",
              "log_service.txt");
    return;
  }
  NestingScope nesting;
  // Every wait of this store for the tag lock together ends within the bound.
  TagLockWaitScope wait_bound;
  const uint8_t slot = t.slot;
  // A tag with a formula compares raw texts in its change test (the old text keeps the last
  // result); a restored value is already a result.
  const bool raw_change_test = HasFormulaStep(t) && !restore;

  std::string work = text;   // the working text
  std::string value_text;    // Text as stored by this call
  std::string old_text;      // the previous old text, handed to the fan-out
  bool filter_on = false;
  // 2. Normalisation.
  {
    if (UnderStaleLockRule(slot)) StaleLockRule(t, true);
    SectionScope lock(t, TakesLockForNormalisation(slot), true);
    if (lock.failed()) {
      LogLockHeld(name, "значение " + text + " не записано");
      return;
    }
    t.Step_izm.store(2, std::memory_order_relaxed);
    TagGuard g(t);
    if (restore) {
      // Tested and claimed with the store: a value a source stored since start stays.
      if (t.is_set_val(g)) return;
      t.Do_not_write_this_timestamp_to_arch_chg(g) = source_time;
    }
    t.is_set_val(g) = true;
    Tdrebezg& d = t.drebezg(g);
    filter_on = d.is_control_drebezg;
    if (filter_on) d.old_value1 = TruncToInt32(t.AsFloat(g));
    std::string& cur = t.Text(g);
    if (t.Block_val(g)) {
      cur = FormatNumber(t.Value_Blocked(g));
    } else {
      if (text == "True")
        cur = "1";
      else if (text == "False")
        cur = "0";
      else
        cur = text;
      double v;
      if (ParseNumber(cur, v)) {
        t.AsFloat(g) = v;
        t.Quality(g) = 192;
      } else {
        t.Quality(g) = 0;
      }
    }
    t.Step_izm.store(3, std::memory_order_relaxed);
    if (cur.size() > 1 && cur.find("E-", 1) != std::string::npos) {
      work = "0";
      cur = "0";
      t.AsFloat(g) = 0;
      t.Quality(g) = 192;
    }
    // 3. Change test: claims the new text as the old one in the same step, so two stores of
    // one text never both fan out.
    t.Step_izm.store(4, std::memory_order_relaxed);
    std::string& old = c.Old_val_arr(n, g);
    if (raw_change_test) {
      std::string& raw = t.Raw_text(g);
      if (raw == cur) return;
      raw = cur;
      old_text = old;
    } else {
      if (old == cur) return;
      old_text = old;
      old = cur;
    }
    value_text = cur;
    // 4. Time stamps.
    if (quality > 0) {
      t.Server_timestamp1(g) = server_time;
      t.Source_timestamp1(g) = source_time;
    }
    t.Step_izm.store(5, std::memory_order_relaxed);
    // 5. Last good value.
    if (work.find('?') == std::string::npos) t.Last_good_value_d(g) = NumberOr(cur, 0.0);
    t.Step_izm.store(990, std::memory_order_relaxed);
  }

  // 6. Fan-out (internal tags under their lock). The change is claimed already: when another
  // took the lock meanwhile and holds it past the bound, the change still goes out, without
  // the lock, rather than be lost.
  bool logged = false;
  {
    SectionScope lock(t, slot == kSlotInternal, false, false);
    if (lock.failed()) {
      LogLockHeld(name, "изменение " + value_text + " передано без неё");
      logged = true;
    }
    if (filter_on) {
      if (Check_drebezg(n, work)) {
        {
          TagGuard g(t);
          t.Text(g) = work;
        }
        value_text = work;
      }
      t.Step_izm.store(991, std::memory_order_relaxed);
    } else {
      t.Step_izm.store(992, std::memory_order_relaxed);
    }
    FanOut(t.perem, n, value_text, old_text, restore);
  }
  t.Step_izm.store(filter_on ? 994 : 993, std::memory_order_relaxed);

  // 7. Old value := the final Text.
  t.Step_izm.store(1000, std::memory_order_relaxed);
  if (UnderStaleLockRule(slot)) StaleLockRule(t, false);
  t.Step_izm.store(1001, std::memory_order_relaxed);
  {
    SectionScope lock(t, TakesLockForNormalisation(slot), true);
    if (lock.failed() && !logged) LogLockHeld(name, "старое значение записано без неё");
    t.Step_izm.store(1002, std::memory_order_relaxed);
    TagGuard g(t);
    c.Old_val_arr(n, g) = t.Text(g);
    t.Step_izm.store(1003, std::memory_order_relaxed);
  }
  t.Step_izm.store(1004, std::memory_order_relaxed);
}

}  // namespace

void Set_val_from_source(const std::string& name, int n, const std::string& text, int quality,
                         TDateTime source_time, TDateTime server_time) {
  StoreValue(name, n, text, quality, source_time, server_time, false);
}

void Restore_saved_value(const std::string& name, int n, const std::string& text, int quality,
                         TDateTime time) {
  StoreValue(name, n, text, quality, time, time, true);
}

void Set_val_from_source(const std::string& name, int n, const std::string& text, double number,
                         bool boolean, int quality, TDateTime source_time,
                         TDateTime server_time) {
  (void)number;
  (void)boolean;
  Set_val_from_source(name, n, text, quality, source_time, server_time);
}

}  // namespace tamrel
