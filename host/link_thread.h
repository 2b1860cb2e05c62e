// The outgoing TCP link threads: the gateway connects out to a peer and then acts as the
// slave on that connection. Link 1 and 2 feed Modbus TCP slave server 1 and 2, link 3 is
// the reverse IEC 104 link "Client_iec_104". A link thread only keeps the connection up and
// moves bytes; every access to str_To_write and Read_str happens on the main loop.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "platform/loop.h"
#include "platform/stop_signal.h"
#include "platform/tcp_client.h"

namespace tamrel::host {

// The link's timings in milliseconds (tests scale them down).
struct LinkTimings {
  int first_connect_timeout = 10000;
  int reconnect_timeout = 15000;
  int read_timeout = 111;
  int reconnect_after = 30000;  // since the last connection attempt, when not connected
  int drop_after = 50000;       // since the last received bytes
  int periodic_log = 60000;
  int step_pause_mb = 50;       // links 1 and 2
  int step_pause_iec = 160;     // link 3
  int start_pause = 1200;
  int full_start_poll = 100;
  int disconnect_pause = 100;
  int send_pause = 10;
  int receive_pause = 3;
  size_t pending_limit = 62000;
};

// How many nice levels a link thread runs below the process.
inline constexpr int kLinkThreadNiceSteps = 1;

class Toprosdevice;

// The synchronised events of a link, run on the main loop.
struct LinkEvents {
  virtual ~LinkEvents() = default;
  virtual void On_Connect_Main(Toprosdevice& link) = 0;
  virtual void On_DisConnect_Main(Toprosdevice& link) = 0;
  virtual void On_Read_Main(Toprosdevice& link, const std::string& bytes) = 0;
};

class Toprosdevice {
 public:
  Toprosdevice(int number, platform::Loop& main_loop, LinkEvents& events,
               const std::atomic<bool>& full_start_done, LinkTimings timings = {});
  // Terminates and joins.
  ~Toprosdevice();
  Toprosdevice(const Toprosdevice&) = delete;
  Toprosdevice& operator=(const Toprosdevice&) = delete;

  // Starts the thread (a link that is never resumed never runs and never logs).
  void Resume();
  // Ends every wait of the thread at once and joins it (it runs its end steps first).
  void TerminateAndJoin();
  bool Running() const { return thread_.joinable(); }
  // Asks the thread to drop the current connection on its next step (any thread); it then
  // reconnects as after any drop.
  void RequestDisconnect() { drop_requested_ = true; }

  // Configuration, set before Resume.
  std::string App_path;  // program folder with a trailing '/'
  std::string Host_Thread;
  int Port_Thread = 0;
  std::string Host_Thread2;  // reserve address
  int Port_Thread2 = 0;
  std::string Name_client_Thread_Remote_addres;
  const int Number_of_Thread;

  // Main loop only: bytes waiting to be sent (one octet per character) and bytes received in
  // the current step.
  std::string str_To_write;
  std::string Read_str;

  // Written by the link thread, read anywhere.
  std::atomic<bool> Is_Connect{false};

  // Current address (link thread; read by logs and pages through CurrentAddress()).
  std::string CurrentAddress() const;

 private:
  void Execute();
  void Step();
  void Send(const std::string& text);
  std::string Receive();
  void DropConnection();
  void OnClientDisconnected();
  void Log(const std::string& text, bool always = false);
  std::string HP() const;
  bool Sync(const std::function<void()>& fn);
  bool Sleep(int ms) { return stop_.sleep_ms(ms); }
  int64_t Mono() const;

  platform::Loop& main_loop_;
  LinkEvents& events_;
  const std::atomic<bool>& full_start_done_;
  LinkTimings t_;
  platform::StopSignal stop_;
  std::atomic<bool> terminated_{false};
  std::atomic<bool> drop_requested_{false};
  std::thread thread_;
  std::unique_ptr<platform::TcpClient> client_;

  mutable std::mutex addr_mu_;
  std::string Host_Thread_tek;
  int Port_Thread_tek = 0;

  int64_t Date_TimeLast_CONNECT_BAD;
  int64_t Date_TimeLast_OTVET_Good;
  int64_t Date_Time_Period_test;
  bool must_connect = false;
  bool must_Disconnect = false;
};

}  // namespace tamrel::host
