/*
 * Runs a tag's Lua script when the fan-out calls the hook, and binds tags to scripts at start.
 * Bind_tag_scripts writes a 1-based script number and a found flag into each tag. RunTagLuaScript
 * reads them, builds a fresh TMyLua with three parameters taken from the tag, runs the script text
 * and records in failing_ whether that script failed; that record decides whether the next error
 * reaches the error file. Install and Remove switch off_ and the consumer slot, and inside_ counts
 * the runs in progress so that Remove can wait for them before unloading the libraries.
 */
#include "scripts/lua_hook.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

#include "core/config.h"
#include "core/display_name.h"
#include "core/log.h"
#include "core/tag.h"
#include "core/value_texts.h"
#include "scripts/lua_api.h"
#include "scripts/my_lua.h"

namespace tamrel {

namespace {

constexpr const char* kLogService = "log_service.txt";

std::atomic<bool> g_binding_for_tests{false};

std::mutex& ObserverMutex() {
  static std::mutex* mu = new std::mutex();
  return *mu;
}
std::shared_ptr<const std::function<void(const TMyLua&)>>& Observer() {
  static auto* obs = new std::shared_ptr<const std::function<void(const TMyLua&)>>();
  return *obs;
}
// Hands out a copy of the shared_ptr taken under the lock, so the observer stays alive while a run
// calls it, even if a test replaces it meanwhile.
std::shared_ptr<const std::function<void(const TMyLua&)>> CurrentObserver() {
  std::lock_guard<std::mutex> g(ObserverMutex());
  return Observer();
}

// Keeps a thread counted as inside the hook for the whole of one RunTagLuaScript call, including
// its early returns and exceptions.
struct InsideScope {
  explicit InsideScope(std::atomic<int>& c) : c_(c) { c_.fetch_add(1); }
  ~InsideScope() { c_.fetch_sub(1); }
  std::atomic<int>& c_;
};

std::string JoinLines(const std::vector<std::string>& lines) {
  std::string s;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) s.push_back('\n');
    s += lines[i];
  }
  return s;
}

}  // namespace

void SetLuaBindingForTests(bool on) { g_binding_for_tests.store(on); }
bool LuaBindingForTests() { return g_binding_for_tests.load(); }

void Bind_tag_scripts() {
  if (!g_binding_for_tests.load()) return;
  const TProjectConfig& cfg = Config();
  CoreContext& c = Core();
  // Script slots are 1-based, so the last usable index is size - 1; for example, Kol_lua_scripts 5
  // with an array of 4 entries limits the search to 1..3.
  const int kol = std::min<int>(cfg.Kol_lua_scripts, static_cast<int>(cfg.Lua_scripts_arr.size()) - 1);
  for (int n = 1; n <= c.Kol_tx.load(); ++n) {
    Tx2& t = c.Tx_arr[n];
    if (t.Script.empty()) continue;
    int found = 0;
    // The search stops at the first match, so duplicate names bind to the lowest number.
    for (int k = 1; k <= kol && !found; ++k)
      if (cfg.Lua_scripts_arr[static_cast<size_t>(k)].Name_s == t.Script) found = k;
    if (!found) {
      Write_log("Ошибка Lua: тэг " + t.perem + ": нет Lua-скрипта " + t.Script, kLogService);
      continue;
    }
    t.prog_LUA_nomer.store(found);
    t.Find_scriptLUA.store(true);
  }
}

TLuaHook::~TLuaHook() {
  // The slot is cleared only while it still points at this hook, so another installed hook is left
  // in place.
  if (&Consumers().lua.Get() == this) Consumers().lua.Set(nullptr);
}

void TLuaHook::Install() {
  off_.store(false);
  Consumers().lua.Set(this);
}

void TLuaHook::Remove() {
  if (&Consumers().lua.Get() == this) Consumers().lua.Set(nullptr);
  off_.store(true);
  while (inside_.load() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  UnloadLuaLibraries();
}

void TLuaHook::SetRunObserverForTests(std::function<void(const TMyLua&)> observer) {
  auto p = observer ? std::make_shared<const std::function<void(const TMyLua&)>>(std::move(observer))
                    : nullptr;
  std::lock_guard<std::mutex> g(ObserverMutex());
  Observer() = std::move(p);
}

void TLuaHook::RunTagLuaScript(int n) {
  // The count is raised before off_ is read, so Remove (set off_, then wait for zero) cannot miss
  // a run that got past the check.
  InsideScope inside(inside_);
  if (off_.load()) return;
  CoreContext& c = Core();
  if (!c.ValidTag(n)) return;
  Tx2& t = c.Tx_arr[n];
  try {
    // 1. Only a bound tag with a script number in range.
    const TProjectConfig& cfg = Config();
    const int k = t.prog_LUA_nomer.load();
    // The bound number is checked against both the configured count and the array size, so a stale
    // number does nothing.
    if (!t.Find_scriptLUA.load() || k < 1 || k > cfg.Kol_lua_scripts ||
        k >= static_cast<int>(cfg.Lua_scripts_arr.size()))
      return;
    const TLUA_scripts& script = cfg.Lua_scripts_arr[static_cast<size_t>(k)];
    // 2. A new engine with the parameters of this run.
    TMyLua lua(script.Lua_Library);  // 3. the script's library
    lua.Name_script = script.Name_s.empty() ? "lua_" + std::to_string(k) : script.Name_s;
    const std::string text = t.TextNow();
    // A value text that IsValidValueText rejects reaches the script as "NULL".
    lua.Params_lua[0] = IsValidValueText(text) ? text : "NULL";
    lua.Params_lua[1] = t.perem;
    lua.Params_lua[2] = TagDisplayName(t);
    // 4. The text as one chunk; an error went to the error file, unless the script's last
    // run failed too. Without its library the script does not run (the loader logged that
    // once).
    {
      std::lock_guard<std::mutex> g(failing_mu_);
      // The error file is written only when this script's previous run did not fail, so a script
      // that keeps failing is reported once until it runs cleanly.
      lua.Write_error_file = failing_.count(k) == 0;
    }
    const TMyLua::RunResult result = lua.DoString(JoinLines(script.str_sc));
    // Without its library the script's failure record is left as it was.
    if (result == TMyLua::RunResult::NoLibrary) return;
    {
      std::lock_guard<std::mutex> g(failing_mu_);
      if (result == TMyLua::RunResult::Failed) failing_.insert(k);
      else failing_.erase(k);
    }
    // 5. The buffers are read and dropped; the engine and its state go with this scope.
    if (auto obs = CurrentObserver()) (*obs)(lua);
    lua.Clear_printBuff();
  } catch (const std::exception& e) {
    Write_log("Ошибка RunTagLuaScript " + t.perem + " " + e.what(), kLogService);
  } catch (...) {
    Write_log("Ошибка RunTagLuaScript " + t.perem, kLogService);
  }
}

}  // namespace tamrel
