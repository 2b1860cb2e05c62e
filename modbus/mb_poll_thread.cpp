/*
 * Runs the polling thread of one line. Resume starts a thread that runs Execute: StartBody once,
 * then Pass until the stop or a failure, then EndBody. Pass walks the devices from next_device_.
 * For each device, oprosdev reads the groups due in its cycle through master_ and hands each group
 * to the main thread. WriteTU then carries out the line's current command from the queue. alarms_,
 * cycles_ and last_clock_sync_ are indexed like devices_, from 1, and every wait goes through
 * Sleep, whose false result means the stop was asked for.
 */
#include "modbus/mb_poll_thread.h"

#include <algorithm>
#include <limits>

#include "core/ini.h"
#include "core/numfmt.h"
#include "core/progdir.h"
#include "platform/thread_priority.h"

namespace tamrel {

namespace {

// Polling threads run one step below the rest of the process.
constexpr int kPollThreadNiceSteps = 1;
// The per-device cycle counter drops back to 0 on reaching this value; since 0 % k is 0 for any
// poll period k, that cycle finds every group due.
constexpr int kCycleWrap = 65000;
constexpr int kRelayPasswordRegister = 761;
constexpr int64_t kClockSyncEveryMs = 71000;  // 1 min 11 s
// A clock never set: the first poll sets it.
constexpr int64_t kNever = std::numeric_limits<int64_t>::min() / 4;
constexpr int kRelayType = 5;

}  // namespace

// Returns pwd_bzp as a number when ParseInteger accepts it and it fits an int, else the default:
// "12" gives 12, while a non-numeric text or one beyond the int range gives default_password.
int RelayPassword(const std::string& pwd_bzp, int default_password) {
  long long v = 0;
  if (ParseInteger(pwd_bzp, v) && v >= std::numeric_limits<int>::min() && v <= std::numeric_limits<int>::max())
    return static_cast<int>(v);
  return default_password;
}

int ReadDefaultRelayPassword() {
  // The clamp turns an out-of-range ini value into the nearest int limit instead of letting the
  // cast wrap it.
  const long long v = IniReadInteger(ProgPath("cnf.ini"), "Modbus", "Default_pwd_bzp", 7391);
  return static_cast<int>(std::clamp<long long>(v, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

// The per-device vectors get one slot per entry of devices_, so slot i belongs to devices_[i] and
// slot 0, like devices_[0], is never polled.
TOpros_device::TOpros_device(TPollLineConf conf, std::vector<TModBus_dev> devices, IPollLine& line,
                             const platform::StopSignal& stop, TPollThreadEnv env)
    : conf_(std::move(conf)),
      devices_(std::move(devices)),
      line_(line),
      stop_(stop),
      env_(std::move(env)),
      log_(conf_.Number_of_Thread),
      master_(line),
      alarms_(devices_.size()),
      cycles_(devices_.size(), 0),
      last_clock_sync_(devices_.size(), kNever) {
  // The commands of this line's devices become current for this line alone.
  if (env_.queue) {
    std::vector<int> numbers;
    for (size_t i = 1; i < devices_.size(); ++i) numbers.push_back(devices_[i].NomerPC);
    env_.queue->AssignLine(conf_.Number_of_Thread, numbers);
  }
}

TOpros_device::~TOpros_device() { Join(); }

void TOpros_device::Resume() {
  if (thread_.joinable()) return;
  thread_ = std::thread([this] {
    platform::NameCurrentThread("mb_poll_" + std::to_string(conf_.Number_of_Thread));
    platform::LowerCurrentThreadPriority(kPollThreadNiceSteps);
    Execute();
  });
}

void TOpros_device::Join() {
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

// An injected sleep (as in tests) is also checked against Terminated, so ended_ stops the thread
// there too; otherwise the wait is on the stop signal itself.
bool TOpros_device::Sleep(int ms) const {
  if (env_.sleep) return env_.sleep(ms) && !Terminated();
  return stop_.sleep_ms(ms);
}

bool TOpros_device::IsDeviceInThread(int device_number) const {
  for (size_t i = 1; i < devices_.size(); ++i)
    if (devices_[i].NomerPC == device_number) return true;
  return false;
}

bool TOpros_device::CommandForLine() const {
  if (!env_.queue) return false;
  const int dev = env_.queue->CurrentDevice(conf_.Number_of_Thread);
  return dev != 0 && IsDeviceInThread(dev);
}

void TOpros_device::Execute() {
  bool normal = true;
  StartBody();
  try {
    while (!Terminated() && normal) normal = Pass();
  } catch (...) {
    normal = false;
  }
  // An exception from Pass counts as an abnormal end, unless the stop was asked for; then the end
  // is still logged as normal.
  if (Terminated()) normal = true;
  EndBody(normal);
}

void TOpros_device::StartBody() {
  Sleep(100);
  Sleep(100);
  if (env_.relay) env_.relay->InitSepamTypes();
  if (env_.timeout) {
    // T is one value for every line: a TCP line raises it for all of them.
    if (env_.timeout->load() < 5) env_.timeout->store(10);
    // Example: T 3 on a TCP line becomes 10 by the first test, then 60 by the second; on a serial
    // line it stays at 10.
    if (conf_.RTU_TCP_Thread > 0 && env_.timeout->load() < 50) env_.timeout->store(60);
  }
  Log("Start Thread");
  // Fresh counters on each start: the first oprosdev call makes a device's cycle 1, which reads
  // every group, and kNever makes the relay clock setting due at once.
  std::fill(cycles_.begin(), cycles_.end(), 0);
  std::fill(last_clock_sync_.begin(), last_clock_sync_.end(), kNever);
  if (env_.relay) env_.relay->LoadSepamCfg(log_);
  line_.Begin();
  Log(" Start Thread " + conf_.Port_Name);
  master_.Alarm = false;
  Tekush_Nomer_ = 1;
  next_device_ = 1;
  if (Kol_Devices_In_Thread() >= 1) {
    line_.SetDevice(devices_[1]);
    line_.OpenLine();
  }
}

void TOpros_device::EndBody(bool normal) {
  try {
    line_.End();
  } catch (...) {
  }
  if (normal) Log(" End Thread " + conf_.Port_Name);
}

bool TOpros_device::Pass() {
  const int n = Kol_Devices_In_Thread();
  // A reference, so the position survives between passes and a pass cut short by a command goes on
  // where it stopped.
  int& i = next_device_;
  for (; i <= n; ++i) {
    if (Terminated() || !Sleep(3)) break;
    Tekush_Nomer_ = i;
    TModBus_dev& d = devices_[static_cast<size_t>(i)];
    line_.SetDevice(d);
    // A command pending before this device is polled leaves it unpolled; the next pass starts with
    // it again after WriteTU.
    if (CommandForLine()) break;
    Log(" Start Poling device " + d.Name);
    oprosdev();
    if (d.Download_oscill && env_.relay) env_.relay->Download_oscill_sepam(master_, d, log_);
    Log(" End Poling device  " + d.Name);
    if (Terminated() || CommandForLine()) {
      ++i;
      break;
    }
  }
  if (Terminated()) return false;
  WriteTU();
  if (i > n) {
    i = 1;
    const int64_t idle = IdleFor();
    if (idle > 0) IdleWait(idle);
  }
  if (env_.service_ready && !env_.service_ready()) return false;
  return !Terminated();
}

// Returns -1 at the first device that is not in alarm, was never read, or whose pause is over;
// otherwise it returns the least time left. Example: two devices in alarm with 30 s pauses, read
// 10 s and 25 s ago, have 20000 and 5000 ms left, so the result is 5000. With no devices it is -1.
int64_t TOpros_device::IdleFor() const {
  int64_t first = -1;
  const int64_t now = MonoMs();
  for (size_t k = 1; k < devices_.size(); ++k) {
    const TAlarms& a = alarms_[k];
    if (!a.Alarm || !a.read_once) return -1;
    const int64_t left = a.last_opros_mono + int64_t{devices_[k].Timeout_Vosstan_Svyaz} * 1000 - now;
    if (left <= 0) return -1;
    if (first < 0 || left < first) first = left;
  }
  return first;
}

void TOpros_device::IdleWait(int64_t ms) {
  if (!env_.sleep && env_.queue) {
    // Until the first pause ends, a command for the line arrives or the stop.
    env_.queue->WaitForWrite(ms, [this] { return Terminated() || CommandForLine(); });
    return;
  }
  while (ms > 0 && !Terminated() && !CommandForLine()) {
    const int slice = static_cast<int>(std::min<int64_t>(ms, std::max(1, env_.idle_slice_ms)));
    if (!Sleep(slice)) return;
    ms -= slice;
  }
}

void TOpros_device::ReadGroup(const TModBus_dev& d, const TREG_MB& g) {
  const int slave = d.AdressOfUstr;
  switch (g.Type_OF_REG) {
    case 0: master_.ReadCoilsFC01(slave, g.NachReg_Xxxx, g.DlinaZaprosa_Xxxx); break;
    case 1: master_.ReadInputsFC02(slave, g.NachReg_Xxxx, g.DlinaZaprosa_Xxxx); break;
    default: master_.ReadRegistersFC03FC04(slave, g.Type_OF_REG, g.NachReg_Xxxx, g.DlinaZaprosa_Xxxx); break;
  }
  // Type 0 answers land in REG0, type 1 in REG1 and any other type in REG4; words from index 1 on
  // are copied, and index 0 of REG_TO_OPC is left as it was.
  const TMbRegs& src = g.Type_OF_REG == 0 ? master_.REG0 : g.Type_OF_REG == 1 ? master_.REG1 : master_.REG4;
  Tekush_Alarm = master_.Alarm;
  std::copy(src.begin() + 1, src.begin() + 1 + kMbMaxGroupRegisters, REG_TO_OPC.begin() + 1);
}

void TOpros_device::oprosdev() {
  const size_t n = static_cast<size_t>(Tekush_Nomer_);
  TModBus_dev& d = devices_[n];
  TAlarms& a = alarms_[n];
  if (!Sleep(6)) return;
  // The counter goes up first, and then a device in alarm is held at 0. Both 0 and 1 make every
  // group due, so a device leaving its alarm is read in full on two calls.
  if (++cycles_[n] == kCycleWrap) cycles_[n] = 0;
  if (a.Alarm) cycles_[n] = 0;
  // A device in alarm is skipped while its reconnection pause runs. Example: with
  // Timeout_Vosstan_Svyaz 30 and a failed read at 100000 ms, every call before 130000 ms returns
  // here.
  if (a.Alarm && a.read_once && MonoMs() < a.last_opros_mono + int64_t{d.Timeout_Vosstan_Svyaz} * 1000)
    return;
  // An exception from a read, a hand-over or the clock setting ends only this device's poll; the
  // pass goes on.
  try {
    for (int g = 1; g <= d.Kol_Groups_REG_MB; ++g) {
      if (Terminated() || CommandForLine()) break;
      Tekush_Nomer_REGISTRA_MB = g;
      int32_t& takt = d.Takt_Oprosa[static_cast<size_t>(g)];
      if (takt <= 1) takt = 1;
      // Example: period 3 makes cycles 1, 3, 6, 9 and so on due, but not cycle 2.
      const bool due = cycles_[n] % takt == 0 || cycles_[n] == 1;
      const TREG_MB& grp = d.Group_of_REG[static_cast<size_t>(g)];
      if (!due || ReadFunctionFor(grp.Type_OF_REG) == 0 || grp.Refused) continue;
      // Up to retry_count + 1 reads. A failed read before the last is retried without being
      // recorded, and the first success or the last failure is stored and handed over. A stop
      // leaves the group unrecorded.
      for (int attempt = 0; attempt <= env_.retry_count; ++attempt) {
        ReadGroup(d, grp);
        if (Terminated()) break;
        if (master_.Alarm && attempt < env_.retry_count) continue;
        a.Alarm = master_.Alarm;
        a.Last_opros_Time = Now();
        a.last_opros_mono = MonoMs();
        a.read_once = true;
        TGroupHandOver h;
        h.device = d.NomerPC;
        h.group = g;
        h.alarm = Tekush_Alarm;
        h.error = master_.Nomer_Error;
        h.words = REG_TO_OPC;
        // The main thread no longer takes values: the thread ends.
        if (env_.hand_over && !env_.hand_over(h)) ended_ = true;
        break;
      }
    }
    if (d.Type_device == kRelayType && !Terminated() && MonoMs() - last_clock_sync_[n] > kClockSyncEveryMs) {
      if (env_.relay) env_.relay->SyncTimeBZP(master_, d, RelayPassword(d.pwd_bzp, env_.default_password), log_);
      last_clock_sync_[n] = MonoMs();
    }
  } catch (...) {
  }
  Log(" End oprosdev ");
  Sleep(1);
}

void TOpros_device::Failed(const TCurWriteTU& w, const std::string& reason) const {
  if (env_.queue) env_.queue->LogFailed(w, reason);
}

void TOpros_device::WriteTU() {
  if (!env_.queue) return;
  const std::optional<TCurWriteTU> cur = env_.queue->Current(conf_.Number_of_Thread);
  if (!cur) return;
  for (int i = 1; i <= Kol_Devices_In_Thread(); ++i) {
    TModBus_dev& d = devices_[static_cast<size_t>(i)];
    if (d.NomerPC != cur->Nomer_dev_WRITE) continue;
    Tekush_Nomer_ = i;
    line_.SetDevice(d);
    Log("Write TU");
    const double v = cur->VALUE_TO_WRITE;
    const std::string& on = cur->Data_for_On_WRITE_buff;
    const std::string& off = cur->Data_for_Off_WRITE_buff;
    // A nonzero value uses the on text and zero uses the off text; when that text is empty, the
    // value is written to a register instead.
    if ((!on.empty() && v != 0) || (!off.empty() && v == 0)) {
      SendStrTU(v == 0 ? off : on);
    } else if (!line_.OpenLine()) {
      Failed(*cur, "порт линии не открыт");
    } else {
      bool sent = true, ok = false;
      long long coil = 0;
      switch (cur->Type_REG_WRITE) {
        case 0:
          ok = RoundHalfEven(v, 0, 1, coil) && master_.WriteCoilFC05(d.AdressOfUstr, cur->NOMER_REG_WRITE, static_cast<int>(coil));
          break;
        case 3:
        case 4:
          ok = master_.WriteValueFC16Buf(d.AdressOfUstr, cur->NOMER_REG_WRITE, cur->Rasp_Word_r, v,
                                         cur->Type_REG_4XXXX_WRITE);
          break;
        default: sent = false; break;
      }
      if (!sent) Failed(*cur, "тип регистра " + std::to_string(cur->Type_REG_WRITE) + " не записывается");
      else if (!ok && !Terminated())
        Failed(*cur, master_.Nomer_Error.empty() ? "устройство не подтвердило запись"
                                                 : "устройство ответило ошибкой " + master_.Nomer_Error);
    }
    // Once the device is found, the command is cleared whatever the outcome, so a failed command
    // is not tried again.
    env_.queue->ClearCurrent(cur->id);
    return;
  }
}

void TOpros_device::SendStrTU(const std::string& text) {
  const std::optional<TCurWriteTU> cur = env_.queue ? env_.queue->Current(conf_.Number_of_Thread) : std::nullopt;
  const TModBus_dev& d = devices_[static_cast<size_t>(Tekush_Nomer_)];
  Log(" Start SendStrTU " + text);
  bool line_ok = true, answered = true;
  for (const std::string& part : SplitCommandText(text)) {
    if (Terminated() || !line_.OpenLine()) {
      line_ok = false;
      break;
    }
    if (d.Type_device == kRelayType) {
      Log(" Запись пароля БЗП " + part);
      master_.WriteRegFC06(d.AdressOfUstr, kRelayPasswordRegister, RelayPassword(d.pwd_bzp, env_.default_password));
    }
    Log(" SendStrTU to_tu = " + part);
    std::string bytes;
    HexCommandBytes(part, bytes);
    if (line_.ExchangeBuff(MbCommandFrame(d.AdressOfUstr, bytes)).empty()) answered = false;
  }
  // The outcome is reported once for the whole text: a closed line is named before a missing
  // answer, and nothing is reported after the stop.
  if (cur) {
    if (!line_ok && !Terminated()) Failed(*cur, "порт линии не открыт");
    else if (!answered && !Terminated()) Failed(*cur, "нет ответа устройства на строку команды");
    env_.queue->ClearCurrent(cur->id);
  }
  if (line_ok) Log(" End SendStrTU " + text);
}

void TOpros_device::DropCommandForRelay() {
  // During a transparent relay round, the line's pending command is failed and cleared rather than
  // left waiting.
  if (!env_.queue) return;
  const std::optional<TCurWriteTU> cur = env_.queue->Current(conf_.Number_of_Thread);
  if (!cur || !IsDeviceInThread(cur->Nomer_dev_WRITE)) return;
  Failed(*cur, "линия занята прозрачным каналом");
  env_.queue->ClearCurrent(cur->id);
}

}  // namespace tamrel
