// Day archives: golden ".dtx" and "reg.txt" bytes of a day for a scripted sequence of changes
// through the value entry, the day folders, refused file names, a cut record at the end of a
// change file, and the snapshot table switched on through its test hook.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "archive/day_files.h"
#include "archive/day_writer.h"
#include "core/codepage.h"
#include "core/numfmt.h"
#include "core/progdir.h"
#include "core/saved_state.h"
#include "core/value_path.h"
#include "tests/archive/archive_fixture.h"

namespace tamrel::test {
namespace {

const std::string kGolden = std::string(TAMREL_SOURCE_DIR) + "/tests/archive/golden/";

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Compares with the golden file; TAMREL_REGENERATE_FIXTURES=1 writes it instead.
void ExpectGolden(const std::string& name, const std::string& bytes) {
  const std::string path = kGolden + name;
  if (std::getenv("TAMREL_REGENERATE_FIXTURES")) {
    std::filesystem::create_directories(kGolden);
    std::ofstream(path, std::ios::binary) << bytes;
    return;
  }
  ASSERT_TRUE(std::filesystem::exists(path)) << path;
  EXPECT_TRUE(ReadFile(path) == bytes) << name << " differs from its golden file";
}

struct DtxRecord {
  double time, value;
  uint8_t flag;
  bool zero_tail;
};

std::vector<DtxRecord> Records(const std::string& bytes) {
  std::vector<DtxRecord> out;
  for (size_t p = 0; p + 24 <= bytes.size(); p += 24) {
    DtxRecord r{};
    std::memcpy(&r.time, bytes.data() + p, 8);
    std::memcpy(&r.value, bytes.data() + p + 8, 8);
    r.flag = static_cast<uint8_t>(bytes[p + 16]);
    r.zero_tail = bytes.compare(p + 17, 7, std::string(7, '\0')) == 0;
    out.push_back(r);
  }
  return out;
}

class DayArchiveTest : public ArchiveTest {
 protected:
  DayArchiveTest() { clock_.Set(EncodeDateTime(2024, 3, 7, 9, 5, 1)); }
  // A measured tag "P" with its change file and a discrete tag "Q" with journal lines.
  void AddArchived() {
    p_ = AddAnalog("P", 0, 0, 0, 0);
    Tag(p_).Arch_Izmen = true;
    q_ = AddDiscrete("Q", 0);
    Tag(q_).Arch_Ghurnal = true;
  }
  const std::string kDay = "history/2024/03/07/";
  int p_ = 0, q_ = 0;
};

TEST_F(DayArchiveTest, GoldenDayOfScriptedChanges) {
  const int q1 = AddDiscrete("Q1", 0);
  Tag(q1).Arch_Ghurnal = true;
  Tag(q1).Obj_Rus_Name = "Ячейка 1";
  Tag(q1).Rus_name = "Выключатель Q1";
  const int door = AddDiscrete("Door", 0);
  Tag(door).Arch_Ghurnal = true;
  Tag(door).Obj_Rus_Name = "Шкаф";
  Tag(door).Rus_name = "";  // the journal shows the tag name
  const int p = AddAnalog("P_in", 0, 0, 0, 0);
  Tag(p).Arch_Izmen = true;
  Build();
  auto at = [&](int h, int m, int s, int ms) { clock_.Set(EncodeDateTime(2024, 3, 7, h, m, s, ms)); };
  at(9, 5, 1, 0);
  Store(q1, "0");  // "???" before: no journal line
  Store(p, "12.5");
  at(9, 5, 2, 250);
  Store(q1, "1");
  Store(door, "0");  // "???" before: nothing
  at(9, 5, 3, 500);
  Store(door, "True");  // stored as "1"
  Store(p, "ON");       // not a number: value 0
  at(10, 0, 0, 0);
  Store(p, "??", 0);  // not archived
  Store(door, "2");   // a journal line without an event word
  Store(q1, "False");
  at(23, 59, 59, 999);
  Store(p, "-7.25");

  const std::string dtx = dir_.Read(kDay + "P_in.dtx");
  const auto recs = Records(dtx);
  ASSERT_EQ(dtx.size(), 3u * 24);
  const double values[] = {12.5, 0, -7.25};
  const TDateTime times[] = {EncodeDateTime(2024, 3, 7, 9, 5, 1), EncodeDateTime(2024, 3, 7, 9, 5, 3, 500),
                             EncodeDateTime(2024, 3, 7, 23, 59, 59, 999)};
  for (size_t k = 0; k < 3; ++k) {
    EXPECT_EQ(recs[k].value, values[k]);
    EXPECT_EQ(recs[k].time, times[k]);
    EXPECT_EQ(recs[k].flag, 1);
    EXPECT_TRUE(recs[k].zero_tail);
  }
  ExpectGolden("P_in.dtx", dtx);

  const std::string reg = dir_.Read(kDay + "reg.txt");
  EXPECT_EQ(Cp1251ToUtf8(reg),
            "09:05:02 Ячейка 1 Выключатель Q1 Включение \r\n"
            "09:05:03 Шкаф Door Включение \r\n"
            "10:00:00 Шкаф Door\r\n"
            "10:00:00 Ячейка 1 Выключатель Q1 Отключение \r\n");
  // windows-1251 on disk: "Включение" is C2 EA EB FE F7 E5 ED E8 E5.
  EXPECT_NE(reg.find("\xC2\xEA\xEB\xFE\xF7\xE5\xED\xE8\xE5"), std::string::npos);
  ExpectGolden("reg.txt", reg);
}

TEST_F(DayArchiveTest, NewDayNewFolderAndMissingFoldersAreCreated) {
  const int p = AddAnalog("P", 0, 0, 0, 0);
  Tag(p).Arch_Izmen = true;
  Build();
  Store(p, "1");
  EXPECT_TRUE(dir_.Exists(kDay + "P.dtx"));
  std::filesystem::remove_all(dir_.file("history"));
  clock_.AdvanceMs(TDayWriter::kFolderCheck.count());  // the writer's next check of the folder
  Store(p, "2");
  EXPECT_EQ(dir_.Read(kDay + "P.dtx").size(), 24u);
  clock_.Set(EncodeDateTime(2024, 3, 8, 0, 0, 0, 1));
  Store(p, "3");
  EXPECT_EQ(dir_.Read("history/2024/03/08/P.dtx").size(), 24u);
  EXPECT_EQ(svc_.Day_file_path(2024, 3, 8, "reg.txt"), dir_.path() + "/history/2024/03/08/reg.txt");
}

TEST_F(DayArchiveTest, RecordAfterACutRecordOverwritesIt) {
  const int p = AddAnalog("P", 0, 0, 0, 0);
  Tag(p).Arch_Izmen = true;
  Build();
  Store(p, "1");
  svc_.Stop();
  std::string bytes = dir_.Read(kDay + "P.dtx");
  dir_.Write(kDay + "P.dtx", bytes + std::string(10, 'x'));  // a record cut by a crash
  svc_.Start();  // the restart after it
  Store(p, "2");
  const auto recs = Records(dir_.Read(kDay + "P.dtx"));
  EXPECT_EQ(dir_.Read(kDay + "P.dtx").size(), 48u);
  EXPECT_EQ(recs[1].value, 2);
}

TEST_F(DayArchiveTest, NamesThatCannotBeFileNamesAreRefusedWithOneLogLine) {
  const char* names[] = {"a/b", "a\\b", "..", "x..y"};
  for (const char* name : names) {
    SCOPED_TRACE(name);
    svc_.Write_dtx_history(name, 1, 5);
    svc_.Write_dtx_history(name, 1, 6);
  }
  svc_.Write_dtx_history(std::string("nul\0x", 5), 1, 5);
  EXPECT_FALSE(dir_.Exists("history"));
  const std::string log = LogText();
  for (const char* name : names) {
    const std::string quoted = std::string("\"") + name + "\"";
    EXPECT_NE(log.find(quoted), std::string::npos) << log;
    EXPECT_EQ(log.find(quoted), log.rfind(quoted)) << log;
  }
  // ':' is a valid file name character here.
  svc_.Write_dtx_history("a:b", 1, 5);
  EXPECT_TRUE(dir_.Exists(kDay + "a:b.dtx"));
}

TEST_F(DayArchiveTest, JournalFailureIsLoggedOnceUntilItRecovers) {
  const int q = AddDiscrete("Q", 0);
  Tag(q).Arch_Ghurnal = true;
  Build();
  dir_.Write(kDay + "reg.txt/blocker", "");  // reg.txt is a folder: it cannot be opened
  svc_.Write_reg_txt(q, "1");
  Store(q, "0");
  Store(q, "1");  // through the fan-out, which goes on
  const std::string line = "Ошибка архива " + dir_.file(kDay + "reg.txt");
  std::string log = LogText();
  EXPECT_NE(log.find(line), std::string::npos) << log;
  EXPECT_EQ(log.find(line), log.rfind(line)) << log;
  std::filesystem::remove_all(dir_.file(kDay + "reg.txt"));
  Store(q, "0");
  EXPECT_NE(Cp1251ToUtf8(dir_.Read(kDay + "reg.txt")).find("Q Отключение"), std::string::npos);
  // The direct line and the line of the change to "1" (the first store's old text was none).
  EXPECT_NE(LogText().find("Архив: журнал снова пишется, строк журнала не записано: 2"), std::string::npos)
      << LogText();
}

// Change records that cannot be written: the first failure of a spell is logged with its
// reason, the others are counted, and the first record written again ends the spell with the
// count; a later spell is logged again.
TEST_F(DayArchiveTest, LostChangeRecordsAreLoggedOncePerSpellWithTheirCount) {
  const int p = AddAnalog("P", 0, 0, 0, 0);
  Tag(p).Arch_Izmen = true;
  const int r = AddAnalog("R", 0, 0, 0, 0);
  Tag(r).Arch_Izmen = true;
  Build();
  const std::string failed = "Ошибка архива " + dir_.file(kDay + "P.dtx");
  const std::string counted = "Архив: файлы изменений (.dtx) снова пишутся, записей не записано: ";
  for (int spell = 1; spell <= 2; ++spell) {
    SCOPED_TRACE(spell);
    const size_t before = LogText().size();
    std::filesystem::remove(dir_.file(kDay + "P.dtx"));
    dir_.Write(kDay + "P.dtx/blocker", "");  // P.dtx is a folder: it cannot be opened
    clock_.AdvanceMs(1000);                  // the writer looks at the folder again
    for (int k = 1; k <= 5; ++k) Store(p, std::to_string(spell * 10 + k));
    std::string log = LogText().substr(before);
    EXPECT_NE(log.find(failed), std::string::npos) << log;
    EXPECT_EQ(log.find(counted), std::string::npos) << log;
    std::filesystem::remove_all(dir_.file(kDay + "P.dtx"));
    clock_.AdvanceMs(1000);
    Store(r, std::to_string(spell));  // another file of the kind ends the spell
    log = LogText().substr(before);
    EXPECT_NE(log.find(counted + "5"), std::string::npos) << log;
    Store(p, std::to_string(spell * 10 + 9));
    const auto recs = Records(dir_.Read(kDay + "P.dtx"));
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].value, spell * 10 + 9);
  }
  const std::string log = LogText();
  size_t lines = 0;
  for (size_t at = log.find(failed); at != std::string::npos; at = log.find(failed, at + 1)) ++lines;
  EXPECT_EQ(lines, 2u) << log;
}

// A journal whose last line was cut by something else (a power loss, an outside copy) gets a
// line end before the first line this process writes into it; a whole one gets none.
TEST_F(DayArchiveTest, TheFirstLineAfterACutJournalLineStartsALineOfItsOwn) {
  const int q = AddDiscrete("Q", 0);
  Tag(q).Arch_Ghurnal = true;
  Build();
  for (const std::string before : {"09:00:00 Q Вкл", "09:00:00 Q Включение \r\n"}) {
    SCOPED_TRACE(before);
    svc_.Stop();
    dir_.Write(kDay + "reg.txt", Utf8ToCp1251(before));
    svc_.Start();
    Store(q, "1");
    Store(q, "0");
    const std::string ended = before + (before.back() == '\n' ? "" : "\r\n");
    const std::string got = Cp1251ToUtf8(dir_.Read(kDay + "reg.txt"));
    EXPECT_EQ(got.substr(0, ended.size() + 9), ended + "09:05:01 ") << got;
    EXPECT_EQ(got.substr(got.size() - 2), "\r\n");
  }
}

// A discrete tag written by Modbus coil writes (the command entry gets "True" and "False"):
// its change records hold 1 and 0, as its journal lines say.
TEST_F(DayArchiveTest, CoilTextsAreRecordedAsOneAndZero) {
  const int q = AddDiscrete("Q", 0);
  Tag(q).Arch_Izmen = true;
  Tag(q).Arch_Ghurnal = true;
  Build();
  for (const char* text : {"True", "False", "True", "False"}) SetNewValueToPerem("Q", text);
  std::vector<double> values;
  for (const DtxRecord& r : Records(dir_.Read(kDay + "Q.dtx"))) values.push_back(r.value);
  EXPECT_EQ(values, (std::vector<double>{1, 0, 1, 0}));
  const std::string journal = Cp1251ToUtf8(dir_.Read(kDay + "reg.txt"));
  EXPECT_NE(journal.find("Q Отключение \r\n"), std::string::npos) << journal;
}

// The values restored from the saved live state at start are no changes: they write no change
// record; the first change after them does.
TEST_F(DayArchiveTest, ValuesRestoredAtStartWriteNoChangeRecord) {
  AddArchived();
  Build();
  const std::string saved = FormatNumber(EncodeDateTime(2024, 3, 7, 8, 0, 0));
  dir_.Write("tmp.val2", "P=12.5;time=" + saved + "\r\nQ=1;time=" + saved + "\r\n");
  Load_tmp_values();
  ASSERT_EQ(TextOf(p_), "12.5");
  EXPECT_FALSE(dir_.Exists(kDay + "P.dtx"));
  Store(p_, "13");
  const auto recs = Records(dir_.Read(kDay + "P.dtx"));
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].value, 13);
}

TEST_F(DayArchiveTest, SnapshotTableOnlyWhenSwitchedOn) {
  const int a = AddAnalog("A", 0, 0, 0, 0);
  Tag(a).Arch_Interval = true;
  Tag(a).Rus_name = "Давление";
  const int b = AddAnalog("B", 0, 0, 0, 0);
  Tag(b).Arch_Interval = true;
  AddAnalog("C", 0, 0, 0, 0);
  MutableConfig().Csv_archive_mode = 0;
  MutableConfig().Csv_archive_period = 0;  // counts as 10
  Build();
  Store(a, "1.5");
  clock_.Set(EncodeDateTime(2024, 3, 7, 9, 5, 9));
  Step();  // 09:05:10, due, but the table is off
  EXPECT_FALSE(dir_.Exists(kDay + "archiv.csv"));
  EXPECT_EQ(svc_.Timer1_step(), 4);
  svc_.Day().SetCsvArchiveOn(true);
  clock_.Set(EncodeDateTime(2024, 3, 7, 9, 5, 9));
  Step();  // 09:05:10
  Step();  // 09:05:11: not due
  Tag(b).Rus_name = "";
  clock_.Set(EncodeDateTime(2024, 3, 7, 9, 5, 19));
  Step();  // 09:05:20
  EXPECT_EQ(svc_.Timer1_step(), 6);
  EXPECT_EQ(Cp1251ToUtf8(dir_.Read(kDay + "archiv.csv")),
            "\"Время\";\"Давление\";\"Аналог B\";\r\n"
            "09:05:10;1.5;???;\r\n"
            "09:05:20;1.5;???;\r\n");
}

TEST_F(DayArchiveTest, SnapshotModes) {
  struct Mode {
    int mode, period;
    std::vector<std::array<int, 3>> due, not_due;
  } modes[] = {
      {0, 15, {{9, 0, 0}, {9, 0, 15}, {9, 1, 45}}, {{9, 0, 14}, {9, 0, 16}}},
      {1, 15, {{9, 0, 0}, {9, 15, 0}, {9, 30, 0}, {9, 45, 0}}, {{9, 15, 1}, {9, 20, 0}}},
      {2, 6, {{0, 0, 0}, {6, 0, 0}, {12, 0, 0}}, {{6, 0, 1}, {6, 1, 0}, {7, 0, 0}}},
  };
  AddAnalog("A", 0, 0, 0, 0);
  Tag(1).Arch_Interval = true;
  Build();
  svc_.Day().SetCsvArchiveOn(true);
  for (const Mode& m : modes) {
    MutableConfig().Csv_archive_mode = m.mode;
    MutableConfig().Csv_archive_period = m.period;
    auto rows_at = [&](const std::array<int, 3>& t) {
      std::filesystem::remove_all(dir_.file("history"));
      clock_.Set(EncodeDateTime(2024, 3, 7, t[0], t[1], t[2]));
      svc_.Periodic_step();
      return dir_.Exists(kDay + "archiv.csv");
    };
    for (const auto& t : m.due) EXPECT_TRUE(rows_at(t)) << m.mode << " " << t[0] << ":" << t[1] << ":" << t[2];
    for (const auto& t : m.not_due) EXPECT_FALSE(rows_at(t)) << m.mode << " " << t[0] << ":" << t[1] << ":" << t[2];
  }
}

// A change is in its day file when its store returns: nothing of it waits in the process,
// so a crash right after an acknowledgement loses none.
TEST_F(DayArchiveTest, AChangeIsInItsDayFileWhenItsStoreReturns) {
  AddArchived();
  const int p = p_;
  const int q = q_;
  Build();
  Store(q, "0");
  for (size_t k = 1; k <= 5; ++k) {
    Store(p, std::to_string(k));
    const auto recs = Records(dir_.Read(kDay + "P.dtx"));
    ASSERT_EQ(recs.size(), k);
    EXPECT_EQ(recs.back().value, static_cast<double>(k));
    Store(q, k % 2 ? "1" : "0");
    const std::string reg = Cp1251ToUtf8(dir_.Read(kDay + "reg.txt"));
    EXPECT_EQ(std::count(reg.begin(), reg.end(), '\n'), static_cast<long>(k));
    EXPECT_TRUE(reg.ends_with(k % 2 ? "Q Включение \r\n" : "Q Отключение \r\n")) << reg;
  }
}

// A write cut short by a full disk (here the process's file size limit) is undone: the next
// line or record after the space came back is whole and joins no partial one. In a fresh
// process, since the limit holds for the whole process.
TEST_F(DayArchiveTest, AWriteCutShortByAFullDiskIsUndone) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::signal(SIGXFSZ, SIG_IGN);
        AddArchived();
        const int p = p_;
        const int q = q_;
        Tag(q).Obj_Rus_Name = "Ячейка";
        Build();
        Store(q, "0");
        Store(q, "1");
        Store(p, "1");
        const std::string reg = dir_.Read(kDay + "reg.txt");
        const std::string dtx = dir_.Read(kDay + "P.dtx");
        if (reg.empty() || dtx.size() != 24) std::_Exit(2);
        rlimit rl{};
        getrlimit(RLIMIT_FSIZE, &rl);
        const rlim_t unlimited = rl.rlim_cur;
        // Room for 10 more bytes in each file: both writes are cut short.
        rl.rlim_cur = std::max(reg.size(), dtx.size()) + 10;
        if (setrlimit(RLIMIT_FSIZE, &rl) != 0) std::_Exit(3);
        Store(q, "0");
        Store(p, "2");
        rl.rlim_cur = unlimited;
        if (setrlimit(RLIMIT_FSIZE, &rl) != 0) std::_Exit(3);
        Store(q, "1");
        Store(p, "3");
        const std::string reg_after = dir_.Read(kDay + "reg.txt");
        const std::string line = Cp1251ToUtf8(reg_after.substr(reg.size()));
        if (reg_after.compare(0, reg.size(), reg) != 0) std::_Exit(4);
        if (line != "09:05:01 Ячейка Сигнал Q Включение \r\n") std::_Exit(5);
        const auto recs = Records(dir_.Read(kDay + "P.dtx"));
        if (dir_.Read(kDay + "P.dtx").size() != 48 || recs[1].value != 3) std::_Exit(6);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// After history/ is moved away and a new one made in its place, the writer finds out within a
// second (it compares the day folder with its path) and the next records go to the new one.
TEST_F(DayArchiveTest, RecordsFollowAHistoryFolderMovedAway) {
  AddArchived();
  const int p = p_;
  const int q = q_;
  Build();
  Store(p, "1");
  Store(q, "0");
  Store(q, "1");
  std::filesystem::rename(dir_.file("history"), dir_.file("history.old"));
  std::filesystem::create_directory(dir_.file("history"));
  clock_.AdvanceMs(1000);
  Store(p, "2");
  Store(q, "0");
  const auto recs = Records(dir_.Read(kDay + "P.dtx"));
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].value, 2);
  EXPECT_EQ(Records(dir_.Read("history.old/2024/03/07/P.dtx")).size(), 1u);
  EXPECT_NE(Cp1251ToUtf8(dir_.Read(kDay + "reg.txt")).find("Q Отключение \r\n"), std::string::npos);
  EXPECT_EQ(svc_.Day_file_path(2024, 3, 7, "reg.txt"), dir_.file(kDay + "reg.txt"));
}

// Whether a child of this process may mount a tmpfs in a mount namespace of its own.
bool CanMountPrivately(const std::string& dir) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::unshare(CLONE_NEWNS) != 0) ::_exit(1);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(2);
    if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=1m") != 0) ::_exit(3);
    ::_exit(0);
  }
  int st = 0;
  return pid > 0 && ::waitpid(pid, &st, 0) == pid && WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

// A volume mounted over history/ gets the records from the writer's next check on, in a fresh
// process in a mount namespace of its own (skipped where the process may not mount).
TEST_F(DayArchiveTest, RecordsGoToAVolumeMountedOverHistory) {
  std::filesystem::create_directory(dir_.file("probe"));
  if (!CanMountPrivately(dir_.file("probe"))) GTEST_SKIP() << "no mount in a namespace of our own";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const int p = AddAnalog("P", 0, 0, 0, 0);
        Tag(p).Arch_Izmen = true;
        Build();
        Store(p, "1");
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", dir_.file("history").c_str(), "tmpfs", 0, "size=1m") != 0)
          std::_Exit(2);
        clock_.AdvanceMs(1000);
        Store(p, "2");
        const auto recs = Records(dir_.Read(kDay + "P.dtx"));
        if (recs.size() != 1 || recs[0].value != 2) std::_Exit(3);
        ::umount(dir_.file("history").c_str());
        if (Records(dir_.Read(kDay + "P.dtx")).size() != 1) std::_Exit(4);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// The day folder of a time: the same for every time of a day, the next one from midnight on,
// and below the program folder as it is now.
TEST(DayFolderTest, FollowsTheDayAndTheProgramFolder) {
  SetProgramDir("/srv/a");
  const TDateTime day = EncodeDateTime(2026, 12, 16, 0, 0, 0, 0);
  EXPECT_EQ(DayFolder(day + 0.25), "/srv/a/history/2026/12/16");
  EXPECT_EQ(DayFolder(day + 0.99999), "/srv/a/history/2026/12/16");
  EXPECT_EQ(DayFolder(day + 1), "/srv/a/history/2026/12/17");
  EXPECT_EQ(DayFolder(day), "/srv/a/history/2026/12/16");
  SetProgramDir("/srv/b");
  EXPECT_EQ(DayFolder(day + 0.5), "/srv/b/history/2026/12/16");
  EXPECT_EQ(DayFilePath(day + 0.5, "P.dtx"), "/srv/b/history/2026/12/16/P.dtx");
  EXPECT_EQ(DayFolder(EncodeDateTime(1899, 12, 29, 12, 0, 0, 0)), DayFolder(1899, 12, 29));
}

}  // namespace
}  // namespace tamrel::test
