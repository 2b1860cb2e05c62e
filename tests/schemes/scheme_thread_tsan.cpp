// The scheme thread as the service start and stop drive it through the web facade: started
// after the project file, preparing while values are stored into the tags, joined by the
// stop; and a stop that comes before, during or twice.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/config.h"
#include "core/value_path.h"
#include "host/facades.h"
#include "host/registry.h"
#include "tests/schemes/scheme_fixture.h"
#include "tests/support/wait.h"
#include "web_interface/svg_scheme_thread.h"
#include "web_interface/web_facade.h"

namespace tamrel {
namespace {

class SchemeThread : public test::SchemeTest {
 protected:
  ~SchemeThread() override { MutableConfig() = TProjectConfig{}; }
  void ConfigFromFixture() {
    TProjectConfig& cfg = MutableConfig();
    cfg = TProjectConfig{};
    const TSvgSchemeTable t = Tables();
    for (int i = 1; i <= t.Kol_schemes; ++i) cfg.Schemes_arr.push_back(t.Schemes_arr[i]);
    cfg.Kol_schemes = t.Kol_schemes;
    for (int i = 1; i <= t.Kol_users_schemes; ++i) cfg.Users_schemes_arr.push_back(t.Users_schemes_arr[i]);
    cfg.Kol_users_schemes = t.Kol_users_schemes;
  }
};

TEST_F(SchemeThread, AStopWithoutAStartDoesNothing) {
  host::Facades f;
  PlugWebFacade(f);
  f.web->StopSchemes();
  f.web->StopSchemes();
}

TEST_F(SchemeThread, TheServiceStartPreparesTheSchemesAndTheStopJoinsTheThread) {
  ConfigFromFixture();
  host::Facades f;
  PlugWebFacade(f);
  f.web->PrepareGroupsAndSchemes();
  // Sources store values (as they start right after) while the schemes are prepared.
  std::atomic<bool> run{true};
  std::thread source([&] {
    for (int k = 0; run.load(); ++k)
      for (int n = 1; n <= Core().Kol_tx.load(); ++n)
        Set_val_from_source(Core().Tx_arr[n].perem, n, std::to_string(k % 7), 192, 0.0, 0.0);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  f.web->StopSchemes();  // asks the thread to end early: it may not have written every file
  run = false;
  source.join();
  ASSERT_NE(PreparedSchemes(), nullptr);
  f.web->StopSchemes();

  // A start left to finish writes every file.
  f.web->PrepareGroupsAndSchemes();
  ASSERT_TRUE(test::WaitFor([] { return PreparedSchemes() != nullptr; }));
  f.web->StopSchemes();
  const TSvgSchemeTable* t = PreparedSchemes();
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->Kol_schemes, 5);
  for (const char* name : {"main", "alarms", "common", "ps1", "ps2"})
    EXPECT_TRUE(dir_.Exists(std::string("svg_tmp/") + name + ".svg2")) << name;
  EXPECT_EQ(t->Schemes_arr[1].Kol_tx_a, 9);
}

TEST_F(SchemeThread, AStopDuringALargePreparationEndsIt) {
  TSvgSchemeTable table;
  for (int i = 0; i < 200; ++i) {
    TPreparedScheme s;
    s.Name_sh = "s" + std::to_string(i);
    s.SVG = test::FixtureLines("main");
    table.Schemes_arr.push_back(std::move(s));
  }
  table.Kol_schemes = 200;
  Tsvg_create_thread thr(std::move(table));
  thr.TerminateAndJoin();
  ASSERT_NE(thr.Result(), nullptr);
  thr.TerminateAndJoin();
}

}  // namespace
}  // namespace tamrel
