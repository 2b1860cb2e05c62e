// The link layer of the IEC 101 slave as tables of request octets and reply octets: link
// start, interrogation, class 1 and class 2 data, the frame-count bit, commands acknowledged
// by the link ACK with their confirmations as class 1 data, the frames it refuses, and the
// silence that ends a frame in assembly. One-octet link address, common address and cause, two-octet object
// addresses, link address 1.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/datetime.h"
#include "iec101/ft12.h"
#include "iec101/link101.h"
#include "tests/iec101/iec101_rig.h"
#include "tests/support/iec101_master_codec.h"

namespace tamrel::iec101 {
namespace {

using test::LinkRig;
using test::TestPoint;
using tamrel::test::m101::Bytes;
using tamrel::test::m101::Hex;

constexpr char kEoi[] = "68 09 09 68 08 01 46 01 04 01 00 00 02 57 16";

struct Step {
  const char* what;
  const char* request;
  const char* reply;   // replies joined by " | "; "" for none
  const char* extra = "";  // the executed command "tag=value", or why a frame was refused
};

// Points: a single point "sp" at 1 (on, commands at 0x0102) and a measurement "me" at 0x10
// (12.5); with command points also a double point "dp" at 2 (commands at 0x0201) and a single
// point without a command address.
std::vector<Tiec101_tag> Points(bool with_commands = false) {
  std::vector<Tiec101_tag> v{{}, TestPoint(kKindSingle, 0x0001, 1, 0, 0, 0x0102, 1, "sp"),
                             TestPoint(kKindMeasurement, 0x0010, 0, 12.5, 0, 0, 2, "me")};
  if (with_commands) {
    v.push_back(TestPoint(kKindDouble, 0x0002, 1, 0, 0, 0x0201, 3, "dp"));
    v.push_back(TestPoint(kKindSingle, 0x0003, 0, 0, 0, 0, 4, "none"));
  }
  return v;
}

// Runs the steps one after the other on one link.
void RunSteps(LinkRig& rig, const Step* steps, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    const Step& s = steps[i];
    rig.executed.clear();
    rig.errors.clear();
    EXPECT_EQ(rig.Send(s.request), s.reply) << s.what;
    EXPECT_EQ(rig.executed, s.extra) << s.what;
    EXPECT_TRUE(rig.errors.empty()) << s.what;
  }
}

const Step kLinkStart[] = {
    {"status of link", "10 49 01 4A 16", "10 0B 01 0C 16"},
    {"reset of remote link: ACK with ACD, the end of initialisation owed", "10 40 01 41 16", "10 20 01 21 16"},
    {"class 2: end of initialisation", "10 7B 01 7C 16", "68 09 09 68 08 01 46 01 04 01 00 00 02 57 16"},
    {"interrogation, ACK with ACD", "68 09 09 68 53 01 64 01 06 01 00 00 14 D4 16", "10 20 01 21 16"},
    {"class 2: interrogation confirmation", "10 7B 01 7C 16", "68 09 09 68 08 01 64 01 07 01 00 00 14 8A 16"},
    {"class 2: single points, cause 20", "10 5B 01 5C 16", "68 09 09 68 08 01 01 01 14 01 01 00 01 22 16"},
    {"the same request repeated: the same reply", "10 5B 01 5C 16", "68 09 09 68 08 01 01 01 14 01 01 00 01 22 16"},
    {"class 2: measurements, cause 20", "10 7B 01 7C 16", "68 0D 0D 68 08 01 0D 01 14 01 10 00 00 00 48 41 00 C5 16"},
    {"class 2: interrogation termination", "10 5B 01 5C 16", "68 09 09 68 08 01 64 01 0A 01 00 00 14 8D 16"},
    {"class 2: nothing owed, no scan due", "10 7B 01 7C 16", "10 09 01 0A 16"},
    {"class 1: nothing owed", "10 5A 01 5B 16", "10 09 01 0A 16"},
};
const Step kOnlyClass1[] = {
    {"reset of remote link: ACK with ACD, the end of initialisation owed", "10 40 01 41 16", "10 20 01 21 16"},
    {"class 2: end of initialisation", "10 7B 01 7C 16", "68 09 09 68 08 01 46 01 04 01 00 00 02 57 16"},
    {"interrogation", "68 09 09 68 53 01 64 01 06 01 00 00 14 D4 16", "10 20 01 21 16"},
    {"class 2: interrogation confirmation, ACD for the data", "10 7B 01 7C 16", "68 09 09 68 28 01 64 01 07 01 00 00 14 AA 16"},
    {"class 2: no class 2 data, class 1 waits (ACD)", "10 5B 01 5C 16", "10 29 01 2A 16"},
    {"class 1: single points with ACD", "10 7A 01 7B 16", "68 09 09 68 28 01 01 01 14 01 01 00 01 42 16"},
    {"class 1: measurements with ACD", "10 5A 01 5B 16", "68 0D 0D 68 28 01 0D 01 14 01 10 00 00 00 48 41 00 E5 16"},
    {"class 1: termination, the last class 1 data: no ACD", "10 7A 01 7B 16", "68 09 09 68 08 01 64 01 0A 01 00 00 14 8D 16"},
    {"class 1: nothing owed", "10 5A 01 5B 16", "10 09 01 0A 16"},
    {"class 2: nothing owed", "10 7B 01 7C 16", "10 09 01 0A 16"},
};
// Commands go with SEND/CONFIRM: the link ACK (ACD set, the confirmation waits) is the
// reply, the confirmation comes at the next class 1 request, each command its own.
const Step kCommands[] = {
    {"single command on: ACK with ACD, executed", "68 09 09 68 73 01 2D 01 06 01 02 01 01 AD 16", "10 20 01 21 16", "sp=1"},
    {"the same frame repeated: the same ACK, executed once", "68 09 09 68 73 01 2D 01 06 01 02 01 01 AD 16", "10 20 01 21 16", ""},
    {"class 1: its confirmation", "10 5A 01 5B 16", "68 09 09 68 08 01 2D 01 07 01 02 01 01 43 16", ""},
    {"single command off", "68 09 09 68 73 01 2D 01 06 01 02 01 00 AC 16", "10 20 01 21 16", "sp=0"},
    {"class 1: its confirmation", "10 5A 01 5B 16", "68 09 09 68 08 01 2D 01 07 01 02 01 00 42 16", ""},
    {"single command select: confirmed, not executed", "68 09 09 68 73 01 2D 01 06 01 02 01 81 2D 16", "10 20 01 21 16", ""},
    {"class 1: its confirmation", "10 5A 01 5B 16", "68 09 09 68 08 01 2D 01 07 01 02 01 81 C3 16", ""},
    {"qualifier bits are not echoed for a single command", "68 09 09 68 73 01 2D 01 06 01 02 01 05 B1 16", "10 20 01 21 16", "sp=1"},
    {"class 1: its confirmation", "10 5A 01 5B 16", "68 09 09 68 08 01 2D 01 07 01 02 01 01 43 16", ""},
    {"deactivation: confirmed with cause 9, not executed", "68 09 09 68 73 01 2D 01 08 01 02 01 01 AF 16", "10 20 01 21 16", ""},
    {"class 1: its confirmation", "10 5A 01 5B 16", "68 09 09 68 08 01 2D 01 09 01 02 01 01 45 16", ""},
    {"cause 5: negative, unknown cause", "68 09 09 68 73 01 2D 01 05 01 02 01 01 AC 16", "10 20 01 21 16", ""},
    {"class 1: its confirmation", "10 5A 01 5B 16", "68 09 09 68 08 01 2D 01 6D 01 02 01 01 A9 16", ""},
    {"unknown object address: negative, cause 47", "68 09 09 68 73 01 2D 01 06 01 99 09 01 4C 16", "10 20 01 21 16", ""},
    {"class 1: its confirmation", "10 5A 01 5B 16", "68 09 09 68 08 01 2D 01 6F 01 99 09 01 4A 16", ""},
    {"object address 0 matches no point", "68 09 09 68 73 01 2D 01 06 01 00 00 01 AA 16", "10 20 01 21 16", ""},
    {"class 1: its confirmation", "10 5A 01 5B 16", "68 09 09 68 08 01 2D 01 6F 01 00 00 01 A8 16", ""},
    {"double command on: the DCO mirrored", "68 09 09 68 73 01 2E 01 06 01 01 02 02 AF 16", "10 20 01 21 16", "dp=1"},
    {"class 1: its confirmation", "10 5A 01 5B 16", "68 09 09 68 08 01 2E 01 07 01 01 02 02 45 16", ""},
    {"double command off", "68 09 09 68 73 01 2E 01 06 01 01 02 01 AE 16", "10 20 01 21 16", "dp=0"},
    {"class 1: its confirmation", "10 5A 01 5B 16", "68 09 09 68 08 01 2E 01 07 01 01 02 01 44 16", ""},
    {"double command select mirrored", "68 09 09 68 73 01 2E 01 06 01 01 02 82 2F 16", "10 20 01 21 16", ""},
    {"class 1: its confirmation", "10 5A 01 5B 16", "68 09 09 68 08 01 2E 01 07 01 01 02 82 C5 16", ""},
    {"double command state 0: negative confirmation", "68 09 09 68 73 01 2E 01 06 01 01 02 00 AD 16", "10 20 01 21 16", ""},
    {"class 1: its confirmation", "10 5A 01 5B 16", "68 09 09 68 08 01 2E 01 47 01 01 02 00 83 16", ""},
    {"double command state 3: negative confirmation", "68 09 09 68 73 01 2E 01 06 01 01 02 03 B0 16", "10 20 01 21 16", ""},
    {"class 1: its confirmation", "10 5A 01 5B 16", "68 09 09 68 08 01 2E 01 47 01 01 02 03 86 16", ""},
    {"test bit: confirmed with the test bit, not executed", "68 09 09 68 73 01 2D 01 86 01 02 01 00 2C 16", "10 20 01 21 16", ""},
    {"class 1: its confirmation", "10 5A 01 5B 16", "68 09 09 68 08 01 2D 01 87 01 02 01 00 C2 16", ""},
    {"test bit on a double command", "68 09 09 68 73 01 2E 01 86 01 01 02 02 2F 16", "10 20 01 21 16", ""},
    {"class 1: its confirmation", "10 5A 01 5B 16", "68 09 09 68 08 01 2E 01 87 01 01 02 02 C5 16", ""},
    {"another common address: negative, cause 46", "68 09 09 68 73 01 2D 01 06 05 02 01 00 B0 16", "10 20 01 21 16", ""},
    {"class 1: its confirmation", "10 5A 01 5B 16", "68 09 09 68 08 01 2D 01 6E 05 02 01 00 AD 16", ""},
    {"double command to another common address", "68 09 09 68 73 01 2E 01 06 05 01 02 01 B2 16", "10 20 01 21 16", ""},
    {"class 1: its confirmation", "10 5A 01 5B 16", "68 09 09 68 08 01 2E 01 6E 05 01 02 01 AF 16", ""},
    {"two objects: negative, one object in the reply", "68 0C 0C 68 73 01 2D 02 06 01 02 01 00 01 02 01 B1 16", "10 20 01 21 16", ""},
    {"class 1: its confirmation", "10 5A 01 5B 16", "68 09 09 68 08 01 2D 01 47 01 02 01 00 82 16", ""},
    {"SQ set: negative", "68 09 09 68 73 01 2D 81 06 01 02 01 00 2C 16", "10 20 01 21 16", ""},
    {"class 1: its confirmation", "10 5A 01 5B 16", "68 09 09 68 08 01 2D 01 47 01 02 01 00 82 16", ""},
    {"two commands before a poll: the first", "68 09 09 68 73 01 2D 01 06 01 02 01 01 AD 16", "10 20 01 21 16", "sp=1"},
    {"the second", "68 09 09 68 53 01 2E 01 06 01 01 02 01 8E 16", "10 20 01 21 16", "dp=0"},
    {"class 1: the first confirmation, ACD for the second", "10 7A 01 7B 16", "68 09 09 68 28 01 2D 01 07 01 02 01 01 63 16", ""},
    {"class 2 takes the second", "10 5B 01 5C 16", "68 09 09 68 08 01 2E 01 07 01 01 02 01 44 16", ""},
    {"nothing owed", "10 7A 01 7B 16", "10 09 01 0A 16", ""},
    {"single command without reply: executed, nothing sent", "68 09 09 68 44 01 2D 01 06 01 02 01 00 7D 16", "", "sp=0"},
    {"class 1: its confirmation all the same", "10 5A 01 5B 16", "68 09 09 68 08 01 2D 01 07 01 02 01 00 42 16", ""},
};
// While class 1 data is owed every reply says so, the fixed ones too: status of link, the ACK
// to a reset of the user process, to functions 2 and 8 and to user data of the monitor
// direction.
const Step kAcdWhileClass1Owed[] = {
    {"single command on: ACK with ACD", "68 09 09 68 73 01 2D 01 06 01 02 01 01 AD 16", "10 20 01 21 16", "sp=1"},
    {"status of link with ACD", "10 49 01 4A 16", "10 2B 01 2C 16"},
    {"function 2: ACK with ACD", "10 42 01 43 16", "10 20 01 21 16"},
    {"reset of user process: ACK with ACD", "10 41 01 42 16", "10 20 01 21 16"},
    {"request for access demand: ACK with ACD", "10 48 01 49 16", "10 20 01 21 16"},
    {"monitor-direction user data: ACK with ACD", "68 09 09 68 53 01 01 01 03 01 05 00 01 60 16", "10 20 01 21 16"},
    {"class 1: the confirmation, nothing owed after it", "10 7A 01 7B 16", "68 09 09 68 08 01 2D 01 07 01 02 01 01 43 16"},
    {"status of link without ACD", "10 49 01 4A 16", "10 0B 01 0C 16"},
    {"function 2: ACK without ACD", "10 42 01 43 16", "10 00 01 01 16"},
};
// A command the command entry did not carry out (here every command to "sp") is confirmed
// negatively; each confirmation belongs to its own command.
const Step kNotCarriedOut[] = {
    {"single command on, not carried out", "68 09 09 68 73 01 2D 01 06 01 02 01 01 AD 16", "10 20 01 21 16", "sp=1"},
    {"class 1: negative confirmation", "10 5A 01 5B 16", "68 09 09 68 08 01 2D 01 47 01 02 01 01 83 16"},
    {"a double command to another point, carried out", "68 09 09 68 73 01 2E 01 06 01 01 02 02 AF 16", "10 20 01 21 16", "dp=1"},
    {"then one to sp, not carried out", "68 09 09 68 53 01 2D 01 06 01 02 01 00 8C 16", "10 20 01 21 16", "sp=0"},
    {"class 1: the double command's confirmation", "10 7A 01 7B 16", "68 09 09 68 28 01 2E 01 07 01 01 02 02 65 16"},
    {"class 1: the single command's, negative", "10 5A 01 5B 16", "68 09 09 68 08 01 2D 01 47 01 02 01 00 82 16"},
    {"a selection executes nothing and stays positive", "68 09 09 68 73 01 2D 01 06 01 02 01 81 2D 16", "10 20 01 21 16"},
    {"class 1: its confirmation", "10 5A 01 5B 16", "68 09 09 68 08 01 2D 01 07 01 02 01 81 C3 16"},
};
const Step kRefused[] = {
    {"wrong checksum", "10 49 01 4B 16", "", "checksum"},
    {"another link address", "10 49 02 4B 16", "", "address 2"},
    {"broadcast address", "10 49 FF 48 16", "", "address 255"},
    {"wrong end octet", "10 49 01 4A 17", "", "format"},
    {"the two lengths differ", "68 09 0A 68 73 01 64 01 06 01 00 00 14 F4 16", "", "format"},
    {"no second start octet", "68 09 09 69 73 01 64 01 06 01 00 00 14 F4 16", "", "format"},
    {"variable frame, wrong end octet", "68 09 09 68 73 01 64 01 06 01 00 00 14 F4 17", "", "format"},
    {"variable frame, wrong checksum", "68 09 09 68 73 01 64 01 06 01 00 00 14 F5 16", "", "checksum"},
    {"too short for an ASDU header", "68 05 05 68 73 01 64 01 06 DF 16", "", "format"},
    {"command without its command octet", "68 08 08 68 73 01 2D 01 06 01 02 01 AC 16", "", "format"},
    {"a reply of the station echoed (PRM 0)", "10 0B 01 0C 16", "", "request"},
    {"an ACK echoed", "10 00 01 01 16", "", "request"},
    {"an ACK with ACD echoed", "10 20 01 21 16", "", "request"},
    {"a user-data reply echoed", "68 09 09 68 08 01 46 01 04 01 00 00 02 57 16", "", "request"},
    {"fixed frame, function 5: no reply", "10 45 01 46 16", "", ""},
    {"fixed frame, function 6: no reply", "10 46 01 47 16", "", ""},
    {"fixed frame, function 7: no reply", "10 47 01 48 16", "", ""},
    {"fixed frame, function 12: no reply", "10 4C 01 4D 16", "", ""},
    {"fixed frame, function 13: no reply", "10 4D 01 4E 16", "", ""},
    {"fixed frame, function 14: no reply", "10 4E 01 4F 16", "", ""},
    {"fixed frame, function 15: no reply", "10 4F 01 50 16", "", ""},
    {"interrogation without reply: nothing sent", "68 09 09 68 44 01 64 01 06 01 00 00 14 C5 16", "", "owed"},
};
const Step kStreams[] = {
    {"noise and a stray start octet before a request", "00 FF 10 10 49 01 4A 16", "10 0B 01 0C 16"},
    {"two requests in one read: only the last answered", "10 49 01 4A 16 10 5B 01 5C 16", "10 09 01 0A 16"},
    {"a request, then a refused frame: the request answered", "10 49 01 4A 16 10 49 01 4B 16", "10 0B 01 0C 16"},
    {"a partial frame, then a whole one", "10 49 01 10 49 01 4A 16", "10 0B 01 0C 16"},
    {"a stray 68h before a request", "68 10 49 01 4A 16", "10 0B 01 0C 16"},
};

// A control-direction type the station does not handle gets the ACK with ACD, then its
// mirror with cause 44 and P/N at the class 1 request.
const Step kClockSync[] = {
    {"clock synchronisation", "68 0F 0F 68 73 01 67 01 06 01 00 00 00 00 00 00 00 00 00 E3 16", "10 20 01 21 16", ""},
    {"class 1: its refusal", "10 5A 01 5B 16", "68 0F 0F 68 08 01 67 01 6C 01 00 00 00 00 00 00 00 00 00 DE 16", ""},
};
const Step kPrivateType[] = {
    {"type 200, without a row", "68 09 09 68 73 01 C8 01 06 01 00 00 00 44 16", "10 20 01 21 16", ""},
    {"class 1: its refusal", "10 5A 01 5B 16", "68 09 09 68 08 01 C8 01 6C 01 00 00 00 3F 16", ""},
};

class Iec101Link : public ::testing::Test {
 protected:
  FakeClock clock_{EncodeDateTime(2024, 3, 1, 12, 0, 0)};
  ScopedClock scoped_{clock_};
};

TEST_F(Iec101Link, LinkStartInterrogationAndData) {
  LinkRig rig(Points());
  RunSteps(rig, kLinkStart, std::size(kLinkStart));
}

TEST_F(Iec101Link, OnlyClass1ServesDataInClass1WithAcd) {
  LinkRig rig(Points(), true);
  RunSteps(rig, kOnlyClass1, std::size(kOnlyClass1));
}

TEST_F(Iec101Link, CommandsAndTheirConfirmations) {
  LinkRig rig(Points(true));
  RunSteps(rig, kCommands, std::size(kCommands));
}

TEST_F(Iec101Link, EveryReplySetsAcdWhileClass1DataIsOwed) {
  LinkRig rig(Points(true));
  RunSteps(rig, kAcdWhileClass1Owed, std::size(kAcdWhileClass1Owed));
}

TEST_F(Iec101Link, ACommandNotCarriedOutIsConfirmedNegatively) {
  LinkRig rig(Points(true));
  rig.refuse = "sp";
  RunSteps(rig, kNotCarriedOut, std::size(kNotCarriedOut));
}

TEST_F(Iec101Link, UnhandledTypesAreRefusedAsClass1Data) {
  for (const auto& [steps, n] : {std::pair{kClockSync, std::size(kClockSync)},
                                 std::pair{kPrivateType, std::size(kPrivateType)}}) {
    LinkRig rig(Points());
    RunSteps(rig, steps, n);
  }
}

// A master that sends user data and never polls: once the owed confirmations reach their
// bound (256) the ACK carries DFC, the oldest go, and the loss is counted for one log line
// when the master polls again.
TEST_F(Iec101Link, ConfirmationsBeyondTheirBoundSetDfc) {
  LinkRig rig(Points());
  const char* frames[2] = {"68 09 09 68 73 01 C8 01 06 01 00 00 00 44 16",
                           "68 09 09 68 53 01 C8 01 06 01 00 00 00 24 16"};
  for (int i = 1; i <= 258; ++i)
    ASSERT_EQ(rig.Send(frames[i % 2]), i < 256 ? "10 20 01 21 16" : "10 30 01 31 16") << i;
  EXPECT_EQ(rig.link_.ConfirmationsOwed(), 256u);
  EXPECT_EQ(rig.link_.lost_confirmations, 0u);
  EXPECT_EQ(rig.Send("10 5A 01 5B 16"), "68 09 09 68 28 01 C8 01 6C 01 00 00 00 5F 16");
  EXPECT_EQ(rig.link_.lost_confirmations, 2u);
  EXPECT_EQ(rig.Send("10 7A 01 7B 16"), "68 09 09 68 28 01 C8 01 6C 01 00 00 00 5F 16");
  EXPECT_EQ(rig.Send(frames[1]), "10 20 01 21 16") << "room again: 255 owed";
}

TEST_F(Iec101Link, RefusedFramesGetNoReply) {
  for (const Step& s : kRefused) {
    LinkRig rig(Points());
    EXPECT_EQ(rig.Send(s.request), s.reply) << s.what;
    const std::string why = s.extra;
    std::string want;
    if (why == "checksum") want = std::string(kErrChecksum);
    else if (why == "format") want = std::string(kErrFormat);
    else if (why == "request") want = std::string(kErrNotRequest);
    else if (why.rfind("address ", 0) == 0) want = std::string(kErrAddress) + why.substr(8);
    const bool owed = why == "owed";  // the interrogation's confirmation waits as class 1 data
    // A refused frame may give up its octets one at a time: every refusal has its reason.
    if (want.empty()) {
      EXPECT_TRUE(rig.errors.empty()) << s.what;
    } else {
      EXPECT_FALSE(rig.errors.empty()) << s.what;
      for (const std::string& e : rig.errors) EXPECT_EQ(e, want) << s.what;
    }
    // The link still answers afterwards.
    EXPECT_EQ(rig.Send("10 49 01 4A 16"), owed ? "10 2B 01 2C 16" : "10 0B 01 0C 16") << s.what;
  }
}

TEST_F(Iec101Link, EveryOctetReadReachesTheAssembler) {
  for (const Step& s : kStreams) {
    LinkRig rig(Points());
    EXPECT_EQ(rig.Send(s.request), s.reply) << s.what;
  }
  // A frame split over reads is answered once it is whole.
  LinkRig rig(Points());
  EXPECT_EQ(rig.Send("10 49"), "");
  EXPECT_EQ(rig.Send("01 4A"), "");
  EXPECT_EQ(rig.Send("16"), "10 0B 01 0C 16");
}

// Right after the start and after a reset nothing is stored, so the first request is served
// whatever its FCB; requests without FCV leave the stored reply in place.
const Step kRepetition[] = {
    {"first request, FCB 1", "10 7B 01 7C 16", "10 09 01 0A 16"},
    {"reset of remote link: ACK with ACD, the end of initialisation owed", "10 40 01 41 16", "10 20 01 21 16"},
    {"first request after the reset, FCB 0", "10 5B 01 5C 16", kEoi},
    {"repeated", "10 5B 01 5C 16", kEoi},
    {"status of link between", "10 49 01 4A 16", "10 0B 01 0C 16"},
    {"repeated once more", "10 5B 01 5C 16", kEoi},
};

TEST_F(Iec101Link, RepetitionBeforeAnyReplyIsAnsweredAfresh) {
  LinkRig rig(Points());
  RunSteps(rig, kRepetition, std::size(kRepetition));
}

TEST_F(Iec101Link, BackgroundScanWhenIdle) {
  LinkRig rig(Points());
  const std::string sp2 = "68 09 09 68 08 01 01 01 02 01 01 00 01 10 16";
  const std::string me2 = "68 0D 0D 68 08 01 0D 01 02 01 10 00 00 00 48 41 00 B3 16";
  // Never interrogated: the first idle request starts a scan, the next ones carry it.
  EXPECT_EQ(rig.Send("10 7B 01 7C 16"), "10 09 01 0A 16");
  EXPECT_EQ(rig.Send("10 5B 01 5C 16"), sp2);
  EXPECT_EQ(rig.Send("10 7B 01 7C 16"), me2);
  // Within 600 s of that scan nothing more.
  clock_.AdvanceMs(599 * 1000);
  EXPECT_EQ(rig.Send("10 5B 01 5C 16"), "10 09 01 0A 16");
  EXPECT_EQ(rig.Send("10 7B 01 7C 16"), "10 09 01 0A 16");
  clock_.AdvanceMs(2 * 1000);
  EXPECT_EQ(rig.Send("10 5B 01 5C 16"), "10 09 01 0A 16");
  EXPECT_EQ(rig.Send("10 7B 01 7C 16"), sp2);
  // An interrogation holds the next scan off: 30 s after it, the scan is still 600 s away.
  EXPECT_EQ(rig.Send("10 5B 01 5C 16"), me2);
  EXPECT_EQ(rig.Send("68 09 09 68 73 01 64 01 06 01 00 00 14 F4 16"), "10 20 01 21 16");
  for (int i = 0; i < 4; ++i) rig.Send(i % 2 ? "10 7B 01 7C 16" : "10 5B 01 5C 16");
  clock_.AdvanceMs(31 * 1000);
  EXPECT_EQ(rig.Send("10 5B 01 5C 16"), "10 09 01 0A 16");
  EXPECT_EQ(rig.Send("10 7B 01 7C 16"), "10 09 01 0A 16");
}

const Step kInterrogationCauses[] = {
    {"deactivation", "68 09 09 68 73 01 64 01 08 01 00 00 14 F6 16", "10 20 01 21 16"},
    {"confirmed with cause 9", "10 5B 01 5C 16", "68 09 09 68 08 01 64 01 09 01 00 00 14 8C 16"},
    {"nothing interrogated", "10 7B 01 7C 16", "10 09 01 0A 16"},
    {"cause 5", "68 09 09 68 53 01 64 01 05 01 00 00 14 D3 16", "10 20 01 21 16"},
    {"negative, unknown cause", "10 7B 01 7C 16", "68 09 09 68 08 01 64 01 6D 01 00 00 14 F0 16"},
};
// With no point the termination follows the confirmation at once.
const Step kInterrogationWithoutPoints[] = {
    {"interrogation", "68 09 09 68 73 01 64 01 06 01 00 00 14 F4 16", "10 20 01 21 16"},
    {"confirmation", "10 5B 01 5C 16", "68 09 09 68 08 01 64 01 07 01 00 00 14 8A 16"},
    {"termination", "10 7B 01 7C 16", "68 09 09 68 08 01 64 01 0A 01 00 00 14 8D 16"},
    {"nothing owed", "10 5B 01 5C 16", "10 09 01 0A 16"},
};

// A deactivation ends the interrogation; every interrogation received has its confirmation;
// one marked as a test is confirmed and terminated with the test bit and carries no data.
const Step kInterrogationDeactivated[] = {
    {"interrogation", "68 09 09 68 73 01 64 01 06 01 00 00 14 F4 16", "10 20 01 21 16", ""},
    {"deactivated before any data", "68 09 09 68 53 01 64 01 08 01 00 00 14 D6 16", "10 20 01 21 16", ""},
    {"class 1: the activation's confirmation, ACD for the next", "10 7A 01 7B 16", "68 09 09 68 28 01 64 01 07 01 00 00 14 AA 16", ""},
    {"class 1: the deactivation's confirmation", "10 5A 01 5B 16", "68 09 09 68 08 01 64 01 09 01 00 00 14 8C 16", ""},
    {"no data and no termination follow", "10 7A 01 7B 16", "10 09 01 0A 16", ""},
    {"class 2 neither", "10 5B 01 5C 16", "10 09 01 0A 16", ""},
};
const Step kInterrogationTwice[] = {
    {"interrogation", "68 09 09 68 73 01 64 01 06 01 00 00 14 F4 16", "10 20 01 21 16", ""},
    {"interrogation again", "68 09 09 68 53 01 64 01 06 01 00 00 14 D4 16", "10 20 01 21 16", ""},
    {"class 1: the first confirmation", "10 7A 01 7B 16", "68 09 09 68 28 01 64 01 07 01 00 00 14 AA 16", ""},
    {"class 1: the second confirmation", "10 5A 01 5B 16", "68 09 09 68 08 01 64 01 07 01 00 00 14 8A 16", ""},
    {"class 1: single points, cause 20", "10 7A 01 7B 16", "68 09 09 68 08 01 01 01 14 01 01 00 01 22 16", ""},
    {"class 1: measurements, cause 20", "10 5A 01 5B 16", "68 0D 0D 68 08 01 0D 01 14 01 10 00 00 00 48 41 00 C5 16", ""},
    {"class 1: termination", "10 7A 01 7B 16", "68 09 09 68 08 01 64 01 0A 01 00 00 14 8D 16", ""},
    {"nothing owed", "10 5A 01 5B 16", "10 09 01 0A 16", ""},
};
const Step kInterrogationTest[] = {
    {"interrogation with the test bit", "68 09 09 68 73 01 64 01 86 01 00 00 14 74 16", "10 20 01 21 16", ""},
    {"class 1: confirmed with the test bit", "10 5A 01 5B 16", "68 09 09 68 28 01 64 01 87 01 00 00 14 2A 16", ""},
    {"class 1: terminated with the test bit, no data", "10 7A 01 7B 16", "68 09 09 68 08 01 64 01 8A 01 00 00 14 0D 16", ""},
    {"nothing owed", "10 5A 01 5B 16", "10 09 01 0A 16", ""},
};

TEST_F(Iec101Link, InterrogationCauses) {
  LinkRig rig(Points());
  RunSteps(rig, kInterrogationCauses, std::size(kInterrogationCauses));
  LinkRig empty({});
  RunSteps(empty, kInterrogationWithoutPoints, std::size(kInterrogationWithoutPoints));
  for (const auto& [steps, n] : {std::pair{kInterrogationDeactivated, std::size(kInterrogationDeactivated)},
                                 std::pair{kInterrogationTwice, std::size(kInterrogationTwice)},
                                 std::pair{kInterrogationTest, std::size(kInterrogationTest)}}) {
    LinkRig r(Points());
    RunSteps(r, steps, n);
  }
}

// A frame in assembly is dropped when the line has been silent in it for more than 32
// character times of 11 bits (at least 50 ms) since its last octet; the request after it is
// answered. A receiver's batches (8.3 ms at 9600 baud for a UART FIFO, 16 ms for a USB
// adapter) are no such silence.
TEST_F(Iec101Link, SilenceEndsAFrameInAssembly) {
  struct Row {
    int baud;
    int64_t gap_us;  // between the two halves of a status request
    bool answered;
  } rows[] = {{9600, 8300, true},    {9600, 16000, true},    {9600, 49000, true},
              {9600, 51000, false},  {1200, 290000, true},   {1200, 296000, false},
              {300, 1170000, true},  {300, 1180000, false},  {115200, 49000, true},
              {115200, 51000, false}};
  for (const Row& r : rows) {
    LinkRig rig(Points());
    rig.link_.SetBaud(r.baud);
    EXPECT_EQ(rig.Send("10 49", 1000000), "") << r.baud;
    EXPECT_EQ(rig.Send("01 4A 16", 1000000 + r.gap_us), r.answered ? "10 0B 01 0C 16" : "")
        << r.baud << " " << r.gap_us;
    // The next whole request is answered either way.
    EXPECT_EQ(rig.Send("10 49 01 4A 16", 5000000), "10 0B 01 0C 16") << r.baud;
  }
  // A broken header that announces a long frame holds nothing up once the line falls silent.
  LinkRig rig(Points());
  EXPECT_EQ(rig.Send("68 F0 F0 68", 1000000), "");
  EXPECT_EQ(rig.Send("10 49 01 4A 16", 1100000), "10 0B 01 0C 16");
  EXPECT_EQ(rig.Send("10 49 01 4A 16", 1200000), "10 0B 01 0C 16");
}


TEST(Iec101Frames, TwoOctetAddressesAndCauses) {
  // Link address 0x0203 in two octets, two-octet cause (originator 0), two-octet common
  // address, three-octet object address.
  TIecDevice dev;
  dev.LinkAddress = 0x0203;
  dev.sz_LinkAddress = 2;
  dev.sz_PrichinaPeredachi = 2;
  dev.sz_ASDUAddress = 2;
  dev.sz_InfObjAddress = 3;
  EXPECT_EQ(Hex(FormKadr2(dev, kM_EI_NA, kCotInit, 2)),
            "68 0D 0D 68 08 03 02 46 01 04 00 03 02 00 00 00 02 5F 16");
  LinkRig rig({{}, TestPoint(kKindSingle, 0x010203, 0, 0, 0, 0x040506, 1, "sp")}, false, dev);
  EXPECT_EQ(rig.Send("10 49 03 02 4E 16"), "10 0B 03 02 10 16");
  // Single command on at 0x040506 to the station's common address 0x0203: the ACK with ACD,
  // then the confirmation at the class 1 request.
  EXPECT_EQ(rig.Send("68 0D 0D 68 73 03 02 2D 01 06 00 03 02 06 05 04 01 C1 16"), "10 20 03 02 25 16");
  EXPECT_EQ(rig.executed, "sp=1");
  EXPECT_EQ(rig.Send("10 5A 03 02 5F 16"), "68 0D 0D 68 08 03 02 2D 01 07 00 03 02 06 05 04 01 57 16");
  // From originator 9: its confirmation goes back to it.
  EXPECT_EQ(rig.Send("68 0D 0D 68 73 03 02 2D 01 06 09 03 02 06 05 04 00 C9 16"), "10 20 03 02 25 16");
  EXPECT_EQ(rig.executed, "sp=0");
  EXPECT_EQ(rig.Send("10 5A 03 02 5F 16"), "68 0D 0D 68 08 03 02 2D 01 07 09 03 02 06 05 04 00 5F 16");
}

TEST(Iec101Frames, ExchangeLogTexts) {
  const auto rx = KadrToStr1(true, Bytes("10 7B 01 7C 16"));
  EXPECT_EQ(rx.first, "#RX:  10 7B 01 7C 16");
  EXPECT_EQ(rx.second, "#RX: [ADDR=1,FCV=1,FCB=1,PRM=1]");
  const auto tx = KadrToStr1(false, Bytes("10 29 01 2A 16"));
  EXPECT_EQ(tx.first, "$TX:  10 29 01 2A 16");
  EXPECT_EQ(tx.second, "$TX: [ADDR=1,DFC=0,ACD=1,PRM=0]");
  const auto var = KadrToStr1(false, Bytes("68 09 09 68 08 05 46 01 04 01 00 00 02 5B 16"));
  EXPECT_EQ(var.second, "$TX: [ADDR=5,DFC=0,ACD=0,PRM=0]");
  EXPECT_EQ(KadrToStr1(true, Bytes("00 01")).first, "");
  const auto b = Bytes("10 49 01 4A 16");
  EXPECT_EQ(ReadBufToHexStr(b.data(), b.size()), "10 49 01 4A 16 ");
}

}  // namespace
}  // namespace tamrel::iec101
