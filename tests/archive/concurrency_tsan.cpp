// Writers on many threads: the history ring under 8 writers keeps its slot, position and id
// together (ids consecutive in ring order), and concurrent change files and journal lines
// lose nothing.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/codepage.h"
#include "tests/archive/archive_fixture.h"

namespace tamrel::test {
namespace {

class ArchiveConcurrencyTest : public ArchiveTest {};

TEST_F(ArchiveConcurrencyTest, HistoryRingOrderUnderEightWriters) {
  // 8 writers each add 2000 entries, so 16000 must all be accepted while the ring wraps many
  // times.
  EnableHistory();
  THistoryRing ring;
  constexpr int kThreads = 8, kEach = 2000;
  std::vector<std::thread> threads;
  std::atomic<int> stored{0};
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int k = 0; k < kEach; ++k) {
        THistory_Alarms h;
        h.importance = 3;
        h.Zagolovok = std::to_string(t);
        h.Text1 = std::to_string(k);
        // Only adds the ring reports as stored are counted, atomically across writers.
        if (ring.Add_history_alarm(h)) ++stored;
      }
    });
  // A reader of the whole ring meanwhile.
  std::thread reader([&] {
    // The result is discarded: the reader only makes whole-ring reads overlap the writes.
    for (int k = 0; k < 500; ++k) (void)ring.InOrder();
  });
  for (auto& th : threads) th.join();
  reader.join();
  EXPECT_EQ(stored.load(), kThreads * kEach);
  const auto s = ring.Snapshot();
  // 16000 entries: the last id is 16000 mod 30 (= 10), the position 16000 mod 15 (= 10).
  EXPECT_EQ(s.id, (kThreads * kEach - 1) % 30 + 1);
  EXPECT_EQ(s.pos, (kThreads * kEach - 1) % 15 + 1);
  const auto order = ring.InOrder();
  ASSERT_EQ(order.size(), 15u);
  // Ids wrap from 30 to 1, since 30 % 30 + 1 = 1, so each neighbour in ring order must be the next
  // id.
  for (size_t k = 1; k < order.size(); ++k) EXPECT_EQ(order[k].id, order[k - 1].id % 30 + 1);
  // Each writer's own entries stay in its order.
  std::map<std::string, int> last;
  for (const auto& e : order) {
    // Zagolovok holds the writer's index and Text1 its sequence number. A writer's later entry
    // must therefore carry a larger number than its earlier one.
    const int v = std::stoi(e.Text1);
    auto it = last.find(e.Zagolovok);
    if (it != last.end()) {
      EXPECT_GT(v, it->second);
    }
    last[e.Zagolovok] = v;
  }
}

TEST_F(ArchiveConcurrencyTest, ConcurrentChangeFilesAndJournalLoseNothing) {
  // Fixing the date puts every file under history/2024/03/07/, the folder read below.
  clock_.Set(EncodeDateTime(2024, 3, 7, 10, 0, 0));
  constexpr int kThreads = 8, kEach = 200;
  std::vector<int> tags;
  for (int t = 0; t < kThreads; ++t) {
    const int n = AddDiscrete("D" + std::to_string(t), 0);
    Tag(n).Arch_Ghurnal = true;
    Tag(n).Arch_Izmen = true;
    tags.push_back(n);
  }
  Build();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      const int n = tags[static_cast<size_t>(t)];
      for (int k = 0; k < kEach; ++k) {
        // Every thread appends 24-byte records to the one file shared.dtx: 8 × 200 × 24 = 38400
        // bytes expected.
        svc_.Write_dtx_history("shared", 1, k);  // one file, many writers
        svc_.Write_reg_txt(n, k % 2 ? "1" : "0");
        // Stores alternate between "0" and "1", so each one after the first is a change. Each of
        // the 200 stores writes one record to the tag's own file.
        Store(n, k % 2 ? "1" : "0");
      }
    });
  for (auto& th : threads) th.join();
  const std::string day = "history/2024/03/07/";
  EXPECT_EQ(dir_.Read(day + "shared.dtx").size(), size_t{kThreads} * kEach * 24);
  for (int t = 0; t < kThreads; ++t)
    EXPECT_EQ(dir_.Read(day + "D" + std::to_string(t) + ".dtx").size(), size_t{kEach} * 24);
  const std::string reg = Cp1251ToUtf8(dir_.Read(day + "reg.txt"));
  size_t lines = 0;
  // Counts the CRLF pairs, stepping past each pair so none is counted twice.
  for (size_t p = 0; (p = reg.find("\r\n", p)) != std::string::npos; p += 2) ++lines;
  // Written directly: every call; through the fan-out: every change after the first.
  EXPECT_EQ(lines, size_t{kThreads} * (kEach + kEach - 1));
}

TEST_F(ArchiveConcurrencyTest, AlarmPassWhileValuesChangeAndReadersRead) {
  EnableHistory();
  std::vector<int> tags;
  for (int k = 0; k < 16; ++k) {
    tags.push_back(AddAnalog("A" + std::to_string(k), 0, 10, 90, 100));
    // The discrete importances alternate between 1 and 3.
    tags.push_back(AddDiscrete("D" + std::to_string(k), k % 2 ? 1 : 3));
  }
  Build();
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (int t = 0; t < 8; ++t)
    writers.emplace_back([&, t] {
      // Relative to the limits 0, 10, 90 and 100, these texts fall above hi, above hihi, normal,
      // below lolo, unreadable, and between lolo and lo.
      const char* analog[] = {"95", "105", "50", "-1", "??", "5"};
      for (int k = 0; !stop.load(); ++k) {
        // Each thread starts at a different tag; for example t = 1, k = 0 gives tags[7].
        const int n = tags[static_cast<size_t>((t * 7 + k) % tags.size())];
        const bool discrete = Tag(n).diskr_perem;
        Store(n, discrete ? (k % 2 ? "1" : "0") : analog[k % 6], !discrete && k % 6 == 4 ? 0 : 192);
      }
    });
  std::atomic<int> parsed{0};
  std::thread reader([&] {
    while (!stop.load()) {
      const std::string doc = svc_.Alarms_JSON();
      if (!doc.empty() && nlohmann::json::accept(doc)) ++parsed;
      (void)svc_.History_alarms();
      // Acknowledges the first tag's alarm while the steps run.
      svc_.Kvitir_alarm(tags[0]);
    }
  });
  // At least 200 passes, and on until the reader has seen some documents.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // At least 200 steps are taken. Stepping then goes on while fewer than 20 documents have parsed,
  // bounded by the 20-second deadline.
  for (int k = 0; k < 200 || (parsed.load() < 20 && std::chrono::steady_clock::now() < end); ++k)
    svc_.Periodic_step();
  stop = true;
  for (auto& th : writers) th.join();
  reader.join();
  // One more step after every thread has ended, so the final document comes from a quiet table.
  svc_.Periodic_step();
  EXPECT_TRUE(nlohmann::json::accept(svc_.Alarms_JSON()));
  // Only more than zero is required, since the deadline can end the loop before 20 documents
  // parse.
  EXPECT_GT(parsed.load(), 0);
}

}  // namespace
}  // namespace tamrel::test
