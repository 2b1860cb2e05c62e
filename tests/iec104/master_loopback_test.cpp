// The test master against a tiny scripted controlled station over loopback TCP.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/iec104_master.h"

namespace tamrel::test {
namespace {

using Bytes = std::vector<uint8_t>;

// One scripted peer connection: blocking reads with a time-out, plain writes. Faults are
// collected and checked by the test thread after join.
class Peer {
 public:
  // Closes both the connection socket and the listening socket, so a test that returns early
  // leaves no descriptor open.
  ~Peer() {
    if (fd_ >= 0) ::close(fd_);
    if (lfd_ >= 0) ::close(lfd_);
  }
  uint16_t Listen() {
    lfd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    ::setsockopt(lfd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(lfd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(lfd_, 2) != 0)
      return 0;
    socklen_t len = sizeof sa;
    ::getsockname(lfd_, reinterpret_cast<sockaddr*>(&sa), &len);
    return ntohs(sa.sin_port);
  }
  // Waits at most 5 s for the master. The peer's address goes to peer_ip so a test can check the
  // local address the master bound to.
  bool Accept(std::string* peer_ip) {
    pollfd p{lfd_, POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1) return Fail("no connection");
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    fd_ = ::accept(lfd_, reinterpret_cast<sockaddr*>(&sa), &len);
    char buf[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &sa.sin_addr, buf, sizeof buf);
    if (peer_ip != nullptr) *peer_ip = buf;
    return fd_ >= 0;
  }
  bool Connect(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Fail returns false, so a refused connect both records a fault and yields false.
    return ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 || Fail("connect");
  }
  // MSG_NOSIGNAL keeps a write to a closed master from raising SIGPIPE in the test process. The
  // send result is discarded, so a failed write records no fault.
  void Send(const Bytes& b) { (void)!::send(fd_, b.data(), b.size(), MSG_NOSIGNAL); }
  // One whole frame, or empty after 5 s.
  Bytes Read() {
    Bytes f;
    // Reads one octet at a time until the second octet gives the length, then until 2 + length
    // octets have come. An S-frame, length 4, ends after 6 octets.
    size_t want = 2;
    while (f.size() < want) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 5000) != 1) {
        Fail("read timed out");
        return {};
      }
      uint8_t b;
      if (::recv(fd_, &b, 1, 0) != 1) {
        Fail("peer gone");
        return {};
      }
      f.push_back(b);
      if (f.size() == 2) want = 2u + f[1];
    }
    return f;
  }
  // A timed-out read records two faults: the read's own fault, and the mismatch against the empty
  // frame it returns.
  void Expect(const Bytes& want, const char* what) {
    const Bytes got = Read();
    if (got != want) Fail(std::string("unexpected ") + what);
  }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // The mutex is needed because the station thread adds faults while the test thread may read
  // them. faults() returns a copy, so the caller holds no lock.
  bool Fail(const std::string& why) {
    std::lock_guard<std::mutex> l(mu_);
    faults_.push_back(why);
    return false;
  }
  std::vector<std::string> faults() {
    std::lock_guard<std::mutex> l(mu_);
    return faults_;
  }

 private:
  int fd_ = -1, lfd_ = -1;
  std::mutex mu_;
  std::vector<std::string> faults_;
};

// Builds a full I-frame from N(S), N(R) and a bare ASDU, using the codec under test.
Bytes I(uint16_t ns, uint16_t nr, const Bytes& asdu) { return m104::EncodeI(ns, nr, asdu); }

// kSpOn is a single point, on, at IOA 1000 with cause 20. kMe15 is the float 1.5 at IOA 2000 with
// cause 3. The session test checks both causes in the image.
const Bytes kSpOn = {0x01, 0x01, 0x14, 0x00, 0x01, 0x00, 0xE8, 0x03, 0x00, 0x01};
const Bytes kMe15 = {0x0D, 0x01, 0x03, 0x00, 0x01, 0x00, 0xD0, 0x07, 0x00, 0x00, 0x00, 0xC0, 0x3F, 0x00};

TEST(MasterLoopback, ConnectsFromAChosenAddressAndRunsASession) {
  Peer peer;
  const uint16_t port = peer.Listen();
  ASSERT_NE(port, 0);
  std::string seen_ip;
  // The station script runs in lockstep with the master calls below, and each Expect blocks up to
  // 5 s for the next frame the master must send.
  std::thread station([&] {
    if (!peer.Accept(&seen_ip)) return;
    peer.Expect(m104::EncodeU(m104::STARTDT_ACT), "STARTDT act");
    peer.Send(m104::EncodeU(m104::STARTDT_CON));
    peer.Send(I(0, 0, kSpOn));
    peer.Send(I(1, 0, kMe15));
    // w = 2: the master acknowledges both.
    peer.Expect(m104::EncodeS(2), "S-frame N(R) 2");
    peer.Send(m104::EncodeU(m104::TESTFR_ACT));
    peer.Expect(m104::EncodeU(m104::TESTFR_CON), "TESTFR con");
    // Select of a single command, confirmed.
    peer.Expect(I(0, 2, m104::SingleCommand(1, 10000, true, true)), "C_SC_NA_1 select");
    // The master's select carried N(S) 0 and N(R) 2. This confirmation carries N(R) 1, which
    // acknowledges that select, so acked_by_peer becomes 1.
    Bytes con = m104::SingleCommand(1, 10000, true, true);
    con[2] = m104::COT_ACTCON;
    peer.Send(I(2, 1, con));
    // Sent after the confirmation, the set-point takes N(S) 1, and N(R) 3 now that the station's
    // third I-frame has arrived.
    peer.Expect(I(1, 3, m104::SetpointFloat(1, 300, 12.5f, false)), "C_SE_NC_1 execute");
    peer.Close();
  });

  Iec104Master m;
  // With AfterW and w 2, the station expects an S-frame with N(R) 2 as soon as its two I-frames
  // have come in.
  m.set_ack_policy(Iec104Master::AckPolicy::AfterW, 2);
  // The second argument is the local address to bind, and the station's seen_ip check later shows
  // that the connection really came from it.
  ASSERT_TRUE(m.connect(port, "127.0.0.2"));
  EXPECT_EQ(m.local_address(), "127.0.0.2");
  ASSERT_TRUE(m.startdt());
  auto con = m.next_apdu(3000);
  ASSERT_TRUE(con);
  EXPECT_EQ(con->kind, m104::FrameKind::U);
  EXPECT_EQ(con->ucode, m104::STARTDT_CON);

  const auto asdus = m.collect_asdus(2, 3000);
  ASSERT_EQ(asdus.size(), 2u);
  ASSERT_NE(m.point(1000), nullptr);
  EXPECT_EQ(m.point(1000)->type, m104::M_SP_NA_1);
  EXPECT_EQ(m.point(1000)->value, 1);
  EXPECT_EQ(m.point(1000)->cause, m104::COT_INROGEN);
  ASSERT_NE(m.point(2000), nullptr);
  EXPECT_EQ(m.point(2000)->value, 1.5);
  EXPECT_EQ(m.point(2000)->cause, m104::COT_SPONT);
  EXPECT_EQ(m.vr(), 2);

  // The TESTFR act is answered while waiting.
  auto t = m.wait_for([](const m104::Apdu& a) { return a.kind == m104::FrameKind::U; }, 3000);
  // The station sends TESTFR con only after its own TESTFR act is answered, so the wait has to
  // reply to that act while it passes over the queued frames.
  ASSERT_TRUE(t);
  EXPECT_EQ(t->ucode, m104::TESTFR_ACT);

  ASSERT_TRUE(m.single_command(1, 10000, true, true));
  auto reply = m.collect([](const m104::Apdu& a) { return a.kind == m104::FrameKind::I; }, 3000);
  ASSERT_FALSE(m.timed_out());
  ASSERT_TRUE(reply.back().asdu);
  EXPECT_EQ(reply.back().asdu->cause, m104::COT_ACTCON);
  EXPECT_EQ(reply.back().asdu->objects[0].qualifier, 0x81);
  EXPECT_EQ(m.acked_by_peer(), 1);
  ASSERT_TRUE(m.setpoint_float(1, 300, 12.5f, false));
  // The station closes right after reading the set-point, so expect_closed sees the peer close.
  EXPECT_TRUE(m.expect_closed(3000));
  station.join();
  EXPECT_EQ(seen_ip, "127.0.0.2");
  // The streamed message is evaluated only when the expectation fails, so front() is never called
  // on an empty list.
  EXPECT_TRUE(peer.faults().empty()) << peer.faults().front();
  EXPECT_TRUE(m.errors().empty()) << m.errors().front();
  EXPECT_FALSE(m.connected());
}

TEST(MasterLoopback, ListensAndReportsTheStationsSequenceFaults) {
  Iec104Master m;
  // Under Never the master sends no S-frame on its own, so both received I-frames stay
  // unacknowledged until send_ack.
  m.set_ack_policy(Iec104Master::AckPolicy::Never);
  const uint16_t port = m.listen();
  ASSERT_NE(port, 0);
  Peer peer;
  std::thread station([&] {
    if (!peer.Connect(port)) return;
    peer.Expect(m104::EncodeU(m104::STARTDT_ACT), "STARTDT act");
    peer.Send(m104::EncodeU(m104::STARTDT_CON));
    peer.Send(I(0, 0, kSpOn));
    peer.Send(I(5, 0, kSpOn));  // N(S) jumps from 1 to 5
    peer.Send(m104::EncodeS(3));  // acknowledges frames the master never sent
    // Under the "never" policy the master's I-frame acknowledges nothing.
    peer.Expect(I(0, 0, m104::Interrogation(1)), "C_IC_NA_1 with N(R) 0");
    peer.Expect(m104::EncodeS(6), "manual S-frame");
    peer.Send({0x68, 0x02, 0x00, 0x00});  // a framing fault
    peer.Read();                           // until the master closes
  });
  ASSERT_TRUE(m.accept(3000));
  EXPECT_EQ(m.peer_address(), "127.0.0.1");
  ASSERT_TRUE(m.startdt());
  // The master checks sequence numbers as the frames arrive. The N(S) jump and the S-frame
  // acknowledging unsent frames must each give an error, in that order.
  m.collect_for(300);
  ASSERT_GE(m.errors().size(), 2u);
  EXPECT_NE(m.errors()[0].find("N(S) 5, expected 1"), std::string::npos) << m.errors()[0];
  EXPECT_NE(m.errors()[1].find("N(R) 3"), std::string::npos) << m.errors()[1];
  // Both received I-frames count, including the one whose N(S) jumped.
  EXPECT_EQ(m.unacked_received(), 2);
  m.clear_errors();
  ASSERT_TRUE(m.interrogation(1));
  // The station expects N(R) 6 here, so the master's receive count goes on from the N(S) 5 it
  // received, not from the two frames it counted.
  ASSERT_TRUE(m.send_ack());
  EXPECT_EQ(m.unacked_received(), 0);
  // The framing fault ends the connection from the master's side.
  EXPECT_FALSE(m.expect_closed(3000));
  // After clear_errors, the framing fault is the only error, and the test holds that expect_closed
  // reports false when the master itself dropped the link.
  ASSERT_EQ(m.errors().size(), 1u);
  EXPECT_NE(m.errors()[0].find("framing"), std::string::npos);
  station.join();
  const auto faults = peer.faults();
  ASSERT_EQ(faults.size(), 1u);  // the final read ends with the master's close
  EXPECT_EQ(faults[0], "peer gone");
}

// A station may send I-frames only from its STARTDT con to its STOPDT con: the master
// refuses the data of one sent before or after, as a standard master does.
TEST(MasterLoopback, RefusesIFramesWhileDataTransferIsStopped) {
  Peer peer;
  const uint16_t port = peer.Listen();
  std::thread station([&] {
    if (!peer.Accept(nullptr)) return;
    peer.Send(I(0, 0, kSpOn));  // before STARTDT
    peer.Expect(m104::EncodeU(m104::STARTDT_ACT), "STARTDT act");
    peer.Send(m104::EncodeU(m104::STARTDT_CON));
    peer.Send(I(1, 0, kMe15));
    peer.Expect(m104::EncodeU(m104::STOPDT_ACT), "STOPDT act");
    peer.Send(I(2, 0, kMe15));  // still allowed: the STOPDT con has not gone yet
    peer.Send(m104::EncodeU(m104::STOPDT_CON));
    peer.Send(I(3, 0, kSpOn));  // after STOPDT con
    peer.Read();                // until the master closes
  });
  Iec104Master m;
  m.set_ack_policy(Iec104Master::AckPolicy::Never);
  ASSERT_TRUE(m.connect(port));
  // Returns a predicate for an I-frame with the given N(S), so each wait stops at a known frame of
  // the script.
  auto i_frame = [](int ns) {
    return [ns](const m104::Apdu& a) { return a.kind == m104::FrameKind::I && a.ns == ns; };
  };
  ASSERT_TRUE(m.wait_for(i_frame(0), 3000));
  ASSERT_TRUE(m.startdt());
  ASSERT_TRUE(m.wait_for(i_frame(1), 3000));
  // Clearing the image here means point 2000 afterwards can only come from frame N(S) 2, sent
  // between STOPDT act and con, and point 1000 staying absent shows frame N(S) 3 was refused.
  m.clear_image();
  ASSERT_TRUE(m.stopdt());
  ASSERT_TRUE(m.wait_for(i_frame(3), 3000));
  m.close();
  station.join();
  ASSERT_EQ(m.errors().size(), 2u);
  EXPECT_NE(m.errors()[0].find("I-frame N(S) 0 while data transfer is stopped"), std::string::npos) << m.errors()[0];
  EXPECT_NE(m.errors()[1].find("I-frame N(S) 3 while data transfer is stopped"), std::string::npos) << m.errors()[1];
  ASSERT_NE(m.point(2000), nullptr);
  EXPECT_EQ(m.point(1000), nullptr) << "the data of a refused frame entered the image";
  // V(R) counts all four I-frames, the refused ones included; only their data stays out of the
  // image.
  EXPECT_EQ(m.vr(), 4);
}

TEST(MasterLoopback, AcknowledgesAfterT2WhenFewerThanWArrive) {
  Peer peer;
  const uint16_t port = peer.Listen();
  std::chrono::steady_clock::duration waited{};
  std::thread station([&] {
    if (!peer.Accept(nullptr)) return;
    peer.Expect(m104::EncodeU(m104::STARTDT_ACT), "STARTDT act");
    peer.Send(m104::EncodeU(m104::STARTDT_CON));
    const auto t0 = std::chrono::steady_clock::now();
    peer.Send(I(0, 0, kSpOn));
    peer.Send(I(1, 0, kMe15));
    peer.Expect(m104::EncodeS(2), "S-frame after t2");
    waited = std::chrono::steady_clock::now() - t0;
    peer.Close();
  });
  Iec104Master m;
  // Two frames never reach w 8, so the S-frame must come from the 200 ms timer. The 150 ms floor
  // below allows for timer slack.
  m.set_ack_policy(Iec104Master::AckPolicy::AfterW, 8, 200);
  ASSERT_TRUE(m.connect(port));
  ASSERT_TRUE(m.startdt());
  EXPECT_TRUE(m.expect_closed(3000));
  station.join();
  EXPECT_TRUE(peer.faults().empty()) << peer.faults().front();
  EXPECT_GE(waited, std::chrono::milliseconds(150));
  // The test never read these frames, yet the S-frame still went out, so acknowledging does not
  // wait for the test to pull frames.
  EXPECT_EQ(m.pending(), 3u);  // STARTDT con and the two I-frames
  EXPECT_EQ(m.unacked_received(), 0);
}

TEST(MasterLoopback, NextApduTimesOutAndSeesTheClose) {
  Peer peer;
  const uint16_t port = peer.Listen();
  std::thread station([&] {
    if (!peer.Accept(nullptr)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    peer.Close();
  });
  Iec104Master m;
  ASSERT_TRUE(m.connect(port));
  const auto t0 = std::chrono::steady_clock::now();
  // Nothing arrives within 100 ms, so next_apdu returns empty and sets timed_out. The 90 ms floor
  // allows for clock granularity.
  EXPECT_FALSE(m.next_apdu(100));
  EXPECT_TRUE(m.timed_out());
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(90));
  // The station closes after 300 ms. After that the master reports the peer close and refuses to
  // send.
  EXPECT_TRUE(m.expect_closed(3000));
  EXPECT_TRUE(m.peer_closed());
  EXPECT_FALSE(m.send_u(m104::TESTFR_ACT));
  station.join();
  // A port where nothing listens refuses the connect.
  uint16_t closed_port = 0;
  {
    // Leaving this block closes the listener, so the port it held no longer accepts connections.
    Peer gone;
    closed_port = gone.Listen();
  }
  Iec104Master n;
  // The connect must fail within its 500 ms limit and leave the master disconnected.
  EXPECT_FALSE(n.connect(closed_port, "127.0.0.1", "127.0.0.1", 500));
  EXPECT_FALSE(n.connected());
}

}  // namespace
}  // namespace tamrel::test
