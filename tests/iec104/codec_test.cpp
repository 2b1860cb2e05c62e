/*
 * Tests the IEC 104 codec layers in the order received data passes through them. TApduCutter
 * splits a byte stream into frames, T104APDU holds one frame and its control field, and
 * TIEC_ASDUt::Create parses the ASDU that starts at octet 6, using the field widths in a TPrmn
 * record. Going the other way, a TIEC_ASDUt built from values is framed by the T104APDU
 * constructor, and SetIControl stamps the sequence numbers. Sequence arithmetic (SeqNumDiff,
 * SeqNumInc) and the send window TBufferAPDU, which tracks which queued frames have been handed
 * out and acknowledged, are checked separately. SetDefaultPrmn supplies the parameter record that
 * every ASDU test shares.
 */
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "iec104/apdu.h"
#include "iec104/asdu.h"
#include "iec104/prmn.h"

namespace tamrel {
namespace {

using Bytes = std::vector<uint8_t>;

// The arguments are protocol 104, host, port 2404, k = 12, w = 8, then t0..t3 in seconds (30, 15,
// 10, 20), which are stored as milliseconds.
TPrmn Prm104() {
  TPrmn p;
  SetDefaultPrmn(p, 104, "127.0.0.1", 2404, 12, 8, 30, 15, 10, 20);
  return p;
}

// Data is a fixed buffer, and only its first lenData octets belong to the frame.
Bytes ApduBytes(const T104APDU& a) { return Bytes(a.Data.begin(), a.Data.begin() + a.lenData); }

// ---- link parameters ----

TEST(SetDefaultPrmn, FillsAnIec104Record) {
  TPrmn p;
  // These three fields are preset so the test can show that SetDefaultPrmn leaves them alone.
  p.LinkAddress1 = 7;
  p.PollingCycle = 8;
  p.prWork1 = 9;
  SetDefaultPrmn(p, 104, "10.1.2.3", 2404, 12, 8, 30, 15, 10, 20);
  EXPECT_EQ(p.Name, "Client104");
  EXPECT_EQ(p.Host, "10.1.2.3");
  EXPECT_EQ(p.Port, 2404);
  EXPECT_EQ(p.t0, 30000);
  EXPECT_EQ(p.t1, 15000);
  EXPECT_EQ(p.t2, 10000);
  EXPECT_EQ(p.t3, 20000);
  EXPECT_EQ(p.kMax, 12);
  EXPECT_EQ(p.wMax, 8);
  EXPECT_EQ(p.ReceiveBufferLength, 100);
  // Fixed widths: a 3-octet object address, no link address, a 2-octet common address and a
  // 2-octet cause.
  EXPECT_EQ(p.sz_InfObjAddress, 3);
  EXPECT_EQ(p.sz_LinkAddress, 0);
  EXPECT_EQ(p.sz_ASDUAddress, 2);
  EXPECT_EQ(p.sz_COT, 2);
  EXPECT_EQ(p.RetryCount, 3);
  EXPECT_EQ(p.RetryTimeOut, 20000);
  EXPECT_EQ(p.ConfirmationTimeout, 5000);
  EXPECT_EQ(p.TerminationTimeout, 30000);
  EXPECT_EQ(p.CommonAsduAddress, 3);
  EXPECT_EQ(p.OriginatorAddress, 0);
  EXPECT_FALSE(p.ClockSinhronizationCheck);
  EXPECT_EQ(p.ClockSinhronizationTime, 30);
  // Untouched fields keep their values.
  EXPECT_EQ(p.LinkAddress1, 7);
  EXPECT_EQ(p.PollingCycle, 8);
  EXPECT_EQ(p.prWork1, 9);
}

TEST(SetDefaultPrmn, HostTextAndTimeOutEdges) {
  const struct {
    std::string host;
    std::string expect;
  } hosts[] = {
      {"", ""},
      {std::string(32, 'h'), std::string(32, 'h')},
      {std::string(33, 'h'), std::string(32, 'h')},
      {std::string(40, 'x') + "tail", std::string(32, 'x')},
  };
  for (const auto& c : hosts) {
    TPrmn p;
    SetDefaultPrmn(p, 104, c.host, 1, 2, 2, 1, 1, 1, 1);
    EXPECT_EQ(p.Host, c.expect) << c.host;
  }
  // A plain multiplication; only a product beyond the Integer range is held at its limit.
  TPrmn p;
  // Seconds times 1000: 1 gives 1000, 0 gives 0, -3 gives -3000. 3000000 would give 3e9, which
  // exceeds INT_MAX, so it is held at INT_MAX.
  SetDefaultPrmn(p, 104, "h", 1, 2, 2, 1, 0, -3, 3000000);
  EXPECT_EQ(p.t0, 1000);
  EXPECT_EQ(p.t1, 0);
  EXPECT_EQ(p.t2, -3000);
  EXPECT_EQ(p.t3, INT_MAX);
  // Another protocol number leaves the record alone.
  TPrmn q;
  SetDefaultPrmn(q, 101, "h", 1, 2, 2, 1, 1, 1, 1);
  EXPECT_EQ(q.Name, "");
  EXPECT_EQ(q.t1, 0);
}

// ---- ASDU codec ----

TEST(AsduCodec, ParsesAReceivedSingleCommand) {
  // Type 45, VSQ 1, cause 6 with originator 0, common address 1 (low octet first), object address
  // 0x002710 = 10000, then the command octet 0x81.
  const Bytes asdu = {0x2D, 0x01, 0x06, 0x00, 0x01, 0x00, 0x10, 0x27, 0x00, 0x81};
  const TPrmn prm = Prm104();
  auto a = TIEC_ASDUt::Create(asdu.data(), asdu.size(), 0, static_cast<int>(asdu.size()), prm);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(a->ptid, nullptr);
  EXPECT_EQ(a->ptid->Code, 45);
  EXPECT_EQ(a->ptid->Name, NameTypeIdent::C_SC_NA);
  EXPECT_EQ(a->SeqNumb1, 1);
  EXPECT_EQ(a->nelem, 1);
  EXPECT_EQ(a->COT, 6);
  EXPECT_EQ(a->OriginatorAddress, 0);
  EXPECT_EQ(a->ASDUAddress, 1);
  EXPECT_EQ(a->ObjAddress, 10000);
  // Data1 keeps the 3 address octets plus the 1 element octet, so lenData is 4.
  EXPECT_EQ(a->lenData, 4);
  EXPECT_EQ(a->Data1, (Bytes{0x10, 0x27, 0x00, 0x81}));
  // The ASDU keeps a pointer to prm, so the record must outlive the parsed object.
  EXPECT_EQ(a->pprm, &prm);
}

TEST(AsduCodec, ParsesInsideAnApduBuffer) {
  // The ASDU starts at octet 6 of an APDU; widths of 1-octet cause and common address.
  const Bytes apdu = {0x68, 0x0B, 0x00, 0x00, 0x00, 0x00, 0x2E, 0x01, 0x47, 0x05, 0x34, 0x12, 0x82};
  TPrmn prm = Prm104();
  prm.sz_COT = 1;
  prm.sz_ASDUAddress = 1;
  prm.sz_InfObjAddress = 2;
  auto a = TIEC_ASDUt::Create(apdu.data(), apdu.size(), 6, static_cast<int>(apdu.size()) - 6, prm);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->ptid->Code, 46);
  EXPECT_EQ(a->COT, 0x47);
  EXPECT_EQ(a->OriginatorAddress, 0);  // no second cause octet
  EXPECT_EQ(a->ASDUAddress, 5);
  EXPECT_EQ(a->ObjAddress, 0x1234);
  EXPECT_EQ(a->lenData, 3);
  EXPECT_EQ(a->Data1, (Bytes{0x34, 0x12, 0x82}));
}

TEST(AsduCodec, TypeCodesWithoutRowParseWithEmptyType) {
  const TPrmn prm = Prm104();
  const struct {
    uint8_t code;
    bool has_row;
  } cases[] = {{0, true}, {22, false}, {200, false}, {144, true}};
  for (const auto& c : cases) {
    const Bytes asdu = {c.code, 0x01, 0x03, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00};
    auto a = TIEC_ASDUt::Create(asdu.data(), asdu.size(), 0, static_cast<int>(asdu.size()), prm);
    ASSERT_NE(a, nullptr) << int(c.code);
    EXPECT_EQ(a->ptid != nullptr, c.has_row) << int(c.code);
    if (c.code == 0) {
      EXPECT_EQ(a->ptid->Name, NameTypeIdent::M_EMPTY);
    }
  }
}

TEST(AsduCodec, RefusesShortAndTruncatedAsdus) {
  const TPrmn prm = Prm104();
  const Bytes cmd = {0x2D, 0x01, 0x06, 0x00, 0x01, 0x00, 0x10, 0x27, 0x00, 0x81};
  // Every cut below the header and first object address is refused; with the object address
  // but without the element, the command's object is missing.
  for (size_t len = 0; len < cmd.size(); ++len) {
    std::string why;
    EXPECT_EQ(TIEC_ASDUt::Create(cmd.data(), len, 0, static_cast<int>(len), prm, &why), nullptr) << len;
    // Each refusal fills why with a reason.
    EXPECT_FALSE(why.empty());
  }
  const struct {
    const char* name;
    Bytes asdu;
    bool ok;
  } cases[] = {
      // Two measurements (SQ = 0): 2 * (3 + 5 + 7) octets of objects are needed.
      {"M_ME_TF two objects, one present",
       {36, 0x02, 0x03, 0x00, 0x01, 0x00, 1, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7}, false},
      // SQ = 1: one address and three elements.
      {"M_SP_NA sequence of three", {1, 0x83, 0x14, 0x00, 0x01, 0x00, 0x64, 0, 0, 1, 0, 1}, true},
      {"M_SP_NA sequence of three, two present", {1, 0x83, 0x14, 0x00, 0x01, 0x00, 0x64, 0, 0, 1, 0}, false},
      {"M_SP_NA three objects without sequence", {1, 0x03, 0x14, 0x00, 0x01, 0x00, 1, 0, 0, 1, 2, 0, 0, 0}, false},
      // Longer than announced is not refused.
      {"C_IC_NA with a trailing octet", {100, 0x01, 0x06, 0x00, 0x01, 0x00, 0, 0, 0, 20, 0xEE}, true},
      // Zero objects: header and one object address.
      {"C_IC_NA with zero objects", {100, 0x00, 0x06, 0x00, 0x01, 0x00, 0, 0, 0}, true},
      // Private-range layouts are measured by their header only.
      {"M_ME_TI header only", {144, 0x05, 0x03, 0x00, 0x01, 0x00, 0, 0, 0}, true},
      {"object count 127 of M_SP_NA", {1, 0x7F, 0x03, 0x00, 0x01, 0x00, 1, 0, 0, 1}, false},
  };
  // M_ME_TF with two objects needs 2 * 15 = 30 object octets but has 15. VSQ 0x83 sets the
  // sequence bit with count 3: one 3-octet address and three 1-octet elements. Count 127 without
  // the sequence bit needs 127 * 4 octets.
  for (const auto& c : cases) {
    std::string why;
    auto a = TIEC_ASDUt::Create(c.asdu.data(), c.asdu.size(), 0, static_cast<int>(c.asdu.size()), prm, &why);
    EXPECT_EQ(a != nullptr, c.ok) << c.name << ": " << why;
  }
}

TEST(AsduCodec, NeverReadsPastTheBuffer) {
  const TPrmn prm = Prm104();
  const Bytes buf = {0x68, 0x0E, 0, 0, 0, 0, 0x2D, 0x01, 0x06, 0x00, 0x01, 0x00, 0x10, 0x27, 0x00, 0x81};
  const struct {
    int ind0, len;
  } bad[] = {{-1, 4}, {6, 11}, {17, 0}, {6, -1}, {10, 7}, {0, 17}};
  for (const auto& c : bad)
    EXPECT_EQ(TIEC_ASDUt::Create(buf.data(), buf.size(), c.ind0, c.len, prm), nullptr) << c.ind0 << "," << c.len;
  EXPECT_EQ(TIEC_ASDUt::Create(nullptr, 0, 0, 0, prm), nullptr);
  // 6 + 10 = 16 ends exactly at the buffer's end, so it is accepted.
  EXPECT_NE(TIEC_ASDUt::Create(buf.data(), buf.size(), 6, 10, prm), nullptr);
}

// ---- APDU ----

TEST(ApduCodec, BuildsASinglePointFrame) {
  const TPrmn prm = Prm104();
  TACOMDATA data{};
  data[0] = 0x01;  // SIQ
  // The arguments are type, object count, cause, common address, object address, element length,
  // element octets and parameters. The frame length octet is 0x0E = 16 - 2. Common address 0x0201
  // and object address 0x030405 are written low octet first, and originator 0 fills the second
  // cause octet.
  const TIEC_ASDUt asdu(1, 1, 3, 0x0201, 0x030405, 1, data, &prm);
  const T104APDU apdu(asdu);
  ASSERT_EQ(apdu.lenData, 16);
  EXPECT_EQ(ApduBytes(apdu),
            (Bytes{0x68, 0x0E, 0x00, 0x00, 0x00, 0x00, 0x01, 0x01, 0x03, 0x00, 0x01, 0x02, 0x05, 0x04, 0x03, 0x01}));
}

TEST(ApduCodec, BuildWritesTheObjectAddressWithoutElements) {
  TPrmn prm = Prm104();
  prm.OriginatorAddress = 0x55;
  TACOMDATA data{};
  const TIEC_ASDUt asdu(70, 1, 4, 1, 0, 0, data, &prm);
  EXPECT_EQ(asdu.lenData, 0);
  const T104APDU apdu(asdu);
  // The builder takes the originator from prm (0x55) and writes the 3 address octets even with no
  // elements, so the frame has 15 octets and length 0x0D.
  EXPECT_EQ(ApduBytes(apdu), (Bytes{0x68, 0x0D, 0, 0, 0, 0, 70, 0x01, 0x04, 0x55, 0x01, 0x00, 0x00, 0x00, 0x00}));
}

TEST(ApduCodec, CommandConfirmationRoundTrip) {
  // A received command turned into its activation confirmation: the first object address
  // comes out of Data1, the cause becomes 7, everything else is kept.
  const Bytes rx = {0x68, 0x0E, 0x00, 0x00, 0x00, 0x00, 0x2D, 0x01, 0x06, 0x00, 0x01, 0x00, 0x10, 0x27, 0x00, 0x81};
  const TPrmn prm = Prm104();
  const T104APDU in(rx.data(), rx.size(), 0, static_cast<int>(rx.size()));
  ASSERT_EQ(in.lenData, 16);
  EXPECT_EQ(in.Format(), 0);
  auto a = TIEC_ASDUt::Create(in.Data.data(), static_cast<size_t>(in.lenData), 6, in.lenData - 6, prm);
  ASSERT_NE(a, nullptr);
  // A parsed Data1 begins with the object address octets, but the builder writes ObjAddress
  // itself. Removing them from both lenData and Data1 keeps the address from appearing twice.
  a->lenData -= prm.sz_InfObjAddress;
  a->Data1.erase(a->Data1.begin(), a->Data1.begin() + prm.sz_InfObjAddress);
  a->COT = 7;
  T104APDU out(*a);
  // N(S) 3 and N(R) 1 are shifted left one bit, giving 0x06 0x00 and 0x02 0x00.
  out.SetIControl(3, 1);
  EXPECT_EQ(ApduBytes(out),
            (Bytes{0x68, 0x0E, 0x06, 0x00, 0x02, 0x00, 0x2D, 0x01, 0x07, 0x00, 0x01, 0x00, 0x10, 0x27, 0x00, 0x81}));
  // toString writes the prefix, then each octet as two uppercase hex digits followed by a space.
  EXPECT_EQ(out.toString("tx: "), "tx: 68 0E 06 00 02 00 2D 01 07 00 01 00 10 27 00 81 ");
}

TEST(ApduCodec, BuildRefusesWhatCannotBeAFrame) {
  const TPrmn prm = Prm104();
  TACOMDATA data{};
  // 6 + 4 + 2 + 3 + lenData octets: 240 fits in 255, 241 does not.
  EXPECT_EQ(T104APDU(TIEC_ASDUt(13, 1, 3, 1, 1, 240, data, &prm)).lenData, 255);
  EXPECT_EQ(T104APDU(TIEC_ASDUt(13, 1, 3, 1, 1, 241, data, &prm)).lenData, 0);
  EXPECT_EQ(T104APDU(TIEC_ASDUt(13, 1, 3, 1, 1, 99999, data, &prm)).lenData, 0);
  // No type row, no frame.
  EXPECT_EQ(T104APDU(TIEC_ASDUt(22, 1, 3, 1, 1, 1, data, &prm)).lenData, 0);
  // lenData is held to the data buffer.
  EXPECT_EQ(TIEC_ASDUt(13, 1, 3, 1, 1, 3000, data, &prm).lenData, 2550);
  EXPECT_EQ(TIEC_ASDUt(13, 1, 3, 1, 1, -5, data, &prm).lenData, 0);
}

TEST(ApduCodec, ReceivedUnitsUpTo255Octets) {
  Bytes buf(300, 0x68);
  // A received unit may have up to 255 octets and must lie inside the buffer: 100 + 200 = 300
  // fits, 101 + 200 = 301 does not.
  EXPECT_EQ(T104APDU(buf.data(), buf.size(), 0, 255).lenData, 255);
  EXPECT_EQ(T104APDU(buf.data(), buf.size(), 0, 256).lenData, 0);
  EXPECT_EQ(T104APDU(buf.data(), buf.size(), 100, 200).lenData, 200);
  EXPECT_EQ(T104APDU(buf.data(), buf.size(), 101, 200).lenData, 0);  // past the buffer
  EXPECT_EQ(T104APDU(buf.data(), buf.size(), -1, 6).lenData, 0);
  EXPECT_EQ(T104APDU().lenData, 0);
}

TEST(ApduCodec, ControlFieldsAndSequenceNumbers) {
  const struct {
    Bytes frame;
    int format;
    int kind;
    // Both numbers start at -7 so that any value left unwritten shows up. Format 0 is I, 1 is S
    // and 3 is U, and a U frame leaves both numbers unchanged.
    int ns, nr;  // expected after GetFromAPCI(kind) starting from -7, -7
  } cases[] = {
      {{0x68, 0x04, 0x00, 0x00, 0x00, 0x00}, 0, 0, 0, 0},
      {{0x68, 0x04, 0xFE, 0xFF, 0x02, 0x00}, 0, 0, 32767, 1},
      {{0x68, 0x04, 0x02, 0x01, 0xFE, 0x00}, 0, 0, 129, 127},
      {{0x68, 0x04, 0x01, 0x00, 0x0A, 0x00}, 1, 1, 0, 5},
      {{0x68, 0x04, 0x01, 0x00, 0xFE, 0xFF}, 1, 1, 0, 32767},
      {{0x68, 0x04, 0x43, 0x00, 0x00, 0x00}, 3, 3, -7, -7},
  };
  for (const auto& c : cases) {
    const T104APDU a(c.frame.data(), c.frame.size(), 0, 6);
    EXPECT_EQ(a.Format(), c.format);
    int ns = -7, nr = -7;
    a.GetFromAPCI(c.kind, ns, nr);
    EXPECT_EQ(ns, c.ns);
    EXPECT_EQ(nr, c.nr);
    if (c.format == 0) {
      T104APDU b;
      b.lenData = 6;
      b.Data[0] = 0x68;
      b.Data[1] = 4;
      b.SetIControl(c.ns, c.nr);
      EXPECT_EQ(ApduBytes(b), c.frame);
    }
  }
  // An S frame carries 0x01 0x00 and then N(R) shifted left: 5 becomes 0x0A 0x00.
  EXPECT_EQ(ApduBytes(T104APDU::MakeS(5)), (Bytes{0x68, 0x04, 0x01, 0x00, 0x0A, 0x00}));
  EXPECT_EQ(ApduBytes(T104APDU::MakeS(32767)), (Bytes{0x68, 0x04, 0x01, 0x00, 0xFE, 0xFF}));
}

TEST(ApduCodec, UFrameCodes) {
  const struct {
    U_Func f;
    UActCon ac;
    uint8_t code;
  } cases[] = {
      {U_Func::U_STARTDT, UActCon::UACT, 0x07}, {U_Func::U_STARTDT, UActCon::UCON, 0x0B},
      {U_Func::U_STOPDT, UActCon::UACT, 0x13},  {U_Func::U_STOPDT, UActCon::UCON, 0x23},
      {U_Func::U_TESTFR, UActCon::UACT, 0x43},  {U_Func::U_TESTFR, UActCon::UCON, 0x83},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(UFrameCode(c.f, c.ac), c.code);
    const T104APDU u = T104APDU::MakeU(c.f, c.ac);
    EXPECT_EQ(ApduBytes(u), (Bytes{0x68, 0x04, c.code, 0x00, 0x00, 0x00}));
    EXPECT_EQ(u.Format(), 3);
  }
}

TEST(SeqNum, DiffAndInc) {
  const struct {
    int a, b, d;
  } diffs[] = {
      {0, 32767, 1}, {5, 10, -5}, {10, 5, 5}, {0, 101, 32667}, {0, 100, -100},
      {0, 0, 0},     {32767, 0, 32767}, {3, 32765, 6}, {100, 200, -100}, {100, 201, 32667},
  };
  for (const auto& c : diffs) EXPECT_EQ(SeqNumDiff(c.a, c.b), c.d) << c.a << " - " << c.b;
  const struct {
    int in, out;
  } incs[] = {{0, 1}, {32766, 32767}, {32767, 0}, {40000, 0}};
  for (const auto& c : incs) {
    int n = c.in;
    SeqNumInc(n);
    EXPECT_EQ(n, c.out) << c.in;
  }
}

// ---- send window / receive queue ----

std::unique_ptr<T104APDU> Marked(uint8_t id) {
  // A 7-octet frame whose octet 6 carries an id, so queue order can be read back with Ids.
  auto a = std::make_unique<T104APDU>();
  a->lenData = 7;
  a->Data[6] = id;
  return a;
}

std::vector<int> Ids(const TBufferAPDU& b) {
  std::vector<int> ids;
  for (int i = 0; i < b.Count(); ++i) ids.push_back(b.Item(i)->Data[6]);
  return ids;
}

// Each case queues put frames into a window of 5, hands out handed_out of them, optionally rewinds
// with SendRepeat, then calls Reset(all). Reset(false) drops the handed-out frames and keeps the
// unsent ones. After SendRepeat nothing counts as handed out, so all are kept. Reset(true) empties
// the queue. Send() is 0 after every reset.
TEST(BufferApdu, ResetCases) {
  const struct {
    const char* name;
    int put, handed_out;
    bool repeat, all;
    int count, send;
    std::vector<int> ids;
  } cases[] = {
      {"3 of 5 sent", 5, 3, false, false, 2, 0, {4, 5}},
      {"nothing sent", 5, 0, false, false, 5, 0, {1, 2, 3, 4, 5}},
      {"all sent", 5, 5, false, false, 0, 0, {}},
      {"after SendRepeat", 5, 5, true, false, 5, 0, {1, 2, 3, 4, 5}},
      {"prAll with 2 sent", 5, 2, false, true, 0, 0, {}},
      {"empty queue", 0, 0, false, false, 0, 0, {}},
      {"empty queue prAll", 0, 0, false, true, 0, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TBufferAPDU b(5);
    for (int i = 1; i <= c.put; ++i) ASSERT_TRUE(b.Put1(Marked(static_cast<uint8_t>(i))));
    for (int i = 0; i < c.handed_out; ++i) ASSERT_NE(b.GetToSend(), nullptr);
    if (c.repeat) b.SendRepeat();
    b.Reset(c.all);
    EXPECT_EQ(b.Count(), c.count);
    EXPECT_EQ(b.Send(), c.send);
    EXPECT_EQ(Ids(b), c.ids);
  }
}

TEST(BufferApdu, FreeOldestFreesOnlyTheAcknowledged) {
  const struct {
    int n;
    int freed;
    std::vector<int> ids;
    int send;
  } cases[] = {
      {1, 1, {2, 3, 4, 5}, 2}, {3, 3, {4, 5}, 0}, {4, 3, {4, 5}, 0},
      {0, 0, {1, 2, 3, 4, 5}, 3}, {-2, 0, {1, 2, 3, 4, 5}, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    TBufferAPDU b(5);
    for (int i = 1; i <= 5; ++i) ASSERT_TRUE(b.Put1(Marked(static_cast<uint8_t>(i))));
    for (int i = 0; i < 3; ++i) b.GetToSend();
    // With 3 handed out, FreeOldest(n) removes at most 3 from the front, so n = 4 frees 3. A zero
    // or negative n frees nothing. Send() drops by the number freed.
    EXPECT_EQ(b.FreeOldest(c.n), c.freed);
    EXPECT_EQ(Ids(b), c.ids);
    EXPECT_EQ(b.Send(), c.send);
    // The next frame handed out is still the oldest unsent one.
    T104APDU* next = b.GetToSend();
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(next->Data[6], 4);
  }
}

// A queue of capacity 2: an empty queue counts as all sent, a null frame is refused, and
// SendRepeat makes hand-out start again from the oldest frame. Indexes outside 0..Count()-1 give
// null, and a capacity of 0 is always full.
TEST(BufferApdu, CapacityAndHandOut) {
  TBufferAPDU b(2);
  EXPECT_TRUE(b.Empty());
  EXPECT_TRUE(b.AllSended());
  EXPECT_EQ(b.GetToSend(), nullptr);
  EXPECT_TRUE(b.Put1(Marked(1)));
  EXPECT_TRUE(b.Put1(Marked(2)));
  EXPECT_TRUE(b.Full());
  EXPECT_FALSE(b.Put1(Marked(3)));  // a full queue refuses
  EXPECT_EQ(b.Count(), 2);
  EXPECT_FALSE(b.Put1(nullptr));
  EXPECT_EQ(b.GetToSend()->Data[6], 1);
  EXPECT_EQ(b.GetToSend()->Data[6], 2);
  EXPECT_EQ(b.GetToSend(), nullptr);
  EXPECT_TRUE(b.AllSended());
  b.SendRepeat();
  EXPECT_EQ(b.GetToSend()->Data[6], 1);
  EXPECT_EQ(b.Item(2), nullptr);
  EXPECT_EQ(b.Item(-1), nullptr);
  TBufferAPDU z(0);
  EXPECT_TRUE(z.Full());
  EXPECT_FALSE(z.Put1(Marked(1)));
}

// ---- stream cutter ----

struct Cut {
  std::vector<Bytes> frames;
  // The sink stores each frame, and returning false once stop_after frames have arrived makes Feed
  // stop and return kStopped.
  TApduCutter::Result Feed(TApduCutter& c, const Bytes& b, size_t stop_after = SIZE_MAX) {
    return c.Feed(b.data(), b.size(), [&](const uint8_t* p, size_t n) {
      frames.emplace_back(p, p + n);
      return frames.size() < stop_after;
    });
  }
};

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

const Bytes kStartdt = {0x68, 0x04, 0x07, 0x00, 0x00, 0x00};
const Bytes kCommand = {0x68, 0x0E, 0x00, 0x00, 0x00, 0x00, 0x2D, 0x01, 0x06, 0x00, 0x01, 0x00, 0x10, 0x27, 0x00, 0x81};
const Bytes kTestfr = {0x68, 0x04, 0x43, 0x00, 0x00, 0x00};

TEST(ApduCutter, SplitsAtEveryOffset) {
  const Bytes stream = Concat({kStartdt, kCommand, kTestfr});
  // Every split point of the 28-octet stream, including empty first and second reads. A frame cut
  // across reads is held as reserve and joined on the next Feed, and the reserve is empty once all
  // three frames are out.
  for (size_t cut = 0; cut <= stream.size(); ++cut) {
    TApduCutter c;
    Cut out;
    EXPECT_EQ(out.Feed(c, Bytes(stream.begin(), stream.begin() + static_cast<long>(cut))), TApduCutter::kOk);
    EXPECT_EQ(out.Feed(c, Bytes(stream.begin() + static_cast<long>(cut), stream.end())), TApduCutter::kOk);
    EXPECT_EQ(c.CountReserv(), 0);
    ASSERT_EQ(out.frames.size(), 3u) << cut;
    EXPECT_EQ(out.frames[0], kStartdt);
    EXPECT_EQ(out.frames[1], kCommand);
    EXPECT_EQ(out.frames[2], kTestfr);
  }
  // One octet at a time.
  TApduCutter c;
  Cut out;
  for (uint8_t b : stream) EXPECT_EQ(out.Feed(c, Bytes{b}), TApduCutter::kOk);
  EXPECT_EQ(out.frames.size(), 3u);
}

TEST(ApduCutter, FramingFaultsEndTheStream) {
  Bytes longest(255, 0);
  longest[0] = 0x68;
  longest[1] = 253;
  const struct {
    const char* name;
    Bytes stream;
    TApduCutter::Result result;
    size_t frames;
  } cases[] = {
      {"bad start octet", Concat({kStartdt, {0x69, 0x04, 0x07, 0, 0, 0}, kTestfr}), TApduCutter::kBadStart, 1},
      {"length 3", Concat({{0x68, 0x03, 0x01, 0, 0}, kTestfr}), TApduCutter::kBadLength, 0},
      {"length 0", {0x68, 0x00}, TApduCutter::kBadLength, 0},
      {"length 254", Concat({kStartdt, {0x68, 0xFE}}), TApduCutter::kBadLength, 1},
      {"length 253 is whole", longest, TApduCutter::kOk, 1},
      {"garbage", {0x00, 0x68, 0x04}, TApduCutter::kBadStart, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TApduCutter cut;
    Cut out;
    EXPECT_EQ(out.Feed(cut, c.stream), c.result);
    EXPECT_EQ(out.frames.size(), c.frames);
  }
  // A bad length octet that arrives in the next read is found there too.
  TApduCutter cut;
  Cut out;
  // A lone start octet is held as 1 octet of reserve. The bad length arriving in the next read is
  // detected then, and the reserve is cleared.
  EXPECT_EQ(out.Feed(cut, Bytes{0x68}), TApduCutter::kOk);
  EXPECT_EQ(cut.CountReserv(), 1);
  EXPECT_EQ(out.Feed(cut, Bytes{0xFF, 0, 0}), TApduCutter::kBadLength);
  EXPECT_EQ(cut.CountReserv(), 0);
}

TEST(ApduCutter, SinkStopsTheCutting) {
  TApduCutter c;
  Cut out;
  // The sink stops after the first frame. The rest of that read, including the partial 0x68 0x04,
  // is not kept, so the reserve is 0.
  EXPECT_EQ(out.Feed(c, Concat({kStartdt, kCommand, {0x68, 0x04}}), 1), TApduCutter::kStopped);
  EXPECT_EQ(out.frames.size(), 1u);
  EXPECT_EQ(c.CountReserv(), 0);
  // A partial frame is carried, and a stop on the joined frame drops the rest of that read.
  TApduCutter d;
  Cut out2;
  // Ten of the 16 command octets are held. The next read completes the command, the sink stops,
  // and the TESTFR in that same read is dropped.
  EXPECT_EQ(out2.Feed(d, Bytes(kCommand.begin(), kCommand.begin() + 10)), TApduCutter::kOk);
  EXPECT_EQ(d.CountReserv(), 10);
  EXPECT_EQ(out2.Feed(d, Concat({Bytes(kCommand.begin() + 10, kCommand.end()), kTestfr}), 1), TApduCutter::kStopped);
  ASSERT_EQ(out2.frames.size(), 1u);
  EXPECT_EQ(out2.frames[0], kCommand);
}

}  // namespace
}  // namespace tamrel
