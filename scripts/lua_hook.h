// The per-tag Lua hook of the change fan-out, and the binding of tags to scripts.
//
// A tag is bound to a script through its `Script` text from the project file: the tag runs
// the first Lua script whose `Name_s` equals it. The binding stays off in production (the
// project file has no switch for it); tests switch it on through the test hook.
//
// Each run creates its own engine and Lua state and frees them at the end, so nothing
// survives from one run to the next but whether the script's last run failed. A script
// error goes to the script's error file "<Name_s>.txt" in the program folder, once until
// the script has run cleanly again, and the fan-out goes on; a Lua library that cannot be
// loaded is logged once and no script using it runs.
#pragma once
#include <atomic>
#include <functional>
#include <mutex>
#include <set>

#include "core/consumers.h"

namespace tamrel {

class TMyLua;

// When the binding is switched on: sets Find_scriptLUA and prog_LUA_nomer of every tag
// whose Script names a Lua script; a Script that names none is logged. Once at start, after
// the project file is read and before any source stores values.
void Bind_tag_scripts();
// Test hook of the binding (off in production).
void SetLuaBindingForTests(bool on);
bool LuaBindingForTests();

class TLuaHook final : public ILuaHook {
 public:
  TLuaHook() = default;
  ~TLuaHook() override;
  TLuaHook(const TLuaHook&) = delete;
  TLuaHook& operator=(const TLuaHook&) = delete;

  // Runs the script of tag n. Never raises.
  void RunTagLuaScript(int n) override;

  // Plugs the hook into the fan-out.
  void Install();
  // Takes the hook out, waits for the runs still inside it, and unloads the Lua libraries.
  void Remove();

  // Tests: called at the end of every run with the engine, before its buffers are cleared.
  static void SetRunObserverForTests(std::function<void(const TMyLua&)> observer);

 private:
  std::atomic<int> inside_{0};
  std::atomic<bool> off_{false};
  std::mutex failing_mu_;
  std::set<int> failing_;  // the scripts whose last run failed
};

}  // namespace tamrel
