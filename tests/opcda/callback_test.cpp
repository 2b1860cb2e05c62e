// The two callback paths: the value texts of DA 2.0 callbacks by variant type and quality, and
// DA 1.0 streams, well-formed and malformed. The sinks are the client's own (built by
// CreateOPC); the server refuses the advise, so only the test calls them.
#include <gtest/gtest.h>

#include <cstring>

#include "opcda/com/hresult.h"
#include "opcda/opc_sinks.h"
#include "tests/opcda/opc_fixture.h"
#include "tests/support/opcda_sim/da1_stream_writer.h"

namespace tamrel::test {
namespace {

using com::Variant;
using opcsim::BuildDa1Stream;
using opcsim::StreamItem;

// Exactly one sink kind is chosen per build. Because the server fails both advises, the sinks
// receive calls only from this fixture.
class SinkTest : public OpcTest {
 protected:
  // Three tags on items 1..3 of one server.
  void Build(bool streams) {
    for (int i = 1; i <= 3; ++i) OpcTag("t" + std::to_string(i), "Sim.A", "i" + std::to_string(i));
    Load();
    opcsim::SimServer& s = rt_.AddServer("", "Sim.A");
    for (int i = 1; i <= 3; ++i) s.SetItem("i" + std::to_string(i), Variant::I4(0));
    s.FailCall("Advise", com::E_FAIL);
    s.FailCall("DAdvise", com::E_FAIL);
    TOpcOptions o;
    o.AdviceCallback = streams;
    o.DataCallback = !streams;
    MakeClient(o).CreateOPC();
  }
  // servers[1] is the single server; the pointers held there are the sinks built by CreateOPC.
  com::IOPCDataCallback& Da2() { return *Client().Tables()->servers[1].OPCDataCallback; }
  com::IAdviseSink& Da1() { return *Client().Tables()->servers[1].AdviseSink; }

  // Sends one item with group handle 1, transaction 1, a zero timestamp and S_OK as the item
  // error. read_complete picks OnReadComplete instead of OnDataChange.
  void Callback(uint32_t handle, const Variant& v, uint16_t quality, bool read_complete = false) {
    const com::FILETIME ft = 0;
    const com::HRESULT err = com::S_OK;
    if (read_complete)
      Da2().OnReadComplete(1, 1, com::S_OK, com::S_OK, 1, &handle, &v, &quality, &ft, &err);
    else
      Da2().OnDataChange(1, 1, com::S_OK, com::S_OK, 1, &handle, &v, &quality, &ft, &err);
  }
  // Format 0 selects the time-stamped stream format. With lockable false, the memory is made so it
  // cannot be locked.
  void Stream(std::vector<uint8_t> bytes, uint16_t format = 0, bool lockable = true) {
    com::FORMATETC f;
    f.cfFormat = format ? format : OpcStreamFormatDataTime();
    com::STGMEDIUM m;
    m.hGlobal = std::make_shared<com::GlobalMemory>(std::move(bytes), lockable);
    Da1().OnDataChange(f, m);
  }
  // Text and quality together, for example "3.25 q192".
  std::string State(int n) {
    const TagSnapshot s = Snap(n);
    return s.Text + " q" + std::to_string(s.Quality);
  }
};

struct TextCase {
  Variant value;
  uint16_t quality;
  const char* da2;  // "text qQUALITY" stored through a DA 2.0 callback
  const char* da1;  // ... and through a DA 1.0 stream
};

class TextTest : public SinkTest, public ::testing::WithParamInterface<TextCase> {};

TEST_P(TextTest, Da2Callback) {
  Build(false);
  // Client handle 2 is the second tag, t2.
  Callback(2, GetParam().value, GetParam().quality);
  EXPECT_EQ(State(2), GetParam().da2) << com::DescribeVariant(GetParam().value) << " q=" << GetParam().quality;
}

TEST_P(TextTest, Da1Stream) {
  Build(true);
  // Group handle 0, transaction 0 and status S_OK, then one item in the time-stamped layout.
  Stream(BuildDa1Stream(0, 0, com::S_OK, {{2, GetParam().quality, 0, GetParam().value}}, true));
  EXPECT_EQ(State(2), GetParam().da1) << com::DescribeVariant(GetParam().value) << " q=" << GetParam().quality;
}

// CY is scaled by 10000, so 125000 gives 12.5. R4 0.1f is widened to double and shown to 15
// significant digits. Any text with "E-" becomes 0. Date texts always get quality 0. Only the DA
// 2.0 path turns the first comma into a dot, keeping 192 if the result parses. A quality counts as
// good when both top bits are set: 216 = 0xD8 and 195 = 0xC3 are stored as 192, while 0, 64, 128
// and 24 are not.
INSTANTIATE_TEST_SUITE_P(
    ByTypeAndQuality, TextTest,
    ::testing::Values(
        TextCase{Variant::I1(-8), 192, "-8 q192", "-8 q192"},
        TextCase{Variant::I2(-5), 192, "-5 q192", "-5 q192"},
        TextCase{Variant::I4(123456), 192, "123456 q192", "123456 q192"},
        TextCase{Variant::Int(7), 192, "7 q192", "7 q192"},
        TextCase{Variant::I8(-9000000000LL), 192, "-9000000000 q192", "-9000000000 q192"},
        TextCase{Variant::UI1(200), 192, "200 q192", "200 q192"},
        TextCase{Variant::UI2(65535), 192, "65535 q192", "65535 q192"},
        TextCase{Variant::UI4(4000000000u), 192, "4000000000 q192", "4000000000 q192"},
        TextCase{Variant::UInt(9), 192, "9 q192", "9 q192"},
        TextCase{Variant::UI8(18446744073709551615ull), 192, "18446744073709551615 q192", "18446744073709551615 q192"},
        TextCase{Variant::R4(2.5f), 192, "2.5 q192", "2.5 q192"},
        TextCase{Variant::R4(0.1f), 192, "0.100000001490116 q192", "0.100000001490116 q192"},
        TextCase{Variant::R8(-3.75), 192, "-3.75 q192", "-3.75 q192"},
        TextCase{Variant::R8(1e20), 192, "1E20 q192", "1E20 q192"},
        TextCase{Variant::R8(1.5e-7), 192, "0 q192", "0 q192"},  // "1.5E-7": the "E-" rule
        TextCase{Variant::Cy(125000), 192, "12.5 q192", "12.5 q192"},
        TextCase{Variant::Bool(true), 192, "1 q192", "1 q192"},
        TextCase{Variant::Bool(false), 192, "0 q192", "0 q192"},
        TextCase{Variant::Date(45000.5), 192, "15.03.2023 12:00:00 q0", "15.03.2023 12:00:00 q0"},
        TextCase{Variant::Date(45000.0), 192, "15.03.2023 q0", "15.03.2023 q0"},
        // The comma rule is the DA 2.0 path's only.
        TextCase{Variant::Str("12,5"), 192, "12.5 q192", "12,5 q0"},
        TextCase{Variant::Str(",5"), 192, ",5 q0", ",5 q0"},
        TextCase{Variant::Str("1,2,3"), 192, "1.2,3 q0", "1,2,3 q0"},
        TextCase{Variant::Str("E-5"), 192, "E-5 q0", "E-5 q0"},
        TextCase{Variant::Str("3E-5"), 192, "0 q192", "0 q192"},
        TextCase{Variant::Str("abc"), 192, "abc q0", "abc q0"},
        TextCase{Variant::Str("Привет"), 192, "Привет q0", "Привет q0"},
        TextCase{Variant(), 192, " q0", " q0"},
        TextCase{Variant::Null(), 192, " q0", " q0"},
        // A value without a text form is a bad value.
        TextCase{Variant::Error(5), 192, "?? q0", "?? q0"},
        TextCase{Variant::Raw(com::VT_ARRAY | com::VT_R8), 192, "?? q0", "?? q0"},
        // Good is both top bits set (local override 216, limit bits 195).
        TextCase{Variant::R8(1), 216, "1 q192", "1 q192"},
        TextCase{Variant::R8(1), 195, "1 q192", "1 q192"},
        TextCase{Variant::R8(1), 0, "?? q0", "?? q0"},
        TextCase{Variant::R8(1), 64, "?? q0", "?? q0"},
        TextCase{Variant::R8(1), 128, "?? q0", "?? q0"},
        TextCase{Variant::R8(1), 24, "?? q0", "?? q0"}));

TEST_F(SinkTest, HandlesOutsideTheItemsAreIgnoredAndReadCompleteStoresLikeDataChange) {
  Build(false);
  Callback(0, Variant::I4(9), 192);
  Callback(4, Variant::I4(9), 192);
  Callback(0xFFFFFFFFu, Variant::I4(9), 192);
  for (int n = 1; n <= 3; ++n) EXPECT_EQ(TextOf(n), "???");
  Callback(3, Variant::I4(9), 192, true);
  EXPECT_EQ(TextOf(3), "9");
  // Several values in one callback.
  const uint32_t h[] = {1, 2, 99};
  const Variant v[] = {Variant::I4(1), Variant::I4(2), Variant::I4(3)};
  const uint16_t q[] = {192, 0, 192};
  EXPECT_EQ(Da2().OnDataChange(0, 0, com::S_OK, com::S_OK, 3, h, v, q, nullptr, nullptr), com::S_OK);
  EXPECT_EQ(State(1), "1 q192");
  EXPECT_EQ(State(2), "?? q0");
  // Write and cancel completions return S_OK and leave the tags alone.
  EXPECT_EQ(Da2().OnWriteComplete(0, 0, com::S_OK, 0, nullptr, nullptr), com::S_OK);
  EXPECT_EQ(Da2().OnCancelComplete(0, 0), com::S_OK);
}

// ---- DA 1.0 streams ----

std::vector<StreamItem> ThreeItems() {
  return {{1, 192, 0, Variant::R8(1.5)}, {2, 192, 0, Variant::Str("two")}, {3, 192, 0, Variant::I2(3)}};
}

// Copies v in native byte order at byte offset at, to overwrite one header field in place.
template <class T>
void PutAt(std::vector<uint8_t>& b, size_t at, T v) {
  std::memcpy(b.data() + at, &v, sizeof v);
}

// Offsets of the time format: item k (1-based) header at 20 + 20 (k-1).
size_t ItemAt(int k) { return 20 + 20 * static_cast<size_t>(k - 1); }

using Spoil = std::function<void(std::vector<uint8_t>&)>;

// A stream of `items` in the time format, then spoiled; t1..t3 are the texts the tags get.
struct StreamCase {
  const char* what;
  Spoil spoil;
  const char* t1;
  const char* t2;
  const char* t3;
  std::vector<StreamItem> items = ThreeItems();
  com::HRESULT status = com::S_OK;
};

class StreamTest : public SinkTest, public ::testing::WithParamInterface<StreamCase> {};

// The spoil runs on the finished bytes, so each case starts from a stream that is otherwise valid.
TEST_P(StreamTest, OnlyValidItemsAreStored) {
  const StreamCase& c = GetParam();
  Build(true);
  auto bytes = BuildDa1Stream(0, 0, c.status, c.items, true);
  if (c.spoil) c.spoil(bytes);
  Stream(bytes);
  EXPECT_EQ(TextOf(1), c.t1) << c.what;
  EXPECT_EQ(TextOf(2), c.t2) << c.what;
  EXPECT_EQ(TextOf(3), c.t3) << c.what;
}

// Spoils: the stream cut by n bytes (dwSize kept or made to match), a field rewritten.
Spoil Cut(size_t n, bool fix_size) {
  // Removes n bytes from the end. With fix_size, dwSize (offset 0) is set to the new length, so
  // only the content is short, not the declared size.
  return [=](std::vector<uint8_t>& b) {
    b.resize(b.size() - n);
    if (fix_size) PutAt<uint32_t>(b, 0, static_cast<uint32_t>(b.size()));
  };
}
// Overwrites one 32-bit field at a byte offset.
Spoil Field(size_t at, uint32_t v) {
  return [=](std::vector<uint8_t>& b) { PutAt<uint32_t>(b, at, v); };
}

// Three of the string's six trailing bytes (two characters plus terminator) are 'a','b','c' in
// UTF-16 with the terminator last, so Cut(2, true) removes only the terminator; the string case
// then stores nothing for item 2.
const std::vector<StreamItem> kWithString = {{1, 192, 0, Variant::I4(1)}, {2, 192, 0, Variant::Str("abc")}};
const std::vector<StreamItem> kWithEmptyString = {{1, 192, 0, Variant::I4(1)}, {2, 192, 0, Variant::Str("")}};

INSTANTIATE_TEST_SUITE_P(
    Malformed, StreamTest,
    ::testing::Values(
        StreamCase{"well formed", nullptr, "1.5", "two", "3"},
        StreamCase{"shorter than a group header", [](std::vector<uint8_t>& b) { b.resize(19); }, "???", "???", "???"},
        StreamCase{"cut short: dwSize beyond the memory", Cut(4, false), "???", "???", "???"},
        StreamCase{"dwSize below a group header", Field(0, 12), "???", "???", "???"},
        StreamCase{"dwItemCount more than the headers that fit", Field(4, 0x40000000u), "???", "???", "???"},
        StreamCase{"dwItemCount less than the items: the first ones", Field(4, 1), "1.5", "???", "???"},
        StreamCase{"failed hrStatus", nullptr, "???", "???", "???", ThreeItems(), com::E_FAIL},
        StreamCase{"a value offset beyond the end",
                   [](std::vector<uint8_t>& b) { PutAt<uint32_t>(b, ItemAt(2) + 4, static_cast<uint32_t>(b.size()) - 8); },
                   "1.5", "???", "3"},
        StreamCase{"a value offset among the item headers", Field(ItemAt(2) + 4, 20), "1.5", "???", "3"},
        StreamCase{"a string without its terminating zero", Cut(2, true), "1", "???", "???", kWithString},
        // The byte count and the terminator cut off.
        StreamCase{"a string whose byte count lies past the end", Cut(6, true), "1", "???", "???", kWithEmptyString},
        StreamCase{"a bad-quality item needs no value",
                   Field(ItemAt(2) + 4, 0xFFFFFFF0u),
                   "1",
                   "??",
                   "3",
                   {{1, 192, 0, Variant::I4(1)}, {2, 0, 0, Variant::I4(2)}, {3, 192, 0, Variant::I4(3)}}},
        StreamCase{"unknown client handles are skipped",
                   nullptr,
                   "???",
                   "???",
                   "3",
                   {{0, 192, 0, Variant::I4(7)}, {9, 192, 0, Variant::I4(8)}, {3, 192, 0, Variant::I4(3)}}}));

// A stream without timestamps is accepted in its own format. An unknown format, memory that cannot
// be locked, or an empty medium each leave tag 1 at 1.5. The final call proves the same bytes were
// valid all along.
TEST_F(SinkTest, TheStreamWithoutTimeStampsAndTheFormatsThatAreNotStreams) {
  Build(true);
  Stream(BuildDa1Stream(0, 0, com::S_OK, ThreeItems(), false), OpcStreamFormatData());
  EXPECT_EQ(TextOf(1), "1.5");
  EXPECT_EQ(TextOf(2), "two");
  auto changed = BuildDa1Stream(0, 0, com::S_OK, {{1, 192, 0, Variant::I4(5)}}, true);
  Stream(changed, com::RegisterClipboardFormat("CF_SOMETHING"));
  EXPECT_EQ(TextOf(1), "1.5");
  Stream(changed, OpcStreamFormatDataTime(), false);  // the memory cannot be locked
  EXPECT_EQ(TextOf(1), "1.5");
  com::FORMATETC f;
  f.cfFormat = OpcStreamFormatDataTime();
  Da1().OnDataChange(f, com::STGMEDIUM{});  // no memory at all
  EXPECT_EQ(TextOf(1), "1.5");
  Stream(changed);
  EXPECT_EQ(TextOf(1), "5");
}

// The stream the simulator writes, byte for byte.
TEST(Da1StreamWriter, ByteExactLayout) {
  // dwSize 102 = 20 (group header) + 2·20 (item headers) + 16 (VT_I2 variant) + 16 (BSTR variant)
  // + 4 (byte count) + 4 (two UTF-16 characters) + 2 (terminator). Value offsets are 20 + 40 = 60
  // and 60 + 16 = 76, and the timestamp is written little-endian.
  const auto b = BuildDa1Stream(7, 9, com::S_OK, {{1, 192, 0x0102030405060708LL, Variant::I2(-2)}, {2, 0x18, 0, Variant::Str("Ab")}},
                                true);
  const std::vector<uint8_t> want = {
      // group header: dwSize 102, dwItemCount 2, hClientGroup 7, dwTransactionID 9, hrStatus 0
      102, 0, 0, 0, 2, 0, 0, 0, 7, 0, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0,
      // item 1: hClient 1, dwValueOffset 60, wQuality 192, wReserved, ftTimeStampItem
      1, 0, 0, 0, 60, 0, 0, 0, 192, 0, 0, 0, 8, 7, 6, 5, 4, 3, 2, 1,
      // item 2: hClient 2, dwValueOffset 76, wQuality 0x18
      2, 0, 0, 0, 76, 0, 0, 0, 0x18, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
      // VARIANT VT_I2 -2
      2, 0, 0, 0, 0, 0, 0, 0, 0xFE, 0xFF, 0, 0, 0, 0, 0, 0,
      // VARIANT VT_BSTR, byte count 4, "Ab", terminating zero
      8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0, 'A', 0, 'b', 0, 0, 0};
  EXPECT_EQ(b, want);
}

}  // namespace
}  // namespace tamrel::test
