#include "iec101/slave_channel.h"

#include <sys/resource.h>

#include <cerrno>

#include "core/log.h"
#include "core/progdir.h"
#include "core/tag.h"
#include "core/value_path.h"
#include "platform/thread_priority.h"

namespace tamrel::iec101 {

namespace {

// A read waits this long for its first octet and returns as soon as octets have arrived; the
// stop request ends the wait at once.
constexpr unsigned kReadWaitMs = 100;
// Pause after a failing read, so the loop does not spin.
constexpr int kReadErrorPauseMs = 100;
// Pause between attempts to open a line again that hung up.
constexpr int kReopenPauseMs = 1000;

const char* BoolText(bool b) { return b ? "-1" : "0"; }

}  // namespace

std::string ReadLogText(const uint8_t* p, size_t n) { return "<- " + ReadBufToHexStr(p, n); }

std::string LineSettingsText(const TIEC101_slave_cfg& cfg) {
  return "baud=" + std::to_string(cfg.Baud_r) + "parity=" + cfg.Parity1 + "data=8stop=1";
}

Tiec101_slave_thread::Tiec101_slave_thread(int nom_cli, const TIEC101_slave_cfg& cfg,
                                           std::vector<Tiec101_tag> points)
    : nom_cli_(nom_cli), cfg_(cfg), points_(std::move(points)), READ_BUFF(kReadBufSize) {
  iec101_slv.only_class_1 = cfg.only_class_1 == 1;
  iec101_slv.Without_Timestamp = cfg.Without_Timestamp1;
  iec101_slv.Max_kol_signals_in_packet_t = cfg.Max_kol_signals_in_packet;
  iec101_slv.SetBaud(cfg.Baud_r);
}

Tiec101_slave_thread::~Tiec101_slave_thread() {
  Terminate();
  WaitFor();
}

void Tiec101_slave_thread::Resume() {
  if (!th_.joinable()) th_ = std::thread([this] { Execute(); });
}

void Tiec101_slave_thread::Terminate() { stop_.request(); }

void Tiec101_slave_thread::WaitFor() {
  if (th_.joinable()) th_.join();
}

void Tiec101_slave_thread::Execute() {
  platform::NameCurrentThread("iec101_" + std::to_string(nom_cli_));
  start_ok_ = false;
  if (!stop_.sleep_ms(kStartPauseMs)) return;
  Save_obmen_101_flag = false;
  IecDeviceTmp.SetParamDefault();
  IecDeviceTmp.Name = cfg_.Name1;
  IecDeviceTmp.LinkAddress = cfg_.LinkAddress;
  IecDeviceTmp.sz_InfObjAddress = static_cast<unsigned>(cfg_.sz_InfObjAddress);
  IecDeviceTmp.sz_LinkAddress = cfg_.sz_LinkAddress;
  IecDeviceTmp.sz_ASDUAddress = cfg_.sz_ASDUAddress;
  IecDeviceTmp.sz_PrichinaPeredachi = cfg_.sz_COT;
  iec101_slv.fl101 |= TIEC101::kFlStarted;
  iec101_slv.exec_addr_tu = 0;
  iec101_slv.exec_ntx = 0;
  iec101_slv.exec_tu_value.clear();
  LogCutAddresses();
  // The points follow the value hook from here on, also while the port is not there yet.
  accepting_values_ = true;
  if (!OpenPort(true)) {
    // A port that is not there at start (a USB adapter plugged in later, a pty made later)
    // is tried again by its name every second.
    do {
      if (!stop_.sleep_ms(kReopenPauseMs)) {
        accepting_values_ = false;
        return;
      }
    } while (!OpenPort(false));
    Write_log(ChannelText() + "порт открыт", "log_service.txt");
  }
  // The channel threads run above normal priority where the process may raise it.
  errno = 0;
  const int nice_now = getpriority(PRIO_PROCESS, 0);
  if (errno == 0) (void)setpriority(PRIO_PROCESS, 0, nice_now - 1);
  start_ok_ = true;
  while (!stop_.requested()) {
    try {
      // A line that hung up is opened again by its name (an adapter plugged in again, a new
      // pty behind the same link); the points stay current meanwhile.
      if (!port_.is_open()) {
        if (!OpenPort(false)) {
          stop_.sleep_ms(kReopenPauseMs);
          continue;
        }
        Write_log(ChannelText() + "линия снова открыта", "log_service.txt");
      }
      Exchange101();
    } catch (...) {
      if (!stop_.sleep_ms(kErrorPauseMs)) break;
    }
  }
  start_ok_ = false;
  accepting_values_ = false;
  port_.close();
}

void Tiec101_slave_thread::LogCutAddresses() const {
  // An address wider than its field goes out cut to the field's octets: said once at start.
  const TIecDevice& d = IecDeviceTmp;
  auto log_cut = [&](const std::string& what, int address, int octets) {
    const int max = octets >= 3 ? 0xFFFFFF : (1 << (8 * octets)) - 1;
    if (address <= max) return;
    Write_log(ChannelText() + what + " " + std::to_string(address) + " не умещается в " + std::to_string(octets) +
                  " октет(а), передаётся как " + std::to_string(address & max),
              "log_service.txt");
  };
  log_cut("адрес канального уровня", d.LinkAddress, d.LinkWidth());
  log_cut("общий адрес", d.LinkAddress, d.CaWidth());
  for (int i = 1; i <= points_.Kol_iec101_tag(); ++i) {
    const Tiec101_tag& p = points_.iec101_tag[static_cast<size_t>(i)];
    log_cut("адрес объекта тега " + p.Name, p.Adr_IOA, d.IoaWidth());
    log_cut("адрес команды тега " + p.Name, p.Adr_IOA_TU, d.IoaWidth());
  }
}

std::string Tiec101_slave_thread::ChannelText() const {
  return "IEC 101: канал " + std::to_string(nom_cli_) + " \"" + cfg_.Name1 + "\": ";
}

bool Tiec101_slave_thread::OpenPort(bool log_failure) {
  std::string err;
  if (!port_.open(cfg_.Com_port, &err) || !port_.configure(LineSettingsText(cfg_), &err)) {
    port_.close();
    if (log_failure) Write_log(ChannelText() + "порт не открыт: " + err, "log_service.txt");
    return false;
  }
  platform::SerialTimeouts t;
  t.read_interval = platform::SerialTimeouts::kNoWait;
  t.read_total_multiplier = platform::SerialTimeouts::kNoWait;
  t.read_total_constant = kReadWaitMs;
  t.write_total_multiplier = 10;
  t.write_total_constant = 100;
  port_.set_timeouts(t);
  port_.set_stop(&stop_);
  return true;
}

void Tiec101_slave_thread::Exchange101() {
  const int n = port_.read(READ_BUFF.data(), READ_BUFF.size());
  const int64_t arrival = platform::SerialRxClockUs();
  if (n < 0) {
    if (stop_.requested()) return;
    if (port_.lost()) {
      // The line hung up: its descriptor is dead for good.
      Write_log(ChannelText() + "линия потеряна (" + cfg_.Com_port + "), порт закрыт",
                "log_service.txt");
      port_.close();
      stop_.sleep_ms(kReopenPauseMs);
      return;
    }
    stop_.sleep_ms(kReadErrorPauseMs);
    return;
  }
  if (n == 0) return;
  const size_t len = static_cast<size_t>(n);
  const bool log = Save_obmen_101_flag.load(std::memory_order_relaxed);
  if (log) Log101ToFile(ReadLogText(READ_BUFF.data(), len));
  Log101ToFile("Len_READ_BUFF > 0");
  if (iec101_slv.ReceivePut(READ_BUFF.data(), len, arrival)) Log101ToFile(kErrSilence);
  bool logged = false;
  const bool good = iec101_slv.TakeRequest(IecDeviceTmp, [&](const std::string& e) {
    logged = true;
    Log101ToFile(e);
  });
  if (good) Answer();
  else if (!logged) Log101ToFile("");
}

void Tiec101_slave_thread::Answer() {
  iec101_slv.SetReseiveKadr();
  const bool log = Save_obmen_101_flag.load(std::memory_order_relaxed);
  if (log) {
    const auto texts = KadrToStr1(true, iec101_slv.RxBuf2());
    Log101ToFile(texts.first + " " + texts.second);
  }
  iec101_slv.Reply(IecDeviceTmp, r_asduBuf);
  if (iec101_slv.TxLenkd() > 0 && iec101_slv.repetition) {
    Log101ToFile(std::string("Несовпадение битов fcb now = ") + BoolText(iec101_slv.fcb_now) +
                 " old = " + BoolText(iec101_slv.fcb_old));
    Log101ToFile("Должна быть повторная отправка");
  }
  HandOffCommand();
  if (iec101_slv.lost_events > 0) {
    Write_log(ChannelText() + "очередь событий переполнена, старые события отброшены: " +
                  std::to_string(iec101_slv.lost_events),
              "log_service.txt");
    iec101_slv.lost_events = 0;
  }
  if (iec101_slv.lost_confirmations > 0) {
    Write_log(ChannelText() + "подтверждения не запрошены и отброшены: " +
                  std::to_string(iec101_slv.lost_confirmations),
              "log_service.txt");
    iec101_slv.lost_confirmations = 0;
  }
  if (iec101_slv.TxLenkd() == 0) return;
  Log101ToFile("before send");
  Log101ToFile("before SendText_arr_101");
  port_.write(iec101_slv.TxBuf.data(), iec101_slv.TxLenkd());
  Log101ToFile("after SendText_arr_101");
  if (log) {
    const auto texts = KadrToStr1(false, iec101_slv.TxBuf);
    Log101ToFile(texts.first + " " + texts.second);
  }
}

void Tiec101_slave_thread::HandOffCommand() {
  const int n = iec101_slv.exec_ntx;
  if (n <= 0) return;
  iec101_slv.exec_ntx = 0;
  CoreContext& c = Core();
  const bool done = c.ValidTag(n) && c.Tx_arr[n].Addr_TU_for_iec101sl == iec101_slv.exec_addr_tu &&
                    SetNewValueToPerem(c.Tx_arr[n].perem, iec101_slv.exec_tu_value);
  iec101_slv.CommandDone(done);
  iec101_slv.exec_addr_tu = 0;
  iec101_slv.exec_tu_value.clear();
}

void Tiec101_slave_thread::Log101ToFile(std::string_view text) const {
  if (!Save_obmen_101_flag.load(std::memory_order_relaxed)) return;
  try {
    AppendLogLine(ProgPath("iec101_" + std::to_string(nom_cli_) + ".txt"),
                  DateTimeToStrMs(Now()) + " " + std::string(text));
  } catch (...) {
  }
}

}  // namespace tamrel::iec101
