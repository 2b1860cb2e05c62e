// The web server of the real executable on a project of 25101 tags, under what held it before:
// a tag lock taken from the maintenance page and then a Modbus write to that tag, slow request
// heads from one address, a Range header of twenty ranges, 64 loads of the largest page at
// once, and a stop while clients trickle their heads. The slow checks share one gateway and
// run while the lock check (once a minute) has yet to release the lock. A second gateway with
// a few tags serves a picture of 20 MB and a day journal of 47 MB to many clients at once.
#include <errno.h>
#include <modbus.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <algorithm>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/codepage.h"
#include "core/tag.h"
#include "tests/support/gateway_process.h"
#include "tests/support/gpr_builder.h"
#include "tests/support/http_client.h"
#include "tests/support/iec104_master.h"
#include "tests/support/net.h"
#include "tests/support/tempdir.h"

namespace tamrel {
namespace {

namespace m = test::m104;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
constexpr int kCa = 1;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Resident size of a process in kB (VmRSS), 0 when it cannot be read.
long ResidentKb(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(f, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

class WebGateway {
 public:
  WebGateway()
      : web_(test::FreePort()), mb_(test::FreePort()), iec_(test::FreePort()),
        process_(test::TamrelBinary(), dir_.path()) {
    test::GprBuilder b;
    b.filler = 0;
    // A door contact on coil 10, then measurements of a hundred objects with saved values.
    test::GprTag door;
    door.perem = "Door";
    door.Rus_name = "Дверь шкафа";
    door.Obj_Rus_Name = "Подстанция 1";
    door.slot = kSlotInternal;
    door.diskr_perem = true;
    door.MB_NomerReg = 10;
    door.MB_TypeReg = 0;
    b.tags.push_back(door);
    const std::string saved = test::AddMeasurements(b, 2, kMaxTags, web_, mb_, iec_);
    b.WriteTo(dir_.file("main.gpr"));
    dir_.Write("tmp.val2", Utf8ToCp1251(saved));
  }
  bool Start() { return process_.Start(std::chrono::seconds(180)); }
  test::HttpReply Get(const std::string& target, const char* from = nullptr) {
    return test::HttpRequest(web_, "GET", target, {}, from);
  }
  std::string CritSectLog() const { return Cp1251ToUtf8(dir_.Read("crit_sect.txt")); }

  int web_, mb_, iec_;
  test::TempProgramDir dir_;
  test::GatewayProcess process_;
};

TEST(WebE2e, HeldLocksSlowClientsRangesAndLoadsNeverHoldTheGateway) {
  WebGateway gw;
  ASSERT_TRUE(gw.Start()) << gw.process_.Log();
  const pid_t pid = gw.process_.pid();

  // The door's lock taken from the maintenance page, then a Modbus write to the door: the
  // main loop that executes the write gives it up within 2 s, so an IEC 104 master's STARTDT
  // is confirmed at once, and the Modbus master is told the write was not carried out.
  ASSERT_EQ(gw.Get("/crit_sect.php?Door").status, 404);
  const auto locked = Clock::now();
  std::atomic<int> written{-2}, write_error{0};
  std::thread mb([&] {
    modbus_t* ctx = modbus_new_tcp("127.0.0.1", gw.mb_);
    modbus_set_slave(ctx, kCa);
    modbus_set_response_timeout(ctx, 10, 0);
    if (modbus_connect(ctx) == 0) {
      written = modbus_write_bit(ctx, 10, 1);
      write_error = errno;
    }
    modbus_close(ctx);
    modbus_free(ctx);
  });
  // By now the write has reached the main loop's Modbus step.
  std::this_thread::sleep_for(1s);
  {
    const auto t0 = Clock::now();
    test::Iec104Master master;
    ASSERT_TRUE(master.connect(static_cast<uint16_t>(gw.iec_)));
    ASSERT_TRUE(master.startdt());
    EXPECT_TRUE(master.wait_for([](const m::Apdu& a) { return a.kind == m::FrameKind::U && a.ucode == m::STARTDT_CON; },
                                3000).has_value());
    EXPECT_LT(Clock::now() - t0, 3s) << Seconds(Clock::now() - t0) << " s";
    ::testing::Test::RecordProperty("startdt_confirmed_s", std::to_string(Seconds(Clock::now() - t0)));
  }
  mb.join();
  EXPECT_EQ(written.load(), -1) << "the master gets its answer";
  EXPECT_EQ(write_error.load(), EMBXSBUSY) << modbus_strerror(write_error.load());
  EXPECT_NE(gw.process_.Log().find("Ошибка SetNewValueToPerem Door Val=True "), std::string::npos) << gw.process_.Log();

  // 150 connections that trickle their heads from 127.0.0.1: another address is answered at
  // once, the same address once the slow ones have run out of their 10 s.
  {
    const auto t0 = Clock::now();
    test::SlowClients slow(gw.web_, 150, 2s, "127.0.0.1");
    const auto t1 = Clock::now();
    EXPECT_EQ(gw.Get("/wd.php?Door", "127.0.0.2").status, 200);
    EXPECT_LT(Clock::now() - t1, 4s);
    test::HttpReply r;
    while ((r = gw.Get("/wd.php?Door", "127.0.0.1")).status == 0 && Clock::now() - t0 < 16s)
      std::this_thread::sleep_for(100ms);
    EXPECT_EQ(r.status, 200);
    EXPECT_LT(Clock::now() - t0, 13s) << Seconds(Clock::now() - t0) << " s";
  }

  // Twenty ranges: the whole page once.
  const test::HttpReply page = gw.Get("/titek.php");
  ASSERT_EQ(page.status, 200);
  ASSERT_GT(page.body.size(), 5000000u);
  {
    std::string ranges = "bytes=0-";
    for (int i = 1; i < 20; ++i) ranges += ",0-";
    const test::HttpReply r = test::HttpRaw(gw.web_, "GET /titek.php HTTP/1.1\r\nHost: 127.0.0.1\r\nRange: " + ranges +
                                                         "\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body.size(), page.body.size());
  }

  // 64 loads of the largest page at once (from four addresses: one holds 16 connections at
  // most) leave the resident size where it was.
  {
    const long before = ResidentKb(pid);
    ASSERT_GT(before, 0);
    std::atomic<int> whole{0};
    std::mutex mu;
    std::string short_loads;  // status and length of the loads that did not get the page
    double slowest = 0;
    std::vector<std::thread> loads;
    static const char* const kFrom[] = {"127.0.0.10", "127.0.0.11", "127.0.0.12", "127.0.0.13"};
    for (int i = 0; i < 64; ++i)
      loads.emplace_back([&, i] {
        const auto t0 = Clock::now();
        // A generous time-out: 64 pages at once take a while on a loaded machine.
        const test::HttpReply r =
            test::HttpRaw(gw.web_, "GET /titek.php HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", 60, kFrom[i % 4]);
        std::lock_guard<std::mutex> g(mu);
        slowest = std::max(slowest, Seconds(Clock::now() - t0));
        if (r.body.size() == page.body.size()) ++whole;
        else short_loads += " " + std::to_string(r.status) + ":" + std::to_string(r.body.size());
      });
    for (auto& t : loads) t.join();
    EXPECT_EQ(whole.load(), 64) << short_loads;
    ::testing::Test::RecordProperty("slowest_of_64_loads_s", std::to_string(slowest));
    std::this_thread::sleep_for(500ms);
    const long after = ResidentKb(pid);
    if (kAddressSanitizer) {
      // Its quarantine keeps freed memory on purpose: the bound holds for the real allocator.
      std::cout << "resident size not checked under AddressSanitizer: " << before << " kB, then " << after << " kB\n";
    } else {
      EXPECT_LT(after - before, 50 * 1024) << "before " << before << " kB, after " << after << " kB";
    }
    ::testing::Test::RecordProperty("resident_kb_before", std::to_string(before));
    ::testing::Test::RecordProperty("resident_kb_after", std::to_string(after));
  }

  // The lock check releases the door's lock within its minute, with its two lines, and the
  // door takes a write again.
  while (gw.CritSectLog().find(" сброшена критическая секция Door") == std::string::npos && Clock::now() - locked < 95s)
    std::this_thread::sleep_for(200ms);
  const std::string crit = gw.CritSectLog();
  EXPECT_NE(crit.find(" Обнаружена несброшенная критическая секция Door"), std::string::npos) << crit;
  EXPECT_NE(crit.find(" сброшена критическая секция Door"), std::string::npos) << crit;
  EXPECT_LT(Clock::now() - locked, 90s) << Seconds(Clock::now() - locked) << " s";
  ::testing::Test::RecordProperty("lock_released_after_s", std::to_string(Seconds(Clock::now() - locked)));
  {
    modbus_t* ctx = modbus_new_tcp("127.0.0.1", gw.mb_);
    modbus_set_slave(ctx, kCa);
    ASSERT_EQ(modbus_connect(ctx), 0);
    EXPECT_EQ(modbus_write_bit(ctx, 10, 0), 1);
    modbus_close(ctx);
    modbus_free(ctx);
    const std::string wd = gw.Get("/wd.php?Door").body;
    EXPECT_NE(wd.find("\"tag\":\"0\""), std::string::npos) << wd;
  }

  // A stop while twenty clients trickle their heads.
  test::SlowClients trickling(gw.web_, 20, 1s);
  std::this_thread::sleep_for(300ms);
  const auto t0 = Clock::now();
  const int status = gw.process_.Stop(std::chrono::seconds(10));
  // Waiting for the trickling heads took 28 s and more; a stop that does not wait for them
  // ends well within its unit's time-out even on a loaded machine.
  EXPECT_LT(Clock::now() - t0, 8s) << Seconds(Clock::now() - t0) << " s";
  ::testing::Test::RecordProperty("stop_s", std::to_string(Seconds(Clock::now() - t0)));
  EXPECT_EQ(status, 0);
  EXPECT_FALSE(gw.dir_.Exists("error_s.log")) << gw.dir_.Read("error_s.log");
}

// One load that reads the answer and drops it: true when it came with status 200 and at least
// `least` octets in all.
bool LoadAndDrop(int port, const std::string& target, const char* from, size_t least) {
  const int fd = test::ConnectLoopback(port, 60, from);
  if (fd < 0) return false;
  const std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string head;
  size_t total = 0;
  char buf[65536];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) {
    if (head.size() < 12) head.append(buf, static_cast<size_t>(std::min<ssize_t>(n, 12)));
    total += static_cast<size_t>(n);
  }
  ::close(fd);
  return head.rfind("HTTP/1.1 200", 0) == 0 && total >= least;
}

// `clients` loads of the target at once, from four addresses; how many got the whole answer.
int LoadsAtOnce(int port, const std::string& target, int clients, size_t least) {
  static const char* const kFrom[] = {"127.0.0.20", "127.0.0.21", "127.0.0.22", "127.0.0.23"};
  std::atomic<int> whole{0};
  std::vector<std::thread> loads;
  for (int i = 0; i < clients; ++i)
    loads.emplace_back([&, i] { whole += LoadAndDrop(port, target, kFrom[i % 4], least) ? 1 : 0; });
  for (auto& t : loads) t.join();
  return whole.load();
}

// 64 loads at once of a picture of 20 MB, then 16 of the journal page of a day of 47 MB: the
// resident size, sampled every 50 ms, peaks less than 300 MB above its level before them and
// is back within 50 MB of it 5 s after. Each answer is sent as it is read or built.
TEST(WebE2e, LargeAnswersToManyClientsKeepTheResidentSizeBounded) {
  if (kAddressSanitizer) GTEST_SKIP() << "its quarantine keeps freed memory on purpose";
  const int web = test::FreePort(), mb = test::FreePort(), iec = test::FreePort();
  test::TempProgramDir dir;
  test::GprBuilder b;
  b.filler = 0;
  dir.Write("tmp.val2", Utf8ToCp1251(test::AddMeasurements(b, 1, 10, web, mb, iec)));
  b.WriteTo(dir.file("main.gpr"));
  constexpr size_t kPicture = 20u << 20, kJournal = 47u << 20;
  std::string picture(kPicture, '\0');
  for (size_t i = 0; i < picture.size(); ++i) picture[i] = static_cast<char>(i * 131 + (i >> 12));
  dir.Write("web/big.png", picture);
  std::string().swap(picture);
  {
    std::string journal;
    journal.reserve(kJournal + 128);
    const std::string text = Utf8ToCp1251(" Дверь шкафа открыта <ТП-10> & \"ввод 1\" ");
    for (int n = 0; journal.size() < kJournal; ++n) journal += "15-03-2023 10:00:00.000" + text + std::to_string(n) + "\r\n";
    dir.Write("history/2023/03/15/reg.txt", journal);
  }
  test::GatewayProcess process(test::TamrelBinary(), dir.path());
  ASSERT_TRUE(process.Start(std::chrono::seconds(60))) << process.Log();
  const pid_t pid = process.pid();
  const std::string reg = "/reg.php?p_year=2023&p_mounth=3&p_day=15";
  // One load of each first: what the first answer sets up once is part of the level before.
  ASSERT_TRUE(LoadAndDrop(web, "/big.png", nullptr, kPicture));
  ASSERT_TRUE(LoadAndDrop(web, reg, nullptr, kJournal));
  const long before = ResidentKb(pid);
  ASSERT_GT(before, 0);
  std::atomic<bool> sampling{true};
  std::atomic<long> peak{before};
  std::thread sampler([&] {
    while (sampling) {
      peak = std::max(peak.load(), ResidentKb(pid));
      std::this_thread::sleep_for(50ms);
    }
  });
  EXPECT_EQ(LoadsAtOnce(web, "/big.png", 64, kPicture), 64);
  EXPECT_EQ(LoadsAtOnce(web, reg, 16, kJournal), 16);
  sampling = false;
  sampler.join();
  std::this_thread::sleep_for(5s);
  const long after = ResidentKb(pid);
  EXPECT_LT(peak - before, 300 * 1024) << "before " << before << " kB, peak " << peak << " kB";
  EXPECT_LT(after - before, 50 * 1024) << "before " << before << " kB, after " << after << " kB";
  ::testing::Test::RecordProperty("resident_kb_before", std::to_string(before));
  ::testing::Test::RecordProperty("resident_kb_peak", std::to_string(peak.load()));
  ::testing::Test::RecordProperty("resident_kb_after", std::to_string(after));
  std::cout << "resident size: before " << before << " kB, peak " << peak << " kB, 5 s after " << after << " kB\n";
  EXPECT_EQ(process.Stop(std::chrono::seconds(15)), 0);
}

}  // namespace
}  // namespace tamrel
