/*
 * Runs one outgoing TCP link on its own thread. The thread waits for the full start flag, pauses,
 * tries a first connection and then repeats Step until it is terminated. Each Step works out
 * reconnect and drop requests from monotonic timestamps, sends the text the main side queued and
 * hands any received bytes to the main loop. str_To_write, Read_str and the event callbacks are
 * only touched inside Sync, that is on the main loop, while the current address is guarded by
 * addr_mu_.
 */
#include "host/link_thread.h"

#include <limits>

#include "core/datetime.h"
#include "core/log.h"
#include "core/tag.h"
#include "core/utils.h"
#include "platform/thread_priority.h"

namespace tamrel::host {

namespace {
// "Never": far enough back that every "later than … + interval" test holds.
constexpr int64_t kLongAgo = std::numeric_limits<int64_t>::min() / 4;
}  // namespace

// All three timestamps start at kLongAgo. If the first connect neither succeeds nor throws, the
// first Step already finds the reconnect interval elapsed. A quarter of the minimum leaves room to
// add intervals without overflow.
Toprosdevice::Toprosdevice(int number, platform::Loop& main_loop, LinkEvents& events,
                           const std::atomic<bool>& full_start_done, LinkTimings timings)
    : Number_of_Thread(number),
      main_loop_(main_loop),
      events_(events),
      full_start_done_(full_start_done),
      t_(timings),
      Date_TimeLast_CONNECT_BAD(kLongAgo),
      Date_TimeLast_OTVET_Good(kLongAgo),
      Date_Time_Period_test(kLongAgo) {}

Toprosdevice::~Toprosdevice() { TerminateAndJoin(); }

// Starts the thread at most once: never while one is joinable and never after termination.
void Toprosdevice::Resume() {
  if (thread_.joinable() || terminated_) return;
  thread_ = std::thread([this] { Execute(); });
}

// The join is skipped when called on the link thread itself, since a thread cannot join itself.
void Toprosdevice::TerminateAndJoin() {
  terminated_ = true;
  stop_.request();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

int64_t Toprosdevice::Mono() const { return MonoMs(); }

std::string Toprosdevice::CurrentAddress() const {
  std::lock_guard<std::mutex> g(addr_mu_);
  return Host_Thread_tek + ":" + std::to_string(Port_Thread_tek);
}

std::string Toprosdevice::HP() const { return CurrentAddress(); }

void Toprosdevice::Log(const std::string& text, bool always) {
  if (!always && !Core().SaveLogFlag) return;
  // The file number is one less than the link number, so link 1 writes Thread0.txt.
  AppendLogLine(App_path + "Thread" + std::to_string(Number_of_Thread - 1) + ".txt",
                FormatDateTime("hh:nn:ss", Now()) + text);
}

bool Toprosdevice::Sync(const std::function<void()>& fn) { return main_loop_.sync(fn); }

void Toprosdevice::Execute() {
  // Link threads run one step below the rest of the process.
  platform::LowerCurrentThreadPriority(kLinkThreadNiceSteps);
  Log(" Execute");
  Log(" Create thread " + Host_Thread);
  // Any false return from Sleep ends the thread before it ever connects.
  while (!full_start_done_) {
    if (!Sleep(t_.full_start_poll)) return;
  }
  Log(" Start thread");
  Date_TimeLast_OTVET_Good = Mono();
  Is_Connect = false;
  if (!Sleep(t_.start_pause)) return;

  // The client shares stop_, so a stop request interrupts a blocking connect or read with
  // TcpStopped, which is caught silently.
  client_ = std::make_unique<platform::TcpClient>(&stop_);
  client_->on_disconnect = [this] { OnClientDisconnected(); };
  {
    std::lock_guard<std::mutex> g(addr_mu_);
    Host_Thread_tek = Host_Thread;
    Port_Thread_tek = Port_Thread;
  }
  try {
    client_->connect(Host_Thread_tek, Port_Thread_tek, t_.first_connect_timeout);
    if (client_->connected()) {
      Log(" первое соединение с " + HP() + " установлено");
      Sync([this] { events_.On_Connect_Main(*this); });
      Log(" On_Connect " + HP() + " установлено");
      Date_TimeLast_OTVET_Good = Mono();
      Is_Connect = true;
    }
  } catch (const platform::TcpStopped&) {
  } catch (const std::exception& e) {
    Log(" ошибка первого соединения с " + HP() + " " + "  " + e.what());
    Date_TimeLast_OTVET_Good = Mono();
    Is_Connect = false;
    Date_TimeLast_CONNECT_BAD = Mono();
  } catch (...) {
    Log(" ошибка первого соединения с " + HP() + " ");
    Date_TimeLast_OTVET_Good = Mono();
    Is_Connect = false;
    Date_TimeLast_CONNECT_BAD = Mono();
  }

  // Step exceptions are swallowed so that one failed step never ends the link. Link 3 uses the IEC
  // pause, all others the Modbus pause.
  while (!terminated_) {
    try {
      Step();
    } catch (...) {
    }
    Sleep(Number_of_Thread == 3 ? t_.step_pause_iec : t_.step_pause_mb);
  }

  // Termination: the end line is written whatever the debug switch says.
  Log(" поток завершается " + HP() + " ", true);
  // The main side is told of the disconnect before the client is torn down.
  must_Disconnect = false;
  Sync([this] { events_.On_DisConnect_Main(*this); });
  client_->disconnect();
  client_.reset();
}

void Toprosdevice::Step() {
  // 1, 2: reconnect and drop requests.
  if (!Is_Connect && Mono() > Date_TimeLast_CONNECT_BAD + t_.reconnect_after) must_connect = true;
  if (Mono() > Date_TimeLast_OTVET_Good + t_.drop_after) must_Disconnect = true;
  // The exchange clears a drop request even when nothing is connected, so a stale request does
  // nothing later.
  if (drop_requested_.exchange(false) && (client_->connected() || Is_Connect)) must_Disconnect = true;

  // 3: a pending text above the limit cannot be sent whole; the bytes were already counted
  // as sent by the slave side, so the connection is dropped rather than the bytes silently.
  bool overflow = false;
  Sync([&] {
    if (str_To_write.size() > t_.pending_limit) {
      str_To_write.clear();
      overflow = true;
    }
  });
  if (overflow) {
    Log(" переполнение буфера отправки " + HP() + " ");
    if (client_->connected() || Is_Connect) must_Disconnect = true;
  }

  // 4: (re)connect, alternating between the main and the reserve address.
  if (must_connect) {
    try {
      Log(" пробую убрать соединение " + HP() + " ");
      client_->disconnect();
      if (!Sleep(t_.disconnect_pause)) throw platform::TcpStopped();
      // Alternation needs a reserve address. It switches only when the current host equals exactly
      // one of the two, so main goes to reserve, and back again on the next attempt.
      if (Port_Thread2 > 0 && !Host_Thread2.empty()) {
        bool switched = false;
        {
          std::lock_guard<std::mutex> g(addr_mu_);
          if (Host_Thread_tek != Host_Thread && Host_Thread_tek == Host_Thread2) {
            Host_Thread_tek = Host_Thread;
            Port_Thread_tek = Port_Thread;
            switched = true;
          } else if (Host_Thread_tek != Host_Thread2 && Host_Thread_tek == Host_Thread) {
            Host_Thread_tek = Host_Thread2;
            Port_Thread_tek = Port_Thread2;
            switched = true;
          }
        }
        if (switched) Log(" cмена текущего IP на  " + HP() + " ");
      }
      Log(" пробую соединиться с " + HP() + " ");
      // A copy is taken under the lock so that a blocking connect does not hold addr_mu_.
      std::string host;
      int port;
      {
        std::lock_guard<std::mutex> g(addr_mu_);
        host = Host_Thread_tek;
        port = Port_Thread_tek;
      }
      client_->connect(host, port, t_.reconnect_timeout);
      must_connect = false;
      Date_TimeLast_CONNECT_BAD = Mono();
      Log(" соединение с " + HP() + " установлено");
      Date_TimeLast_OTVET_Good = Mono();
      must_Disconnect = false;
      Sync([this] { events_.On_Connect_Main(*this); });
    } catch (...) {
      Log(" не удалось соединиться с " + HP() + " ");
      Date_TimeLast_OTVET_Good = Mono();
      Date_TimeLast_CONNECT_BAD = Mono();
    }
    must_connect = false;
  }

  // 5: drop.
  if (must_Disconnect) DropConnection();

  // 6.
  if (client_->connected()) Is_Connect = true;

  // 7.
  if (Mono() > Date_Time_Period_test + t_.periodic_log) {
    Log(" периодическая запись в лог " + HP() + " ");
    Date_Time_Period_test = Mono();
  }

  // 8: take what the slave side queued and send it.
  std::string text;
  bool too_long = false;
  Sync([&] {
    if (str_To_write.size() > t_.pending_limit) {
      // Grown past the limit since step 3: the same rule.
      str_To_write.clear();
      too_long = true;
    } else {
      // The swap takes the whole queue and leaves str_To_write empty for the main side to refill.
      text.swap(str_To_write);
    }
  });
  if (too_long) {
    Log(" переполнение буфера отправки " + HP() + " ");
    if (client_->connected() || Is_Connect) DropConnection();
  }
  if (!text.empty()) Send(text);

  // 9: receive and hand over.
  std::string got = Receive();
  if (!got.empty()) {
    Date_TimeLast_OTVET_Good = Mono();
    Sync([&] {
      Read_str = got;
      events_.On_Read_Main(*this, Read_str);
    });
  }
}

void Toprosdevice::DropConnection() {
  try {
    // Resetting the answer time keeps drop_after from firing again right after the drop.
    Date_TimeLast_OTVET_Good = Mono();
    client_->disconnect();
    Log(" соединение с " + HP() + " разорвано");
    must_Disconnect = false;
    Is_Connect = false;
    // What was queued for the dropped connection belongs to its session.
    Sync([this] {
      str_To_write.clear();
      events_.On_DisConnect_Main(*this);
    });
  } catch (...) {
    Log(" не удалось разорвать соединение с " + HP() + " ");
  }
}

// Nothing is written when the client is not connected. That counts as a failed send and drops the
// link if either flag says it was up.
void Toprosdevice::Send(const std::string& text) {
  try {
    Log(" WriteText len=" + std::to_string(text.size()));
    bool written = false;
    const bool was_connected = client_->connected();
    if (was_connected) written = client_->write_all(text);
    Log(" -> " + BufToHexStr(text));
    if (!written) {
      Log(" Ошибка отправки байт " + BufToHexStr(text));
      // The slave side counted these bytes as sent: drop the connection so that it starts
      // afresh instead of going on with a gap.
      if (was_connected || Is_Connect) DropConnection();
    }
    Sleep(t_.send_pause);
  } catch (...) {
  }
}

std::string Toprosdevice::Receive() {
  std::string out;
  try {
    if (client_->connected()) {
      // Waits up to read_timeout for a first byte; a negative value means nothing arrived.
      // Whatever is already buffered is then drained in pieces of at most 4096 bytes without
      // waiting.
      int b = client_->read_byte(t_.read_timeout);
      if (b >= 0) {
        out.push_back(static_cast<char>(b));
        size_t n = client_->buffered();
        Log(" BufferSize " + std::to_string(n) + "  " + BufToHexStr(out));
        while (n > 0 && client_->connected()) {
          char buf[4096];
          size_t k = client_->read_some(buf, n < sizeof buf ? n : sizeof buf, 0);
          if (k == 0) break;
          out.append(buf, k);
          n -= k;
        }
      }
    }
  } catch (...) {
    // An exception discards any bytes already read, so no partial packet is handed over.
    out.clear();
  }
  if (!out.empty()) {
    Date_TimeLast_OTVET_Good = Mono();
    Log(" <- " + BufToHexStr(out));
  }
  Sleep(t_.receive_pause);
  return out;
}

// Clearing Is_Connect lets the reconnect interval in Step take over; the main side is told through
// Sync.
void Toprosdevice::OnClientDisconnected() {
  Log(" On! ClientDisconnected " + HP() + " ");
  Is_Connect = false;
  Sync([this] { events_.On_DisConnect_Main(*this); });
}

}  // namespace tamrel::host
