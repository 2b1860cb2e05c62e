// Log writers, cnf.ini, the program folder and the shared utility classes.
#include <gtest/gtest.h>
#include <unistd.h>
#include <atomic>

#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "core/datetime.h"
#include "core/log.h"
#include "core/progdir.h"
#include "core/utils.h"
#include "tests/support/tempdir.h"

namespace tamrel {
namespace {

std::vector<std::string> Lines(const std::string& bytes) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < bytes.size()) {
    size_t e = bytes.find("\r\n", pos);
    if (e == std::string::npos) {
      out.push_back(bytes.substr(pos) + "<no CRLF>");
      break;
    }
    out.push_back(bytes.substr(pos, e - pos));
    pos = e + 2;
  }
  return out;
}

TEST(Log, WriteLogLineFormatAndCodePage) {
  test::TempProgramDir dir;
  FakeClock fc(EncodeDateTime(2024, 3, 7, 9, 5, 3, 42));
  ScopedClock scope(fc);
  Write_log("Cтарт сервиса", "log_service.txt");
  Log_to_file_cs("Команда A=1", "write_to_tags.txt");
  Log_to_file_nocs("line\r\nbreak", "crit_sect.txt");
  EXPECT_EQ(dir.Read("log_service.txt"),
            "07.03.2024 09:05:03 C\xF2\xE0\xF0\xF2 \xF1\xE5\xF0\xE2\xE8\xF1\xE0\r\n");
  EXPECT_EQ(dir.Read("write_to_tags.txt"),
            "07-03-2024 09:05:03.042 \xCA\xEE\xEC\xE0\xED\xE4\xE0 A=1\r\n");
  EXPECT_EQ(dir.Read("crit_sect.txt"), "07-03-2024 09:05:03.042 line  break\r\n");
}

// A log file that has reached its bound is renamed to "<name>.old" (an older one replaced)
// and started anew with the next line; the line that took it over the bound is whole at the
// end of the old file. The same for each of the three writers.
TEST(Log, AFileAtItsBoundBecomesOldAndStartsAnew) {
  test::TempProgramDir dir;
  const struct {
    const char* file;
    void (*write)(std::string_view, std::string_view);
  } writers[] = {{"log_service.txt", Write_log}, {"write_to_tags.txt", Log_to_file_cs},
                 {"crit_sect.txt", Log_to_file_nocs}};
  for (const auto& w : writers) {
    SCOPED_TRACE(w.file);
    dir.Write(std::string(w.file) + ".old", "older\r\n");
    // Ten octets below the bound (a sparse file of zeros).
    dir.Write(w.file, "");
    ASSERT_EQ(::truncate(dir.file(w.file).c_str(), static_cast<off_t>(kLogFileBound - 10)), 0);
    const std::string crossing(100, 'c');
    w.write(crossing, w.file);
    const std::string full = dir.Read(w.file);
    ASSERT_GT(full.size(), kLogFileBound);
    EXPECT_EQ(full.substr(full.size() - 102), crossing + "\r\n");
    w.write("next", w.file);
    EXPECT_EQ(dir.Read(std::string(w.file) + ".old"), full);
    const std::vector<std::string> lines = Lines(dir.Read(w.file));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].substr(lines[0].size() - 5), " next");
  }
}

TEST(Log, AppendsAndFailures) {
  test::TempProgramDir dir;
  Write_log("one", "a.txt");
  Write_log("two", "a.txt");
  EXPECT_EQ(Lines(dir.Read("a.txt")).size(), 2u);
  // A folder that does not exist: nothing written, nothing raised.
  EXPECT_NO_THROW(Write_log("x", "missing_dir/a.txt"));
  EXPECT_NO_THROW(Log_to_file_nocs("x", "missing_dir/a.txt"));
  EXPECT_FALSE(dir.Exists("missing_dir"));
  // The locked writer lets the failure reach its caller.
  EXPECT_THROW(Log_to_file_cs("x", "missing_dir/a.txt"), std::runtime_error);
  // '\' in a fixed name is a folder separator.
  dir.Write("sub/.keep", "");
  Write_log("in sub", "sub\\b.txt");
  EXPECT_TRUE(dir.Exists("sub/b.txt"));
}

TEST(Log, NoLineLostWithEightThreadsOnOneFile) {
  test::TempProgramDir dir;
  constexpr int kThreads = 8, kLines = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) {
        const std::string text = "поток " + std::to_string(t) + " строка " + std::to_string(i);
        if (i % 2) Write_log(text, "shared.txt");
        else Log_to_file_cs(text, "shared.txt");
      }
    });
  for (auto& th : threads) th.join();
  auto lines = Lines(dir.Read("shared.txt"));
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
  std::set<std::string> seen;
  for (const auto& l : lines) {
    auto pos = l.find("\xEF\xEE\xF2\xEE\xEA ");  // "поток " in windows-1251
    ASSERT_NE(pos, std::string::npos) << l;
    seen.insert(l.substr(pos));
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
}

TEST(Log, ReadCnfIniSwitch) {
  const struct {
    const char* content;  // nullptr: no file
    bool on;
  } rows[] = {
      {"[Save_Obmen_v_File]\r\nSave_Obmen_v_File=1\r\n", true},
      {"[save_obmen_v_file]\r\nsave_obmen_v_file=5\r\n", true},
      {"[Save_Obmen_v_File]\r\nSave_Obmen_v_File=0\r\n", false},
      {"[Save_Obmen_v_File]\r\nOther=1\r\n", false},
      {"[Other]\r\nSave_Obmen_v_File=1\r\n", false},
      {nullptr, false},
  };
  for (const auto& r : rows) {
    test::TempProgramDir dir;
    if (r.content) dir.Write("cnf.ini", r.content);
    Save_Obmen_v_File_flag = !r.on;
    ReadCnfIni();
    EXPECT_EQ(Save_Obmen_v_File_flag.load(), r.on) << (r.content ? r.content : "(no file)");
  }
}

TEST(ProgramDir, PathsAndSafeNames) {
  SetProgramDir("/opt/tamrel/");
  EXPECT_EQ(ProgramDir(), "/opt/tamrel");
  EXPECT_EQ(ProgPath("log_service.txt"), "/opt/tamrel/log_service.txt");
  EXPECT_EQ(ProgPath("plg\\plg_iec104.dll"), "/opt/tamrel/plg/plg_iec104.dll");
  for (const char* bad : {"a/b", "a\\b", "..", "x..y"}) EXPECT_FALSE(IsSafeNameComponent(bad)) << bad;
  EXPECT_FALSE(IsSafeNameComponent(std::string_view("a\0b", 3)));
  EXPECT_TRUE(IsSafeNameComponent("Tag_1.dtx"));
  EXPECT_TRUE(IsSafeNameComponent("Датчик"));
  for (const char* ok : {"set.ini", "ini\\set.ini", "a/b/c.ini", "x..y.ini"})
    EXPECT_TRUE(IsInsideProgramDir(ok)) << ok;
  for (const char* bad : {"", "../x.ini", "a\\..\\..\\x", "/etc/x.ini", "\\x.ini", "C:\\x.ini", "a/.."})
    EXPECT_FALSE(IsInsideProgramDir(bad)) << bad;
}

// Each thread keeps a copy of the folder: a move made on another thread reaches it at its
// next read.
TEST(ProgramDir, AThreadsCopyFollowsAMoveMadeElsewhere) {
  SetProgramDir("/srv/a");
  std::atomic<int> step{0};
  std::vector<std::string> seen;
  std::thread reader([&] {
    seen.push_back(ProgramDir());
    step = 1;
    while (step != 2) std::this_thread::yield();
    seen.push_back(ProgramDir());
    seen.push_back(ProgPath("log_service.txt"));
  });
  while (step != 1) std::this_thread::yield();
  SetProgramDir("/srv/b/");
  step = 2;
  reader.join();
  EXPECT_EQ(seen, (std::vector<std::string>{"/srv/a", "/srv/b", "/srv/b/log_service.txt"}));
}

TEST(Flag, OperationsAndText) {
  TFLAG f;
  EXPECT_FALSE(f.Operation(FSet, 35));  // bit 35 and 31 = 3
  EXPECT_EQ(f.fln, 8);
  EXPECT_TRUE(f.Operation(FYes, 3));
  EXPECT_FALSE(f.Operation(FNo, 3));
  f.Operation(FSet, 31);
  EXPECT_EQ(static_cast<uint32_t>(f.fln), 0x80000008u);
  f.Operation(FClear, 3);
  EXPECT_TRUE(f.Operation(FNo, 3));
  EXPECT_EQ(f.ToString(), "(80000000h)");
  f.Operation(FClearAll, 0);
  EXPECT_EQ(f.fln, 0);
  EXPECT_EQ(TFLAG(0x41).ToString(), "(0041h)");
  int32_t w = 0;
  SetBits(w, 0x5);
  EXPECT_TRUE(BitsYes(w, 0x4));
  ClearBits(w, 0x4);
  EXPECT_FALSE(BitsYes(w, 0x4));
  SetClearBits(w, 0x10, 1);
  EXPECT_EQ(w, 0x11);
  SetClearBits(w, 0x10, 2);  // anything but 1 clears
  EXPECT_EQ(w, 0x1);
}

TEST(TimeChecker, StopwatchOnTheMonotonicClock) {
  // Started at 23:59:59.500, read at 00:00:00.200 of the next day: 700 ms.
  FakeClock fc(EncodeDateTime(2024, 1, 1, 23, 59, 59, 500));
  ScopedClock scope(fc);
  TTimeCheckPause t(1);
  EXPECT_TRUE(t.Started());
  fc.AdvanceMs(700);
  EXPECT_EQ(t.TimeFromStart(), 700);
  // A wall-clock step does not disturb it.
  fc.Set(EncodeDateTime(2020, 1, 1));
  EXPECT_EQ(t.TimeFromStart(), 700);
}

TEST(TimeChecker, CheckExpireModes) {
  FakeClock fc;
  ScopedClock scope(fc);
  TTimeCheckPause stop_mode(1);
  fc.AdvanceMs(1500);
  EXPECT_TRUE(stop_mode.CheckExpire(1000, 0));
  EXPECT_FALSE(stop_mode.Started());
  fc.AdvanceMs(10);
  EXPECT_TRUE(stop_mode.CheckExpire(1000, 0));  // keeps reporting until started again

  TTimeCheckPause restart(1);
  fc.AdvanceMs(1001);
  EXPECT_TRUE(restart.CheckExpire(1000, 1));
  EXPECT_FALSE(restart.CheckExpire(1000, 1));  // restarted from that reading
  fc.AdvanceMs(1000);
  EXPECT_FALSE(restart.CheckExpire(1000, 1));  // not more than the pause
  fc.AdvanceMs(1);
  EXPECT_TRUE(restart.CheckExpire(1000, 2));   // other mode: left as it is
  EXPECT_TRUE(restart.CheckExpire(1000, 2));

  TTimeChecker unstarted(5);
  EXPECT_FALSE(unstarted.Started());
  EXPECT_EQ(unstarted.tmstamp0, 0);
}

TEST(Helpers, StringAndTimeTable) {
  EXPECT_EQ(BufToHexStr("\x68\x04\x07\x00", 4, ""), "68 04 07 00 ");
  EXPECT_EQ(BufToHexStr(std::string_view("\xFF", 1), "tx: "), "tx: FF ");
  EXPECT_EQ(Cut_str("abcdef", 4), "abc");
  EXPECT_EQ(Cut_str("abc", 4), "abc");
  EXPECT_EQ(Cut_str("abcd", 4), "abc");
  EXPECT_EQ(Cut_str("абвгде", 4), "абв");  // counts characters, not bytes
  EXPECT_EQ(Escape_backslash("a\\b", false), "a\\\\b");
  EXPECT_EQ(Escape_backslash("a\\b", true), "a\\b");
  EXPECT_EQ(Safe_name_chars("a.b,c", true), "a.b_c");
  EXPECT_EQ(Safe_name_chars("a.b,c", false), "a_b_c");
  EXPECT_EQ(Safe_name_chars("!@#$^*=+,<>?:;'\"`ok", true), "_________________ok");
  EXPECT_EQ(Safe_name_chars("", false), "");
  FakeClock fc(44000.5);
  ScopedClock scope(fc);
  EXPECT_DOUBLE_EQ(Time_or_Now(0.5), 44000.5);
  EXPECT_DOUBLE_EQ(Time_or_Now(1.0), 1.0);
  EXPECT_DOUBLE_EQ(Time_or_Now(45000.25), 45000.25);
}

TEST(Helpers, HaltErrorExitsWithCodeOne) {
  EXPECT_EXIT(HaltError("signal list full"), ::testing::ExitedWithCode(1), "");
}

}  // namespace
}  // namespace tamrel
