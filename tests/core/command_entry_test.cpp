/*
 * Tests SetNewValueToPerem, the entry that takes a command for a tag by name and text. For each
 * tag kind the tests check whether the text is stored in the tag, which consumer hook receives it,
 * and whether the entry reports the command as carried out. SpyConsumers records each hook call as
 * a string. Tags are added and configured first, and Load runs before any command.
 * Resolve_Tag_for_TU must run before any Tag_for_TU redirection takes effect. Further tests cover
 * INI-file tags, the optional command log, and consumer exceptions, which end in the service log
 * instead of reaching the caller.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/codepage.h"
#include "core/ini.h"
#include "core/tag.h"
#include "core/value_path.h"
#include "tests/support/tag_fixture.h"

namespace tamrel {
namespace {

using test::SpyConsumers;
using Calls = std::vector<std::string>;

// Installing the spy in SetUp means every test records consumer calls from its first command, and
// spy_.Clear() empties the record between steps.
class CommandEntryTest : public test::TagTableTest {
 protected:
  void SetUp() override { spy_.Install(); }
  SpyConsumers spy_;
};

// Where a command goes by the tag's kind, and whether the entry tells its caller that it was
// carried out (stored, or handed to the tag's owner).
TEST_F(CommandEntryTest, DispatchTableBySlot) {
  struct Case {
    int slot;
    int plugin_entry;  // plg_nomer_tag_in_plugin
    bool loaded;       // plug-in slot loaded
    Calls calls;
    const char* text_after;
    bool done;
  } cases[] = {
      {1, -1, false, {"Write_MB_images(1,5.5)"}, "5.5", true},
      {7, -1, false, {}, "5.5", true},
      {0, -1, false, {}, "5.5", true},  // no source: stored, no fan-out
      {14, -1, false, {"Set_New_Value(T,5.5,0)"}, "???", true},
      {123, -1, false, {"QueueWriteTU(1,5.5)"}, "???", true},
      {124, -1, false, {"Add_to_write_to_tag_buff(1,5.5)"}, "???", true},
      {126, -1, false, {"Publish_mqtt_value(1,5.5,0)"}, "???", true},
      {201, 3, true, {"WriteToTag(1,3,0,5.5,0)"}, "???", true},
      {205, 0, true, {"WriteToTag(5,0,0,5.5,0)"}, "???", true},
      {202, -1, true, {}, "???", false},  // no plug-in entry: dropped
      {203, 4, false, {}, "???", false},  // plug-in slot not loaded: dropped
      {210, 4, true, {}, "???", false},   // outside the plug-in slots, not stored either
  };
  // In the plug-in cases the first argument of WriteToTag is the plug-in number taken from the
  // slot: 201 gives 1 and 205 gives 5.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.slot);
    // Reset and count_ = 0 make AddTag number the tag 1 again in every case, which the "(1," in
    // each expected call relies on.
    Core().Reset();
    count_ = 0;
    spy_.Clear();
    int n = AddTag("T", static_cast<uint8_t>(c.slot));
    // Every case sets the same register type, so the slot, plug-in entry and loaded flag are the
    // only things that differ between cases.
    Tag(n).MB_TypeReg = 4;
    Tag(n).plg_nomer_tag_in_plugin = c.plugin_entry;
    // All five plug-in slots are set alike, so cases 201 to 205 depend only on c.loaded and not on
    // which slot they name.
    for (int s = 1; s <= 5; ++s) spy_.plugin_loaded[s] = c.loaded;
    Load();
    // The result is true when the value was stored or handed to an owner, and false for the three
    // dropped cases.
    EXPECT_EQ(SetNewValueToPerem("T", "5.5"), c.done);
    EXPECT_EQ(spy_.Calls(), c.calls);
    EXPECT_EQ(TextOf(n), c.text_after);
  }
}

TEST_F(CommandEntryTest, IntegerArgumentOfThePluginWrite) {
  int n = AddTag("P", 201);
  Tag(n).plg_nomer_tag_in_plugin = 2;
  spy_.plugin_loaded[1] = true;
  Load();
  SetNewValueToPerem("P", "17");
  SetNewValueToPerem("P", "abc");
  // The integer argument is set only for a whole number: "17" gives 17, while "5.5" in the slot
  // table gives 0. "abc" is not passed on as text: both numeric arguments become 0.
  EXPECT_EQ(spy_.Calls(), (Calls{"WriteToTag(1,2,17,17,0)", "WriteToTag(1,2,0,0,0)"}));
}

// Storing locally keeps the text as given and derives AsFloat from it. Quality 192 and both
// timestamps come from clock_, and the old-value text is updated.
TEST_F(CommandEntryTest, LocalStoreOfAnInternalTag) {
  int n = AddTag("I", kSlotInternal);
  Tag(n).MB_TypeReg = 4;
  Load();
  // A fixed clock lets both timestamps be compared exactly with the value set here.
  clock_.Set(45001.5);
  SetNewValueToPerem("I", "True");
  TagSnapshot s = Snap(n);
  EXPECT_EQ(s.Text, "True");  // unchanged
  EXPECT_EQ(s.AsFloat, 1);
  EXPECT_EQ(s.Quality, 192);
  EXPECT_DOUBLE_EQ(s.Source_timestamp1, 45001.5);
  EXPECT_DOUBLE_EQ(s.Server_timestamp1, 45001.5);
  EXPECT_EQ(Core().OldVal(n), "True");
  // The tag lock must be released once the entry returns; FanOutRunsAfterTheLockIsReleased checks
  // the moment of the fan-out itself.
  EXPECT_FALSE(Tag(n).section_tx.Held());
  SetNewValueToPerem("I", "??");
  EXPECT_EQ(Snap(n).Quality, 0);
  EXPECT_EQ(Snap(n).Text, "??");
}

// Only the exact texts "True" and "False" map to 1 and 0. Lowercase "true" and "abc" read as 0,
// and the text itself is always stored unchanged.
TEST_F(CommandEntryTest, NumberOfTheStoredText) {
  int n = AddTag("I", kSlotInternal);
  Load();
  const struct {
    const char* value;
    double as_float;
  } cases[] = {{"True", 1}, {"False", 0}, {"2.5", 2.5}, {"abc", 0}, {"true", 0}, {"-1", -1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    SetNewValueToPerem("I", c.value);
    EXPECT_EQ(Snap(n).Text, c.value);
    EXPECT_EQ(Snap(n).AsFloat, c.as_float);
  }
}

// The second identical command still stores and restamps the tag, but the fan-out stops before any
// consumer, so the call count stays at 1.
TEST_F(CommandEntryTest, SameValueAgainIsStoredButTheFanOutEndsEarly) {
  int n = AddTag("I", kSlotInternal);
  Tag(n).MB_TypeReg = 4;
  Load();
  SetNewValueToPerem("I", "1");
  EXPECT_EQ(spy_.Calls().size(), 1u);
  // The clock is moved so the second store's timestamp can be told apart from the first.
  clock_.Set(45002.0);
  SetNewValueToPerem("I", "1");
  EXPECT_EQ(spy_.Calls().size(), 1u);
  EXPECT_DOUBLE_EQ(Snap(n).Source_timestamp1, 45002.0);
}

// This Modbus-images consumer records whether the calling thread holds the tag's section_tx when
// the fan-out reaches it. held starts true, so a fan-out that never calls it also fails the test.
class LockProbe : public IModbusImages {
 public:
  explicit LockProbe(Tx2& t) : t_(t) {}
  void Write_MB_images(int, const std::string&) override { held = t_.section_tx.HeldByMe(); }
  bool held = true;

 private:
  Tx2& t_;
};

TEST_F(CommandEntryTest, FanOutRunsAfterTheLockIsReleased) {
  int n = AddTag("I", kSlotInternal);
  Tag(n).MB_TypeReg = 4;
  Load();
  LockProbe probe(Tag(n));
  // Replaces the spy's Modbus-images consumer with the probe for this test only.
  Consumers().modbus_images.Set(&probe);
  SetNewValueToPerem("I", "3");
  EXPECT_FALSE(probe.held);
}

// Two tags share the name "T", and the command goes to the first one added. The lookup is
// case-sensitive, since "t" is not found. An unknown name returns false and calls nothing.
TEST_F(CommandEntryTest, OnlyTheFirstTagOfANameIsServed) {
  int a = AddTag("T", kSlotDevice);
  int b = AddTag("T", kSlotDevice);
  Load();
  SetNewValueToPerem("T", "1");
  EXPECT_EQ(spy_.Calls(), (Calls{"QueueWriteTU(" + std::to_string(a) + ",1)"}));
  (void)b;
  spy_.Clear();
  EXPECT_FALSE(SetNewValueToPerem("Unknown", "1")) << "no such tag: not carried out";
  EXPECT_FALSE(SetNewValueToPerem("t", "1"));
  EXPECT_TRUE(spy_.Calls().empty());
}

// Resolve_Tag_for_TU turns each Tag_for_TU name into a tag number in Nomer_Tag_for_TU, and an
// unknown name gives 0.
TEST_F(CommandEntryTest, RedirectionIsOneStepOnly) {
  int a = AddTag("A", kSlotDevice);
  int b = AddTag("B", kSlotDevice);
  int c = AddTag("C", kSlotDevice);
  Tag(a).Tag_for_TU = "B";
  Tag(b).Tag_for_TU = "C";
  Tag(c).Tag_for_TU = "Nowhere";
  Load();
  SetNewValueToPerem("A", "1");  // before the resolution: not redirected
  Resolve_Tag_for_TU();
  EXPECT_EQ(Tag(a).Nomer_Tag_for_TU, b);
  EXPECT_EQ(Tag(b).Nomer_Tag_for_TU, c);
  EXPECT_EQ(Tag(c).Nomer_Tag_for_TU, 0);
  SetNewValueToPerem("A", "2");
  // The second command goes to B (2) and not on to C (3), even though B itself redirects to C.
  EXPECT_EQ(spy_.Calls(), (Calls{"QueueWriteTU(1,1)", "QueueWriteTU(2,2)"}));
}

// When both tags carry the name they redirect to, resolution picks the other tag, so neither
// points at itself.
TEST_F(CommandEntryTest, RedirectionToItsOwnNameFindsTheOtherTag) {
  int a = AddTag("X", kSlotDevice);
  int b = AddTag("X", kSlotDevice);
  Tag(a).Tag_for_TU = "X";
  Tag(b).Tag_for_TU = "X";
  Load();
  Resolve_Tag_for_TU();
  EXPECT_EQ(Tag(a).Nomer_Tag_for_TU, b);
  EXPECT_EQ(Tag(b).Nomer_Tag_for_TU, a);
}

// The file is written with CRLF lines, and the "Other" key must survive every write.
TEST_F(CommandEntryTest, IniFileTag) {
  dir_.Write("set.ini", "[Sec]\r\nOther=1\r\n");
  int n = AddTag("Ini", kSlotIniFile);
  Tag(n).AppName = "set.ini";
  Tag(n).TopicName = "Sec";
  Tag(n).ItemName = "Key";
  Load();
  struct Case {
    const char* value;
    const char* in_file;  // nullptr: the file keeps its value
  } cases[] = {{"True", "1"}, {"False", "0"}, {"2.5", "2.5"}, {"-12345", "-12345"},
               {"abc", nullptr}, {"TRUE", nullptr}};
  // last tracks what the file should hold after each step. It starts empty, which matches
  // IniReadString's default while the key is absent.
  std::string last = "";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    SetNewValueToPerem("Ini", c.value);
    EXPECT_EQ(TextOf(n), c.value);  // stored in the tag in any case
    if (c.in_file) last = c.in_file;
    EXPECT_EQ(IniReadString(dir_.file("set.ini"), "Sec", "Key", ""), last);
  }
  EXPECT_EQ(IniReadString(dir_.file("set.ini"), "Sec", "Other", ""), "1");
}

// A relative name that climbs out of the program folder is neither created nor written. The
// failure is reported in log_service.txt.
TEST_F(CommandEntryTest, IniFileNameOutsideTheProgramFolderIsRefused) {
  int n = AddTag("Ini", kSlotIniFile);
  Tag(n).AppName = "../evil.ini";
  Tag(n).TopicName = "S";
  Tag(n).ItemName = "K";
  Load();
  SetNewValueToPerem("Ini", "1");
  EXPECT_FALSE(std::filesystem::exists(dir_.path() + "/../evil.ini"));
  // The log is written in CP1251, so it is converted to UTF-8 before the Russian message is
  // searched for.
  EXPECT_NE(Cp1251ToUtf8(dir_.Read("log_service.txt")).find("Ошибка Write_ini_tag Ini"), std::string::npos);
}

TEST_F(CommandEntryTest, IniFileInASubfolderOfTheProgramFolder) {
  dir_.Write("ini/set.ini", "[S]\r\n");
  int n = AddTag("Ini", kSlotIniFile);
  // A backslash is accepted as the folder separator in AppName.
  Tag(n).AppName = "ini\\set.ini";
  Tag(n).TopicName = "S";
  Tag(n).ItemName = "K";
  Load();
  SetNewValueToPerem("Ini", "7");
  EXPECT_EQ(IniReadString(dir_.file("ini/set.ini"), "S", "K", ""), "7");
}

TEST_F(CommandEntryTest, CommandLogWhenSwitchedOn) {
  int n = AddTag("T", kSlotDevice);
  Load();
  SetNewValueToPerem("T", "1");
  // With Write_to_tags_flag off, the log file is never created.
  EXPECT_FALSE(dir_.Exists("write_to_tags.txt"));
  Core().Write_to_tags_flag = true;
  SetNewValueToPerem("T", "2");
  EXPECT_NE(Cp1251ToUtf8(dir_.Read("write_to_tags.txt")).find("Запись в тэг T Val=2"), std::string::npos);
  (void)n;
}

TEST_F(CommandEntryTest, CommandIsExecutedWhenItsLogLineCannotBeWritten) {
  AddTag("T", kSlotDevice);
  Load();
  // A directory with the log file's name makes opening the file fail.
  std::filesystem::create_directory(dir_.file("write_to_tags.txt"));  // cannot be opened
  Core().Write_to_tags_flag = true;
  // The command still runs and reports success. Only the log failure goes to the service log,
  // naming the tag and value.
  EXPECT_TRUE(SetNewValueToPerem("T", "7"));
  EXPECT_EQ(spy_.Calls(), (Calls{"QueueWriteTU(1,7)"}));
  EXPECT_NE(Cp1251ToUtf8(dir_.Read("log_service.txt")).find("Ошибка SetNewValueToPerem T Val=7 "),
            std::string::npos);
}

class ThrowingQueue : public IDeviceCommands {
 public:
  // Every device command throws, to test how the entry handles a failing writer.
  void QueueWriteTU(int, const std::string&) override { throw std::runtime_error("queue full"); }
};

TEST_F(CommandEntryTest, WriterExceptionIsLoggedWithTheRedirectedName) {
  ThrowingQueue q;
  Consumers().device_commands.Set(&q);
  int a = AddTag("A", kSlotDevice);
  AddTag("B", kSlotDevice);
  Tag(a).Tag_for_TU = "B";
  Load();
  Resolve_Tag_for_TU();
  bool done = true;
  // The exception is caught inside the entry. The log names B, the redirected target, and not A,
  // the name given in the command.
  EXPECT_NO_THROW(done = SetNewValueToPerem("A", "5"));
  EXPECT_FALSE(done) << "a command lost on an error is not carried out";
  EXPECT_NE(Cp1251ToUtf8(dir_.Read("log_service.txt")).find("Ошибка SetNewValueToPerem B Val=5 queue full"),
            std::string::npos);
}

}  // namespace
}  // namespace tamrel
