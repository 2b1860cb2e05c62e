#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "tests/support/wait.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "core/codepage.h"
#include "core/datetime.h"
#include "core/tag.h"
#include "host/service_module.h"
#include "host/service_state.h"
#include "platform/tcp_client.h"
#include "tests/host/recording_facades.h"
#include "tests/support/tempdir.h"

namespace tamrel::host {
namespace {

using namespace std::chrono_literals;
using test::Journal;

// The log lines of a file without their "dd.mm.yyyy hh:nn:ss " stamps.
std::vector<std::string> LogTexts(const tamrel::test::TempProgramDir& dir, const char* file) {
  std::string text = Cp1251ToUtf8(dir.Read(file));
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t e = text.find("\r\n", pos);
    if (e == std::string::npos) e = text.size();
    std::string line = text.substr(pos, e - pos);
    out.push_back(line.size() >= 20 ? line.substr(20) : line);
    pos = e + 2;
  }
  return out;
}

using ::tamrel::test::WaitFor;

bool Has(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// The module with recording facades; the test thread plays the service thread and a
// thread of its own runs the main loop.
struct ServiceModule : ::testing::Test {
  tamrel::test::TempProgramDir dir;
  Journal j;
  Facades f = test::MakeRecordingFacades(j);
  platform::Loop main_loop;
  std::thread main_thread;
  std::unique_ptr<TTamrel_convertor> m;

  void SetUp() override {
    Core().Service_started = false;
    Core().Service_stopping = false;
    Core().Service_ready = false;
    Core().Full_start_done = false;
    Core().SaveLogFlag = false;
    main_thread = std::thread([this] { main_loop.run(); });
  }
  void Make(ModuleOptions o = {}) { m = std::make_unique<TTamrel_convertor>(f, main_loop, o); }
  void TearDown() override {
    m.reset();
    main_loop.shutdown();
    main_thread.join();
    Core().Service_started = false;
    Core().Full_start_done = false;
    Core().Service_ready = false;
    Core().SaveLogFlag = false;
  }
  void StartAndStop() {
    Make();
    m->ServiceStart();
    m->Start_servece_service();
    m->Stop_service();
    m->StopServiceStartThreads();
  }
  size_t Index(const std::string& call) {
    auto c = j.Calls();
    return std::find(c.begin(), c.end(), call) - c.begin();
  }
};

const std::vector<std::string> kStartOrder = {
    "core.LoadProject", "scripts.Start", "web.PrepareGroupsAndSchemes", "modbus.PrepareLinkSlots",
    "archive.CreateSqlList", "opcua_server.Start", "opcda.ReadOptions", "modbus.StartSlave",
    "iec61850.Start", "mqtt.Start", "iec104.Start", "opcda.Create", "opcda.ReadOPC", "web.Start",
    "core.ResolveTagForTU", "modbus.ReadPollingConfig", "modbus.BindDeviceTags",
    "modbus.StartPolling", "archive.AlarmEvents 0", "core.RestoreLiveValues",
    "archive.BuildAlarmList", "opcua_clients.Start", "plugins.Start", "iec101.Start"};
const std::vector<std::string> kStopOrder = {
    "core.SaveLiveValues", "plugins.Stop", "opcda.StopProbe", "opcda.Delete", "modbus.StopSlave",
    "iec104.Stop", "modbus.StopPolling", "web.Stop", "archive.StopDatabase", "iec61850.Stop",
    "mqtt.Stop", "opcua_clients.Stop", "modbus.FreeDeviceServers", "iec101.Stop",
    "web.StopSchemes", "opcua_server.Stop", "archive.FreeDatabaseConnections",
    "scripts.FreeLuaStates", "core.ClearTags", "archive.FreeSqlList"};

TEST_F(ServiceModule, StartAndStopRunEverySubsystemInTheFixedOrder) {
  StartAndStop();
  std::vector<std::string> want = kStartOrder;
  want.insert(want.end(), kStopOrder.begin(), kStopOrder.end());
  EXPECT_EQ(j.Calls(), want);
  EXPECT_TRUE(Core().Service_ready);
  EXPECT_TRUE(Core().Full_start_done);
  EXPECT_FALSE(Core().Service_started);
  EXPECT_TRUE(Core().Service_stopping);

  const std::vector<std::string> log = LogTexts(dir, "log_service.txt");
  const std::vector<std::string> want_log = {
      "Cтарт сервиса",
      "Cоздан ComPortMBSlave1",
      "Cоздан ComPortMBSlave2",
      "Cоздан OPC",
      "Прочитаны данные OPC DA",
      "Cоздан Web Server",
      "Cозданы OPC_UA тэги ",
      "Полный запуск ",
      "Start_servece_service 9",
      "Остановка Web-сервера ",
      " Web-сервер остановлен",
      "Stop_UA_clients ",
      "Stop WebServ ",
      "Очистка памяти ",
      "Сервис остановлен",
  };
  EXPECT_EQ(log, want_log);
}

TEST_F(ServiceModule, SecondStartRunsOnlyTheSharedPart) {
  Make();
  m->ServiceStart();
  EXPECT_EQ(m->Start_service(), 9);
  const size_t before = j.Calls().size();
  EXPECT_EQ(m->Start_service(), 0);  // Service_started is set: the once-only part is skipped
  auto c = j.Calls();
  EXPECT_EQ(std::vector<std::string>(c.begin() + before, c.end()),
            (std::vector<std::string>{"archive.CreateSqlList", "opcua_server.Start"}));
}

TEST_F(ServiceModule, NoDevicesMeansNoBindingAndNoPolling) {
  j.polling_devices = 0;
  j.opcua_clients = 0;
  Make();
  m->ServiceStart();
  m->Start_service();
  EXPECT_EQ(Index("modbus.BindDeviceTags"), j.Calls().size());
  EXPECT_EQ(Index("modbus.StartPolling"), j.Calls().size());
  EXPECT_TRUE(Core().Service_ready);
  EXPECT_FALSE(Has(LogTexts(dir, "log_service.txt"), "Cозданы OPC_UA тэги "));
}

TEST_F(ServiceModule, PollingErrorTextIsLogged) {
  j.polling_error = "канал 3 занят";
  StartAndStop();
  EXPECT_TRUE(Has(LogTexts(dir, "log_service.txt"), "Ошибка прозрачных каналов: канал 3 занят"));
}

// "This step raises" -> the line written, a later step that still runs, a step that no
// longer runs, and whether the stop sequence still runs in full.
struct ThrowRow {
  const char* step;
  const char* line;       // expected log text ("" = no line: a silent guard)
  const char* still_runs;
  const char* skipped;    // "" = none
  bool full_stop;
};

const ThrowRow kThrowRows[] = {
    {"opcua_server.Start", "Ошибка Start OPC UA boom", "opcda.ReadOptions", "", true},
    {"iec61850.Start", "Ошибка 27 boom", "mqtt.Start", "", true},
    {"mqtt.Start", "Ошибка 28 boom", "iec104.Start", "", true},
    // Inside the shared guard: the rest of it is skipped and Service_started stays False.
    {"modbus.StartSlave", "Ошибка Start_service 10.2 boom", "web.Start", "iec104.Start", false},
    {"iec104.Start", "Ошибка Start_service 10.2 boom", "web.Start", "opcda.Create", false},
    {"opcda.Create", "Ошибка Start_service 10.2 boom", "web.Start", "opcda.ReadOPC", false},
    {"opcda.ReadOPC", "Ошибка Start_service 10.2 boom", "web.Start", "", true},
    {"web.Start", "Ошибка Start_WebServ boom", "core.ResolveTagForTU", "", true},
    {"modbus.ReadPollingConfig", "Ошибка MB boom", "core.RestoreLiveValues", "modbus.StartPolling", true},
    {"modbus.StartPolling", "Ошибка MB boom", "core.RestoreLiveValues", "", true},
    {"core.RestoreLiveValues", "Ошибка 796 boom", "archive.AlarmEvents 1", "archive.BuildAlarmList", true},
    {"archive.BuildAlarmList", "Ошибка 796 boom", "opcua_clients.Start", "", true},
    {"plugins.Start", "Ошибка Plugin boom", "iec101.Start", "", true},
    // The stop sequence: every step has a guard of its own.
    {"core.SaveLiveValues", "Ошибка Save_tmp_values boom", "plugins.Stop", "", true},
    {"plugins.Stop", "Ошибка Stop_plugins boom", "opcda.StopProbe", "", true},
    {"opcda.StopProbe", "Ошибка Stop_service boom", "opcda.Delete", "", true},
    {"opcda.Delete", "Ошибка DeleteOPC boom", "modbus.StopSlave", "", true},
    {"modbus.StopSlave", "Ошибка 22 boom", "iec104.Stop", "", true},
    {"iec104.Stop", "Ошибка 23 boom", "modbus.StopPolling", "", true},
    {"modbus.StopPolling", "Ошибка 123 Modbusboom", "web.Stop", "", true},
    {"web.Stop", "Ошибка 25 boom", "archive.StopDatabase", "", true},
    {"archive.StopDatabase", "Ошибка 214 boom", "iec61850.Stop", "", true},
    {"iec61850.Stop", "Ошибка Stop_IEC61850 boom", "mqtt.Stop", "", true},
    {"mqtt.Stop", "Ошибка 25 boom", "opcua_clients.Stop", "", true},
    {"opcua_clients.Stop", "", "modbus.FreeDeviceServers", "", true},
    {"modbus.FreeDeviceServers", "Ошибка 269 boom", "iec101.Stop", "", true},
    {"iec101.Stop", "Ошибка 276 boom", "web.StopSchemes", "", true},
    {"web.StopSchemes", "Ошибка Stop_schemes boom", "opcua_server.Stop", "", true},
    {"opcua_server.Stop", "Ошибка Stop OPC UA boom", "archive.FreeDatabaseConnections", "", true},
    {"archive.FreeDatabaseConnections", "", "scripts.FreeLuaStates", "", true},
    {"core.ClearTags", "Ошибка 24 boom", "archive.FreeSqlList", "", true},
    {"archive.FreeSqlList", "Ошибка Free_SQL_events boom", "", "", true},
};

TEST_F(ServiceModule, AStepThatRaises) {
  for (const ThrowRow& r : kThrowRows) {
    SCOPED_TRACE(r.step);
    // A fresh program folder and fresh flags per row.
    tamrel::test::TempProgramDir row_dir;
    Core().Service_started = false;
    Core().Service_ready = false;
    Core().Full_start_done = false;
    {
      std::lock_guard<std::mutex> g(j.mu);
      j.calls.clear();
      j.throw_at = r.step;
    }
    StartAndStop();
    m.reset();
    const auto log = LogTexts(row_dir, "log_service.txt");
    if (*r.line) {
      EXPECT_EQ(std::count(log.begin(), log.end(), std::string(r.line)), 1);
    } else {
      for (const auto& l : log) EXPECT_EQ(l.find("boom"), std::string::npos) << l;
    }
    auto calls = j.Calls();
    auto at = std::find(calls.begin(), calls.end(), std::string(r.step));
    ASSERT_NE(at, calls.end());
    if (*r.still_runs) {
      EXPECT_NE(std::find(at, calls.end(), std::string(r.still_runs)), calls.end());
    }
    if (*r.skipped) {
      EXPECT_EQ(std::find(calls.begin(), calls.end(), std::string(r.skipped)), calls.end());
    }
    EXPECT_TRUE(Core().Full_start_done);
    EXPECT_EQ(Has(log, "Сервис остановлен"), r.full_stop);
    EXPECT_EQ(Has(log, "Полный запуск "), true);
  }
}

TEST_F(ServiceModule, StopBeforeServiceStartedWritesOnlyItsFirstLineAndStopsStartThreadsSilently) {
  // load.ini switches the debug lines on, so the stop's first line is written.
  dir.Write("load.ini", "[savelog]\r\nsavelog=1\r\n");
  j.throw_at = "modbus.StartSlave";
  j.links[3] = {true, "127.0.0.1", 1};  // a link thread that ServiceStart starts
  ModuleOptions o;
  o.link_timings.start_pause = 5;
  o.link_timings.first_connect_timeout = 200;
  Make(o);
  m->ServiceStart();
  m->Start_servece_service();
  ASSERT_TRUE(Core().SaveLogFlag);
  EXPECT_FALSE(Core().Service_started);
  ASSERT_TRUE(m->Link(3)->Running());
  std::this_thread::sleep_for(100ms);
  const auto before = LogTexts(dir, "log_service.txt");
  const size_t calls_before = j.Calls().size();
  m->Stop_service();
  EXPECT_EQ(LogTexts(dir, "stt.txt"), std::vector<std::string>{" Stop service "});
  EXPECT_TRUE(Core().Service_stopping);
  EXPECT_EQ(j.Calls().size(), calls_before);  // the stop sequence stopped nothing
  m->StopServiceStartThreads();
  EXPECT_FALSE(m->Link(3)->Running());
  auto calls = j.Calls();
  EXPECT_NE(std::find(calls.begin() + calls_before, calls.end(), "web.StopSchemes"), calls.end());
  // The IEC 101 channels started after the failed stretch; they are stopped once.
  EXPECT_EQ(std::count(calls.begin() + calls_before, calls.end(), "iec101.Stop"), 1);
  m->StopServiceStartThreads();
  calls = j.Calls();
  EXPECT_EQ(std::count(calls.begin() + calls_before, calls.end(), "iec101.Stop"), 1);
  EXPECT_EQ(LogTexts(dir, "log_service.txt"), before);  // silently
}

// A start that failed half-way, then the stop: every subsystem whose start ran or failed is
// stopped, in the order of the stop sequence, each exactly once, and the link threads are
// joined. When the shared guard failed (Service_started stays False) the stop sequence
// writes nothing and the host stops them silently.
TEST_F(ServiceModule, AStartThatFailedHalfWayIsStoppedOnceAndCompletely) {
  const std::vector<std::string> all_stops = kStopOrder;
  auto is_stop = [&](const std::string& c) {
    return std::find(all_stops.begin(), all_stops.end(), c) != all_stops.end();
  };
  const std::vector<std::string> not_a_thread = {"core.SaveLiveValues", "archive.StopDatabase",
                                                 "archive.FreeDatabaseConnections", "scripts.FreeLuaStates",
                                                 "core.ClearTags", "archive.FreeSqlList"};
  // Started before the shared guard, in it, and after it.
  const std::vector<std::string> before_guard = {"opcua_server.Stop", "web.StopSchemes"};
  const std::vector<std::string> in_guard = {"modbus.StopSlave", "iec61850.Stop", "mqtt.Stop", "iec104.Stop",
                                             "opcda.StopProbe", "opcda.Delete"};
  const std::vector<std::string> after_guard = {"web.Stop", "modbus.StopPolling", "modbus.FreeDeviceServers",
                                                "opcua_clients.Stop", "plugins.Stop", "iec101.Stop"};
  auto join = [](std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  struct Row {
    std::vector<std::string> throws;
    int rc;
    bool full_stop;                   // Service_started was True: the whole stop sequence
    std::vector<std::string> stops;   // exactly these stops (with full_stop: every stop)
  } rows[] = {
      // After the shared guard: the step leaves the start-up; the stop sequence runs whole.
      {{"core.ResolveTagForTU"}, 1, true, {}},
      {{"opcua_clients.Start"}, 1, true, {}},
      {{"iec101.Start"}, 1, true, {}},
      // The shared guard failed: Service_started stays False.
      {{"modbus.StartSlave"}, 0, false, join({before_guard, {"modbus.StopSlave"}, after_guard})},
      {{"modbus.StartSlave", "iec101.Start"}, 1, false, join({before_guard, {"modbus.StopSlave"}, after_guard})},
      {{"iec104.Start", "opcua_clients.Start"},
       1,
       false,
       join({before_guard, {"modbus.StopSlave", "iec61850.Stop", "mqtt.Stop", "iec104.Stop", "web.Stop",
                            "modbus.StopPolling", "modbus.FreeDeviceServers", "opcua_clients.Stop"}})},
      {{"opcda.Create"}, 0, false, join({before_guard, in_guard, after_guard})},
      // Before the shared guard: only what ServiceStart and step 8 started.
      {{"opcda.ReadOptions"}, 1, false, before_guard},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.throws.front() + (r.throws.size() > 1 ? " + " + r.throws.back() : std::string()));
    tamrel::test::TempProgramDir row_dir;
    Core().Service_started = false;
    {
      std::lock_guard<std::mutex> g(j.mu);
      j.calls.clear();
      j.throw_at.clear();
      j.throw_also = r.throws;
    }
    j.links[3] = {true, "127.0.0.1", 1};  // a thread that ServiceStart starts
    ModuleOptions o;
    o.link_timings.start_pause = 5;
    o.link_timings.first_connect_timeout = 200;
    Make(o);
    m->RequestStop();  // the start-up runs, then the stop at once
    EXPECT_EQ(m->RunServiceThread(), r.rc);
    EXPECT_FALSE(m->Link(3)->Running()) << "a link thread was not joined";
    const auto log = LogTexts(row_dir, "log_service.txt");
    EXPECT_EQ(Has(log, "Сервис остановлен"), r.full_stop);
    EXPECT_EQ(Has(log, "Остановка Web-сервера "), r.full_stop) << "the silent stop wrote a line";

    std::vector<std::string> stops;
    for (const auto& c : j.Calls())
      if (is_stop(c)) stops.push_back(c);
    std::vector<std::string> want;
    for (const auto& c : all_stops) {
      const bool owed = r.full_stop || std::find(r.stops.begin(), r.stops.end(), c) != r.stops.end();
      const bool thread_stop = std::find(not_a_thread.begin(), not_a_thread.end(), c) == not_a_thread.end();
      if (owed && (r.full_stop || thread_stop)) want.push_back(c);
    }
    // Each once, in the order of the stop sequence.
    EXPECT_EQ(stops, want);
    const size_t calls = j.Calls().size();
    m.reset();
    EXPECT_EQ(j.Calls().size(), calls) << "a stop ran a second time";
  }
  j.throw_also.clear();
}

TEST_F(ServiceModule, LinkThreadsAreJoinedAfterDeleteOpcAndBeforeTheModbusSlaves) {
  j.links[3] = {true, "127.0.0.1", 1};  // refused: the link keeps retrying
  ModuleOptions o;
  o.link_timings.start_pause = 5;
  o.link_timings.first_connect_timeout = 200;
  Make(o);
  m->ServiceStart();
  m->Start_servece_service();
  std::this_thread::sleep_for(150ms);  // in its step loop now
  m->Stop_service();
  // The end of link 3 reaches the IEC 104 server as a disconnect of "Client_iec_104".
  const size_t d = Index("iec104.LinkDisconnect");
  ASSERT_LT(d, j.Calls().size());
  EXPECT_GT(d, Index("opcda.Delete"));
  EXPECT_LT(d, Index("modbus.StopSlave"));
  EXPECT_FALSE(m->Link(3)->Running());
  EXPECT_NE(Cp1251ToUtf8(dir.Read("Thread2.txt")).find(" поток завершается 127.0.0.1:1 "), std::string::npos);
}

TEST_F(ServiceModule, AnUnguardedStepEndsTheServiceWithExitCode1) {
  struct Row {
    const char* step;
    const char* line;
    bool stopped;
  } rows[] = {
      {"core.LoadProject", "Ошибка ServiceStart boom", false},
      {"opcda.ReadOptions", "Ошибка ServiceExecute boom", false},
      {"iec101.Start", "Ошибка ServiceExecute boom", true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.step);
    tamrel::test::TempProgramDir row_dir;
    Core().Service_started = false;
    j.throw_at = r.step;
    Make();
    EXPECT_EQ(m->RunServiceThread(), 1);
    const auto log = LogTexts(row_dir, "log_service.txt");
    EXPECT_TRUE(Has(log, r.line));
    EXPECT_FALSE(Has(log, "Полный запуск "));
    // Started subsystems are stopped before the exit.
    EXPECT_EQ(Has(log, "Сервис остановлен"), r.stopped);
    m.reset();
  }
}

TEST_F(ServiceModule, ServiceLoopRunsUntilTheStopRequest) {
  ModuleOptions o;
  o.loop_pause_ms = 5;
  Make(o);
  std::thread stopper([&] {
    std::this_thread::sleep_for(200ms);
    m->RequestStop();
  });
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(m->RunServiceThread(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  stopper.join();
  EXPECT_GT(m->pass_counter(), 5);
  const auto log = LogTexts(dir, "log_service.txt");
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back(), "Сервис остановлен");
  EXPECT_TRUE(Has(log, "ServiceExecute"));
  // The main-loop timers ran their steps meanwhile.
  EXPECT_GT(j.timer_steps, 0);
}

// What systemd gives a service with a watchdog: a datagram socket named by NOTIFY_SOCKET, on
// which it reads the reports, and the interval in WATCHDOG_USEC for the process WATCHDOG_PID.
class NotifyListener {
 public:
  NotifyListener(const std::string& path, int watchdog_usec) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<const sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
    ::setenv("NOTIFY_SOCKET", path.c_str(), 1);
    ::setenv("WATCHDOG_USEC", std::to_string(watchdog_usec).c_str(), 1);
    ::setenv("WATCHDOG_PID", std::to_string(::getpid()).c_str(), 1);
  }
  ~NotifyListener() {
    for (const char* v : {"NOTIFY_SOCKET", "WATCHDOG_USEC", "WATCHDOG_PID"}) ::unsetenv(v);
    ::close(fd_);
  }
  // The reports of the next `limit`, or up to the one `until` names.
  std::vector<std::string> Receive(std::chrono::milliseconds limit, const std::string& until = "") {
    std::vector<std::string> got;
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0))) <= 0) return got;
      char buf[512];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return got;
      got.emplace_back(buf, static_cast<size_t>(n));
      if (!until.empty() && got.back() == until) return got;
    }
  }
  // The reports that have arrived already.
  std::vector<std::string> Drain() { return Receive(0ms); }

 private:
  int fd_ = -1;
};

// Under systemd's watchdog the service loop reports WATCHDOG=1 while it passes (at half the
// interval) and never while a pass hangs, so that systemd ends and restarts a hung loop.
TEST_F(ServiceModule, TheServiceLoopKeepsTheWatchdogAliveOnlyWhileItPasses) {
  NotifyListener sd(dir.file("notify"), 200000);
  ModuleOptions o;
  o.loop_pause_ms = 5;
  Make(o);
  int rc = -1;
  std::thread service([&] { rc = m->RunServiceThread(); });
  auto count = [](const std::vector<std::string>& v) { return std::count(v.begin(), v.end(), "WATCHDOG=1"); };
  std::vector<std::string> got = sd.Receive(5s, "READY=1");
  ASSERT_TRUE(Has(got, "READY=1"));
  got.clear();
  for (auto end = std::chrono::steady_clock::now() + 5s; count(got) < 3 && std::chrono::steady_clock::now() < end;) {
    const auto more = sd.Receive(100ms, "WATCHDOG=1");
    got.insert(got.end(), more.begin(), more.end());
  }
  EXPECT_GE(count(got), 3);

  // One pass hangs: for more than the interval, nothing.
  j.retry_hangs = true;
  j.write_retries = 1;
  ASSERT_TRUE(WaitFor([&] { return Has(j.Calls(), "opcda.RetryOneWrite"); }));
  sd.Drain();
  EXPECT_EQ(count(sd.Receive(300ms)), 0);
  // It passes again: so do the reports.
  j.retry_hangs = false;
  EXPECT_EQ(count(sd.Receive(5s, "WATCHDOG=1")), 1);

  m->RequestStop();
  service.join();
  EXPECT_EQ(rc, 0);
  EXPECT_TRUE(Has(sd.Drain(), "STOPPING=1"));
}

TEST_F(ServiceModule, LogSizeRule) {
  // Missing: created with "Нет файла " + its path.
  Make();
  m->Start_service();
  auto log = LogTexts(dir, "log_service.txt");
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log[0], "Нет файла " + dir.file("log_service.txt"));
  m.reset();
  // Larger than 50000 bytes: deleted and started afresh.
  Core().Service_started = false;
  dir.Write("log_service.txt", std::string(50001, 'x'));
  Make();
  m->Start_service();
  EXPECT_EQ(dir.Read("log_service.txt").find('x'), std::string::npos);
  m.reset();
  Core().Service_started = false;
  dir.Write("log_service.txt", std::string(50000, 'x'));
  Make();
  m->Start_service();
  EXPECT_EQ(dir.Read("log_service.txt").substr(0, 50000), std::string(50000, 'x'));
}

TEST_F(ServiceModule, SaveLogSwitchFromLoadIni) {
  struct Row {
    const char* ini;
    bool on;
  } rows[] = {{nullptr, false},
              {"[savelog]\r\nsavelog=1\r\n", true},
              {"[savelog]\r\nsavelog=5\r\n", true},
              {"[savelog]\r\nsavelog=0\r\n", false},
              {"[savelog]\r\nsavelog=True\r\n", false},
              {"[other]\r\nsavelog=1\r\n", false}};
  for (const Row& r : rows) {
    tamrel::test::TempProgramDir d;
    if (r.ini) d.Write("load.ini", r.ini);
    EXPECT_EQ(ReadSaveLogIni(), r.on) << (r.ini ? r.ini : "(no file)");
  }
}

}  // namespace
}  // namespace tamrel::host

namespace tamrel::host {
namespace {

TEST_F(ServiceModule, DebugLinesOfTheStopWithTheSwitchOn) {
  dir.Write("load.ini", "[savelog]\r\nsavelog=1\r\n");
  StartAndStop();
  EXPECT_EQ(LogTexts(dir, "stt.txt"),
            (std::vector<std::string>{" Stop service ", " OPC_Connect_Thr.Terminate ", " DeleteOPC ",
                                      " Stop WebServ"}));
  const auto log = LogTexts(dir, "log_service.txt");
  auto at = [&](const char* s) { return std::find(log.begin(), log.end(), std::string(s)) - log.begin(); };
  EXPECT_LT(at(" Stop Modbus "), at(" Stop IEC_104_Slave"));
  EXPECT_LT(at(" Stop IEC_104_Slave"), at("Остановка Web-сервера "));
  EXPECT_LT(at("Остановка Web-сервера "), static_cast<long>(log.size()));
}

TEST_F(ServiceModule, TimerCommandLogsOrdinaryExceptionsAndKeepsRunning) {
  Make();
  // The timers that read the configuration wait for the project file.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(j.command_steps, 0);
  m->ServiceStart();
  j.command_step_throws = 1;
  ASSERT_TRUE(WaitFor([&] { return j.command_steps >= 3; }));
  j.command_step_throws = 2;  // not an ordinary exception: no line, still re-armed
  const int at = j.command_steps;
  ASSERT_TRUE(WaitFor([&] { return j.command_steps >= at + 3; }));
  j.command_step_throws = 0;
  m.reset();
  const auto log = LogTexts(dir, "log_service.txt");
  const auto ordinary = std::count(log.begin(), log.end(), std::string("Ошибка TimerCommandTimer step broke"));
  const auto all = std::count_if(log.begin(), log.end(),
                                 [](const std::string& l) { return l.rfind("Ошибка TimerCommandTimer", 0) == 0; });
  EXPECT_GE(ordinary, 2);
  EXPECT_EQ(all, ordinary);  // the non-standard exceptions wrote nothing
  EXPECT_FALSE(dir.Exists("error_s.log"));
}

TEST_F(ServiceModule, Timer1ExceptionGoesToTheExceptionLoggerAndTheStepGoesOn) {
  Make();
  j.periodic_throws = true;
  m->Timer1.set_interval(5);
  m->Timer1.enable();
  const int at = j.timer_steps;
  ASSERT_TRUE(WaitFor([&] { return dir.Read("error_s.log").size() > 0 && j.timer_steps > at + 20; }));
  m.reset();
  EXPECT_NE(dir.Read("error_s.log").find(": alarm pass broke . Class Name = std::runtime_error"),
            std::string::npos);
}

TEST_F(ServiceModule, LinkEventsAreRoutedByLinkNumber) {
  dir.Write("load.ini", "[savelog]\r\nsavelog=1\r\n");
  Make();
  m->ServiceStart();
  main_loop.sync([&] {
    m->On_Connect_Main(*m->Link(1));
    m->On_Connect_Main(*m->Link(2));
    m->On_DisConnect_Main(*m->Link(1));
    m->On_Read_Main(*m->Link(1), "ab");
    m->On_Read_Main(*m->Link(2), "cd");
    m->On_Connect_Main(*m->Link(3));
    m->On_Read_Main(*m->Link(3), "ef");
    m->On_DisConnect_Main(*m->Link(3));
  });
  auto c = j.Calls();
  std::vector<std::string> tail(c.begin() + 4, c.end());  // after the ServiceStart calls
  EXPECT_EQ(tail, (std::vector<std::string>{"modbus.LinkRead 1 ab", "modbus.LinkRead 2 cd", "iec104.LinkConnect",
                                            "iec104.LinkRead ef", "iec104.LinkDisconnect"}));
  const std::string cli = Cp1251ToUtf8(dir.Read("iec_tcp_cli1.txt"));
  // "<date time> <time> On_Connect_Main  3"
  EXPECT_NE(cli.find(" On_Connect_Main  3\r\n"), std::string::npos) << cli;
  EXPECT_NE(cli.find(" On_DisConnect_Main  3\r\n"), std::string::npos) << cli;
  EXPECT_EQ(m->Link(3)->Name_client_Thread_Remote_addres, "");  // link 3 not enabled
}

TEST_F(ServiceModule, ModbusSocketEventsArriveWhenTheServiceLoopIsPolled) {
  Make();
  m->service_loop.attach_current_thread();
  std::string err;
  ASSERT_TRUE(m->ServerSocket_MB2.activate(0, &err, "127.0.0.1")) << err;
  platform::TcpClient c;
  c.connect("127.0.0.1", m->ServerSocket_MB2.local_port(), 2000);
  ASSERT_TRUE(c.write_all("xy"));
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(j.Calls().empty());  // nothing before the loop's pass
  ASSERT_TRUE(WaitFor([&] {
    m->service_loop.poll();
    return j.Calls().size() >= 2;
  }));
  EXPECT_EQ(j.Calls(), (std::vector<std::string>{"modbus.TcpConnect 2 127.0.0.1", "modbus.TcpRead 2 xy"}));
  m->ServerSocket_MB2.deactivate();
  EXPECT_EQ(j.Calls().back(), "modbus.TcpDisconnect 2");
}

TEST_F(ServiceModule, LoopPassRestartsOpcDaRetriesOneWriteAndWrapsTheCounter) {
  dir.Write("load.ini", "[savelog]\r\nsavelog=1\r\n");
  Make();
  m->ServiceStart();
  j.calls.clear();
  j.restart_requested = true;
  j.write_retries = 2;
  m->LoopPass();
  EXPECT_EQ(j.Calls(), (std::vector<std::string>{"opcda.Delete", "opcda.Create", "opcda.ClearRestartRequest",
                                                 "opcda.RetryOneWrite"}));
  EXPECT_TRUE(Has(LogTexts(dir, "log_service.txt"), "restart_OPC"));
  m->LoopPass();
  EXPECT_EQ(j.write_retries, 0);  // one per pass
  const std::string opc = Cp1251ToUtf8(dir.Read("OPC_log_m.txt"));
  EXPECT_NE(opc.find(" Set_New_Value_to_OPC_str main thred \r\n"), std::string::npos) << opc;
  while (m->pass_counter() != 65000) m->LoopPass();
  m->LoopPass();
  EXPECT_EQ(m->pass_counter(), 0);
}

// The OPC DA read schedule runs on a pass whose second differs from the previous pass's;
// the "previous second" starts at 0, so a first pass in second 0 runs nothing.
TEST_F(ServiceModule, ReadScheduleRunsWhenTheSecondChanges) {
  struct Row {
    std::vector<int> seconds;  // the wall-clock second of each pass
    std::vector<int> runs;     // schedule runs so far after each pass
  } rows[] = {
      {{0, 0, 1, 1, 5, 0}, {0, 0, 1, 1, 2, 3}},
      {{7, 7, 8}, {1, 1, 2}},
      {{59, 0, 0}, {1, 2, 2}},
  };
  FakeClock clock;
  ScopedClock use(clock);
  for (const Row& r : rows) {
    Make();
    j.read_schedules = 0;
    for (size_t i = 0; i < r.seconds.size(); ++i) {
      clock.Set(EncodeDateTime(2026, 3, 14, 10, 20, r.seconds[i], 250));
      m->LoopPass();
      EXPECT_EQ(j.read_schedules, r.runs[i]) << "pass " << i << " of a row starting at second " << r.seconds[0];
    }
    m.reset();
  }
}

}  // namespace
}  // namespace tamrel::host
