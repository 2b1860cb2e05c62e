/*
 * Hosts driver plug-in libraries in five fixed slots. Start_plugins finds the slots that tags use,
 * loads and initialises each library, then gives each loaded slot a thread. That thread maps
 * plug-in tag numbers to project tags, registers a per-slot callback and starts polling. It then
 * loops: it calls _WorkTimer, serves queued writes, does manual reads and runs a change watchdog.
 * Reads and callbacks store values through Set_val_from_source. Stop_plugins blocks callbacks,
 * drains them, signals the threads and waits for them within a deadline, drops unsent writes and
 * calls _StopPolling. Libraries stay loaded.
 */
#include "bridges/plugin_host.h"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <map>
#include <mutex>
#include <utility>

#include "bridges/lib_entries.h"
#include "core/codepage.h"
#include "core/config.h"
#include "core/log.h"
#include "core/log_rate.h"
#include "core/numfmt.h"
#include "core/progdir.h"
#include "core/tag.h"
#include "core/value_path.h"
#include "platform/dynlib.h"
#include "platform/thread_priority.h"

namespace tamrel {

// Indexed by slot number, with element 0 empty; the names build the library file names and the log
// lines.
const std::array<const char*, kPlgSlots + 1> kPluginSlotNames = {"", "iec104", "mercury", "set4", "universal",
                                                                 "iec101"};

namespace {

// The buffer size counted in UTF-16 units, not bytes.
constexpr size_t kLentUnits = TAMREL_PLG_LENT_BUFFER_BYTES / sizeof(TPlgChar);
// WatchDog is reset to zero on reaching this value, which keeps the counter below the int32
// maximum.
constexpr int32_t kWatchDogWrap = 2147483646;
constexpr TDateTime kOldestPluginTime = 4000;  // below: not set (at the initial read)
constexpr int64_t kMinuteMs = 60 * 1000;
constexpr int kThreadNiceSteps = 1;

std::u16string Units(const std::string& utf8) { return Utf8ToUtf16(utf8); }

// The program folder as the plug-ins take it: with a trailing separator.
std::string FolderWithSlash() { return ProgramDir() + "/"; }

// Valid slots are 1 to kPlgSlots; slot 0 is never used.
bool ValidSlot(int k) { return k >= 1 && k <= kPlgSlots; }

}  // namespace

// When set, the thread loop skips the change check and the watchdog counting, so WatchDog stops
// advancing.
std::atomic<bool> PluginHost::Plugin_hang_test{false};

void Write_plg_log(const std::string& text, const std::string& file_name) {
  AppendLogLine(ProgPath(file_name), text);
}

void Write_plg_log_dated(const std::string& text, const std::string& file_name) { Write_log(text, file_name); }

// ---- lent buffers ----

TLentBuffer::TLentBuffer() : base_(static_cast<TPlgChar*>(std::calloc(kLentUnits, sizeof(TPlgChar)))) {
  // calloc zero-fills the buffer as the contract promises; a failed allocation throws like new
  // would.
  if (!base_) throw std::bad_alloc();
}

TLentBuffer::~TLentBuffer() { std::free(base_); }

// Only the first and last units are cleared, so a buffer reused after a longer text still holds
// that text's tail past the new terminator; Text never reads it. lent_ is pointed back at the
// start each time.
TPlgChar** TLentBuffer::Lend() {
  base_[0] = 0;
  base_[kLentUnits - 1] = 0;
  lent_ = base_;
  return &lent_;
}

// Re-terminating the last unit keeps the scan inside the buffer even if the plug-in filled it
// without a terminator; the text runs to the first zero unit.
std::string TLentBuffer::Text() {
  base_[kLentUnits - 1] = 0;
  size_t n = 0;
  while (base_[n] != 0) ++n;
  return Utf16ToUtf8(std::u16string_view(base_, n));
}

// ---- the callbacks of the five slots ----

#define TAMREL_PLG_CALLBACK(k)                                                                                   \
  extern "C" void plg_CallbackNewValuefromDll_##k(int32_t nom_t, int32_t ival, double fval, int32_t quality,   \
                                                  double timestamp, uint32_t hour, uint32_t min, uint32_t sec, \
                                                  uint32_t msec, uint32_t year, uint32_t month, uint32_t day) {  \
    PluginHost::Get().plg_CallbackNewValuefromDll_all(k, nom_t, ival, fval, quality, timestamp, hour, min, sec, \
                                                      msec, year, month, day);                                 \
  }
// The callback type carries no slot number, so there is one extern C trampoline per slot, each
// forwarding with its own k.
TAMREL_PLG_CALLBACK(1)
TAMREL_PLG_CALLBACK(2)
TAMREL_PLG_CALLBACK(3)
TAMREL_PLG_CALLBACK(4)
TAMREL_PLG_CALLBACK(5)
#undef TAMREL_PLG_CALLBACK

TCallbackNewValuePlg PluginCallback(int k) {
  // Index 0 is null, so the array lines up with slot numbers.
  static constexpr TCallbackNewValuePlg kCallbacks[] = {nullptr,
                                                        &plg_CallbackNewValuefromDll_1,
                                                        &plg_CallbackNewValuefromDll_2,
                                                        &plg_CallbackNewValuefromDll_3,
                                                        &plg_CallbackNewValuefromDll_4,
                                                        &plg_CallbackNewValuefromDll_5};
  return ValidSlot(k) ? kCallbacks[k] : nullptr;
}

// ---- host ----

PluginHost& PluginHost::Get() {
  // Plug-in threads may call back until the process ends: the host is never destroyed.
  static PluginHost* host = new PluginHost();
  return *host;
}

PluginHost::PluginHost() : stop_(std::make_shared<platform::StopSignal>()) {}

void PluginHost::SlotLog(int k, const std::string& text) const {
  // Each slot logs to plg_<k>.txt, resolved by ProgPath.
  Write_plg_log(text, "plg_" + std::to_string(k) + ".txt");
}

int PluginHost::Start_plugins() {
  if (started_) return 0;  // one start per service start
  CoreContext& core = Core();
  const int kol = core.Kol_tx.load();
  // Each start gets a fresh stop signal; threads from an earlier start keep their own shared copy,
  // which stays requested.
  stopping_.store(false);
  stop_ = std::make_shared<platform::StopSignal>();
  // 1. Bindings and switches cleared.
  for (int n = 1; n <= kol; ++n) {
    Tx2& t = core.Tx_arr[n];
    t.plg_is_use.store(false);
    t.plg_nomer_plugin.store(0);
    t.plg_nomer_tag_in_plugin.store(-1);
    t.plg_type_tag.store(-1);
  }
  for (int k = 1; k <= kPlgSlots; ++k) {
    slots_[static_cast<size_t>(k)].in_use.store(false);
    slots_[static_cast<size_t>(k)].save_plg_start.store(false);
  }
  // 2. The slots that tags use.
  for (int n = 1; n <= kol; ++n) {
    const int slot = core.Tx_arr[n].slot;
    // A tag's slot value in the plug-in range maps to slot value - 200; for example, 204 gives the
    // universal slot.
    if (slot >= kSlotPluginFirst && slot <= kSlotPluginLast) slots_[static_cast<size_t>(slot - 200)].in_use.store(true);
  }
  // 3. Load them, then 4. start their threads.
  for (int k = 1; k <= kPlgSlots; ++k)
    if (slots_[static_cast<size_t>(k)].in_use.load()) Load_plugin_dll(k);
  started_ = true;
  Consumers().plugins.Set(this);
  // Only slots whose load succeeded, marked by is_init in Load_plugin_dll, get a thread.
  for (int k = 1; k <= kPlgSlots; ++k)
    if (slots_[static_cast<size_t>(k)].is_init.load()) StartThread(k);
  StatusViews().plugins.Set(this);
  return 0;
}

void PluginHost::Load_plugin_dll(int k) {
  TDll_plugins& s = slots_[static_cast<size_t>(k)];
  // The name and the configuration text are read again from the slot table and the project
  // configuration on every load.
  s.Name = kPluginSlotNames[static_cast<size_t>(k)];
  s.conf_str = Config().Plugins_conf_str[static_cast<size_t>(k)];
  s.is_init.store(false);
  // A library is never closed once it was initialised: its threads may outlive the stop.
  auto* lib = new platform::DynLib();
  constexpr bool kOptional = false;
  const bool ok = OpenLibraryWithEntries(
      *lib, "plg\\plg_" + s.Name + ".dll",
      {Entry("_Initdll", s.Func_Initdll), Entry("_LoadConfigFromStr", s.Func_LoadConfigFromStr, kOptional),
       Entry("_SaveConfigToString", s.Func_SaveConfigToString, kOptional),
       Entry("_ChangeDev", s.Func_ChangeDev, kOptional), Entry("_DeleteDev", s.Func_DeleteDev, kOptional),
       Entry("_GetDevicesCount", s.Func_GetDevicesCount, kOptional),
       Entry("_GetDeviceName", s.Func_GetDeviceName, kOptional), Entry("_AddDev", s.Func_AddDev, kOptional),
       Entry("_GetTagsCountInDev", s.Func_GetTagsCountInDev, kOptional),
       Entry("_GetTagProp", s.Func_GetTagProp, kOptional), Entry("_StartPolling", s.Func_StartPolling),
       Entry("_StopPolling", s.Func_StopPolling, kOptional), Entry("_WorkTimer", s.Func_WorkTimer),
       Entry("_GetValByNumber", s.Func_GetValByNumber), Entry("_WriteToTag", s.Func_WriteToTag),
       Entry("_GetTagsCountThrough", s.Func_GetTagsCountThrough, kOptional),
       Entry("_GetNameTagByNumber", s.Func_GetNameTagByNumber),
       Entry("_PrapareTagsBeforeStartPolling", s.Func_PrapareTagsBeforeStartPolling),
       Entry("_CopyDev", s.Func_CopyDev, kOptional), Entry("_GetVersionAndComment", s.Func_GetVersionAndComment),
       Entry("_StartSaveLog", s.Func_StartSaveLog, kOptional), Entry("_StopSaveLog", s.Func_StopSaveLog, kOptional),
       Entry("_RegisterCallbackNewValuePlg", s.Func_RegisterCallbackNewValuePlg),
       Entry("_SetApplicationExeName", s.Func_SetApplicationExeName, k == kPlgSlotUniversal)});
  // A failed open frees the DynLib and marks the slot unused, so no thread starts and SlotActive
  // reports the slot off.
  if (!ok) {
    delete lib;
    s.in_use.store(false);
    return;
  }
  s.DLL_Handle = lib;
  libraries_.push_back(lib);
  // The calls follow the contract's order: the executable name (universal slot only), _Initdll
  // with the program folder, version and comment, then the configuration text.
  if (k == kPlgSlotUniversal) s.Func_SetApplicationExeName(Units(ExecutablePath()).c_str());
  s.is_init.store(true);
  s.Func_Initdll(Units(FolderWithSlash()).c_str());
  {
    TLentBuffer comment;
    int32_t vers_inf = 0;
    // The plug-in copies its comment into the lent buffer; vers_inf is read and then discarded.
    s.Func_GetVersionAndComment(comment.Lend(), &vers_inf);
    s.comment = comment.Text();
  }
  // _LoadConfigFromStr is optional, so its pointer is checked before the call.
  if (!s.conf_str.empty() && s.Func_LoadConfigFromStr) s.Func_LoadConfigFromStr(Units(s.conf_str).c_str());
}

// Each thread holds a promise that the Done guard fulfils on any exit, so Stop_plugins can wait on
// the future with a deadline instead of a blocking join.
void PluginHost::StartThread(int k) {
  int step = 0;
  try {
    auto done = std::make_shared<std::promise<void>>();
    thread_done_[static_cast<size_t>(k)] = done->get_future();
    // The lambda captures the current stop_ by value, so the signal outlives a later start that
    // replaces stop_.
    Plg_threads[static_cast<size_t>(k)] = std::thread([this, k, stop = stop_, done] {
      struct Done {
        std::promise<void>& p;
        ~Done() { p.set_value(); }
      } mark{*done};
      ThreadBody(k, *stop);
    });
    // A throw from get_future or from thread creation is logged with step 0 and its text.
    step = 6;
  } catch (const std::exception& e) {
    Write_plg_log_dated("step_p=" + std::to_string(step) + " " + e.what(), "plg_" + std::to_string(k) + ".txt");
  }
}

void PluginHost::ThreadBody(int nom_plg_th, const platform::StopSignal& stop) {
  if (nom_plg_th <= 0) return;
  const int k = nom_plg_th;
  TDll_plugins& s = slots_[static_cast<size_t>(k)];
  platform::LowerCurrentThreadPriority(kThreadNiceSteps);
  int64_t last_change = MonoMs();
  bool change_flag = true;
  int last_check_minute = -1;
  // Returns when sleep_ms reports false, which ends the thread before any plug-in call.
  if (!stop.sleep_ms(timings.start_pause_ms)) return;
  s.WatchDog.store(0);
  // A failure in Prepare_tags is logged, and the thread still goes on to the first read and the
  // loop.
  try {
    Prepare_tags(k);
  } catch (const std::exception& e) {
    SlotLog(k, DateTimeToStr(Now()) + " Error in Plugin_Thread.Execute " + e.what());
  } catch (...) {
    SlotLog(k, DateTimeToStr(Now()) + " Error in Plugin_Thread.Execute ");
  }
  try {
    // The first pass is one _WorkTimer and a full read marked initial, so that unset timestamps
    // get replaced.
    s.Func_WorkTimer();
    ReadAll(k, true);
  } catch (...) {
  }
  while (!stop.requested()) {
    try {
      // While the slot's log is on, a periodic line is written at most once a minute.
      if (LogOn(k) && MonoMs() - s.Last_time_log >= kMinuteMs) {
        s.Last_time_log = MonoMs();
        SlotLog(k, DateTimeToStr(Now()) + " периодический лог");
      }
      // The flag is cleared after the read, so requests that arrive during the read merge into
      // this one.
      if (s.Manual_read.load()) {
        ReadAll(k, false);
        s.Manual_read.store(false);
      }
      // Queued writes reach the plug-in only on this thread, each before the pass's _WorkTimer.
      ServeWrites(k, stop);
      s.Func_WorkTimer();
      if (!Plugin_hang_test.load()) {
        DateTimeParts p;
        // The change check runs once a minute, within seconds 0 to 2; last_check_minute stops a
        // short pass from checking twice in that window.
        if (DecodeDateTime(Now(), p) && p.second <= 2 && p.minute != last_check_minute) {
          change_flag = Check_changes(k);
          last_check_minute = p.minute;
        }
        // WatchDog advances on every pass while the last check found a change, so a status view
        // sees it freeze when values stop changing.
        if (change_flag) {
          s.WatchDog.fetch_add(1);
          last_change = MonoMs();
        }
        // Two minutes without a change write one line (when logging is on) and restart the count,
        // so the line repeats at most every two minutes.
        if (MonoMs() - last_change >= 2 * kMinuteMs) {
          if (LogOn(k)) SlotLog(k, DateTimeToStr(Now()) + " Давно не было изменений плагин " + std::to_string(k));
          last_change = MonoMs();
        }
        if (s.WatchDog.load() >= kWatchDogWrap) s.WatchDog.store(0);
      }
      // The pause ends early when a write is queued or a stop is requested.
      PassPause(k, stop, timings.pass_pause_ms);
    } catch (const std::exception& e) {
      SlotLog(k, DateTimeToStr(Now()) + " Error in Plugin_Thread.Execute " + e.what());
      // After a failure the thread pauses before the next pass.
      stop.sleep_ms(timings.failure_pause_ms);
    } catch (...) {
      SlotLog(k, DateTimeToStr(Now()) + " Error in Plugin_Thread.Execute ");
      stop.sleep_ms(timings.failure_pause_ms);
    }
  }
}

// Commands are taken one at a time under write_mu, and the plug-in is called without the lock
// held, so WriteToTag callers never wait on a slow plug-in.
void PluginHost::ServeWrites(int k, const platform::StopSignal& stop) {
  TDll_plugins& s = slots_[static_cast<size_t>(k)];
  while (!stop.requested()) {
    TPlgWrite w;
    {
      std::lock_guard<std::mutex> g(s.write_mu);
      if (s.writes.empty()) return;
      w = s.writes.front();
      s.writes.pop_front();
    }
    s.Func_WriteToTag(w.nom_t, w.ival, w.fval, w.quality);
  }
}

void PluginHost::PassPause(int k, const platform::StopSignal& stop, int ms) {
  TDll_plugins& s = slots_[static_cast<size_t>(k)];
  std::unique_lock<std::mutex> lk(s.write_mu);
  s.write_cv.wait_for(lk, std::chrono::milliseconds(ms), [&] { return !s.writes.empty() || stop.requested(); });
}

void PluginHost::Prepare_tags(int k) {
  TDll_plugins& s = slots_[static_cast<size_t>(k)];
  CoreContext& core = Core();
  // The plug-in's count is clamped to 0..kMaxTags; a negative result gives an empty table.
  int32_t count = s.Func_PrapareTagsBeforeStartPolling();
  count = std::max<int32_t>(0, std::min<int32_t>(count, kMaxTags));
  std::vector<TDll_tags_in_plg> table(static_cast<size_t>(count) + 1);
  if (count > 0) {
    // The first tag of the slot for each device and tag name.
    std::map<std::pair<std::string, std::string>, int> first;
    const int kol = core.Kol_tx.load();
    // Walking downward and overwriting leaves the lowest-numbered tag for each device and tag name
    // pair, so project duplicates bind only the first.
    for (int n = kol; n >= 1; --n) {
      const Tx2& t = core.Tx_arr[n];
      if (t.slot == 200 + k) first[{t.AppName, t.TopicName}] = n;
    }
    TLentBuffer name, dev;
    for (int32_t i = 0; i < count; ++i) {
      int32_t data_type = 0;
      int32_t nomer_dev = 0;
      // Both buffers are lent again for each tag. Unmatched entries keep the table's default
      // Nom_tx, and reads and callbacks skip any Nom_tx not above 0.
      s.Func_GetNameTagByNumber(i, &data_type, name.Lend(), dev.Lend(), &nomer_dev);
      const auto it = first.find({dev.Text(), name.Text()});
      if (it == first.end()) continue;
      const int n = it->second;
      table[static_cast<size_t>(i)].Nom_tx = n;
      Tx2& t = core.Tx_arr[n];
      t.plg_is_use.store(true);
      t.plg_nomer_plugin.store(k);
      t.plg_nomer_tag_in_plugin.store(i);
      t.plg_type_tag.store(data_type);
    }
  }
  // Published before the callback is registered; from then on only read.
  table_ready_[static_cast<size_t>(k)].store(false);
  DrainCallbacks();
  s.Dll_tags_in_plg = std::move(table);
  s.TagsCount.store(count);
  table_ready_[static_cast<size_t>(k)].store(true);
  // The callback is registered only after the table is ready, and polling starts after that.
  s.p_callback_func = reinterpret_cast<void*>(PluginCallback(k));
  s.Func_RegisterCallbackNewValuePlg(PluginCallback(k));
  const int32_t r = s.Func_StartPolling(Units(FolderWithSlash()).c_str());
  // A result above 0 is logged as an error code; the thread goes on either way.
  if (r > 0) Write_plg_log("Ошибка " + std::to_string(r), "plg" + std::to_string(k) + ".txt");
}

std::string PluginHost::ValueText(int n, int32_t quality, int32_t ival, double fval) const {
  if (quality == 0) return "??";
  const int32_t type = Core().Tx_arr[n].plg_type_tag.load();
  if (type == kPlgTypeInt || type == kPlgTypeInt32) return std::to_string(ival);
  if (type == kPlgTypeDouble) return FormatNumber(fval);
  return "??";
}

void PluginHost::ReadAll(int k, bool initial) {
  TDll_plugins& s = slots_[static_cast<size_t>(k)];
  CoreContext& core = Core();
  const int32_t count = s.TagsCount.load();
  for (int32_t i = 0; i < count; ++i) {
    int32_t ival = 0, quality = 0;
    double fval = 0;
    TPlgDateTime timestamp = 0;
    TPlgWord hour = 0, min = 0, sec = 0, msec = 0, year = 0, month = 0, day = 0;
    s.Func_GetValByNumber(i, &ival, &fval, &quality, &timestamp, &hour, &min, &sec, &msec, &year, &month, &day);
    const int n = s.Dll_tags_in_plg[static_cast<size_t>(i)].Nom_tx;
    if (n <= 0) continue;
    const Tx2& t = core.Tx_arr[n];
    // On the initial read, a timestamp below kOldestPluginTime becomes the tag's earlier source
    // time if that is set, and Now otherwise.
    if (initial && timestamp < kOldestPluginTime) {
      const TDateTime before = t.Value().Source_timestamp1;
      timestamp = before >= kOldestPluginTime ? before : Now();
    }
    if (quality != 0)
      Set_val_from_source(t.perem, n, ValueText(n, quality, ival, fval), fval, false, 192, timestamp, timestamp);
    else
      Set_val_from_source(t.perem, n, "??", fval, false, 0, timestamp, timestamp);
    // Only manual reads are logged, not the initial one.
    if (!initial && LogOn(k))
      SlotLog(k, DateTimeToStr(Now()) + " " + t.perem + " fval=" + FormatNumber(fval) + " ival=" +
                     std::to_string(ival) + " " + DateTimeToStr(timestamp));
  }
}

void PluginHost::plg_CallbackNewValuefromDll_all(int k, int32_t nom_t, int32_t ival, double fval, int32_t quality,
                                                 TPlgDateTime timestamp, uint32_t hour, uint32_t min, uint32_t sec,
                                                 uint32_t msec, uint32_t year, uint32_t month, uint32_t day) {
  if (!ValidSlot(k)) return;
  bool failed = false;
  // The count rises before any check, so DrainCallbacks sees every callback that might read the
  // table; the Leave guard lowers it on every exit.
  callbacks_inside_.fetch_add(1);
  struct Leave {
    std::atomic<int>& inside;
    ~Leave() { inside.fetch_sub(1); }
  };
  {
    Leave leave{callbacks_inside_};
    // Values are dropped after a stop begins, during service shutdown, or before this slot's table
    // is ready.
    if (stopping_.load() || Core().Service_stopping.load() || !table_ready_[static_cast<size_t>(k)].load()) return;
    TDll_plugins& s = slots_[static_cast<size_t>(k)];
    // A nom_t outside 0..TagsCount-1 is dropped before it can index the table.
    if (nom_t < 0 || nom_t >= s.TagsCount.load()) return;
    const int n = s.Dll_tags_in_plg[static_cast<size_t>(nom_t)].Nom_tx;
    if (n <= 0) return;
    const Tx2& t = Core().Tx_arr[n];
    try {
      // Unlike ReadAll, the callback passes the plug-in's quality on as the status.
      Set_val_from_source(t.perem, n, ValueText(n, quality, ival, fval), fval, false, quality, timestamp, timestamp);
      if (LogOn(k))
        SlotLog(k, DateTimeToStr(Now()) + " " + t.perem + " fval=" + FormatNumber(fval) + " ival=" +
                       std::to_string(ival) + " " + DateTimeToStr(timestamp));
    } catch (const std::exception& e) {
      // The pause that failed triggers starts after the guard has left the count, so a stop's
      // drain does not wait for it; it ends in 10 ms steps once stopping_ is set.
      failed = true;
      SlotLog(k, DateTimeToStr(Now()) + " Error in plg_CallbackNewValuefromDll_all nom_t=" + std::to_string(nom_t) +
                     " fval=" + FormatNumber(fval) + " quality=" + std::to_string(quality) +
                     " Nom_tx_t=" + std::to_string(n) + " " + FormatDateTime("dd.mm.yyyy hh:nn:ss.zzz", timestamp) +
                     " " + std::to_string(hour) + ":" + std::to_string(min) + ":" + std::to_string(sec) + "." +
                     std::to_string(msec) + " " + std::to_string(year) + "." + std::to_string(month) + "." +
                     std::to_string(day) + " --- timestamp_float=" + FormatNumber(timestamp) +
                     " step_1=" + std::to_string(t.Step_izm.load()) + " name=" + t.perem + " " + e.what());
    }
  }
  // The plug-in's thread is held, but not the stop.
  for (int ms = 0; failed && ms < timings.callback_failure_pause_ms && !stopping_.load(); ms += 10)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

bool PluginHost::Check_changes(int k) {
  TDll_plugins& s = slots_[static_cast<size_t>(k)];
  // Stores each bound tag's current value and returns at the first change above 0.001, so tags
  // after it keep older stored values until a later check reaches them.
  for (TDll_tags_in_plg& e : s.Dll_tags_in_plg) {
    if (e.Nom_tx <= 0) continue;
    const double v = Core().Tx_arr[e.Nom_tx].Value().AsFloat;
    const double before = e.Last_value;
    e.Last_value = v;
    if (std::abs(v - before) > 0.001) return true;
  }
  return false;
}

// Sleeps in 200 µs steps until no callback is inside; callers first set stopping_ or clear
// table_ready_, so later callbacks leave at once.
void PluginHost::DrainCallbacks() const {
  while (callbacks_inside_.load() != 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
}

void PluginHost::Stop_plugins() {
  // Callbacks already inside finish first; every later one returns at once.
  stopping_.store(true);
  DrainCallbacks();
  // The drain comes before the started_ check, so a stop without a start still waits for
  // callbacks.
  if (!started_) return;
  started_ = false;
  if (Consumers().plugins.IsSet() && &Consumers().plugins.Get() == this) Consumers().plugins.Set(nullptr);
  std::array<bool, kPlgSlots + 1> loaded{};
  // exchange reads and clears each loaded flag in one step, so SlotLoaded, SlotActive and
  // WriteToTag turn off before the threads are signalled.
  for (int k = 1; k <= kPlgSlots; ++k) loaded[static_cast<size_t>(k)] = slots_[static_cast<size_t>(k)].is_init.exchange(false);
  stop_->request();
  for (int k = 1; k <= kPlgSlots; ++k) {
    TDll_plugins& s = slots_[static_cast<size_t>(k)];
    // Notifying under write_mu wakes a thread inside PassPause, so it sees the stop.
    std::lock_guard<std::mutex> g(s.write_mu);
    s.write_cv.notify_all();
  }
  // A thread that does not come back from its plug-in in time is left where it is: the
  // stop goes on, and the library is never unloaded.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timings.stop_wait_ms);
  std::array<bool, kPlgSlots + 1> left{};
  for (int k = 1; k <= kPlgSlots; ++k) {
    std::thread& t = Plg_threads[static_cast<size_t>(k)];
    if (!t.joinable()) continue;
    std::future<void>& done = thread_done_[static_cast<size_t>(k)];
    // All threads share one deadline, so the whole wait lasts at most stop_wait_ms; an invalid
    // future is joined directly.
    if (!done.valid() || done.wait_until(deadline) == std::future_status::ready) {
      t.join();
      continue;
    }
    t.detach();
    left[static_cast<size_t>(k)] = true;
    Write_log("Плагин " + std::to_string(k) + " (" + kPluginSlotNames[static_cast<size_t>(k)] +
                  ") не вернулся из вызова за " + FormatNumber(timings.stop_wait_ms / 1000.0) +
                  " с: его поток оставлен, остановка продолжается",
              "log_service.txt");
  }
  if (StatusViews().plugins.IsSet() && &StatusViews().plugins.Get() == this) StatusViews().plugins.Set(nullptr);
  for (int k = 1; k <= kPlgSlots; ++k) {
    TDll_plugins& s = slots_[static_cast<size_t>(k)];
    size_t dropped = 0;
    {
      std::lock_guard<std::mutex> g(s.write_mu);
      dropped = s.writes.size();
      // Commands still queued are discarded, and their count is logged.
      s.writes.clear();
    }
    if (dropped > 0)
      Write_log("Плагин " + std::to_string(k) + " (" + kPluginSlotNames[static_cast<size_t>(k)] +
                    "): при остановке не переданы команды: " + std::to_string(dropped),
                "log_service.txt");
    // A plug-in that hangs is not called again.
    if (!loaded[static_cast<size_t>(k)] || left[static_cast<size_t>(k)] || !s.Func_StopPolling) continue;
    // Exceptions from _StopPolling are swallowed, so the remaining slots still get theirs.
    try {
      s.Func_StopPolling();
    } catch (...) {
    }
  }
}

bool PluginHost::SlotLoaded(int k) { return ValidSlot(k) && slots_[static_cast<size_t>(k)].is_init.load(); }

// A full queue of kPlgWriteQueueSize refuses the command. The tag is named when the table can
// resolve nom_t, and shown by number otherwise.
void PluginHost::WriteToTag(int k, int nom_t, int32_t ival, double fval, int quality) {
  if (!SlotLoaded(k)) return;
  TDll_plugins& s = slots_[static_cast<size_t>(k)];
  {
    std::lock_guard<std::mutex> g(s.write_mu);
    if (s.writes.size() < kPlgWriteQueueSize) {
      s.writes.push_back({nom_t, ival, fval, quality});
      s.write_cv.notify_one();
      return;
    }
  }
  // The slot's thread has not taken the commands before: its plug-in is slow or hangs.
  std::string tag = "№" + std::to_string(nom_t);
  // The name is looked up only after the table_ready_ and range checks, as in the callback.
  if (table_ready_[static_cast<size_t>(k)].load() && nom_t >= 0 && nom_t < s.TagsCount.load()) {
    const int n = s.Dll_tags_in_plg[static_cast<size_t>(nom_t)].Nom_tx;
    if (n > 0) tag = Core().Tx_arr[n].perem;
  }
  // A master that goes on commanding repeats it at will: a line a second per slot.
  Write_log_limited(refused_rate_, "queue " + std::to_string(k),
                    "Плагин " + std::to_string(k) + " (" + kPluginSlotNames[static_cast<size_t>(k)] +
                        "): очередь команд заполнена (" + std::to_string(kPlgWriteQueueSize) + "), команда тэгу " +
                        tag + " не передана",
                    "log_service.txt");
}

bool PluginHost::SlotActive(int k) const {
  // A slot is active only when it is both loaded and used by tags.
  return ValidSlot(k) && slots_[static_cast<size_t>(k)].is_init.load() && slots_[static_cast<size_t>(k)].in_use.load();
}

// Lists active slots only, each with its log switch and current WatchDog value.
std::vector<PluginSlotView> PluginHost::Slots() {
  std::vector<PluginSlotView> out;
  for (int k = 1; k <= kPlgSlots; ++k) {
    if (!SlotActive(k)) continue;
    const TDll_plugins& s = slots_[static_cast<size_t>(k)];
    // The slot's name is fixed: the one its library was loaded by.
    out.push_back({k, kPluginSlotNames[static_cast<size_t>(k)], s.save_plg_start.load(), s.WatchDog.load()});
  }
  return out;
}

// The page has made the folder.
void PluginHost::StartSaveLog(int k, const std::string& folder) {
  if (!SlotActive(k)) return;
  TDll_plugins& s = slots_[static_cast<size_t>(k)];
  // The switch is set even when the plug-in lacks _StartSaveLog, since both log entries are
  // optional.
  s.save_plg_start.store(true);
  if (s.Func_StartSaveLog) s.Func_StartSaveLog(Units(folder).c_str());
}

void PluginHost::StopSaveLog(int k) {
  if (!SlotActive(k)) return;
  TDll_plugins& s = slots_[static_cast<size_t>(k)];
  s.save_plg_start.store(false);
  if (s.Func_StopSaveLog) s.Func_StopSaveLog();
}

// Only raises the flags; each slot's thread does the read on its next pass.
void PluginHost::ManualRead() {
  for (int k = 1; k <= kPlgSlots; ++k)
    if (SlotActive(k)) slots_[static_cast<size_t>(k)].Manual_read.store(true);
}

}  // namespace tamrel
