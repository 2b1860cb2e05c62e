// The Lua host on a fresh tag table: the binding switched on through its test hook, the hook
// plugged into the fan-out, and an observer that keeps what each run printed and the error
// it reported. Scripts are added to the configuration and bound to tags by their Script.
#pragma once
#include <mutex>
#include <string>
#include <vector>

#include "core/config.h"
#include "scripts/lua_hook.h"
#include "tests/support/tag_fixture.h"

namespace tamrel::test {

struct LuaOutcome {
  std::string printed;  // OUTMsg: the text of the last print call
  std::string error;    // Err_message
};

class LuaTest : public TagTableTest {
 protected:
  LuaTest();
  ~LuaTest() override;

  // Appends a Lua script; returns its number.
  int AddScript(const std::string& name, const std::string& text,
                const std::string& library = "");
  // Sets the text of script k.
  void SetScript(int k, const std::string& text);
  // The tag runs the script of that name (its Script text); Bind() after Load().
  void UseScript(int n, const std::string& script_name) { Tag(n).Script = script_name; }
  // Ends the load and binds the tags.
  void LoadAndBind();
  // Gives a tag a value text directly (no fan-out).
  void SetText(int n, const std::string& text);
  // Stores a value text through the value entry (quality 192, the current time).
  void Store(int n, const std::string& text);
  // Runs the hook for tag n and returns what that run left.
  LuaOutcome Run(int n);
  std::vector<LuaOutcome> Runs();
  std::string LogText();
  std::string FileText(const std::string& rel);

  TLuaHook hook_;

 private:
  std::mutex mu_;
  std::vector<LuaOutcome> runs_;
};

}  // namespace tamrel::test
