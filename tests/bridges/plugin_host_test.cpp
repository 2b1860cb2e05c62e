// The plug-in host with the scripted plug-in built in the tree (plg_universal.so, plg_iec104.so)
// in the program folder's "plg": binding by device and tag name (Cyrillic, through UTF-16),
// the call order, value texts by type and quality, the callback's range, time stamps at the
// initial read and through the callback, the tag count clamped, a _StartPolling error, a
// failing pass, a missing library, a library file that does not load, commands echoed back,
// and the stop, also with a plug-in that never comes back from _WorkTimer; manual reads, log
// switches, the watchdog counter and the hang test as the web pages reach them.
#include <gtest/gtest.h>

#include <elf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "bridges/plugin_host.h"
#include "core/codepage.h"
#include "core/config.h"
#include "core/progdir.h"
#include "core/status_views.h"
#include "core/tag.h"
#include "core/value_path.h"
#include "tests/bridges/bridge_fixture.h"
#include "tests/support/wait.h"
#include "web_interface/pages.h"

namespace tamrel {
namespace {

using namespace std::chrono_literals;
using test::WaitFor;

class PluginHostTest : public test::BridgeTest {
 protected:
  PluginHostTest() {
    ::mkdir(dir_.file("plg").c_str(), 0755);
    host_.timings = {0, 2, 50, 50};
  }
  ~PluginHostTest() override {
    host_.Stop_plugins();
    PluginHost::Plugin_hang_test = false;
    Core().Service_stopping = false;
  }
  void Plugin(const std::string& name = "universal") { LinkLibrary("plg/plg_" + name + ".so", "plg/plg_" + name + ".so"); }
  int PlgTag(const std::string& name, const std::string& dev, const std::string& tag, int slot = 4) {
    const int n = AddTag(name, static_cast<uint8_t>(200 + slot));
    Tag(n).AppName = dev;
    Tag(n).TopicName = tag;
    return n;
  }
  // Starts the host and waits for the initial read of every slot that loaded.
  void Start() {
    Load();
    host_.Start_plugins();
    for (int k = 1; k <= 5; ++k) {
      if (!host_.SlotLoaded(k)) continue;
      ASSERT_TRUE(WaitFor([&] { return Has("_WorkTimer first"); }, 5s));
    }
    ASSERT_TRUE(WaitFor([&] { return Count("_GetValByNumber(") >= expected_reads_; }, 5s));
  }
  bool Has(const std::string& line) {
    const auto j = Journal();
    return std::find(j.begin(), j.end(), line) != j.end();
  }
  int Count(const std::string& prefix) {
    int n = 0;
    for (const std::string& l : Journal()) n += l.rfind(prefix, 0) == 0;
    return n;
  }
  std::string SlotLog(const std::string& file) { return Cp1251ToUtf8(dir_.Read(file)); }
  TCallbackNewValuePlg Callback() { return PluginCallback(4); }

  PluginHost& host_ = PluginHost::Get();
  int expected_reads_ = 0;
};

TEST_F(PluginHostTest, BindsByDeviceAndTagNameAndCallsInTheContractOrder) {
  Plugin();
  Cfg().Plugins_conf_str[4] = "tag dev1 Насос 10 1.5; tag dev1 Клапан 0 1; tag dev2 Счётчик 5 7; tag dev2 Лишний 10 3";
  const int pump = PlgTag("pump", "dev1", "Насос");
  const int valve = PlgTag("valve", "dev1", "Клапан");
  const int count1 = PlgTag("count1", "dev2", "Счётчик");
  const int count2 = PlgTag("count2", "dev2", "Счётчик");  // the second of that name
  const int other = PlgTag("other", "dev9", "Насос");
  expected_reads_ = 4;
  Start();
  struct Row {
    int n;
    bool use;
    int nom;
    int type;
    const char* text;
  };
  const Row rows[] = {{pump, true, 0, 10, "1.5"},   {valve, true, 1, 0, "1"},     {count1, true, 2, 5, "7"},
                      {count2, false, -1, -1, "???"}, {other, false, -1, -1, "???"}};
  for (const Row& r : rows) {
    SCOPED_TRACE(Tag(r.n).perem);
    EXPECT_EQ(Tag(r.n).plg_is_use.load(), r.use);
    EXPECT_EQ(Tag(r.n).plg_nomer_plugin.load(), r.use ? 4 : 0);
    EXPECT_EQ(Tag(r.n).plg_nomer_tag_in_plugin.load(), r.nom);
    EXPECT_EQ(Tag(r.n).plg_type_tag.load(), r.type);
    EXPECT_EQ(TextOf(r.n), r.text);
  }
  const std::string folder = ProgramDir() + "/";
  const std::vector<std::string> want = {
      "_SetApplicationExeName(" + ExecutablePath() + ")",
      "_Initdll(" + folder + ")",
      "_GetVersionAndComment",
      "_LoadConfigFromStr(" + Cfg().Plugins_conf_str[4] + ")",
      "_PrapareTagsBeforeStartPolling=4",
      "_GetNameTagByNumber(0)",
      "_GetNameTagByNumber(1)",
      "_GetNameTagByNumber(2)",
      "_GetNameTagByNumber(3)",
      "_RegisterCallbackNewValuePlg",
      "_StartPolling(" + folder + ")=0",
      "_WorkTimer first",
      "_GetValByNumber(0)",
      "_GetValByNumber(1)",
      "_GetValByNumber(2)",
      "_GetValByNumber(3)",
  };
  EXPECT_EQ(Journal(), want);
  EXPECT_EQ(host_.Slot(4).comment, "Scripted test plug-in 1.0");
  EXPECT_EQ(host_.Slot(4).TagsCount.load(), 4);
  EXPECT_TRUE(host_.SlotActive(4));
  EXPECT_FALSE(host_.SlotActive(1));
}

TEST_F(PluginHostTest, ValueTextsByTypeAndQualityAndTheCallbackRange) {
  Plugin();
  Cfg().Plugins_conf_str[4] = "tag d b 0; tag d i 5; tag d f 10; tag d x 7";
  const int b = PlgTag("b", "d", "b");
  const int i = PlgTag("i", "d", "i");
  const int f = PlgTag("f", "d", "f");
  const int x = PlgTag("x", "d", "x");
  expected_reads_ = 4;
  Start();
  struct Row {
    int nom_t;
    int32_t ival;
    double fval;
    int32_t quality;
    int n;
    const char* text;
    int stored_quality;
  };
  const Row rows[] = {
      {0, 1, 9, 1, b, "1", 192},       {0, 0, 9, 0, b, "??", 0},      {1, -42, 9, 1, i, "-42", 192},
      {1, 3, 9, 255, i, "3", 192},     {2, 9, 2.25, 5, f, "2.25", 192}, {2, 9, 0.1 + 0.2, 1, f, "0.3", 192},
      {2, 9, 1, 0, f, "??", 0},        {3, 4, 4, 1, x, "??", 0},
  };
  for (const Row& r : rows) {
    Callback()(r.nom_t, r.ival, r.fval, r.quality, 45001, 0, 0, 0, 0, 0, 0, 0);
    EXPECT_EQ(TextOf(r.n), r.text) << r.nom_t << " " << r.ival << " " << r.fval << " " << r.quality;
    EXPECT_EQ(Snap(r.n).Quality, r.stored_quality);
  }
  // Outside 0..TagsCount-1 nothing is stored.
  Callback()(-1, 5, 5, 1, 45001, 0, 0, 0, 0, 0, 0, 0);
  Callback()(4, 5, 5, 1, 45001, 0, 0, 0, 0, 0, 0, 0);
  EXPECT_EQ(TextOf(b), "??");
  EXPECT_EQ(TextOf(f), "??");
  Callback()(3 + 0, 5, 5, 1, 45001, 0, 0, 0, 0, 0, 0, 0);
  Callback()(0, 5, 5, 1, 45001, 0, 0, 0, 0, 0, 0, 0);
  EXPECT_EQ(TextOf(b), "5");
}

TEST_F(PluginHostTest, InitialReadFillsMissingTimeStampsTheCallbackKeepsThem) {
  Plugin();
  Cfg().Plugins_conf_str[4] = "tag d a 10 1; tag d b 10 2; tag d c 10 3 1 46000.25";
  const int a = PlgTag("a", "d", "a");
  const int b = PlgTag("b", "d", "b");
  const int c = PlgTag("c", "d", "c");
  {
    TagGuard g(Tag(a));
    Tag(a).Source_timestamp1(g) = 45100.5;  // restored from the saved state
  }
  {
    TagGuard g(Tag(b));
    Tag(b).Source_timestamp1(g) = 3999;  // not a time
  }
  expected_reads_ = 3;
  Start();
  EXPECT_EQ(Snap(a).Source_timestamp1, 45100.5);
  EXPECT_EQ(Snap(b).Source_timestamp1, Now());
  EXPECT_EQ(Snap(c).Source_timestamp1, 46000.25);
  EXPECT_EQ(Snap(c).Server_timestamp1, 46000.25);
  Callback()(0, 0, 8, 1, 0, 0, 0, 0, 0, 0, 0, 0);
  EXPECT_EQ(TextOf(a), "8");
  EXPECT_EQ(Snap(a).Source_timestamp1, 0);
  // A manual read keeps the plug-in's time stamp as well.
  Callback()(1, 0, 9, 1, 45555, 0, 0, 0, 0, 0, 0, 0);
  host_.ManualRead();
  ASSERT_TRUE(WaitFor([&] { return TextOf(b) == "2"; }, 5s));
  EXPECT_EQ(Snap(b).Source_timestamp1, 0);
}

TEST_F(PluginHostTest, StartPollingErrorIsLoggedAndPollingGoesOn) {
  Plugin();
  Cfg().Plugins_conf_str[4] = "startpolling 3; tag d a 10 6.5";
  const int a = PlgTag("a", "d", "a");
  expected_reads_ = 1;
  Start();
  EXPECT_EQ(SlotLog("plg4.txt"), "Ошибка 3\r\n");
  EXPECT_TRUE(Has("_StartPolling(" + ProgramDir() + "/)=3"));
  EXPECT_EQ(TextOf(a), "6.5");
}

TEST_F(PluginHostTest, TagCountIsClampedAndZeroStillStartsPolling) {
  Plugin();
  Cfg().Plugins_conf_str[4] = "count -5; tag d a 10 1";
  const int a = PlgTag("a", "d", "a");
  Start();
  EXPECT_EQ(host_.Slot(4).TagsCount.load(), 0);
  EXPECT_EQ(Count("_GetNameTagByNumber("), 0);
  EXPECT_EQ(Count("_GetValByNumber("), 0);
  EXPECT_TRUE(Has("_RegisterCallbackNewValuePlg"));
  EXPECT_TRUE(Has("_StartPolling(" + ProgramDir() + "/)=0"));
  Callback()(0, 0, 1, 1, 45001, 0, 0, 0, 0, 0, 0, 0);
  EXPECT_EQ(TextOf(a), "???");
  host_.Stop_plugins();

  Journal();  // (the journal file stays; only the new lines count below)
  Cfg().Plugins_conf_str[4] = "count 30000; tag d a 10 1";
  const int before = Count("_GetNameTagByNumber(");
  host_.Start_plugins();
  ASSERT_TRUE(WaitFor([&] { return Count("_GetValByNumber(") >= kMaxTags; }, 20s));
  EXPECT_EQ(host_.Slot(4).TagsCount.load(), kMaxTags);
  EXPECT_EQ(Count("_GetNameTagByNumber(") - before, 8);  // the plug-in journals the first 8
  EXPECT_EQ(TextOf(a), "1");
}

TEST_F(PluginHostTest, AFailingPassIsLoggedAndThePassesGoOn) {
  Plugin();
  Cfg().Plugins_conf_str[4] = "worktimer_fault 3; tag d a 10 1";
  PlgTag("a", "d", "a");
  expected_reads_ = 1;
  Start();
  ASSERT_TRUE(WaitFor([&] { return SlotLog("plg_4.txt").find("Error in Plugin_Thread.Execute worktimer fault") !=
                                   std::string::npos; }, 5s));
  host_.ManualRead();
  EXPECT_TRUE(WaitFor([&] { return Count("_GetValByNumber(") >= 2; }, 5s));
}

TEST_F(PluginHostTest, MissingLibraryLeavesTheSlotUnusedAndTheRestRuns) {
  Plugin();
  Cfg().Plugins_conf_str[4] = "tag d a 10 4";
  const int m = PlgTag("m", "d", "a", 2);  // "mercury": no library
  const int a = PlgTag("a", "d", "a");
  expected_reads_ = 1;
  Start();
  const auto log = ServiceLog();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].rfind("Не загружена библиотека plg\\plg_mercury.dll: ", 0), 0u) << log[0];
  EXPECT_FALSE(host_.Slot(2).in_use.load());
  EXPECT_FALSE(host_.SlotLoaded(2));
  SetNewValueToPerem("m", "1");
  EXPECT_EQ(TextOf(m), "???");
  // The plug-in's journal line comes before the host stores what the call returned.
  EXPECT_TRUE(WaitFor([&] { return TextOf(a) == "4"; })) << TextOf(a);
  EXPECT_EQ(host_.Slots().size(), 1u);
}

TEST_F(PluginHostTest, AFileInTheProgramFolderThatDoesNotLoadIsLoggedAndNotReplacedByTheExecutablesOwn) {
  // The executable's folder holds a working "set4" library...
  namespace fs = std::filesystem;
  const fs::path exe_plg = fs::path(ExecutableDir()) / "plg";
  fs::create_directories(exe_plg);
  const fs::path exe_lib = exe_plg / "plg_set4.so";
  fs::remove(exe_lib);
  fs::create_symlink(std::string(TAMREL_BINARY_DIR) + "/plg/plg_iec104.so", exe_lib);
  struct Remove {
    fs::path p;
    ~Remove() { fs::remove(p); }
  } remove_after{exe_lib};
  // ...the program folder one cut short: within its headers (the loader refuses it), and
  // within its segments (the loader would fault on it).
  Cfg().Plugins_conf_str[3] = "tag d a 10 5";
  const int a = PlgTag("a", "d", "a", 3);
  Load();
  std::ifstream in(std::string(TAMREL_BINARY_DIR) + "/plg/plg_iec104.so", std::ios::binary);
  std::string whole((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Where its loaded segments end (debug information may follow them).
  Elf64_Ehdr eh;
  ASSERT_GE(whole.size(), sizeof eh);
  std::memcpy(&eh, whole.data(), sizeof eh);
  size_t loaded = 0;
  for (int i = 0; i < eh.e_phnum; ++i) {
    Elf64_Phdr ph;
    std::memcpy(&ph, whole.data() + eh.e_phoff + static_cast<size_t>(i) * sizeof ph, sizeof ph);
    if (ph.p_type == PT_LOAD) loaded = std::max<size_t>(loaded, ph.p_offset + ph.p_filesz);
  }
  const size_t cuts[] = {40, 1024, loaded / 2};
  for (size_t i = 0; i < std::size(cuts); ++i) {
    SCOPED_TRACE(cuts[i]);
    dir_.Write("plg/plg_set4.so", whole.substr(0, cuts[i]));
    host_.Start_plugins();
    EXPECT_FALSE(host_.SlotLoaded(3));
    const auto log = ServiceLog();
    ASSERT_EQ(log.size(), i + 1);
    EXPECT_EQ(log[i].rfind("Не загружена библиотека plg\\plg_set4.dll: " + ProgramDir() + "/plg/plg_set4.so: ", 0), 0u)
        << log[i];
    EXPECT_TRUE(Journal().empty());  // the executable's library was never called
    EXPECT_EQ(TextOf(a), "???");
    host_.Stop_plugins();
  }
  // Without a file in the program folder, the executable folder's is the library.
  ASSERT_TRUE(fs::remove(dir_.file("plg/plg_set4.so")));
  host_.Start_plugins();
  EXPECT_TRUE(host_.SlotLoaded(3));
  EXPECT_TRUE(WaitFor([&] { return TextOf(a) == "5"; }, 5s));
}

TEST_F(PluginHostTest, AStopWaitsAFewSecondsForAPluginThatNeverComesBackFromWorkTimer) {
  Plugin();
  Plugin("iec104");
  const std::string release = dir_.file("release");
  Cfg().Plugins_conf_str[4] = "worktimer_hang 3 " + release + "; tag d a 10 1";
  Cfg().Plugins_conf_str[1] = "tag d b 10 2";
  PlgTag("a", "d", "a");
  PlgTag("b", "d", "b", 1);
  expected_reads_ = 2;
  host_.timings.stop_wait_ms = 1500;
  Start();
  ASSERT_TRUE(WaitFor([&] { return Has("_WorkTimer hangs"); }, 5s));
  const auto begun = std::chrono::steady_clock::now();
  host_.Stop_plugins();
  const auto took = std::chrono::steady_clock::now() - begun;
  EXPECT_GE(took, 1400ms);
  EXPECT_LT(took, 5s);
  std::vector<std::string> left;
  for (const std::string& l : ServiceLog())
    if (l.rfind("Плагин ", 0) == 0) left.push_back(l);
  EXPECT_EQ(left, (std::vector<std::string>{
                      "Плагин 4 (universal) не вернулся из вызова за 1.5 с: его поток оставлен, остановка продолжается"}));
  // The other slot was stopped as usual; the one left is not called again.
  EXPECT_EQ(Count("_StopPolling"), 1);
  EXPECT_FALSE(host_.SlotLoaded(4));
  // Released, the thread sees its stop and ends.
  dir_.Write("release", "");
  EXPECT_TRUE(WaitFor([&] { return Has("_WorkTimer released"); }, 5s));
  std::this_thread::sleep_for(100ms);
}

TEST_F(PluginHostTest, SlotFourWithoutItsExeNameEntryIsOneLineAndNotLoaded) {
  // The slot 1 build lacks _SetApplicationExeName, which slot 4 calls.
  LinkLibrary("plg/plg_iec104.so", "plg/plg_universal.so");
  const int a = PlgTag("a", "d", "a");
  Load();
  host_.Start_plugins();
  const auto log = ServiceLog();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_NE(log[0].find("нет функции _SetApplicationExeName"), std::string::npos) << log[0];
  EXPECT_FALSE(host_.SlotLoaded(4));
  EXPECT_TRUE(Journal().empty());
  EXPECT_EQ(TextOf(a), "???");
}

TEST_F(PluginHostTest, ACommandReachesWriteToTagAndTheEchoComesBack) {
  Plugin();
  Cfg().Plugins_conf_str[4] = "period 20; tag dev1 Уставка 10 0; tag dev1 Режим 5 0";
  const int sp = PlgTag("sp", "dev1", "Уставка");
  const int mode = PlgTag("mode", "dev1", "Режим");
  expected_reads_ = 2;
  Start();
  SetNewValueToPerem("sp", "12.5");
  SetNewValueToPerem("mode", "3");
  SetNewValueToPerem("mode", "abc");
  // The slot's thread hands them over in order. The integer form of a text that is no
  // integer is 0.
  ASSERT_TRUE(WaitFor([&] { return Count("_WriteToTag(") == 3; }, 5s));
  std::vector<std::string> writes;
  for (const std::string& l : Journal())
    if (l.rfind("_WriteToTag(", 0) == 0) writes.push_back(l);
  EXPECT_EQ(writes, (std::vector<std::string>{"_WriteToTag(0,0,12.5,0)", "_WriteToTag(1,3,3,0)", "_WriteToTag(1,0,0,0)"}));
  EXPECT_TRUE(WaitFor([&] { return TextOf(sp) == "12.5"; }, 5s)) << TextOf(sp);
  EXPECT_TRUE(WaitFor([&] { return TextOf(mode) == "0"; }, 5s)) << TextOf(mode);
}

TEST_F(PluginHostTest, AWriteToTagThatHangsHoldsOnlyItsOwnSlotAndItsBoundedQueue) {
  Plugin();
  Plugin("iec104");
  const std::string release = dir_.file("release");
  Cfg().Plugins_conf_str[4] = "period 20; write_hang 1 " + release + "; tag d a 10 1";
  Cfg().Plugins_conf_str[1] = "period 20; tag d b 10 2";
  const int a = PlgTag("a", "d", "a");
  const int b = PlgTag("b", "d", "b", 1);
  expected_reads_ = 2;
  host_.timings.stop_wait_ms = 1500;
  Start();
  // The commanding thread comes back at once, though the plug-in never does.
  std::atomic<bool> returned{false};
  std::thread commander([&] {
    SetNewValueToPerem("a", "5");
    returned.store(true);
  });
  const bool came_back = WaitFor([&] { return returned.load(); }, 1s);
  if (!came_back) dir_.Write("release", "");  // lets the test end
  commander.join();
  ASSERT_TRUE(came_back);
  ASSERT_TRUE(WaitFor([&] { return Has("_WriteToTag hangs"); }, 5s));
  // The other slot takes its commands as before.
  SetNewValueToPerem("b", "7.5");
  EXPECT_TRUE(WaitFor([&] { return TextOf(b) == "7.5"; }, 5s)) << TextOf(b);
  // The hung slot's queue takes its bound, then refuses: a master that goes on commanding
  // gets a line a second, each with the count of the refusals it stands for.
  for (size_t i = 0; i < kPlgWriteQueueSize + 40; ++i) SetNewValueToPerem("a", std::to_string(10 + i));
  auto lines = [&](const std::string& part) {
    std::vector<std::string> out;
    for (const std::string& l : ServiceLog())
      if (l.find(part) != std::string::npos) out.push_back(l);
    return out;
  };
  const std::string refused = "Плагин 4 (universal): очередь команд заполнена (250), команда тэгу a не передана";
  EXPECT_EQ(lines("очередь команд"), std::vector<std::string>{refused});
  clock_.AdvanceMs(1000);
  SetNewValueToPerem("a", "9");
  EXPECT_EQ(lines("очередь команд"),
            (std::vector<std::string>{refused, refused + " (пропущено строк: 39)"}));
  // The stop waits for the slot as long as for a hung _WorkTimer, and says what was left.
  const auto begun = std::chrono::steady_clock::now();
  host_.Stop_plugins();
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 5s);
  EXPECT_EQ(lines("не вернулся"),
            std::vector<std::string>{
                "Плагин 4 (universal) не вернулся из вызова за 1.5 с: его поток оставлен, остановка продолжается"});
  EXPECT_EQ(lines("при остановке"),
            std::vector<std::string>{"Плагин 4 (universal): при остановке не переданы команды: 250"});
  dir_.Write("release", "");
  EXPECT_TRUE(WaitFor([&] { return Has("_WriteToTag released"); }, 5s));
  // Released after the stop, the thread hands over nothing more.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(Count("_WriteToTag("), 2);
  EXPECT_EQ(TextOf(a), "1");
}

TEST_F(PluginHostTest, LogPageManualReadWatchDogAndHangTestReachTheHost) {
  Plugin();
  Cfg().Plugins_conf_str[4] = "period 10; tag d a 10 1.5; tag d live 10 0; live live 1";
  PlgTag("a", "d", "a");
  const int live = PlgTag("live", "d", "live");
  expected_reads_ = 2;
  EXPECT_FALSE(StatusViews().plugins.IsSet());
  Start();
  // As the web pages reach them: through the host's view, plugged in while it runs.
  ASSERT_EQ(&StatusViews().plugins.Get(), static_cast<IPluginsView*>(&host_));
  const std::vector<PluginSlotView> slots = host_.Slots();
  ASSERT_EQ(slots.size(), 1u);
  EXPECT_EQ(slots[0].slot, 4);
  EXPECT_EQ(slots[0].Name, "universal");
  EXPECT_FALSE(slots[0].save_plg_start);
  auto has = [](const TPage& page, const std::string& line) {
    return std::find(page.begin(), page.end(), line) != page.end();
  };
  TPage log;
  WebPageLog("", "save_plg4=1", log);
  EXPECT_TRUE(host_.Slot(4).save_plg_start.load());
  EXPECT_TRUE(has(log, "    <a href=\"log.php?save_plg4=0\" class=\"button\">Отключить лог universal</a>"));
  struct stat st {};
  EXPECT_EQ(::stat(dir_.file("log_universal").c_str(), &st), 0);
  EXPECT_TRUE(Has("_StartSaveLog(" + ProgramDir() + "/log_universal/)"));
  log.clear();
  WebPageLog("", "read_plg_man=1", log);
  ASSERT_TRUE(WaitFor([&] { return Count("_GetValByNumber(") >= 4; }, 5s));
  EXPECT_TRUE(WaitFor([&] { return !host_.Slot(4).Manual_read.load(); }, 5s));
  EXPECT_TRUE(WaitFor([&] { return SlotLog("plg_4.txt").find(" a fval=1.5 ival=1 ") != std::string::npos; }, 5s))
      << SlotLog("plg_4.txt");
  // The change flag starts set: the counter grows every pass, and the watchdog document
  // shows it.
  ASSERT_TRUE(WaitFor([&] { return host_.Slots().at(0).WatchDog > 10; }, 5s));
  TPage wd;
  WebPageWd("", "", wd);
  ASSERT_EQ(wd.size(), 5u);
  const std::string prefix = "\"plugins\":[\"";
  ASSERT_EQ(wd[2].rfind(prefix, 0), 0u) << wd[2];
  EXPECT_GT(std::stoll(wd[2].substr(prefix.size())), 10);
  // The hang test of the maintenance page stops the counter while the values keep coming.
  WebPageZavisPlugin();
  EXPECT_TRUE(PluginHost::Plugin_hang_test.load());
  std::this_thread::sleep_for(50ms);
  const int64_t held = host_.Slots().at(0).WatchDog;
  const std::string before = TextOf(live);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(host_.Slots().at(0).WatchDog, held);
  EXPECT_NE(TextOf(live), before);
  PluginHost::Plugin_hang_test = false;  // nothing in the service clears it
  EXPECT_TRUE(WaitFor([&] { return host_.Slots().at(0).WatchDog > held; }, 5s));
  log.clear();
  WebPageLog("", "save_plg4=0", log);
  EXPECT_TRUE(Has("_StopSaveLog"));
  EXPECT_FALSE(host_.Slot(4).save_plg_start.load());
  EXPECT_TRUE(has(log, "    <a href=\"log.php?save_plg4=1\" class=\"button\">Включить лог universal</a>"));
  // Stopped: no slot on the pages.
  host_.Stop_plugins();
  EXPECT_FALSE(StatusViews().plugins.IsSet());
  wd.clear();
  WebPageWd("", "", wd);
  EXPECT_EQ(wd[2], "\"plugins\":[],");
}

TEST_F(PluginHostTest, TwoSlotsAndTheExeNameOnlyForSlotFour) {
  Plugin();
  Plugin("iec104");
  Cfg().Plugins_conf_str[1] = "tag d a 5 11";
  Cfg().Plugins_conf_str[4] = "tag d a 5 44";
  const int one = PlgTag("one", "d", "a", 1);
  const int four = PlgTag("four", "d", "a", 4);
  expected_reads_ = 2;
  Start();
  EXPECT_TRUE(WaitFor([&] { return TextOf(one) == "11" && TextOf(four) == "44"; }, 5s));
  EXPECT_EQ(Count("_SetApplicationExeName("), 1);
  EXPECT_EQ(host_.Slots().size(), 2u);
}

TEST_F(PluginHostTest, StopCallsStopPollingAndNothingIsStoredAfterIt) {
  Plugin();
  Cfg().Plugins_conf_str[4] = "period 5; tag d a 10 0; live a 1";
  const int a = PlgTag("a", "d", "a");
  expected_reads_ = 1;
  Start();
  ASSERT_TRUE(WaitFor([&] { return TextOf(a) != "0" && TextOf(a) != "???"; }, 5s));
  host_.Stop_plugins();
  EXPECT_TRUE(Has("_StopPolling"));
  const std::string last = TextOf(a);
  Callback()(0, 0, 999, 1, 45001, 0, 0, 0, 0, 0, 0, 0);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(TextOf(a), last);
  EXPECT_FALSE(host_.SlotLoaded(4));
  SetNewValueToPerem("a", "5");
  EXPECT_FALSE(Has("_WriteToTag(0,5,5,0)"));
  // While the service stops, callbacks store nothing either.
  host_.Start_plugins();
  ASSERT_TRUE(WaitFor([&] { return host_.SlotLoaded(4) && host_.Slot(4).TagsCount.load() == 1; }, 5s));
  Core().Service_stopping = true;
  Callback()(0, 0, 777, 1, 45001, 0, 0, 0, 0, 0, 0, 0);
  EXPECT_NE(TextOf(a), "777");
}

}  // namespace
}  // namespace tamrel
