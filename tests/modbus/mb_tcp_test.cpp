// The Modbus TCP slave against libmodbus as the independent master, and raw sockets for the
// framing rows.
#include <arpa/inet.h>
#include <errno.h>
#include <modbus.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/codepage.h"
#include "core/tag.h"
#include "modbus/mb_frame.h"
#include "tests/modbus/mb_harness.h"
#include "tests/support/tag_fixture.h"
#include "tests/support/tempdir.h"

namespace tamrel {
namespace {

using test::MbSlaveHarness;
using Cmds = std::vector<std::pair<std::string, std::string>>;

// Each int is cut to its low byte, so literals above 127 such as 0xBE give the intended octet.
std::string Bytes(std::initializer_list<int> v) {
  std::string s;
  for (int b : v) s += static_cast<char>(b);
  return s;
}

// A libmodbus TCP master connected to the slave.
struct Master {
  modbus_t* ctx = nullptr;
  // modbus_new_tcp's result is used without a null check; a failed connect only records a test
  // failure, so later calls return errors instead of aborting the test.
  Master(int port, int unit) {
    ctx = modbus_new_tcp("127.0.0.1", port);
    modbus_set_slave(ctx, unit);
    modbus_set_response_timeout(ctx, 1, 0);
    if (modbus_connect(ctx) != 0) ADD_FAILURE() << "connect: " << modbus_strerror(errno);
  }
  ~Master() {
    modbus_close(ctx);
    modbus_free(ctx);
  }
  // Sends a raw PDU (unit id first) and returns the reply's unit id and PDU ("" on time-out).
  std::string Raw(const std::string& unit_pdu) {
    if (modbus_send_raw_request(ctx, reinterpret_cast<const uint8_t*>(unit_pdu.data()),
                                static_cast<int>(unit_pdu.size())) < 0)
      return "send failed";
    uint8_t rsp[MODBUS_TCP_MAX_ADU_LENGTH];
    const int n = modbus_receive_confirmation(ctx, rsp);
    // n is -1 on time-out or error. The first 6 octets are the MBAP header (transaction id,
    // protocol id, length), so a reply of 6 or fewer octets carries no unit id or PDU.
    if (n <= 6) return "";
    return std::string(reinterpret_cast<char*>(rsp) + 6, static_cast<size_t>(n - 6));
  }
};

// A plain TCP client for the framing rows.
struct RawClient {
  int fd = -1;
  explicit RawClient(int port) {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ADD_FAILURE() << "connect";
  }
  ~RawClient() {
    if (fd >= 0) close(fd);
  }
  // MSG_NOSIGNAL makes a send to a closed peer fail with an error instead of raising SIGPIPE and
  // killing the test process.
  void Send(const std::string& b) { ASSERT_EQ(send(fd, b.data(), b.size(), MSG_NOSIGNAL), static_cast<ssize_t>(b.size())); }
  // Reads what arrives within ms (stops early once `want` bytes came). Returns "EOF" + data
  // when the peer closed.
  std::string Recv(int ms, size_t want = 0) {
    std::string out;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
      // Stops at the deadline or once at least `want` octets came; with want 0 it always waits the
      // full ms, which is how the tests check that nothing arrives.
      if (left <= 0 || (want && out.size() >= want)) break;
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left)) <= 0) break;
      char buf[1024];
      const ssize_t n = recv(fd, buf, sizeof buf, 0);
      // recv returning 0 means the peer closed. The "EOF" prefix is what ClosedWithin checks with
      // rfind(..., 0).
      if (n <= 0) return "EOF" + out;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }
  bool ClosedWithin(int ms) { return Recv(ms).rfind("EOF", 0) == 0; }
};

// The length field counts the unit id plus PDU. For a 6-octet read request the header is tid hi,
// tid lo, 0, 0, 0, 6.
std::string Mbap(int tid, const std::string& unit_pdu) {
  const int n = static_cast<int>(unit_pdu.size());
  return Bytes({tid >> 8, tid & 255, 0, 0, n >> 8, n & 255}) + unit_pdu;
}

class MbTcp : public ::testing::Test {
 protected:
  MbSlaveHarness::Options Opts() {
    MbSlaveHarness::Options o;
    // Station 17 is the unit id that every master here addresses; the tests that use other ids
    // expect no answer.
    o.station = 17;
    o.timer_ms = 20;
    return o;
  }
  test::TempProgramDir dir_;
};

TEST_F(MbTcp, EveryReadFunctionCode) {
  MbSlaveHarness h(Opts());
  // The coil sits at 10. The FC1 read starts at 8, so bits[2] is address 10; the input at 3 is
  // bits[3] of a read from 0.
  const int coil = h.AddTag("coil", 0, 10, 0, 2);
  const int input = h.AddTag("input", 1, 3, 0, 0);
  const int reg = h.AddTag("reg", 4, 100, 0, 0);
  h.Start();
  h.SetValue(coil, "1");
  h.SetValue(input, "True");
  h.SetValue(reg, "4660");
  Master m(h.port1(), 17);
  uint8_t bits[16] = {};
  ASSERT_EQ(modbus_read_bits(m.ctx, 8, 3, bits), 3);
  EXPECT_EQ((std::vector<int>{bits[0], bits[1], bits[2]}), (std::vector<int>{0, 0, 1}));
  ASSERT_EQ(modbus_read_input_bits(m.ctx, 0, 9, bits), 9);
  for (int i = 0; i < 9; ++i) EXPECT_EQ(bits[i], i == 3 ? 1 : 0) << i;
  uint16_t regs[4] = {};
  ASSERT_EQ(modbus_read_registers(m.ctx, 99, 3, regs), 3);
  EXPECT_EQ(regs[1], 4660);
  // FC4 at 100 returns the same value as FC3, so both functions are served from the one image of
  // the register tag.
  ASSERT_EQ(modbus_read_input_registers(m.ctx, 100, 1, regs), 1);
  EXPECT_EQ(regs[0], 4660);
}

TEST_F(MbTcp, ValuesOfEveryEncoding) {
  MbSlaveHarness h(Opts());
  struct Row {
    int type4;
    const char* text;
  } rows[] = {{0, "1234"}, {1, "-5"}, {2, "305419896"}, {3, "-2"}, {4, "-100"}, {5, "3.25"}, {6, "-7.5"}};
  std::vector<int> tags;
  // Tags are spaced two addresses apart (200, 202, ...), so the two-register encodings 2, 3, 5 and
  // 6 each fit without overlapping the next.
  for (int i = 0; i < 7; ++i) tags.push_back(h.AddTag("t" + std::to_string(i), 4, 200 + 2 * i, rows[i].type4));
  h.Start();
  for (int i = 0; i < 7; ++i) h.SetValue(tags[i], rows[i].text);
  Master m(h.port1(), 17);
  uint16_t r[14] = {};
  ASSERT_EQ(modbus_read_registers(m.ctx, 200, 14, r), 14);
  EXPECT_EQ(r[0], 1234);
  EXPECT_EQ(static_cast<int16_t>(r[2]), -5);
  EXPECT_EQ(r[4] | (static_cast<uint32_t>(r[5]) << 16), 305419896u);
  EXPECT_EQ(static_cast<int32_t>(r[6] | (static_cast<uint32_t>(r[7]) << 16)), -2);
  // Encoding 4 is offset by 32768: -100 is stored as 32668.
  EXPECT_EQ(r[8], 32668);
  EXPECT_FLOAT_EQ(modbus_get_float_cdab(&r[10]), 3.25f);
  EXPECT_FLOAT_EQ(modbus_get_float_badc(&r[12]), -7.5f);
}

TEST_F(MbTcp, WritesReachTheCommandEntry) {
  MbSlaveHarness h(Opts());
  h.AddTag("c5", 0, 7);
  h.AddTag("u16", 4, 30, 0);
  h.AddTag("s16", 4, 31, 1);
  h.AddTag("f", 4, 40, 5);
  h.AddTag("sw", 4, 42, 6);
  h.AddTag("i32", 4, 44, 3);
  h.Start();
  Master m(h.port1(), 17);
  ASSERT_EQ(modbus_write_bit(m.ctx, 7, 1), 1);
  ASSERT_EQ(modbus_write_bit(m.ctx, 7, 0), 1);
  ASSERT_EQ(modbus_write_register(m.ctx, 30, 65000), 1);
  // Encoding 1 is signed 16-bit, so the word 65000 reaches the command entry as 65000 - 65536 =
  // -536.
  ASSERT_EQ(modbus_write_register(m.ctx, 31, 65000), 1);
  uint16_t w[6];
  // 12.5 = 41 48 00 00 as C D A B; -0.25 = BE 80 00 00 as B A D C. libmodbus's readers
  // confirm the word orders.
  w[0] = 0x0000;
  w[1] = 0x4148;
  w[2] = 0x80BE;
  w[3] = 0x0000;
  ASSERT_FLOAT_EQ(modbus_get_float_cdab(&w[0]), 12.5f);
  ASSERT_FLOAT_EQ(modbus_get_float_badc(&w[2]), -0.25f);
  // -123 as 32 bits is 0xFFFFFF85; encoding 3 puts the low word first.
  w[4] = 0xFF85;  // -123 low word first
  w[5] = 0xFFFF;
  ASSERT_EQ(modbus_write_registers(m.ctx, 40, 6, w), 6);
  EXPECT_EQ(h.Commands(), (Cmds{{"c5", "True"}, {"c5", "False"}, {"u16", "65000"}, {"s16", "-536"},
                                {"f", "12.5"}, {"sw", "-0.25"}, {"i32", "-123"}}));
  uint16_t back[6] = {};
  ASSERT_EQ(modbus_read_registers(m.ctx, 40, 6, back), 6);
  // The registers read back the exact words written, so a write also updates the images.
  EXPECT_EQ(0, std::memcmp(back, w, sizeof w));
}

// A write of registers whose tags another thread holds locked (a maintenance page, a stuck
// store): the step gives up on all of them within the 2 s a lock may be waited for, so the
// main loop is held that long at most, and the master is told that the write was not carried
// out (exception 06, server busy) instead of getting the normal answer. Once the lock is free
// the same write is carried out and answered as usual.
TEST_F(MbTcp, AWriteToLockedTagsIsAnsweredBusyWithinTwoSeconds) {
  using namespace std::chrono_literals;
  MbSlaveHarness::Options o = Opts();
  o.real_command_entry = true;
  MbSlaveHarness h(o);
  std::vector<Tx2*> tags;
  for (int i = 0; i < 5; ++i) h.AddTag("r" + std::to_string(i), 4, 50 + i);
  h.Start();
  for (int n = 1; n <= 5; ++n) tags.push_back(&Core().Tx_arr[n]);
  Master m(h.port1(), 17);
  // Ten seconds, well past the 2 s the slave may wait for a lock, so any error seen is the slave's
  // exception and not a master time-out.
  modbus_set_response_timeout(m.ctx, 10, 0);
  const uint16_t w[5] = {1, 2, 3, 4, 5};
  {
    test::LockHolder holder(tags);
    int rc = 0, err = 0;
    // took has a value only if the write returned within 8 s while the tags stay locked; its value
    // is the time the write took.
    const auto took = test::RunBounded(
        [&] {
          rc = modbus_write_registers(m.ctx, 50, 5, w);
          err = errno;
        },
        8s, tags);
    ASSERT_TRUE(took.has_value()) << "the step still waited after 8 s";
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(err, EMBXSBUSY) << modbus_strerror(err);
    EXPECT_LE(*took, 3500ms);
    const std::string log = Cp1251ToUtf8(dir_.Read("log_service.txt"));
    for (int i = 0; i < 5; ++i) {
      // None of the locked tags took the written value, and each refused value is logged under its
      // own tag name.
      EXPECT_NE(tags[static_cast<size_t>(i)]->TextNow(), std::to_string(i + 1));
      EXPECT_NE(log.find("Ошибка SetNewValueToPerem r" + std::to_string(i) + " Val=" + std::to_string(i + 1) + " "),
                std::string::npos) << log;
    }
  }
  // The holder's scope has ended, so the locks are released and the same write now succeeds.
  ASSERT_EQ(modbus_write_registers(m.ctx, 50, 5, w), 5) << modbus_strerror(errno);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(tags[static_cast<size_t>(i)]->TextNow(), std::to_string(i + 1));
}

TEST_F(MbTcp, WrongUnitIdIsNotAnswered) {
  MbSlaveHarness h(Opts());
  h.Start();
  Master m(h.port1(), 18);
  modbus_set_response_timeout(m.ctx, 0, 300000);
  uint16_t r[1];
  // Unit 18 is not 17, so the slave stays silent and libmodbus times out after 300 ms.
  EXPECT_EQ(modbus_read_registers(m.ctx, 0, 1, r), -1);
  EXPECT_EQ(errno, ETIMEDOUT);
  modbus_set_slave(m.ctx, 17);
  EXPECT_EQ(modbus_read_registers(m.ctx, 0, 1, r), 1) << "the connection serves its unit afterwards";
}

TEST_F(MbTcp, BoundsGiveExceptionReplies) {
  MbSlaveHarness h(Opts());
  h.AddTag("c", 0, 0);
  h.Start();
  Master m(h.port1(), 17);
  struct Row {
    const char* what;
    std::string pdu;
    int fc, code;
  } rows[] = {
      {"fc1 count 0", Bytes({17, 1, 0, 0, 0, 0}), 1, 3},
      {"fc1 count 2001", Bytes({17, 1, 0, 0, 0x07, 0xD1}), 1, 3},
      {"fc2 past the end", Bytes({17, 2, 0xFF, 0xFF, 0, 2}), 2, 2},
      {"fc3 count 126", Bytes({17, 3, 0, 0, 0, 126}), 3, 3},
      {"fc4 past the end", Bytes({17, 4, 0xFF, 0xF0, 0, 17}), 4, 2},
      {"fc5 value 0x1234", Bytes({17, 5, 0, 0, 0x12, 0x34}), 5, 3},
      {"fc16 count 124 (quantity checked first)", Bytes({17, 16, 0, 0, 0, 124, 248}) + std::string(246, '\1'), 16, 3},
      {"fc16 byte count 5", Bytes({17, 16, 0, 0, 0, 2, 5, 0, 1, 0, 2, 0}), 16, 3},
      {"fc16 short", Bytes({17, 16, 0, 0, 0, 3, 6, 0, 1}), 16, 3},
      {"fc16 past the end", Bytes({17, 16, 0xFF, 0xFF, 0, 2, 4, 0, 1, 0, 2}), 16, 2},
  };
  for (const auto& r : rows)
    EXPECT_EQ(m.Raw(r.pdu), Bytes({17, 0x80 | r.fc, r.code})) << r.what;
  EXPECT_TRUE(h.Commands().empty());
  // Unknown function codes get no reply at all.
  modbus_set_response_timeout(m.ctx, 0, 300000);
  // Function 7 gets no reply. The read that follows shows the connection still serves requests
  // after it.
  EXPECT_EQ(m.Raw(Bytes({17, 7})), "");
  modbus_set_response_timeout(m.ctx, 1, 0);
  uint16_t one;
  EXPECT_EQ(modbus_read_registers(m.ctx, 0, 1, &one), 1);
}

TEST_F(MbTcp, RawFramingRows) {
  MbSlaveHarness h(Opts());
  const int reg = h.AddTag("r", 4, 5, 0);
  h.Start();
  h.SetValue(reg, "258");
  // 258 is 0x0102, so the reply carries data octets 1, 2 and an MBAP length of 5 (unit, fc, count,
  // two data octets).
  const std::string req = Mbap(0xBEEF, Bytes({17, 3, 0, 5, 0, 1}));
  const std::string rep = Bytes({0xBE, 0xEF, 0, 0, 0, 5, 17, 3, 2, 1, 2});
  RawClient c(h.port1());
  // Split in 7 + 5 bytes.
  c.Send(req.substr(0, 7));
  // Seven octets are the MBAP header plus the unit id, so there is no complete request yet and
  // nothing may be sent.
  EXPECT_EQ(c.Recv(200), "");
  c.Send(req.substr(7));
  EXPECT_EQ(c.Recv(1000, rep.size()), rep);
  // Two requests in one segment: both answered, in order, each with its transaction id.
  const std::string req2 = Mbap(0x0102, Bytes({17, 4, 0, 5, 0, 1}));
  c.Send(req + req2);
  // 22 octets are two 11-octet replies; the second echoes transaction id 0x0102.
  EXPECT_EQ(c.Recv(1000, 22), rep + Bytes({1, 2, 0, 0, 0, 5, 17, 4, 2, 1, 2}));
  // Garbage (an impossible length) is dropped and the next request is served.
  c.Send(Bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(c.Recv(200), "");
  c.Send(req);
  EXPECT_EQ(c.Recv(1000, rep.size()), rep);
  // Another unit id: dropped; the connection stays.
  c.Send(Mbap(1, Bytes({18, 3, 0, 5, 0, 1})));
  EXPECT_EQ(c.Recv(200), "");
  c.Send(req);
  EXPECT_EQ(c.Recv(1000, rep.size()), rep);
  // A protocol identifier other than 0 is not Modbus: dropped; the connection stays.
  std::string other = Mbap(2, Bytes({17, 3, 0, 5, 0, 1}));
  // Octet 3 is the low byte of the protocol identifier, set to 1 here.
  other[3] = 1;
  c.Send(other);
  EXPECT_EQ(c.Recv(200), "");
  c.Send(req);
  EXPECT_EQ(c.Recv(1000, rep.size()), rep);
}

TEST_F(MbTcp, RtuOverTcpServesResynchronisedFrames) {
  auto o = Opts();
  o.rtu1 = true;
  MbSlaveHarness h(o);
  h.AddTag("w", 4, 0, 0);
  h.Start();
  RawClient c(h.port1());
  std::string w6 = Bytes({17, 16, 0, 0, 0, 6, 12, 0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6});
  w6 += ModbusCRC16(w6);
  // Two stray octets come before the frame, and the frame itself is split after 10 octets, so the
  // slave must skip noise and join the pieces.
  c.Send(Bytes({0x00, 0x42}) + w6.substr(0, 10));
  c.Send(w6.substr(10));
  std::string want = Bytes({17, 16, 0, 0, 0, 6});
  want += ModbusCRC16(want);
  EXPECT_EQ(c.Recv(1000, want.size()), want);
  // Only register 0 has a tag, so of the six values written only "w" = 1 reaches the command
  // entry.
  EXPECT_EQ(h.Commands(), (Cmds{{"w", "1"}}));
  std::string bad = Bytes({17, 3, 0, 0, 0, 1, 0, 0});
  std::string good = Bytes({17, 3, 0, 0, 0, 1});
  good += ModbusCRC16(good);
  // The first frame ends in a zero CRC. The reply read back (value 1, from the earlier write)
  // shows the slave moved on to the good frame in the same segment.
  c.Send(bad + good);
  std::string rep = Bytes({17, 3, 2, 0, 1});
  rep += ModbusCRC16(rep);
  EXPECT_EQ(c.Recv(1000, rep.size()), rep);
}

TEST_F(MbTcp, NothingAnsweredBeforeTheStartHasFinished) {
  auto o = Opts();
  o.full_start_done = false;
  MbSlaveHarness h(o);
  h.Start();
  RawClient c(h.port1());
  const std::string req = Mbap(1, Bytes({17, 3, 0, 0, 0, 1}));
  c.Send(req);
  EXPECT_EQ(c.Recv(250), "");
  h.full_start_done = true;
  c.Send(req);
  // 11 octets are the 6-octet MBAP header plus unit, fc, byte count and one register.
  EXPECT_EQ(c.Recv(1000, 11).size(), 11u);
}

TEST_F(MbTcp, OutgoingLinkFeedsSlotOne) {
  auto o = Opts();
  o.tcp1 = false;
  o.link1 = true;
  MbSlaveHarness h(o);
  const int reg = h.AddTag("r", 4, 1, 0);
  h.Start();
  EXPECT_EQ(h.port1(), 0) << "only the link: no listening socket";
  h.SetValue(reg, "7");
  const std::string req = Mbap(0x0A0B, Bytes({17, 3, 0, 1, 0, 1}));
  // The request is fed through the link in two pieces, 4 octets and then the rest, to check that
  // the slot joins them into one frame.
  h.slave().ModbusTcpSlaveLinkRead(1, req.substr(0, 4));
  h.slave().ModbusTcpSlaveLinkRead(1, req.substr(4));
  // Polls for up to 1 s (100 × 10 ms) for the reply to be handed to the link.
  for (int i = 0; i < 100 && h.LinkWrites().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(h.LinkWrites().size(), 1u);
  EXPECT_EQ(h.LinkWrites()[0].first, 1);
  EXPECT_EQ(h.LinkWrites()[0].second, Bytes({0x0A, 0x0B, 0, 0, 0, 5, 17, 3, 2, 0, 7}));
}

}  // namespace
}  // namespace tamrel
