// Devices grouped into polling lines and transparent channels linked to them by name; the
// time-out formulas of a serial line; the MBAP framing of a Modbus TCP line; the fixed
// buffers shared with connection threads.
#include "modbus/mb_poll_lines.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "modbus/mb_frame.h"
#include "modbus/mb_master_frame.h"
#include "modbus/mb_poll_buffers.h"
#include "modbus/mb_poll_transport.h"

namespace tamrel {
namespace {

TModBus_dev Dev(std::string port, int rtu_tcp = 0, std::string ip = "", int tcp_port = 0,
                bool client_mode = false) {
  TModBus_dev d;
  d.Port = MapModbusCfgPort(port);
  d.RTU_TCP = rtu_tcp;
  d.IP_adress = std::move(ip);
  d.PortTCP = tcp_port;
  d.tcp_client_mode_c = client_mode;
  return d;
}

TModbusCfg Cfg(std::vector<TModBus_dev> devs) {
  TModbusCfg c;
  for (auto& d : devs) {
    d.NomerPC = static_cast<int>(c.Modbus_devs_arr.size());
    c.Modbus_devs_arr.push_back(d);
    c.Modbus_dev_phones_arr.emplace_back();
  }
  c.Kol_Modbus_devs = static_cast<int>(devs.size());
  return c;
}

struct Want {
  std::vector<int> devices;
  std::string port_name;
  int rtu_tcp;
  std::string host;
  int port;
  bool client_mode;
};

TEST(MbPollLines, DevicesSharingALineShareAThread) {
  const struct {
    const char* name;
    std::vector<TModBus_dev> devs;
    std::vector<Want> lines;
  } rows[] = {
      {"two devices on Com1, one on Com2",
       {Dev("Com1:"), Dev("Com1:"), Dev("Com2:")},
       {{{1, 2}, "\\\\.\\COM1", 0, "", 0, false}, {{3}, "\\\\.\\COM2", 0, "", 0, false}}},
      {"Modbus TCP: same address and port share, another port does not",
       {Dev("", 1, "10.0.0.5", 502), Dev("", 1, "10.0.0.5", 502), Dev("", 1, "10.0.0.5", 503)},
       {{{1, 2}, "10.0.0.5:502", 1, "10.0.0.5", 502, false}, {{3}, "10.0.0.5:503", 1, "10.0.0.5", 503, false}}},
      {"RTU over TCP joins a Modbus TCP line of the same peer and sets the line kind",
       {Dev("", 1, "10.0.0.5", 502), Dev("", 2, "10.0.0.5", 502)},
       {{{1, 2}, "10.0.0.5:502", 2, "10.0.0.5", 502, false}}},
      {"devices connecting to the gateway on one port share a line, another port does not",
       {Dev("", 2, "", 7001, true), Dev("", 2, "", 7001, true), Dev("", 2, "", 7002, true)},
       {{{1, 2}, "tcpclient:7001", 2, "", 7001, true}, {{3}, "tcpclient:7002", 2, "", 7002, true}}},
      {"a port written otherwise is its own line",
       {Dev("/dev/ttyUSB0"), Dev("COM1"), Dev("/dev/ttyUSB0")},
       {{{1, 3}, "/dev/ttyUSB0", 0, "", 0, false}, {{2}, "COM1", 0, "", 0, false}}},
  };
  for (const auto& r : rows) {
    const std::vector<TPollLineConf> lines = GroupPollingLines(Cfg(r.devs));
    ASSERT_EQ(lines.size(), r.lines.size()) << r.name;
    for (size_t i = 0; i < lines.size(); ++i) {
      const Want& w = r.lines[i];
      EXPECT_EQ(lines[i].Number_of_Thread, static_cast<int>(i) + 1) << r.name;
      EXPECT_EQ(lines[i].Devices, w.devices) << r.name;
      EXPECT_EQ(lines[i].Port_Name, w.port_name) << r.name;
      EXPECT_EQ(lines[i].RTU_TCP_Thread, w.rtu_tcp) << r.name;
      EXPECT_EQ(lines[i].Host_Thread, w.host) << r.name;
      EXPECT_EQ(lines[i].Port_Thread, w.port) << r.name;
      EXPECT_EQ(lines[i].RTU_TCP_tcp_cl_mode, w.client_mode) << r.name;
    }
  }
}

TEST(MbPollLines, ChannelsAreLinkedByTheLineName) {
  std::vector<TPollLineConf> lines = GroupPollingLines(
      Cfg({Dev("Com1:"), Dev("", 1, "10.0.0.5", 502), Dev("Com3:"), Dev("Com4:"), Dev("", 2, "", 7001, true)}));
  ASSERT_EQ(lines.size(), 5u);
  TList_Of_Sootv ch;
  ch.TimeOut = 6000;
  const struct {
    const char* name;
    size_t line;
    int rtu_tcp;
  } rows[] = {{"\\\\.\\COM1", 0, 0}, {"10.0.0.5:502", 1, 1}, {"\\\\.\\COM4", 3, 0}, {"tcpclient:7001", 4, 2}};
  int n = 0;
  for (const auto& r : rows) {
    ch.Name = r.name;
    EXPECT_EQ(LinkChannelToLines(lines, ++n, ch), r.rtu_tcp) << r.name;
    EXPECT_EQ(lines[r.line].Nomer_List_Of_Sootv_prozr, n) << r.name;
    EXPECT_EQ(lines[r.line].Timeout_Prozr, 6000) << r.name;
  }
  EXPECT_EQ(lines[2].Nomer_List_Of_Sootv_prozr, 0);
  ch.Name = "COM9";
  EXPECT_EQ(LinkChannelToLines(lines, 9, ch), -1);
}

TEST(MbPollTransport, SerialTimeOutFormulas) {
  const struct {
    int baud, T;
    unsigned interval, total_constant, write_multiplier, write_constant;
  } rows[] = {
      {9600, 100, 125, 500, 0, 119},
      {19200, 60, 75, 310, 0, 75},
      // 182400 / 14592 = 12.5 rounds to even.
      {14582, 0, 18, 297, 0, 16},
      {115200, 599, 607, 724, 0, 610},
      // From 600 on the interval is off and a read waits the whole T.
      {9600, 600, 0, 600, 1000, 1000},
      {9600, 1500, 0, 1500, 1000, 1000},
  };
  for (const auto& r : rows) {
    const platform::SerialTimeouts t = PollSerialTimeouts(r.baud, r.T);
    EXPECT_EQ(t.read_interval, r.interval) << r.baud << " " << r.T;
    EXPECT_EQ(t.read_total_multiplier, 0u) << r.baud << " " << r.T;
    EXPECT_EQ(t.read_total_constant, r.total_constant) << r.baud << " " << r.T;
    EXPECT_EQ(t.write_total_multiplier, r.write_multiplier) << r.baud << " " << r.T;
    EXPECT_EQ(t.write_total_constant, r.write_constant) << r.baud << " " << r.T;
  }
  TModBus_dev d;
  d.skorost = 19200;
  d.EON = "E";
  d.KolBit = 8;
  d.OneOrTwo = 1;
  EXPECT_EQ(PollLineSettingsText(d), "baud=19200parity=Edata=8stop=1");
}

TEST(MbPollTransport, MbapFraming) {
  // A function 03 request (8 bytes with its CRC) goes out as 12 bytes with the length byte 6.
  const std::string req = MbReadRequest(17, 3, 1, 10);
  ASSERT_EQ(req.size(), 8u);
  const std::string wrapped = WrapMbap(req, 0x2A);
  EXPECT_EQ(wrapped, std::string("\x00\x2A\x00\x00\x00\x06\x11\x03\x00\x00\x00\x0A", 12));
  EXPECT_EQ(WrapMbap("", 1), "");
  const std::string pdu("\x11\x03\x02\x12\x34", 5);
  const std::string answer = std::string("\x00\x2A\x00\x00\x00\x05", 6) + pdu;
  EXPECT_EQ(UnwrapMbap(answer, 0x2A), pdu + ModbusCRC16(pdu));
  EXPECT_EQ(UnwrapMbap(answer, 0x2B), "") << "a foreign transaction byte";
  EXPECT_EQ(UnwrapMbap(answer + std::string(1, '\0'), 0x2A), "") << "a length the header does not give";
  EXPECT_EQ(UnwrapMbap(answer.substr(0, 6), 0x2A), "") << "a header alone";
}

TEST(MbPollBuffers, DeviceClientBusAndChannelCapacities) {
  TDevClientBuffers b;
  const int a = b.Attach(), c = b.Attach();
  uint64_t seen_a = b.RequestSeq(), seen_c = b.RequestSeq();
  std::string req;
  EXPECT_FALSE(b.NextRequest(a, seen_a, req));
  b.PutRequest("\x01\x03", 1, false);
  // Every connection sends each request once.
  EXPECT_TRUE(b.NextRequest(a, seen_a, req));
  EXPECT_EQ(req, "\x01\x03");
  EXPECT_FALSE(b.NextRequest(a, seen_a, req));
  EXPECT_TRUE(b.NextRequest(c, seen_c, req));
  // A request taken back (its answer came) is not sent by a late connection.
  uint64_t late = 0;
  b.ClearRequest();
  EXPECT_FALSE(b.NextRequest(a, late, req));
  // Received bursts: one of 280 bytes or more empties the buffer and is dropped; more than
  // 300 held are emptied before the next burst.
  b.AppendReceived(a, std::string(200, 'a'));
  b.AppendReceived(a, std::string(110, 'b'));
  EXPECT_EQ(b.ReceivedCount(), 310u);
  b.AppendReceived(a, "c");
  EXPECT_EQ(b.TakeReceived(), "c");
  b.AppendReceived(a, "d");
  b.AppendReceived(a, std::string(280, 'e'));
  EXPECT_EQ(b.ReceivedCount(), 0u);

  TProzrBuffers p;
  bool dropped = false;
  p.ClientBurst(std::string(260, 'x'), false);
  EXPECT_EQ(p.ToDevCount(), 249u);
  p.ClientBurst(std::string(100, 'y'), false);
  EXPECT_EQ(p.ToDevCount(), 349u);
  EXPECT_EQ(p.TakeToDev(dropped), "");
  EXPECT_TRUE(dropped);
  // On a Modbus TCP line only the newest request waits.
  p.ClientBurst("old", true);
  p.ClientBurst("new", true);
  EXPECT_EQ(p.TakeToDev(dropped), "new");
  EXPECT_FALSE(dropped);
  // Whatever waits for the client is taken at once, up to the capacity.
  p.PutFromDev(std::string(400, 'z'));
  p.PutFromDev(std::string(400, 'z'));
  EXPECT_EQ(p.TakeFromDev().size(), TProzrBuffers::kCapacity);
  EXPECT_EQ(p.TakeFromDev(), "");
}

// Devices that connect to the gateway on one port: once a connection has answered a slave
// address, that address's requests go to it alone; to every connection again when it goes
// away or leaves that address unanswered past the silence limit.
TEST(MbPollBuffers, ARequestGoesToTheConnectionThatAnsweredItsAddress) {
  TDevClientBuffers b(std::chrono::milliseconds(300));
  const int one = b.Attach(), two = b.Attach();
  uint64_t seq1 = b.RequestSeq(), seq2 = b.RequestSeq();
  std::string req;
  // Who got the request just put: "12" both, "1" only the first ...
  auto sent_to = [&] {
    std::string who;
    if (b.NextRequest(one, seq1, req)) who += "1";
    if (b.NextRequest(two, seq2, req)) who += "2";
    return who;
  };
  auto answer = [](int slave) {
    const std::string f{static_cast<char>(slave), '\x03', '\x02', '\x00', '\x07'};
    return f + ModbusCRC16(f);
  };
  const std::string req1 = MbReadRequest(1, 3, 1, 1), req2 = MbReadRequest(2, 3, 1, 1);

  b.PutRequest(req1, 1, false);
  EXPECT_EQ(sent_to(), "12");
  // An answer in two bursts, from the first connection: slave 1 is its own now.
  const std::string a1 = answer(1);
  b.AppendReceived(one, a1.substr(0, 3));
  b.AppendReceived(one, a1.substr(3));
  EXPECT_EQ(b.TakeReceived(), a1);
  EXPECT_EQ(b.OwnerOf(1), one);
  b.PutRequest(req2, 2, false);
  EXPECT_EQ(sent_to(), "12");  // nobody has answered slave 2 yet
  // A foreign answer, a broken one and one with another address teach nothing.
  b.AppendReceived(one, answer(3));
  std::string broken = answer(2);
  broken.back() ^= 1;
  b.AppendReceived(two, broken);
  EXPECT_EQ(b.OwnerOf(2), 0);
  b.PutRequest(req2, 2, false);
  sent_to();
  b.AppendReceived(two, answer(2));
  EXPECT_EQ(b.OwnerOf(2), two);
  b.ClearReceived();
  b.PutRequest(req1, 1, false);
  EXPECT_EQ(sent_to(), "1");
  // What a connection that was not asked sends is not the answer.
  b.AppendReceived(two, answer(1));
  EXPECT_EQ(b.ReceivedCount(), 0u);
  b.PutRequest(req2, 2, false);
  EXPECT_EQ(sent_to(), "2");

  // The owner of slave 2 goes away: its requests go to every connection again.
  b.Detach(two);
  b.PutRequest(req2, 2, false);
  EXPECT_EQ(sent_to(), "1");  // the only connection left
  const int three = b.Attach();
  uint64_t seq3 = b.RequestSeq();
  b.PutRequest(req2, 2, false);
  EXPECT_TRUE(b.NextRequest(three, seq3, req));
  b.AppendReceived(three, answer(2));
  EXPECT_EQ(b.OwnerOf(2), three);

  // Slave 1 unanswered by its owner past the silence limit: every connection again.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  b.PutRequest(req1, 1, false);
  EXPECT_EQ(sent_to(), "1");
  EXPECT_TRUE(b.NextRequest(three, seq3, req));
  EXPECT_EQ(b.OwnerOf(1), 0);

  // Modbus TCP frames: the unit identifier and the transaction bytes tell the answer.
  const int four = b.Attach();
  const std::string mreq = WrapMbap(MbReadRequest(9, 3, 1, 1), 0x2A);
  b.PutRequest(mreq, 9, true);
  b.AppendReceived(four, std::string("\x00\x2B\x00\x00\x00\x05\x09\x03\x02\x00\x07", 11));
  EXPECT_EQ(b.OwnerOf(9), 0) << "another transaction";
  b.PutRequest(mreq, 9, true);
  b.AppendReceived(four, std::string("\x00\x2A\x00\x00\x00\x05\x09\x03\x02\x00\x07", 11));
  EXPECT_EQ(b.OwnerOf(9), four);
}

}  // namespace
}  // namespace tamrel
