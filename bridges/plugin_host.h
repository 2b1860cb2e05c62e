// The plug-in host: loads the plug-in library of every slot that tags of the project use
// ("plg/plg_<name>.so"), binds the plug-in's tags to system tags by device and tag name, runs
// one thread per loaded slot that drives the plug-in and reads its values, stores the values
// that plug-ins report through their callback, passes commands to the plug-in and keeps a
// liveness counter per slot for the watchdog page. The contract is bridges/plugin_api.h.
//
// Threads: start and stop on the service thread; one thread per loaded slot, joined by the
// stop, which waits for them a few seconds at most: a thread that does not come back from
// the plug-in is logged and left (its library stays loaded); the callbacks on the plug-ins'
// own threads; commands are queued by the commanding threads (bounded, per slot) and handed
// to the plug-in by the slot's thread, so a plug-in whose write is slow or hangs holds only
// its own slot, never the IEC 104 loop or a serial channel that gave the command; the
// web pages' view (log switches, manual reads, counters) on the web server's threads. The slot table and the
// callbacks outlive every plug-in thread (a plug-in may call back until the process ends):
// the host is one object that is never destroyed, and a callback that arrives after the stop
// began returns at once. The libraries stay loaded.
#pragma once
#include <array>
#include <atomic>
#include <cstdint>
#include <condition_variable>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bridges/plugin_api.h"
#include "core/consumers.h"
#include "core/log_rate.h"
#include "core/datetime.h"
#include "core/status_views.h"
#include "platform/stop_signal.h"

namespace tamrel {

namespace platform {
class DynLib;
}

// Plug-in tag -> system tag.
struct TDll_tags_in_plg {
  int32_t Nom_tx = 0;  // 0: none
  double Last_value = 0;
};

// A command waiting for its slot's thread.
struct TPlgWrite {
  int32_t nom_t = 0;
  int32_t ival = 0;
  double fval = 0;
  int32_t quality = 0;
};

// Commands a slot's queue holds; a command beyond them is refused, with a log line a second at
// most (each with the count of the refusals it stands for).
inline constexpr size_t kPlgWriteQueueSize = 250;

// One slot.
struct TDll_plugins {
  std::atomic<bool> is_init{false};
  std::atomic<bool> in_use{false};
  std::atomic<bool> save_plg_start{false};
  std::atomic<bool> Manual_read{false};
  int64_t Last_time_log = 0;  // monotonic ms of the last periodic log line
  std::string Name;
  std::string comment;
  std::string conf_str;
  std::atomic<int32_t> TagsCount{0};
  std::atomic<int32_t> WatchDog{0};
  std::vector<TDll_tags_in_plg> Dll_tags_in_plg;  // 0..TagsCount
  platform::DynLib* DLL_Handle = nullptr;         // never closed
  void* p_callback_func = nullptr;
  TFunc_Initdll Func_Initdll = nullptr;
  TFunc_LoadConfigFromStr Func_LoadConfigFromStr = nullptr;
  TFunc_SaveConfigToString Func_SaveConfigToString = nullptr;
  TFunc_ChangeDev Func_ChangeDev = nullptr;
  TFunc_DeleteDev Func_DeleteDev = nullptr;
  TFunc_GetDevicesCount Func_GetDevicesCount = nullptr;
  TFunc_GetDeviceName Func_GetDeviceName = nullptr;
  TFunc_AddDev Func_AddDev = nullptr;
  TFunc_GetTagsCountInDev Func_GetTagsCountInDev = nullptr;
  TFunc_GetTagProp Func_GetTagProp = nullptr;
  TFunc_StartPolling Func_StartPolling = nullptr;
  TFunc_StopPolling Func_StopPolling = nullptr;
  TFunc_WorkTimer Func_WorkTimer = nullptr;
  TFunc_GetValByNumber Func_GetValByNumber = nullptr;
  TFunc_WriteToTag Func_WriteToTag = nullptr;
  TFunc_GetTagsCountThrough Func_GetTagsCountThrough = nullptr;
  TFunc_GetNameTagByNumber Func_GetNameTagByNumber = nullptr;
  TFunc_PrapareTagsBeforeStartPolling Func_PrapareTagsBeforeStartPolling = nullptr;
  TFunc_CopyDev Func_CopyDev = nullptr;
  TFunc_GetVersionAndComment Func_GetVersionAndComment = nullptr;
  TFunc_StartSaveLog Func_StartSaveLog = nullptr;
  TFunc_StopSaveLog Func_StopSaveLog = nullptr;
  TFunc_RegisterCallbackNewValuePlg Func_RegisterCallbackNewValuePlg = nullptr;
  TFunc_SetApplicationExeName Func_SetApplicationExeName = nullptr;
  // Commands for _WriteToTag, oldest first; the slot's thread waits on write_cv between passes.
  std::mutex write_mu;
  std::condition_variable write_cv;
  std::deque<TPlgWrite> writes;
};

// The slots' names: "iec104", "mercury", "set4", "universal", "iec101" (index 1..5).
extern const std::array<const char*, kPlgSlots + 1> kPluginSlotNames;

// A buffer lent to a plug-in for one text: 8 MiB, zero-filled once. Before each call its
// first unit is set to 0 and its last unit kept 0; the text is read from the buffer itself
// up to its terminator, whatever the plug-in did to the pointer it was given.
class TLentBuffer {
 public:
  TLentBuffer();
  ~TLentBuffer();
  TLentBuffer(const TLentBuffer&) = delete;
  TLentBuffer& operator=(const TLentBuffer&) = delete;
  // The address to pass, made ready for the next call.
  TPlgChar** Lend();
  std::string Text();

 private:
  TPlgChar* base_ = nullptr;
  TPlgChar* lent_ = nullptr;
};

class PluginHost final : public IPluginWriter, public IPluginsView {
 public:
  // The process's host (never destroyed).
  static PluginHost& Get();

  // The start-up step: binds, loads and starts every slot that tags use. Result 0.
  int Start_plugins();
  // The stop step: no value is stored once it has begun; the slot threads are joined and
  // _StopPolling called where exported. Safe whether the start ran, failed or never ran.
  void Stop_plugins();

  // The command entry's writer: queues the command for the slot's thread.
  bool SlotLoaded(int plugin_slot) override;
  void WriteToTag(int plugin_slot, int nom_t, int32_t ival, double fval, int quality) override;

  // The value callback of slot k (plg_CallbackNewValuefromDll_1..5 forward here).
  void plg_CallbackNewValuefromDll_all(int k, int32_t nom_t, int32_t ival, double fval, int32_t quality,
                                       TPlgDateTime timestamp, uint32_t hour, uint32_t min, uint32_t sec,
                                       uint32_t msec, uint32_t year, uint32_t month, uint32_t day);

  // The web pages' view, plugged in while the host runs (any thread): the slots in use with
  // their log switches and liveness counters, the log start and stop, manual reads and the
  // hang test.
  std::vector<PluginSlotView> Slots() override;
  void StartSaveLog(int k, const std::string& folder) override;
  void StopSaveLog(int k) override;
  void ManualRead() override;
  void SetHangTest() override { Plugin_hang_test.store(true); }
  // While set, the liveness counters stand still (the watchdog test of a hung plug-in).
  static std::atomic<bool> Plugin_hang_test;
  bool SlotActive(int k) const;  // is_init and in_use

  TDll_plugins& Slot(int k) { return slots_[static_cast<size_t>(k)]; }
  // The thread pauses in milliseconds (tests shorten them).
  struct Timings {
    int start_pause_ms = 500;
    int pass_pause_ms = 2;
    int failure_pause_ms = 5000;
    int callback_failure_pause_ms = 2000;
    int stop_wait_ms = 3000;  // how long the stop waits for the slot threads, all together
  } timings;

 private:
  PluginHost();
  void Load_plugin_dll(int k);
  void StartThread(int k);
  void ThreadBody(int k, const platform::StopSignal& stop);
  void Prepare_tags(int k);
  void ReadAll(int k, bool initial);
  // Hands the waiting commands to the plug-in, one at a time, on the slot's thread.
  void ServeWrites(int k, const platform::StopSignal& stop);
  // The pause between passes, cut short by a command or the stop.
  void PassPause(int k, const platform::StopSignal& stop, int ms);
  bool Check_changes(int k);
  std::string ValueText(int n, int32_t quality, int32_t ival, double fval) const;
  bool LogOn(int k) const { return slots_[static_cast<size_t>(k)].save_plg_start.load(); }
  void SlotLog(int k, const std::string& text) const;  // "plg_" + k + ".txt", text as given

  std::array<TDll_plugins, kPlgSlots + 1> slots_;
  std::vector<platform::DynLib*> libraries_;  // every library initialised, never closed
  std::array<std::thread, kPlgSlots + 1> Plg_threads;
  // Ready when slot k's thread has left its body.
  std::array<std::future<void>, kPlgSlots + 1> thread_done_;
  // Each thread keeps the stop signal it was started with: one left in a plug-in at a stop
  // still sees that stop when it comes back, after a later start has made a new one.
  std::shared_ptr<platform::StopSignal> stop_;
  // Waits until no callback is inside the host (see plg_CallbackNewValuefromDll_all).
  void DrainCallbacks() const;

  // A callback counts itself in before it looks at the switches below, so that a stop (or a
  // new tag table) that has waited for the count to reach 0 is seen by every later one.
  std::atomic<int> callbacks_inside_{0};
  std::atomic<bool> stopping_{false};
  LogRateLimit refused_rate_;  // the lines of commands a full queue refuses
  std::array<std::atomic<bool>, kPlgSlots + 1> table_ready_{};
  bool started_ = false;
};

// The value callback registered for slot k (plg_CallbackNewValuefromDll_k).
TCallbackNewValuePlg PluginCallback(int k);

void Write_plg_log(const std::string& text, const std::string& file_name);
void Write_plg_log_dated(const std::string& text, const std::string& file_name);

}  // namespace tamrel
