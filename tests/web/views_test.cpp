// The views the web pages read other servers through: the IEC 104 pool copied on its main
// loop (and a page that does not wait for a loop that is busy), and what a Modbus TCP slot's
// framer holds.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "core/config.h"
#include "iec104/iec104_view.h"
#include "modbus/mb_tcp_slave.h"
#include "platform/tcp_server.h"
#include "tests/modbus/mb_harness.h"
#include "tests/support/http_client.h"
#include "tests/support/iec104_master.h"
#include "tests/support/tag_fixture.h"
#include "tests/support/wait.h"

namespace tamrel::test {
namespace {

using namespace std::chrono_literals;

class Iec104ViewTest : public TagTableTest {
 protected:
  Iec104ViewTest() {
    MutableConfig() = TProjectConfig{};
    MutableConfig().IEC104_slave_enabled = true;
    MutableConfig().StationAddress = 1;
    Load();
    loop_thread_ = std::thread([this] { loop_.run(); });
    Iec104SlaveEnv env;
    env.loop = &loop_;
    env.socket = &socket_;
    env.bind_address = "127.0.0.1";
    env.service_ready = [] { return true; };
    env.save_log = [] { return false; };
    env.clients = &clients_;
    slave_ = std::make_unique<Iec104Slave>(std::move(env));
    socket_.set_events({[this](platform::ConnId id, const std::string& a) { slave_->ClientConnect(id, a); },
                        [this](platform::ConnId id, const std::string& b) { slave_->ClientRead(id, b); },
                        [this](platform::ConnId id) { slave_->ClientDisconnect(id); }});
  }
  ~Iec104ViewTest() override {
    slave_->Stop_IEC_104_Slave();
    socket_.deactivate();
    loop_.shutdown();
    if (loop_thread_.joinable()) loop_thread_.join();
    Consumers().iec104.Set(nullptr);
    MutableConfig() = TProjectConfig{};
  }

  TArmClients clients_;
  platform::Loop loop_;
  std::thread loop_thread_;
  platform::TcpServerSocket socket_{loop_};
  std::unique_ptr<Iec104Slave> slave_;
};

TEST_F(Iec104ViewTest, CopiesSlotsAndRecordsOnTheMainLoop) {
  Iec104View view(*slave_, loop_, clients_, 300);
  EXPECT_FALSE(view.Clients().pool) << "no pool before the server starts";
  slave_->Start_IEC_104_Slave();
  Iec104Master master;
  ASSERT_TRUE(master.connect(static_cast<uint16_t>(socket_.local_port())));
  // The master's record is made with its first frame.
  ASSERT_TRUE(master.startdt());
  ASSERT_TRUE(WaitFor([&] {
    const Iec104ClientsView c = view.Clients();
    return c.slots.size() == 14 && c.slots[0].has_socket && c.masters.size() == 14 && c.masters[0].size() > 11;
  }));
  Iec104ClientsView v = view.Clients();
  EXPECT_TRUE(v.pool);
  EXPECT_EQ(v.slots[0].RemoteAddress, "127.0.0.1");
  EXPECT_GT(v.slots[0].RemotePort, 0);
  EXPECT_TRUE(v.slots[0].socket_connected);
  EXPECT_TRUE(v.slots[0].isConnect);
  EXPECT_FALSE(v.slots[1].has_socket);
  EXPECT_FALSE(v.slots[1].on_link);
  ASSERT_EQ(v.masters.size(), 14u);
  EXPECT_EQ(v.masters[0].substr(v.masters[0].size() - 11), ": 127.0.0.1");
  EXPECT_EQ(v.masters[1], ": ");

  // The loop is busy: the page gets the last copy after its bounded wait.
  std::atomic<bool> release{false};
  loop_.post([&] {
    while (!release) std::this_thread::sleep_for(1ms);
  });
  const auto t0 = std::chrono::steady_clock::now();
  v = view.Clients();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_TRUE(v.pool);
  EXPECT_EQ(v.slots[0].RemoteAddress, "127.0.0.1");
  release = true;
  // A loop that shuts down answers at once.
  loop_.shutdown();
  loop_thread_.join();
  EXPECT_TRUE(view.Clients().pool);
}

TEST(MbSlotView, ShowsTheOctetsAFramerHolds) {
  TempProgramDir dir;
  MbSlaveHarness::Options o;
  o.timers = false;
  MbSlaveHarness h(o);
  h.AddTag("r", 4, 10);
  h.Start();
  const int fd = ConnectLoopback(h.port1());
  ASSERT_GE(fd, 0);
  auto& srv = h.slave().Server(1);
  ASSERT_TRUE(WaitFor([&] { return srv.SlotCount() == 2; }));
  // The first four octets of an MBAP header: no whole request yet.
  ::send(fd, "\x00\x07\x00\x00", 4, MSG_NOSIGNAL);
  ASSERT_TRUE(WaitFor([&] { return srv.Slots()[1].Read_Packet.size() == 4; }));
  const auto slots = srv.Slots();
  EXPECT_EQ(slots[1].Read_Packet, std::string("\x00\x07\x00\x00", 4));
  EXPECT_FALSE(slots[1].read_entered);
  EXPECT_EQ(slots[0].RemoteAddress, "ClientMB1");
  ::close(fd);
}

// The slot of the outgoing link has received nothing at start, so it has no time of a last
// reception (the Modbus page lists only slots that have one), until a request comes.
TEST(MbSlotView, TheLinkSlotHasNoLastReceptionUntilARequestCame) {
  TempProgramDir dir;
  MbSlaveHarness::Options o;
  o.station = 17;
  o.link1 = true;
  o.timer_ms = 10;
  MbSlaveHarness h(o);
  h.AddTag("r", 4, 1);
  h.Start();
  auto& srv = h.slave().Server(1);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(srv.Slots()[0].RemoteAddress, "ClientMB1");
  EXPECT_FALSE(srv.Slots()[0].Date_time > 1);
  h.slave().ModbusTcpSlaveLinkRead(1, std::string("\x00\x01\x00\x00\x00\x06\x11\x03\x00\x01\x00\x01", 12));
  ASSERT_TRUE(WaitFor([&] { return !h.LinkWrites().empty(); }));
  EXPECT_TRUE(srv.Slots()[0].Date_time > 1);
}

}  // namespace
}  // namespace tamrel::test
