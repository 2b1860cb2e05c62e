/*
 * Test host for Lua scripts: the constructor resets the configuration, switches binding on,
 * registers an observer and installs the hook, and the destructor undoes these in reverse. The
 * observer may be called from several threads, so runs_ is guarded by mu_ and Runs returns a copy.
 */
#include "tests/scripts/lua_fixture.h"

#include "core/codepage.h"
#include "core/value_path.h"
#include "scripts/my_lua.h"

namespace tamrel::test {

LuaTest::LuaTest() {
  MutableConfig() = TProjectConfig{};
  SetLuaBindingForTests(true);
  TLuaHook::SetRunObserverForTests([this](const TMyLua& e) {
    std::lock_guard<std::mutex> g(mu_);
    runs_.push_back({e.OUTMsg, e.Err_message});
  });
  hook_.Install();
}

LuaTest::~LuaTest() {
  hook_.Remove();
  TLuaHook::SetRunObserverForTests(nullptr);
  SetLuaBindingForTests(false);
  MutableConfig() = TProjectConfig{};
}

int LuaTest::AddScript(const std::string& name, const std::string& text,
                       const std::string& library) {
  TProjectConfig& cfg = MutableConfig();
  TLUA_scripts s;
  s.Name_s = name;
  s.str_sc = {text};
  s.Lua_Library = library;
  cfg.Lua_scripts_arr.push_back(s);
  // The count is incremented before it is returned, so the first script added is number 1.
  return ++cfg.Kol_lua_scripts;
}

void LuaTest::SetScript(int k, const std::string& text) {
  MutableConfig().Lua_scripts_arr.at(static_cast<size_t>(k)).str_sc = {text};
}

void LuaTest::LoadAndBind() {
  Load();
  Bind_tag_scripts();
}

void LuaTest::SetText(int n, const std::string& text) {
  TagGuard g(Tag(n));
  Tag(n).Text(g) = text;
}

void LuaTest::Store(int n, const std::string& text) {
  Set_val_from_source(Tag(n).perem, n, text, 192, Now(), Now());
}

LuaOutcome LuaTest::Run(int n) {
  // Run compares the number of recorded runs before and after the hook call and reports "<no run>"
  // in both fields when the hook recorded nothing.
  const size_t before = Runs().size();
  hook_.RunTagLuaScript(n);
  std::vector<LuaOutcome> r = Runs();
  if (r.size() == before) return {"<no run>", "<no run>"};
  return r.back();
}

std::vector<LuaOutcome> LuaTest::Runs() {
  std::lock_guard<std::mutex> g(mu_);
  return runs_;
}

// Log and error files are read as CP1251 and converted to UTF-8 so tests can compare them with
// Russian text.
std::string LuaTest::LogText() { return Cp1251ToUtf8(dir_.Read("log_service.txt")); }

std::string LuaTest::FileText(const std::string& rel) { return Cp1251ToUtf8(dir_.Read(rel)); }

}  // namespace tamrel::test
