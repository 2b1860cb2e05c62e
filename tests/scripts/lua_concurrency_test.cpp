// Scripts run on every thread that stores values, each in its own engine and state: four
// threads store into their own internal tags, whose scripts read a shared tag, store into
// their own result tags and a shared one, and now and then end in an error.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "tests/scripts/lua_fixture.h"

namespace tamrel::test {
namespace {

class LuaConcurrency : public LuaTest {};

TEST_F(LuaConcurrency, ScriptsOnSeveralThreadsAtOnce) {
  constexpr int kThreads = 4, kStores = 60;
  const int shared_in = AddTag("Base");
  const int shared_out = AddTag("Last", kSlotDevice);
  std::vector<int> in, out;
  for (int i = 0; i < kThreads; ++i) {
    in.push_back(AddTag("In" + std::to_string(i)));
    out.push_back(AddTag("Out" + std::to_string(i), kSlotDevice));
    AddScript("s" + std::to_string(i),
              "local v = GetFloatValue(ParamStrLua(1)) + GetFloatValue('Base')\n"
              "SetNewValue('Out" + std::to_string(i) + "', v)\n"
              "SetNewValue('Last', v)\n"
              "print(FloatToStrFormat(v, 15, 1))\n"
              "if math.fmod(v, 10) == 0 then EncodeDateLua(2024, 2, 30) end");
    UseScript(in.back(), "s" + std::to_string(i));
  }
  LoadAndBind();
  Store(shared_in, "1000");
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      for (int k = 0; k <= kStores; ++k) Store(in[static_cast<size_t>(i)], std::to_string(k));
    });
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) EXPECT_EQ(TextOf(out[static_cast<size_t>(i)]), "1060");
  EXPECT_EQ(TextOf(shared_out), "1060");
  const std::vector<LuaOutcome> runs = Runs();
  EXPECT_EQ(runs.size(), static_cast<size_t>(kThreads * kStores));
  // Every tenth value ends in an error raised by a host function.
  size_t errors = 0;
  for (const LuaOutcome& r : runs) {
    if (r.error.empty()) continue;
    ++errors;
    EXPECT_NE(r.error.find("недопустимая дата"), std::string::npos) << r.error;
  }
  EXPECT_EQ(errors, static_cast<size_t>(kThreads * kStores / 10));
  EXPECT_EQ(LogText(), "");
}

}  // namespace
}  // namespace tamrel::test
