// The archive writer on its own: records of many threads over more files than it may hold
// open keep their order per file and none is lost; a file removed or replaced while held
// open gets the next records; held files are closed when idle and at stop; a record is
// written without a Flush; running out of descriptors loses nothing.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "archive/day_writer.h"
#include "tests/support/tempdir.h"
#include "tests/support/wait.h"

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

// The first `count` names "f<j>" (j from `from`) whose files belong to the lane of `name`.
std::vector<std::string> NamesOfTheLaneOf(const std::string& name, size_t count, int from = 0) {
  std::vector<std::string> names;
  for (int j = from; names.size() < count; ++j)
    if (TDayWriter::LaneOf("f" + std::to_string(j)) == TDayWriter::LaneOf(name))
      names.push_back("f" + std::to_string(j));
  return names;
}

class DayWriterTest : public ::testing::Test {
 protected:
  std::string Folder() const { return dir_.path() + "/history/2024/03/07"; }
  std::string Read(const std::string& name) const {
    return dir_.Read("history/2024/03/07/" + name);
  }
  TempProgramDir dir_;
};

// Held none, a few, or all of the files.
class DayWriterOrderTest : public DayWriterTest, public ::testing::WithParamInterface<size_t> {};

TEST_P(DayWriterOrderTest, EveryThreadsRecordsArriveInTheirOrder) {
  constexpr int kThreads = 8, kFiles = 40, kEach = 300;
  TDayWriter w(GetParam());
  w.Start();
  std::vector<std::thread> threads;
  for (uint32_t t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (uint32_t k = 0; k < kEach; ++k)
        w.Append(Folder(), "f" + std::to_string((t + k) % kFiles) + ".dtx", Record(t, k), kRecord,
                 false);
    });
  for (auto& th : threads) th.join();
  w.Flush();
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
  w.Stop();
  EXPECT_EQ(OpenBelow(dir_.path()), 0);
}

INSTANTIATE_TEST_SUITE_P(OpenBudgets, DayWriterOrderTest, ::testing::Values(0, 2, 1000));

// With the folders watched, and with each write checking its file.
class DayWriterGoneTest : public DayWriterTest, public ::testing::WithParamInterface<bool> {};

TEST_P(DayWriterGoneTest, AFileGoneWhileHeldOpenGetsTheNextRecords) {
  struct Case {
    const char* what;
    std::function<void(const std::string& folder)> remove;
    bool other_kept;     // the other file of the folder keeps its first record
    bool watched_only;   // only a watch sees it
  };
  const Case cases[] = {
      {"file removed", [](const std::string& folder) { fs::remove(folder + "/P.dtx"); }, true,
       false},
      {"folders removed", [this](const std::string&) { fs::remove_all(dir_.file("history")); },
       false, false},
      {"file replaced",
       [](const std::string& folder) {
         const std::string other = folder + "/P.tmp";
         std::FILE* f = std::fopen(other.c_str(), "wb");
         std::fclose(f);
         fs::rename(other, folder + "/P.dtx");
       },
       true, false},
      {"folder moved away",
       [this](const std::string& folder) { fs::rename(folder, dir_.file("moved")); }, false,
       true},
  };
  for (const Case& c : cases) {
    if (c.watched_only && !GetParam()) continue;
    SCOPED_TRACE(c.what);
    TDayWriter w(10, 60, GetParam());
    w.Start();
    for (const char* name : {"P.dtx", "Q.dtx"}) w.Append(Folder(), name, Record(0, 1), kRecord, false);
    w.Flush();
    ASSERT_EQ(OpenBelow(dir_.path()), 2);  // held
    c.remove(Folder());
    for (const char* name : {"P.dtx", "Q.dtx"}) w.Append(Folder(), name, Record(0, 2), kRecord, false);
    w.Flush();
    EXPECT_EQ(Read("P.dtx"), Record(0, 2));
    EXPECT_EQ(Read("Q.dtx"), c.other_kept ? Record(0, 1) + Record(0, 2) : Record(0, 2));
    w.Stop();
    fs::remove_all(dir_.file("history"));
    fs::remove_all(dir_.file("moved"));
  }
}

// A file removed while its lane writes a batch, before the lane comes to it: the lane is
// held up opening a pipe of the batch (queued before the file, it is written first).
TEST_P(DayWriterGoneTest, AFileRemovedWhileABatchIsWrittenGetsItsRecords) {
  const std::string pipe_name = "p0";
  const std::string file_name = NamesOfTheLaneOf(pipe_name, 1).front();
  TDayWriter w(10, 60, GetParam());
  w.Start();
  w.Append(Folder(), file_name, Record(0, 1), kRecord, false);
  w.Flush();
  const std::string pipe = Folder() + "/" + pipe_name;
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0644), 0);
  w.Append(Folder(), pipe_name, "x", 0, false);
  w.Append(Folder(), file_name, Record(0, 2), kRecord, false);
  std::thread flush([&] { w.Flush(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the lane waits in the open
  fs::remove(Folder() + "/" + file_name);
  const int reader = ::open(pipe.c_str(), O_RDONLY);  // lets the open go on
  flush.join();
  ::close(reader);
  EXPECT_EQ(Read(file_name), Record(0, 2));
}

INSTANTIATE_TEST_SUITE_P(Watched, DayWriterGoneTest, ::testing::Bool());

// A day folder named by two paths (a link to it) has one watch for both: the files held
// under one path stay watched when those of the other are forgotten.
TEST_F(DayWriterTest, AFolderOfTwoNamesStaysWatched) {
  const std::string x = "f0";
  const std::string y = NamesOfTheLaneOf(x, 1, 1).front();
  fs::create_directories(Folder());
  const std::string link = dir_.file("link");
  fs::create_directory_symlink(Folder(), link);
  TDayWriter w(10, 0.3);
  w.Start();
  w.Append(link, x, "x\r\n", 0, true);
  w.Append(Folder(), y, "y\r\n", 0, true);
  w.Flush();
  // y stays in use; x goes idle and is forgotten with the folder's other name.
  EXPECT_TRUE(WaitFor([&] {
    w.Append(Folder(), y, "y\r\n", 0, true);
    w.Flush();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return OpenBelow(dir_.path()) == 1;
  }));
  fs::remove(Folder() + "/" + y);
  w.Append(Folder(), y, "after\r\n", 0, true);
  w.Flush();
  EXPECT_EQ(Read(y), "after\r\n");
}

TEST_F(DayWriterTest, HeldFilesAreClosedWhenIdleAndAtStop) {
  {
    TDayWriter w(100, 0.05);
    w.Start();
    for (int f = 0; f < 10; ++f) w.Append(Folder(), "f" + std::to_string(f), "x\r\n", 0, true);
    w.Flush();
    EXPECT_TRUE(WaitFor([&] { return OpenBelow(dir_.path()) == 0; }));
    // Forgotten files are opened again.
    w.Append(Folder(), "f0", "y\r\n", 0, true);
    w.Flush();
    EXPECT_EQ(Read("f0"), "x\r\ny\r\n");
  }
  TDayWriter w(100);
  w.Start();
  w.Append(Folder(), "f1", "z\r\n", 0, true);
  w.Flush();
  EXPECT_EQ(OpenBelow(dir_.path()), 1);
  w.Stop();
  EXPECT_EQ(OpenBelow(dir_.path()), 0);
  EXPECT_EQ(Read("f1"), "x\r\nz\r\n");
  // Stopped: written at once by the caller.
  w.Append(Folder(), "f1", "after\r\n", 0, true);
  EXPECT_EQ(Read("f1"), "x\r\nz\r\nafter\r\n");
}

TEST_F(DayWriterTest, ARecordIsWrittenWithoutAFlush) {
  TDayWriter w;
  w.Start();
  for (uint32_t k = 1; k <= 3; ++k) {
    w.Append(Folder(), "P.dtx", Record(0, k), kRecord, false);
    EXPECT_TRUE(WaitFor([&] { return Read("P.dtx").size() == k * kRecord; })) << k;
  }
}

// Many files of one lane: its table grows, and shrinks again when the idle files are
// forgotten; each file keeps its own records.
TEST_F(DayWriterTest, ManyFilesOfOneLane) {
  const std::vector<std::string> names = NamesOfTheLaneOf("f0", 150);
  TDayWriter w(40, 0.05);
  w.Start();
  auto append_all = [&](uint32_t seq) {
    for (uint32_t k = 0; k < names.size(); ++k) w.Append(Folder(), names[k], Record(k, seq), kRecord, false);
    w.Flush();
  };
  append_all(1);
  append_all(2);
  ASSERT_TRUE(WaitFor([&] { return OpenBelow(dir_.path()) == 0; }));  // idle: forgotten
  append_all(3);
  for (uint32_t k = 0; k < names.size(); ++k)
    EXPECT_EQ(Read(names[k]), Record(k, 1) + Record(k, 2) + Record(k, 3)) << names[k];
}

// The same file name in two day folders (records of the old day still coming after
// midnight): each folder's file gets its own records.
TEST_F(DayWriterTest, OneNameInTwoFolders) {
  const std::string next = dir_.path() + "/history/2024/03/08";
  TDayWriter w;
  w.Start();
  for (uint32_t k = 0; k < 6; ++k) w.Append(k % 2 ? next : Folder(), "P.dtx", Record(0, k), kRecord, false);
  w.Flush();
  EXPECT_EQ(Read("P.dtx"), Record(0, 0) + Record(0, 2) + Record(0, 4));
  EXPECT_EQ(dir_.Read("history/2024/03/08/P.dtx"), Record(0, 1) + Record(0, 3) + Record(0, 5));
}

// Threads that store to one file one after the other: the file has their records in the
// order they were stored, not grouped by thread.
TEST_F(DayWriterTest, OneFileFromThreadsInTurnKeepsTheirOrder) {
  constexpr int kThreads = 4, kEach = 200;
  TDayWriter w;
  w.Start();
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
  w.Flush();
  const std::string bytes = Read("P.dtx");
  ASSERT_EQ(bytes.size(), size_t{kThreads} * kEach * kRecord);
  for (uint32_t k = 0; k < kThreads * kEach; ++k) {
    uint32_t seq;
    std::memcpy(&seq, bytes.data() + k * kRecord + 4, 4);
    ASSERT_EQ(seq, k);
  }
}

// Threads that store once and end before the records are written: nothing is lost, at a
// flush and over a stop and a start.
TEST_F(DayWriterTest, RecordsOfThreadsThatEnded) {
  TDayWriter w;
  for (int round = 0; round < 3; ++round) {
    w.Start();
    std::vector<std::thread> threads;
    for (uint32_t t = 0; t < 40; ++t)
      threads.emplace_back([&, t] {
        w.Append(Folder(), "t" + std::to_string(t), Record(t, round), kRecord, false);
      });
    for (auto& th : threads) th.join();
    if (round == 1) w.Stop();
    else w.Flush();
  }
  w.Stop();
  for (uint32_t t = 0; t < 40; ++t)
    EXPECT_EQ(Read("t" + std::to_string(t)), Record(t, 0) + Record(t, 1) + Record(t, 2)) << t;
}

// One thread storing to several writers in turn, and to a writer made after another one
// ended.
TEST_F(DayWriterTest, AThreadStoringToSeveralWriters) {
  const std::string other = dir_.path() + "/history/2024/03/08";
  {
    TDayWriter a, b;
    a.Start();
    b.Start();
    for (uint32_t k = 0; k < 4; ++k) {
      a.Append(Folder(), "P.dtx", Record(0, k), kRecord, false);
      b.Append(other, "P.dtx", Record(1, k), kRecord, false);
    }
    a.Flush();
    b.Flush();
  }
  for (int round = 0; round < 2; ++round) {
    TDayWriter c;
    c.Start();
    c.Append(Folder(), "Q.dtx", Record(2, static_cast<uint32_t>(round)), kRecord, false);
  }
  EXPECT_EQ(Read("P.dtx"), Record(0, 0) + Record(0, 1) + Record(0, 2) + Record(0, 3));
  EXPECT_EQ(dir_.Read("history/2024/03/08/P.dtx"),
            Record(1, 0) + Record(1, 1) + Record(1, 2) + Record(1, 3));
  EXPECT_EQ(Read("Q.dtx"), Record(2, 0) + Record(2, 1));
}

// An empty record is a record: a flush waits for it and it creates its file.
TEST_F(DayWriterTest, AnEmptyRecordIsWrittenAtAFlush) {
  TDayWriter w;
  w.Start();
  w.Append(Folder(), "E", "", 0, false);
  auto flushed = std::async(std::launch::async, [&] { w.Flush(); });
  EXPECT_EQ(flushed.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  flushed.wait();
  EXPECT_TRUE(dir_.Exists("history/2024/03/07/E"));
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
        w.Start();
        constexpr int kFiles = 300;
        for (int round = 0; round < 2; ++round)
          for (int f = 0; f < kFiles; ++f)
            w.Append(folder, "f" + std::to_string(f), Record(0, static_cast<uint32_t>(round)),
                     kRecord, false);
        w.Flush();
        for (int f = 0; f < kFiles; ++f)
          if (dir.Read("history/2024/03/07/f" + std::to_string(f)) != Record(0, 0) + Record(0, 1))
            std::_Exit(10);
        w.Stop();
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tamrel::test
