// The device command queue: building a write from a command, the refusals, the order and
// capacity of the queue, the shared shadow word of bit commands, and the stop.
#include "modbus/mb_write_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/codepage.h"
#include "core/value_path.h"
#include "tests/support/tag_fixture.h"

namespace tamrel {
namespace {

class MbWriteQueue : public test::TagTableTest {
 protected:
  // A tag of device 1 ("Ячейка") with that binding.
  int Bound(TDeviceTagBinding b) {
    const int n = AddTag("t" + std::to_string(count_ + 1), kSlotDevice);
    Tag(n).ModBus_dev_Nomer = b.dev;
    Tag(n).ModBus_Nomer_REG = b.reg;
    binds_.resize(static_cast<size_t>(n) + 1);
    binds_[static_cast<size_t>(n)] = std::move(b);
    return n;
  }
  void Publish() {
    Load();
    binds_.resize(static_cast<size_t>(count_) + 1);
    q_.Bind(binds_, {"", "Ячейка", "Ячейка 2", "Ячейка 3"});
  }
  std::string LogText() const { return Cp1251ToUtf8(dir_.Read("log_service.txt")); }
  TCurWriteTU Take() {
    const std::optional<TCurWriteTU> w = q_.Current();
    EXPECT_TRUE(w.has_value());
    if (!w) return {};
    q_.ClearCurrent(w->id);
    q_.NextWriteTU(true);
    return *w;
  }

  TDeviceBindings binds_;
  TDeviceWriteQueue q_;
};

TDeviceTagBinding Coil(int reg) { return {1, 1, 0, reg, 0, 0, 0, "", "", false}; }
TDeviceTagBinding Holding(int reg, int type4, int order = 0) { return {1, 2, 4, reg, type4, 0, order, "", "", false}; }
TDeviceTagBinding BitOf(int reg, int bit) { return {1, 3, 5, reg, 0, bit, 0, "", "", false}; }

TEST_F(MbWriteQueue, CommandsToWrites) {
  const int coil = Bound(Coil(11));
  const int u16 = Bound(Holding(100, kMbUint16));
  const int i16 = Bound(Holding(101, kMbInt16));
  const int u32 = Bound(Holding(102, kMbUint32, 2));
  const int i32 = Bound(Holding(104, kMbInt32));
  const int o16 = Bound(Holding(106, kMbOffset16));
  const int f32 = Bound(Holding(107, kMbFloat32, 2));
  const int input_reg = Bound({1, 4, 3, 300, kMbUint16, 0, 0, "", "", false});
  const int discrete = Bound({1, 5, 1, 7, 0, 0, 0, "", "", false});
  const int odd_type = Bound(Holding(109, 7));
  const int with_text = Bound({1, 1, 0, 12, 0, 0, 0, "050000FF00", "", false});
  const int bad_text = Bound({1, 1, 0, 13, 0, 0, 0, "05XX", "", true});
  const int bit17 = Bound(BitOf(200, 17));
  const int unbound = AddTag("free", kSlotDevice);
  Publish();
  struct Row {
    int tag;
    const char* value;
    const char* refused;  // "" = accepted
    double written;
  };
  const Row rows[] = {
      {coil, "True", "", 1},
      {coil, "False", "", 0},
      {coil, "1.0", "", 1},
      {coil, "??", "значение не число", 0},
      {coil, "???", "значение не число", 0},
      {coil, "abc", "значение не число", 0},
      {coil, "", "значение не число", 0},
      {coil, "1,5", "значение не число", 0},
      {coil, "2", "значение вне 0..1 для катушки", 0},
      {coil, "-1", "значение вне 0..1 для катушки", 0},
      {coil, "0.5", "значение вне 0..1 для катушки", 0},
      {u16, "65535", "", 65535},
      {u16, "65535.4", "", 65535.4},
      {u16, "65535.5", "значение вне диапазона типа 0", 0},
      {u16, "-1", "значение вне диапазона типа 0", 0},
      {u16, " 12 ", "", 12},
      {i16, "-32768", "", -32768},
      {i16, "32768", "значение вне диапазона типа 1", 0},
      {u32, "-4294967295", "", -4294967295.0},
      {u32, "4294967296", "значение вне диапазона типа 2", 0},
      {i32, "-2147483648", "", -2147483648.0},
      {i32, "2147483648", "значение вне диапазона типа 3", 0},
      {o16, "32767", "", 32767},
      {o16, "-32769", "значение вне диапазона типа 4", 0},
      {f32, "1e38", "", 1e38},
      {f32, "1e39", "значение вне диапазона типа 5", 0},
      {f32, "-0.25", "", -0.25},
      {input_reg, "5", "", 5},
      {discrete, "1", "тип регистра 1 не записывается", 0},
      {odd_type, "1", "тип значения 7 не записывается", 0},
      {with_text, "7", "", 7},  // sent as the On text: no range for the coil
      {with_text, "0", "", 0},
      {bad_text, "1", "строка команды тэга отклонена при загрузке", 0},
      {bit17, "1", "номер бита 17 вне 1..16", 0},
      {unbound, "1", "тэг не привязан к устройству", 0},
      {99, "1", "тэг не привязан к устройству", 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << "tag " << r.tag << " value \"" << r.value << "\"");
    dir_.Write("log_service.txt", "");
    q_.QueueWriteTU(r.tag, r.value);
    const std::optional<TCurWriteTU> w = q_.Current();
    if (*r.refused) {
      EXPECT_FALSE(w.has_value());
      EXPECT_NE(LogText().find(std::string(": ") + r.refused), std::string::npos) << LogText();
      continue;
    }
    ASSERT_TRUE(w.has_value());
    EXPECT_EQ(LogText(), "");
    EXPECT_EQ(w->VALUE_TO_WRITE, r.written);
    EXPECT_EQ(w->Nomer_dev_WRITE, 1);
    EXPECT_EQ(w->NOMER_REG_WRITE, binds_[static_cast<size_t>(r.tag)].reg);
    EXPECT_EQ(w->Type_REG_4XXXX_WRITE, binds_[static_cast<size_t>(r.tag)].type4);
    EXPECT_EQ(w->Rasp_Word_r, binds_[static_cast<size_t>(r.tag)].word_order);
    EXPECT_EQ(w->Data_for_On_WRITE_buff, binds_[static_cast<size_t>(r.tag)].on);
    EXPECT_EQ(w->float_words.bits, FloatWordsOf(r.written).bits);
    q_.ClearCurrent(w->id);
  }
  q_.QueueWriteTU(f32, "1");
  const TCurWriteTU w = Take();
  EXPECT_EQ(w.float_words.hi, 0x3F80);
  EXPECT_EQ(w.float_words.lo, 0);
  dir_.Write("log_service.txt", "");
  q_.QueueWriteTU(u16, "70000");
  EXPECT_NE(LogText().find("Команда устройству не выполнена: тэг t2, устройство Ячейка, регистр 100, "
                           "значение 70000: значение вне диапазона типа 0"),
            std::string::npos)
      << LogText();
}

TEST_F(MbWriteQueue, BitCommandsShareTheRegistersShadowWord) {
  const int top = Bound(BitOf(10, 1));
  const int bottom = Bound(BitOf(10, 16));
  const int zero = Bound(BitOf(10, 0));  // bit 0 is bit 1
  const int elsewhere = Bound(BitOf(11, 8));
  TDeviceTagBinding texts = BitOf(12, 2);
  texts.on = "0500";
  texts.off = "0600";
  const int with_texts = Bound(texts);
  Publish();
  Tag(top).Val_uint16 = 0x0F0F;  // the last word read before any shadow exists
  q_.ReadWord(1, 10, 0x00F0);    // a poll of register 10

  q_.QueueWriteTU(top, "1");
  q_.QueueWriteTU(bottom, "1");  // before the first is performed: starts from its word
  q_.QueueWriteTU(top, "0");
  q_.QueueWriteTU(zero, "0");    // already clear: the word stays
  q_.QueueWriteTU(elsewhere, "1");
  q_.QueueWriteTU(with_texts, "1");
  // A poll that read the register before the writes were performed changes nothing.
  q_.ReadWord(1, 10, 0x1234);
  std::vector<int> words;
  for (int i = 0; i < 6; ++i) {
    const TCurWriteTU w = Take();
    EXPECT_EQ(w.Type_REG_WRITE, 4);
    EXPECT_EQ(w.Type_REG_4XXXX_WRITE, 0);
    words.push_back(static_cast<int>(w.VALUE_TO_WRITE));
  }
  EXPECT_EQ(words, (std::vector<int>{0x80F0, 0x80F1, 0x00F1, 0x00F1, 0x0100, 1}));
  EXPECT_EQ(Tag(top).Val_uint16.load(), 0x00F1);
  EXPECT_EQ(Tag(bottom).Val_uint16.load(), 0x80F1);
  EXPECT_EQ(Tag(with_texts).Val_uint16.load(), 0x4000);
  // Once the writes are performed, polls bring the shadow up to date again.
  q_.ReadWord(1, 10, 0x0003);
  q_.QueueWriteTU(bottom, "0");
  EXPECT_EQ(static_cast<int>(Take().VALUE_TO_WRITE), 0x0002);
}

TEST_F(MbWriteQueue, OrderCapacityAndStop) {
  const int reg = Bound(Holding(100, kMbUint16));
  Publish();
  // Service not ready: the queue is not fed.
  q_.QueueWriteTU(reg, "1");
  q_.QueueWriteTU(reg, "2");  // waits with its own value; the pending write keeps its own
  EXPECT_EQ(q_.Current()->VALUE_TO_WRITE, 1);
  q_.ClearCurrent(q_.Current()->id);
  q_.NextWriteTU(false);
  EXPECT_FALSE(q_.Current().has_value());
  // A command arriving now goes behind the waiting one.
  q_.QueueWriteTU(reg, "3");
  EXPECT_EQ(Take().VALUE_TO_WRITE, 2);
  EXPECT_EQ(Take().VALUE_TO_WRITE, 3);
  EXPECT_FALSE(q_.Current().has_value());
  // A stale clear does not remove a newer write.
  q_.QueueWriteTU(reg, "4");
  const uint64_t id4 = q_.Current()->id;
  q_.ClearCurrent(id4);
  q_.QueueWriteTU(reg, "5");
  q_.ClearCurrent(id4);
  EXPECT_EQ(q_.Current()->VALUE_TO_WRITE, 5);

  // One current and 999 waiting; the 1000th waiting command is dropped.
  for (int i = 1; i <= 999; ++i) q_.QueueWriteTU(reg, std::to_string(i));
  EXPECT_EQ(q_.Waiting(), 999u);
  dir_.Write("log_service.txt", "");
  q_.QueueWriteTU(reg, "1000");
  EXPECT_EQ(q_.Waiting(), 999u);
  EXPECT_NE(LogText().find("значение 1000: очередь команд полна"), std::string::npos) << LogText();
  EXPECT_EQ(Take().VALUE_TO_WRITE, 5);
  EXPECT_EQ(Take().VALUE_TO_WRITE, 1);
  q_.QueueWriteTU(reg, "1001");  // room again
  EXPECT_EQ(q_.Waiting(), 998u);

  q_.Stop();
  EXPECT_FALSE(q_.Current().has_value());
  EXPECT_EQ(q_.Waiting(), 0u);
  q_.QueueWriteTU(reg, "7");
  EXPECT_FALSE(q_.Current().has_value());
  EXPECT_NE(LogText().find("значение 7: опрос устройств остановлен"), std::string::npos);
}

// Each line has its current write: commands to a device of line 2 do not wait behind those of
// line 1, which keep their order; a device no line named is on line 0.
TEST_F(MbWriteQueue, EachLineHasItsOwnCurrentWrite) {
  const int a = Bound(Holding(100, kMbUint16));
  TDeviceTagBinding other = Holding(200, kMbUint16);
  other.dev = 2;
  const int b = Bound(other);
  TDeviceTagBinding third = Holding(300, kMbUint16);
  third.dev = 3;
  const int c = Bound(third);
  Publish();
  q_.AssignLine(1, {1});
  q_.AssignLine(2, {2});
  for (const char* v : {"1", "2", "3"}) q_.QueueWriteTU(a, v);
  q_.QueueWriteTU(b, "7");
  q_.QueueWriteTU(c, "9");
  ASSERT_TRUE(q_.Current(2).has_value());
  EXPECT_EQ(q_.Current(2)->VALUE_TO_WRITE, 7);
  EXPECT_EQ(q_.CurrentDevice(2), 2);
  EXPECT_EQ(q_.Current(0)->VALUE_TO_WRITE, 9);
  EXPECT_EQ(q_.Waiting(), 2u);
  // Line 1's writes in their order, each after the one before was cleared.
  for (double want : {1.0, 2.0, 3.0}) {
    const std::optional<TCurWriteTU> w = q_.Current(1);
    ASSERT_TRUE(w.has_value());
    EXPECT_EQ(w->VALUE_TO_WRITE, want);
    q_.ClearCurrent(w->id);
    q_.NextWriteTU(true);
  }
  EXPECT_FALSE(q_.Current(1).has_value());
  EXPECT_EQ(q_.Current(2)->VALUE_TO_WRITE, 7);
  EXPECT_EQ(q_.Waiting(), 0u);
}

// The command entry hands commands to device tags (source kind 123) to the queue plugged in.
TEST_F(MbWriteQueue, ThroughTheCommandEntry) {
  const int reg = Bound(Holding(100, kMbUint16));
  Publish();
  Consumers().device_commands.Set(&q_);
  SetNewValueToPerem(Tag(reg).perem, "42");
  ASSERT_TRUE(q_.Current().has_value());
  EXPECT_EQ(q_.Current()->VALUE_TO_WRITE, 42);
  EXPECT_EQ(TextOf(reg), "???");  // the tag takes the value when the device reports it
  Consumers().device_commands.Set(nullptr);
}

// Command paths on several threads, the 70 ms step and a polling thread performing writes:
// every accepted command is performed exactly once, in the order of its thread.
TEST_F(MbWriteQueue, ConcurrentCommandsAreNeitherLostNorTorn) {
  const int a = Bound(Holding(100, kMbUint32));
  const int b = Bound(BitOf(10, 5));
  Publish();
  constexpr int kThreads = 4, kEach = 400;
  std::atomic<bool> done{false};
  std::atomic<int> performed{0};
  std::vector<int> last(kThreads, -1);
  bool in_order = true;
  std::thread poller([&] {
    while (!done || q_.Current() || q_.Waiting() > 0) {
      q_.NextWriteTU(true);
      if (auto w = q_.Current()) {
        if (w->NOMER_REG_WRITE == 100) {
          const int v = static_cast<int>(w->VALUE_TO_WRITE);
          const int t = v / 10000, i = v % 10000;
          if (i <= last[static_cast<size_t>(t)]) in_order = false;
          last[static_cast<size_t>(t)] = i;
          if (w->float_words.bits != FloatWordsOf(w->VALUE_TO_WRITE).bits) in_order = false;
        }
        q_.ClearCurrent(w->id);
        ++performed;
      }
    }
  });
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t)
    senders.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        while (q_.Waiting() > 900) std::this_thread::yield();
        q_.QueueWriteTU(a, std::to_string(t * 10000 + i));
        if (i % 50 == 0) q_.QueueWriteTU(b, i % 100 ? "1" : "0");
        q_.ReadWord(1, 10, static_cast<uint16_t>(i));
      }
    });
  for (auto& s : senders) s.join();
  done = true;
  poller.join();
  EXPECT_TRUE(in_order);
  EXPECT_EQ(performed.load(), kThreads * kEach + kThreads * (kEach / 50));
}

}  // namespace
}  // namespace tamrel
