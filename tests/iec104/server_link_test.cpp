// The IEC 104 link layer on a fake carrier with a fake clock: U-frame replies, acknowledgement
// with w and t2, TESTFR with t3, t0, t1, sequence wrap and sequence faults, data transfer
// start and stop, framing faults and the cut of frames split at any offset.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/datetime.h"
#include "iec104/link104.h"
#include "tests/iec104/server_fakes.h"
#include "tests/support/iec104_master_codec.h"
#include "tests/support/tempdir.h"

namespace tamrel {
namespace {

using test::Bytes;
namespace m = test::m104;

using test::FakeCarrier;

// Appends each part's octets in the order given, so several encoded frames, or a frame plus stray
// octets, can reach Feed as one read.
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A monitor ASDU the server side queues: one single point, IOA 100.
TIEC_ASDUt MonitorAsdu(const TPrmn& prm) {
  const uint8_t siq = 1;
  return TIEC_ASDUt(1, 1, 3, 1, 100, 1, &siq, &prm);
}

class LinkTest : public ::testing::Test {
 protected:
  LinkTest() {
    // The tests below depend on these settings giving k = 12, w = 8, t1 = 15 s, t2 = 10 s and t3 =
    // 20 s. Each value is borne out by a test that steps the fake clock to just before and just
    // after it.
    SetDefaultPrmn(prm_, 104, "127.0.0.1", 2404, 12, 8, 30, 15, 10, 20);
    // t0 is set on the link settings, not through SetDefaultPrmn. SilenceForT0AsksForTheDisconnect
    // counts on 30 s: 29 s passes, 30.001 s does not.
    settings_.t0_seconds = 30;
    carrier_ = std::make_shared<FakeCarrier>();
    link_ = std::make_unique<T104Server>(prm_, &settings_);
    // Every close in these tests is expected to log exactly one line. That line names the timer or
    // field at fault, so faults_ collects them for matching.
    link_->SetFaultLog([this](const std::string& s) { faults_.push_back(s); });
    link_->SetSocket(carrier_);
    link_->DoOnConnect();
  }

  // The whole buffer reaches the link as one read. Every ASDU the link decodes from it is handed
  // to the callback and kept in asdus_ in arrival order.
  void Feed(const Bytes& b) {
    link_->Receive(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()),
                   [this](std::unique_ptr<TIEC_ASDUt> a) { asdus_.push_back(std::move(a)); });
  }
  // Drops the STARTDT con reply so that later checks of carrier_->written see only what the test
  // itself causes.
  void StartDT() {
    Feed(m::EncodeU(m::STARTDT_ACT));
    carrier_->written.clear();
  }
  // An I-frame from the master carrying a single command (CA 1, IOA 5).
  static Bytes IFrame(uint16_t ns, uint16_t nr) {
    return m::EncodeI(ns, nr, m::SingleCommand(1, 5, true, false));
  }
  // A written frame that fails to decode fails the test. A default Apdu is still appended, so
  // later indexes keep lining up with the writes.
  std::vector<m::Apdu> Sent() {
    std::vector<m::Apdu> out;
    for (const auto& w : carrier_->written) {
      m::Apdu a;
      std::string err;
      EXPECT_TRUE(m::DecodeApdu(w.data(), w.size(), a, err)) << err;
      out.push_back(a);
    }
    return out;
  }
  // Only the fake clock moves. Timers are evaluated when ConnectService runs, so each Advance is
  // followed by ConnectService before its effect is checked.
  void Advance(int64_t ms) { clock_.AdvanceMs(ms); }

  FakeClock clock_;
  // Members are destroyed in reverse order, so link_ is gone before scoped_ and clock_.
  ScopedClock scoped_{clock_};
  test::TempProgramDir dir_;
  TPrmn prm_;
  T104LinkSettings settings_;
  std::shared_ptr<FakeCarrier> carrier_;
  std::unique_ptr<T104Server> link_;
  std::vector<std::unique_ptr<TIEC_ASDUt>> asdus_;
  std::vector<std::string> faults_;
};

TEST_F(LinkTest, UFramesAreAnsweredAsTheStandardSays) {
  struct Case {
    const char* name;
    Bytes in;
    Bytes reply;  // empty: no reply
    bool started_after;
  };
  const Case cases[] = {
      {"STARTDT act", m::EncodeU(0x07), {0x68, 0x04, 0x0B, 0x00, 0x00, 0x00}, true},
      {"TESTFR act", m::EncodeU(0x43), {0x68, 0x04, 0x83, 0x00, 0x00, 0x00}, false},
      {"STOPDT act", m::EncodeU(0x13), {0x68, 0x04, 0x23, 0x00, 0x00, 0x00}, false},
      {"STARTDT con", m::EncodeU(0x0B), {}, true},
      {"STOPDT con", m::EncodeU(0x23), {}, false},
      {"TESTFR con", m::EncodeU(0x83), {}, false},
      {"two functions at once", m::EncodeU(0x47), {}, false},
      {"control octet 2 not zero", {0x68, 0x04, 0x07, 0x01, 0x00, 0x00}, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // DoOnConnect resets the link before every case. The TESTFR act case expecting not-started
    // right after the STARTDT act case shows the reset takes effect.
    link_->DoOnConnect();
    carrier_->written.clear();
    Feed(c.in);
    if (c.reply.empty()) EXPECT_TRUE(carrier_->written.empty());
    else ASSERT_EQ(carrier_->written, std::vector<Bytes>{c.reply});
    EXPECT_EQ(link_->GetStartDT(), c.started_after);
    // No U-frame in the table, not even a malformed control field, closes the connection. The
    // faulty ones are dropped without a reply.
    EXPECT_EQ(carrier_->closes, 0);
  }
}

TEST_F(LinkTest, SFrameAfterWFramesOrOnceT2HasRunOut) {
  StartDT();
  // Frames 0..6 are accepted: seven unacknowledged, one short of w = 8, and t2 has not moved.
  for (uint16_t i = 0; i < 7; ++i) Feed(IFrame(i, 0));
  link_->ConnectService();
  EXPECT_TRUE(carrier_->written.empty()) << "7 of w = 8: no acknowledgement yet";
  // The eighth unacknowledged frame reaches w, so one S-frame goes out at once with N(R) 8.
  Feed(IFrame(7, 0));
  link_->ConnectService();
  auto s = Sent();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].kind, m::FrameKind::S);
  EXPECT_EQ(s[0].nr, 8);
  EXPECT_EQ(asdus_.size(), 8u);

  // Fewer than w: the S-frame waits for t2 (10 s) after the first unacknowledged I-frame.
  carrier_->written.clear();
  // Frame 8 arrives at time 0. At 9 s nothing is due; at 10.001 s t2 has passed and an S-frame
  // with N(R) 9 is written.
  Feed(IFrame(8, 0));
  Advance(9000);
  link_->ConnectService();
  EXPECT_TRUE(carrier_->written.empty());
  Advance(1001);
  link_->ConnectService();
  s = Sent();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].kind, m::FrameKind::S);
  EXPECT_EQ(s[0].nr, 9);
  // Nothing more is owed.
  carrier_->written.clear();
  // After 20 s of silence other frames may be written. Only a second S-frame for frame 8 is ruled
  // out.
  Advance(20000);
  link_->ConnectService();
  for (const auto& a : Sent()) EXPECT_NE(a.kind, m::FrameKind::S);
}

// Frames at 0, 5 and 10 s leave the S-frame due just after 10 s. Counting from the last frame
// would put it at 20 s.
TEST_F(LinkTest, T2RunsFromTheFirstUnacknowledgedIFrameNotTheLast) {
  // A master that sends an I-frame every 5 s and gets no I-frame back: every S-frame comes
  // t2 (10 s) after the first frame it acknowledges.
  StartDT();
  uint16_t ns = 0;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    for (int i = 0; i < 3; ++i) {
      Feed(IFrame(ns++, 0));
      link_->ConnectService();
      EXPECT_TRUE(carrier_->written.empty()) << "frame " << i << ": not due yet";
      // The 5 s gap is skipped after the third frame, so the 1 ms step below lands just past t2
      // from that round's first frame.
      if (i < 2) Advance(5000);
    }
    Advance(1);
    link_->ConnectService();
    auto s = Sent();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].kind, m::FrameKind::S);
    EXPECT_EQ(s[0].nr, ns);
    carrier_->written.clear();
    // 4999 ms plus the 1 ms step makes each round start 5 s after the previous round's last frame.
    // Round two's first frame is at 15 s, so its S-frame is due just after 25 s.
    Advance(4999);
  }
}

// Frame 0 is sent at 0 s and frame 1 at 5 s; S(1) at 14 s frees frame 0. Frame 1 then reaches t1
// at 20 s. Counting from frame 0, or restarting at the acknowledgement, would close at 15 s or 29
// s instead.
TEST_F(LinkTest, T1RunsFromTheSendOfTheOldestUnacknowledgedFrame) {
  StartDT();
  ASSERT_TRUE(link_->SendBufPutASDU(MonitorAsdu(link_->prm)));
  link_->ConnectService();  // frame 0 at 0 s
  Advance(5000);
  ASSERT_TRUE(link_->SendBufPutASDU(MonitorAsdu(link_->prm)));
  link_->ConnectService();  // frame 1 at 5 s
  Advance(9000);
  // N(R) 1 says frame 0 was received, and nothing after it.
  Feed(m::EncodeS(1));  // frame 0 acknowledged at 14 s
  Advance(6000);
  link_->ConnectService();
  EXPECT_EQ(carrier_->closes, 0) << "frame 1 is 15 s old";
  Advance(1);
  link_->ConnectService();
  EXPECT_EQ(carrier_->closes, 1) << "t1 of frame 1 ran out at 20 s";
  ASSERT_EQ(faults_.size(), 1u);
  EXPECT_NE(faults_[0].find("t1"), std::string::npos);
}

TEST_F(LinkTest, TestFrameAfterT3AndT1ClosesAnUnansweredOne) {
  StartDT();
  Advance(19000);
  Feed(m::EncodeU(m::TESTFR_CON));  // any read restarts t3
  Advance(19000);
  link_->ConnectService();
  EXPECT_TRUE(carrier_->written.empty());
  // 19 s plus 1.001 s since the last read exceeds t3 = 20 s, so TESTFR act is sent.
  Advance(1001);
  link_->ConnectService();
  ASSERT_EQ(carrier_->written, std::vector<Bytes>{m::EncodeU(m::TESTFR_ACT)});

  // Answered: the connection stays.
  Feed(m::EncodeU(m::TESTFR_CON));
  Advance(16000);
  link_->ConnectService();
  EXPECT_EQ(carrier_->closes, 0);

  // Unanswered for t1 (15 s): closed.
  carrier_->written.clear();
  // 16 s plus 20.001 s without a read passes t3 again, and a second TESTFR act goes out.
  Advance(20001);
  link_->ConnectService();
  ASSERT_EQ(carrier_->written, std::vector<Bytes>{m::EncodeU(m::TESTFR_ACT)});
  // 15.001 s with no TESTFR con exceeds t1, and the link closes, logging a TESTFR fault.
  Advance(15001);
  link_->ConnectService();
  EXPECT_EQ(carrier_->closes, 1);
  ASSERT_EQ(faults_.size(), 1u);
  EXPECT_NE(faults_[0].find("TESTFR"), std::string::npos);
}

TEST_F(LinkTest, SilenceForT0AsksForTheDisconnect) {
  StartDT();
  Advance(29000);
  link_->ConnectService();
  // Past t0 the link sets Must_disconnect instead of closing the carrier itself, so this flag, not
  // carrier_->closes, is checked.
  EXPECT_FALSE(link_->Must_disconnect);
  Feed(m::EncodeU(m::TESTFR_CON));
  Advance(29000);
  link_->ConnectService();
  EXPECT_FALSE(link_->Must_disconnect);
  // The TESTFR con at 29 s restarted the count: 29 s plus 1.001 s since that read is past 30 s.
  Advance(1001);
  link_->ConnectService();
  EXPECT_TRUE(link_->Must_disconnect);
}

TEST_F(LinkTest, T1OnAnUnacknowledgedIFrameClosesWithoutResending) {
  StartDT();
  ASSERT_TRUE(link_->SendBufPutASDU(MonitorAsdu(link_->prm)));
  link_->ConnectService();
  auto s = Sent();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].kind, m::FrameKind::I);
  EXPECT_EQ(s[0].ns, 0);
  carrier_->written.clear();
  // 15.001 s past the send, with no acknowledgement, is past t1. The frame is not written again,
  // and one close with a t1 fault follows.
  Advance(15001);
  link_->ConnectService();
  EXPECT_TRUE(carrier_->written.empty()) << "no frame is sent again";
  EXPECT_EQ(carrier_->closes, 1);
  ASSERT_EQ(faults_.size(), 1u);
  EXPECT_NE(faults_[0].find("t1"), std::string::npos);
}

TEST_F(LinkTest, AcknowledgedInTimeKeepsTheConnection) {
  StartDT();
  ASSERT_TRUE(link_->SendBufPutASDU(MonitorAsdu(link_->prm)));
  link_->ConnectService();
  Advance(14000);
  // The acknowledgement at 14 s, inside t1, empties the queue at once during Feed, before any
  // ConnectService.
  Feed(m::EncodeS(1));
  EXPECT_EQ(link_->Queued(), 0);
  Advance(2000);
  link_->ConnectService();
  EXPECT_EQ(carrier_->closes, 0);
}

TEST_F(LinkTest, AnAcknowledgementFreesOnlyWhatItAcknowledges) {
  StartDT();
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(link_->SendBufPutASDU(MonitorAsdu(link_->prm)));
  link_->ConnectService();
  EXPECT_EQ(link_->Unacked(), 5);
  // S(1) frees only frame 0 of the five sent.
  Feed(m::EncodeS(1));
  EXPECT_EQ(link_->Queued(), 4);
  EXPECT_EQ(link_->k, 4);
  // N(R) 4 acknowledges frames 0..3, leaving frame 4 queued.
  Feed(IFrame(0, 4));  // N(R) in an I-frame counts the same way
  EXPECT_EQ(link_->Queued(), 1);
  EXPECT_EQ(carrier_->closes, 0);
  // N(R) beyond what was sent: closed.
  Feed(m::EncodeS(7));
  EXPECT_EQ(carrier_->closes, 1);
  ASSERT_EQ(faults_.size(), 1u);
  EXPECT_NE(faults_[0].find("N(R)"), std::string::npos);
}

TEST_F(LinkTest, SequenceNumbersWrapAfter32767) {
  StartDT();
  // Receive side: 32768 I-frames bring V(R) back to 0.
  for (int i = 0; i < 32768; ++i) {
    Feed(IFrame(static_cast<uint16_t>(i), 0));
    // ConnectService runs after every eighth frame, so each window of w = 8 gets its S-frame while
    // the 32768 frames go in.
    if (i % 8 == 7) link_->ConnectService();
  }
  EXPECT_EQ(link_->Fvr, 0);
  EXPECT_EQ(carrier_->closes, 0);
  Feed(IFrame(0, 0));
  EXPECT_EQ(link_->Fvr, 1);

  // Send side: V(S) 32767 then 0, acknowledged across the wrap.
  link_->Fvs = 32767;
  link_->Ack = 32767;
  carrier_->written.clear();
  ASSERT_TRUE(link_->SendBufPutASDU(MonitorAsdu(link_->prm)));
  ASSERT_TRUE(link_->SendBufPutASDU(MonitorAsdu(link_->prm)));
  link_->ConnectService();
  std::vector<uint16_t> ns;
  for (const auto& a : Sent())
    if (a.kind == m::FrameKind::I) ns.push_back(a.ns);
  EXPECT_EQ(ns, (std::vector<uint16_t>{32767, 0}));
  EXPECT_EQ(link_->Fvs, 1);
  // N(R) 1 after the wrap acknowledges both 32767 and 0, emptying the queue without a fault.
  Feed(m::EncodeS(1));
  EXPECT_EQ(link_->Queued(), 0);
  EXPECT_EQ(carrier_->closes, 0);
}

TEST_F(LinkTest, AnIFrameOutOfSequenceIsNotProcessedAndCloses) {
  struct Case {
    const char* name;
    uint16_t ns;
  };
  for (const Case& c : {Case{"ahead", 2}, Case{"behind", 0}}) {
    SCOPED_TRACE(c.name);
    // The previous case closed the fake carrier, so its connected flag, close count and the fault
    // list are reset before reconnecting.
    carrier_->connected = true;
    carrier_->closes = 0;
    faults_.clear();
    asdus_.clear();
    link_->DoOnConnect();
    StartDT();
    Feed(IFrame(0, 0));
    ASSERT_EQ(asdus_.size(), 1u);
    // After frame 0 the expected N(S) is 1. Case 2 is ahead and case 0 repeats, so both are
    // refused before delivery and the receive count stays 1.
    Feed(IFrame(c.ns, 0));
    EXPECT_EQ(asdus_.size(), 1u) << "the frame is not processed";
    EXPECT_EQ(link_->Fvr, 1);
    EXPECT_EQ(carrier_->closes, 1);
    ASSERT_EQ(faults_.size(), 1u);
    EXPECT_NE(faults_[0].find("N(S)"), std::string::npos);
  }
}

TEST_F(LinkTest, IFramesBeforeStartdtAreIgnored) {
  Feed(IFrame(0, 0));
  Feed(IFrame(1, 0));
  EXPECT_TRUE(asdus_.empty());
  EXPECT_EQ(link_->Fvr, 0);
  EXPECT_EQ(carrier_->closes, 0);
  // Monitor data queued before STARTDT waits for it.
  ASSERT_TRUE(link_->SendBufPutASDU(MonitorAsdu(link_->prm)));
  // Before STARTDT the queued monitor ASDU is held, so nothing is written.
  link_->ConnectService();
  EXPECT_TRUE(carrier_->written.empty());
  // STARTDT con is written first, then the held I-frame in the same ConnectService pass.
  Feed(m::EncodeU(m::STARTDT_ACT));
  link_->ConnectService();
  auto s = Sent();
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].ucode, m::STARTDT_CON);
  EXPECT_EQ(s[1].kind, m::FrameKind::I);
}

TEST_F(LinkTest, StopdtHoldsIFramesUntilTheNextStartdt) {
  StartDT();
  Feed(m::EncodeU(m::STOPDT_ACT));
  ASSERT_EQ(carrier_->written, std::vector<Bytes>{m::EncodeU(m::STOPDT_CON)});
  carrier_->written.clear();
  Feed(IFrame(0, 0));
  EXPECT_TRUE(asdus_.empty()) << "no I-frame accepted after STOPDT";
  ASSERT_TRUE(link_->SendBufPutASDU(MonitorAsdu(link_->prm)));
  link_->ConnectService();
  EXPECT_TRUE(carrier_->written.empty());
  // Nothing was sent while stopped, so the held frame goes out with N(S) 0 after the new STARTDT.
  Feed(m::EncodeU(m::STARTDT_ACT));
  link_->ConnectService();
  auto s = Sent();
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[1].kind, m::FrameKind::I);
  EXPECT_EQ(s[1].ns, 0);
}

TEST_F(LinkTest, FramingFaultsCloseTheConnection) {
  struct Case {
    const char* name;
    Bytes in;
    const char* fault;
  };
  Bytes short_asdu = {0x68, 0x08, 0x00, 0x00, 0x00, 0x00, 0x2D, 0x01, 0x06, 0x00};
  Bytes too_many_objects = m::EncodeI(0, 0, {0x2D, 0x05, 0x06, 0x00, 0x01, 0x00, 0x05, 0x00, 0x00, 0x01});
  const Case cases[] = {
      {"first octet not 68h", {0x00, 0x04, 0x07, 0x00, 0x00, 0x00}, "68h"},
      {"length octet 3", {0x68, 0x03, 0x07, 0x00, 0x00}, "length"},
      {"length octet 254", Cat({{0x68, 0xFE}, Bytes(254, 0)}), "length"},
      {"garbage after a good frame", Cat({m::EncodeU(m::TESTFR_ACT), {0x55, 0x04}}), "68h"},
      {"ASDU shorter than its header", short_asdu, "ASDU"},
      {"ASDU shorter than its objects", too_many_objects, "ASDU"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case restores the fake carrier, because every case ends with a close.
    carrier_->connected = true;
    carrier_->closes = 0;
    faults_.clear();
    link_->DoOnConnect();
    StartDT();
    Feed(c.in);
    EXPECT_EQ(carrier_->closes, 1);
    ASSERT_EQ(faults_.size(), 1u);
    EXPECT_NE(faults_[0].find(c.fault), std::string::npos) << faults_[0];
    // Every fault line must include the peer text the fake carrier reports, besides the cause.
    EXPECT_NE(faults_[0].find("127.0.0.9=50000"), std::string::npos) << faults_[0];
  }
}

TEST_F(LinkTest, AStreamSplitAtEveryOffsetGivesTheSameFrames) {
  const Bytes stream = Cat({m::EncodeU(m::STARTDT_ACT), IFrame(0, 0),
                            m::EncodeI(1, 0, m::SetpointFloat(1, 70000, 12.5f, false)),
                            m::EncodeU(m::TESTFR_ACT), IFrame(2, 0)});
  std::vector<Bytes> want_written;
  std::vector<Bytes> want_asdus;
  // Cut 0 feeds an empty read first. That run sets the reference output for all later cuts, up to
  // cut == size, where the second read is empty.
  for (size_t cut = 0; cut <= stream.size(); ++cut) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    link_->DoOnConnect();
    carrier_->written.clear();
    asdus_.clear();
    Feed(Bytes(stream.begin(), stream.begin() + static_cast<long>(cut)));
    Feed(Bytes(stream.begin() + static_cast<long>(cut), stream.end()));
    std::vector<Bytes> got_asdus;
    for (const auto& a : asdus_) got_asdus.push_back(a->Data1);
    if (cut == 0) {
      want_written = carrier_->written;
      want_asdus = got_asdus;
      ASSERT_EQ(want_asdus.size(), 3u);
      // Three I-frames give three ASDUs. Only the STARTDT act and TESTFR act frames get replies;
      // no S-frame is expected, since ConnectService never runs here.
      ASSERT_EQ(want_written.size(), 2u);  // STARTDT con, TESTFR con
    }
    // Every split point must reproduce the reference writes and ASDUs and leave the receive count
    // at 3, so partial frames are kept across reads.
    EXPECT_EQ(carrier_->written, want_written);
    EXPECT_EQ(got_asdus, want_asdus);
    EXPECT_EQ(link_->Fvr, 3);
    EXPECT_EQ(carrier_->closes, 0);
  }
  // One octet per read.
  link_->DoOnConnect();
  carrier_->written.clear();
  asdus_.clear();
  // Each octet is its own one-element read, the finest possible split.
  for (uint8_t b : stream) Feed({b});
  EXPECT_EQ(asdus_.size(), 3u);
  EXPECT_EQ(carrier_->written, want_written);
}

TEST_F(LinkTest, ASendFailureDropsTheConnection) {
  StartDT();
  ASSERT_TRUE(link_->SendBufPutASDU(MonitorAsdu(link_->prm)));
  // The queued I-frame is written during ConnectService. The failed write is expected to close the
  // carrier exactly once.
  carrier_->fail_writes = true;
  link_->ConnectService();
  EXPECT_EQ(carrier_->closes, 1);
}

TEST_F(LinkTest, TheSendWindowTakesAtMostK) {
  StartDT();
  for (int i = 0; i < 12; ++i) EXPECT_TRUE(link_->SendBufPutASDU(MonitorAsdu(link_->prm)));
  // With twelve frames queued and none acknowledged, the thirteenth is refused, matching k = 12.
  EXPECT_FALSE(link_->SendBufPutASDU(MonitorAsdu(link_->prm)));
  link_->ConnectService();
  EXPECT_EQ(link_->k, 12);
  // S(12) acknowledges all twelve sent frames, which makes room for a new ASDU.
  Feed(m::EncodeS(12));
  EXPECT_TRUE(link_->SendBufPutASDU(MonitorAsdu(link_->prm)));
}

}  // namespace
}  // namespace tamrel
