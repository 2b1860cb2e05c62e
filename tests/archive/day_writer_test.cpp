// The archive writer on its own: records of many threads over more files than it may hold
// open keep their order per file and none is lost; each is in its file when Append returns;
// a file removed or replaced while held open, and a day folder moved away, get the next
// records; held files are closed when idle and at CloseAll; running out of descriptors
// loses nothing.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "archive/day_writer.h"
#include "core/datetime.h"
#include "tests/support/tempdir.h"

namespace tamrel::test {
namespace {

namespace fs = std::filesystem;

constexpr size_t kRecord = 8;

// A fixed-size record: the writing thread and its sequence number.
std::string Record(uint32_t thread, uint32_t seq) {
  std::string r(kRecord, '\0');
  std::memcpy(r.data(), &thread, 4);
  std::memcpy(r.data() + 4, &seq, 4);
  return r;
}

// Descriptors of this process open on files (not folders) below `folder`.
int OpenBelow(const std::string& folder) {
  int n = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const fs::path target = fs::read_symlink(e.path(), ec);
    if (ec || target.string().rfind(folder + "/", 0) != 0) continue;
    if (!fs::is_directory(fs::status(e.path(), ec))) ++n;
  }
  return n;
}

class DayWriterTest : public ::testing::Test {
 protected:
  std::string Folder() const { return dir_.path() + "/history/2024/03/07"; }
  std::string Read(const std::string& name) const {
    return dir_.Read("history/2024/03/07/" + name);
  }
  FakeClock clock_;
  ScopedClock scoped_clock_{clock_};
  TempProgramDir dir_;
};

// Held none, a few, or all of the files.
class DayWriterOrderTest : public DayWriterTest, public ::testing::WithParamInterface<size_t> {};

TEST_P(DayWriterOrderTest, EveryThreadsRecordsArriveInTheirOrder) {
  constexpr int kThreads = 8, kFiles = 40, kEach = 300;
  TDayWriter w(GetParam());
  std::vector<std::thread> threads;
  for (uint32_t t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (uint32_t k = 0; k < kEach; ++k)
        ASSERT_TRUE(w.Append(Folder(), "f" + std::to_string((t + k) % kFiles) + ".dtx",
                             Record(t, k), kRecord, false));
    });
  for (auto& th : threads) th.join();
  size_t total = 0;
  for (int f = 0; f < kFiles; ++f) {
    const std::string bytes = Read("f" + std::to_string(f) + ".dtx");
    ASSERT_EQ(bytes.size() % kRecord, 0u);
    std::vector<int64_t> last(kThreads, -1);
    for (size_t p = 0; p < bytes.size(); p += kRecord) {
      uint32_t t, k;
      std::memcpy(&t, bytes.data() + p, 4);
      std::memcpy(&k, bytes.data() + p + 4, 4);
      ASSERT_LT(t, uint32_t{kThreads});
      EXPECT_GT(int64_t{k}, last[t]) << "file " << f << " thread " << t;
      last[t] = k;
    }
    total += bytes.size() / kRecord;
  }
  EXPECT_EQ(total, size_t{kThreads} * kEach);
  EXPECT_LE(OpenBelow(dir_.path()), static_cast<int>(GetParam()));
  w.CloseAll();
  EXPECT_EQ(OpenBelow(dir_.path()), 0);
}

INSTANTIATE_TEST_SUITE_P(OpenBudgets, DayWriterOrderTest, ::testing::Values(0, 2, 1000));

TEST_F(DayWriterTest, ARecordIsInItsFileWhenAppendReturns) {
  TDayWriter w;
  for (uint32_t k = 1; k <= 3; ++k) {
    ASSERT_TRUE(w.Append(Folder(), "P.dtx", Record(0, k), kRecord, false));
    EXPECT_EQ(Read("P.dtx").size(), k * kRecord) << k;
  }
  // An empty record is a record: it creates its file.
  EXPECT_TRUE(w.Append(Folder(), "E", "", 0, false));
  EXPECT_TRUE(dir_.Exists("history/2024/03/07/E"));
}

// Each is found when the writer next checks the folder, at the first record after the check
// period.
TEST_F(DayWriterTest, AFileOrFolderGoneWhileHeldOpenGetsTheNextRecords) {
  struct Case {
    const char* what;
    std::function<void(const std::string& folder)> remove;
    bool other_kept;  // the other file of the folder keeps its first record
  };
  const Case cases[] = {
      {"file removed", [](const std::string& folder) { fs::remove(folder + "/P.dtx"); }, true},
      {"folders removed", [this](const std::string&) { fs::remove_all(dir_.file("history")); },
       false},
      {"file replaced",
       [](const std::string& folder) {
         const std::string other = folder + "/P.tmp";
         std::FILE* f = std::fopen(other.c_str(), "wb");
         std::fclose(f);
         fs::rename(other, folder + "/P.dtx");
       },
       true},
      {"day folder moved away",
       [this](const std::string& folder) { fs::rename(folder, dir_.file("moved")); }, false},
      {"history moved away and made again",
       [this](const std::string&) {
         fs::rename(dir_.file("history"), dir_.file("moved"));
         fs::create_directory(dir_.file("history"));
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TDayWriter w(10);
    for (const char* name : {"P.dtx", "Q.dtx"}) w.Append(Folder(), name, Record(0, 1), kRecord, false);
    ASSERT_EQ(OpenBelow(dir_.path()), 2);  // held
    c.remove(Folder());
    clock_.AdvanceMs(TDayWriter::kFolderCheck.count());
    for (const char* name : {"P.dtx", "Q.dtx"}) w.Append(Folder(), name, Record(0, 2), kRecord, false);
    EXPECT_EQ(Read("P.dtx"), Record(0, 2));
    EXPECT_EQ(Read("Q.dtx"), c.other_kept ? Record(0, 1) + Record(0, 2) : Record(0, 2));
    // And so do the records after them.
    w.Append(Folder(), "Q.dtx", Record(0, 3), kRecord, false);
    EXPECT_EQ(Read("Q.dtx"), (c.other_kept ? Record(0, 1) : "") + Record(0, 2) + Record(0, 3));
    w.CloseAll();
    fs::remove_all(dir_.file("history"));
    fs::remove_all(dir_.file("moved"));
  }
}

// The day folder is compared with its path once per check period: a move within the period
// is found at the first record after it.
TEST_F(DayWriterTest, AMovedFolderIsFoundAtTheFirstRecordAfterTheCheckPeriod) {
  TDayWriter w;
  w.Append(Folder(), "P.dtx", Record(0, 1), kRecord, false);
  fs::rename(dir_.file("history"), dir_.file("moved"));
  clock_.AdvanceMs(TDayWriter::kFolderCheck.count() - 1);
  w.Append(Folder(), "P.dtx", Record(0, 2), kRecord, false);
  EXPECT_FALSE(dir_.Exists("history"));
  clock_.AdvanceMs(1);
  w.Append(Folder(), "P.dtx", Record(0, 3), kRecord, false);
  EXPECT_EQ(Read("P.dtx"), Record(0, 3));
  EXPECT_EQ(dir_.Read("moved/2024/03/07/P.dtx"), Record(0, 1) + Record(0, 2));
}

TEST_F(DayWriterTest, HeldFilesAreClosedWhenIdleAndAtCloseAll) {
  TDayWriter w(100, 60);
  for (int f = 0; f < 10; ++f) w.Append(Folder(), "f" + std::to_string(f), "x\r\n", 0, true);
  EXPECT_EQ(OpenBelow(dir_.path()), 10);
  // A minute later a record of another file closes those that went unused.
  clock_.AdvanceMs(61000);
  w.Append(Folder(), "g", "y\r\n", 0, true);
  EXPECT_EQ(OpenBelow(dir_.path()), 1);
  // Closed files are opened again.
  w.Append(Folder(), "f0", "y\r\n", 0, true);
  EXPECT_EQ(Read("f0"), "x\r\ny\r\n");
  EXPECT_EQ(OpenBelow(dir_.path()), 2);
  w.CloseAll();
  EXPECT_EQ(OpenBelow(dir_.path()), 0);
  w.Append(Folder(), "f0", "z\r\n", 0, true);
  EXPECT_EQ(Read("f0"), "x\r\ny\r\nz\r\n");
}

// More files than may be held: each keeps its own records, and no more than the share stays
// open.
TEST_F(DayWriterTest, MoreFilesThanMayBeHeld) {
  TDayWriter w(40);
  constexpr uint32_t kFiles = 150;
  for (uint32_t seq = 1; seq <= 3; ++seq)
    for (uint32_t k = 0; k < kFiles; ++k)
      w.Append(Folder(), "f" + std::to_string(k), Record(k, seq), kRecord, false);
  EXPECT_EQ(OpenBelow(dir_.path()), 40);
  for (uint32_t k = 0; k < kFiles; ++k)
    EXPECT_EQ(Read("f" + std::to_string(k)), Record(k, 1) + Record(k, 2) + Record(k, 3)) << k;
}

// The same file name in two day folders (records of the old day still coming after
// midnight): each folder's file gets its own records.
TEST_F(DayWriterTest, OneNameInTwoFolders) {
  const std::string next = dir_.path() + "/history/2024/03/08";
  TDayWriter w;
  for (uint32_t k = 0; k < 6; ++k) w.Append(k % 2 ? next : Folder(), "P.dtx", Record(0, k), kRecord, false);
  EXPECT_EQ(Read("P.dtx"), Record(0, 0) + Record(0, 2) + Record(0, 4));
  EXPECT_EQ(dir_.Read("history/2024/03/08/P.dtx"), Record(0, 1) + Record(0, 3) + Record(0, 5));
}

// Threads that store to one file one after the other: the file has their records in the
// order they were stored.
TEST_F(DayWriterTest, OneFileFromThreadsInTurnKeepsTheirOrder) {
  constexpr int kThreads = 4, kEach = 200;
  TDayWriter w;
  std::mutex turn;
  uint32_t next = 0;
  std::vector<std::thread> threads;
  for (uint32_t t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int k = 0; k < kEach; ++k) {
        std::lock_guard<std::mutex> g(turn);
        w.Append(Folder(), "P.dtx", Record(t, next++), kRecord, false);
      }
    });
  for (auto& th : threads) th.join();
  const std::string bytes = Read("P.dtx");
  ASSERT_EQ(bytes.size(), size_t{kThreads} * kEach * kRecord);
  for (uint32_t k = 0; k < kThreads * kEach; ++k) {
    uint32_t seq;
    std::memcpy(&seq, bytes.data() + k * kRecord + 4, 4);
    ASSERT_EQ(seq, k);
  }
}

// One thread storing to several writers in turn, and to a writer made after another one
// ended.
TEST_F(DayWriterTest, AThreadStoringToSeveralWriters) {
  const std::string other = dir_.path() + "/history/2024/03/08";
  {
    TDayWriter a, b;
    for (uint32_t k = 0; k < 4; ++k) {
      a.Append(Folder(), "P.dtx", Record(0, k), kRecord, false);
      b.Append(other, "P.dtx", Record(1, k), kRecord, false);
    }
  }
  for (int round = 0; round < 2; ++round) {
    TDayWriter c;
    c.Append(Folder(), "Q.dtx", Record(2, static_cast<uint32_t>(round)), kRecord, false);
  }
  EXPECT_EQ(Read("P.dtx"), Record(0, 0) + Record(0, 1) + Record(0, 2) + Record(0, 3));
  EXPECT_EQ(dir_.Read("history/2024/03/08/P.dtx"),
            Record(1, 0) + Record(1, 1) + Record(1, 2) + Record(1, 3));
  EXPECT_EQ(Read("Q.dtx"), Record(2, 0) + Record(2, 1));
}

// The process's descriptor limit is lowered in a fresh process of its own.
TEST(DayWriterFreshProcess, RunningOutOfDescriptorsLosesNothing) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        TempProgramDir dir;
        const std::string folder = dir.path() + "/history/2024/03/07";
        rlimit rl{};
        getrlimit(RLIMIT_NOFILE, &rl);
        rl.rlim_cur = 96;
        if (setrlimit(RLIMIT_NOFILE, &rl) != 0) std::_Exit(2);
        TDayWriter w(1000);  // more than the process can hold
        constexpr int kFiles = 300;
        for (int round = 0; round < 2; ++round)
          for (int f = 0; f < kFiles; ++f)
            if (!w.Append(folder, "f" + std::to_string(f), Record(0, static_cast<uint32_t>(round)),
                          kRecord, false))
              std::_Exit(9);
        for (int f = 0; f < kFiles; ++f)
          if (dir.Read("history/2024/03/07/f" + std::to_string(f)) != Record(0, 0) + Record(0, 1))
            std::_Exit(10);
        w.CloseAll();
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tamrel::test
