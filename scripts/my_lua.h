// TMyLua: the script engine of one run. It owns one Lua state, opened on the first
// DoString: the Lua library is loaded (scripts/lua_api.h), the state created with the
// standard libraries, `print` redirected to OnPrint2 and the 19 host functions registered as
// globals (scripts/lua_host_functions.h). The chunk is loaded as text and called under
// protection; an error, of the chunk or raised by a host function, goes to OnErr2, which
// appends it to the script's error file "<Name_script>.txt" in the program folder. A run is
// ended as an error after kMaxInstructions, and when the service stops.
//
// While a state runs, its engine is the current engine of the thread: the host functions
// find the engine (its parameters, buffers and call block) through it. A host function may
// store into a tag whose script then runs its own engine on the same thread, nested inside.
#pragma once
#include <array>
#include <string>
#include <string_view>

#include "scripts/lua_api.h"
#include "scripts/lua_host_functions.h"

namespace tamrel {

class TMyLua {
 public:
  static constexpr long long kMaxInstructions = 100000000;

  // `lua_library`: the script's Lua_Library (empty: the default library).
  explicit TMyLua(std::string lua_library);
  ~TMyLua();
  TMyLua(const TMyLua&) = delete;
  TMyLua& operator=(const TMyLua&) = delete;

  enum class RunResult { Done, Failed, NoLibrary };
  // Runs the text as one chunk. NoLibrary when the Lua library is not loaded (logged once
  // by the loader); Failed after an error, which went to OnErr2.
  RunResult DoString(const std::string& chunk);

  // Print handler: OUTMsg := the text of the script's last print call.
  void OnPrint2(std::string_view text);
  // Error handler: Err_message := message, appended as one line to "<Name_script>.txt"
  // unless Write_error_file is clear (refused with a log line when the name is not a safe
  // file name); write failures are swallowed.
  void OnErr2(std::string_view message);
  void Clear_printBuff();
  std::string GetPrintResult() const { return OUTMsg; }

  // The engine whose state runs on this thread now (nullptr outside a run).
  static TMyLua* Current();
  const TLuaApi& Api() const { return *api_; }
  // The call block of a host function call that begins; nullptr when calls nest deeper
  // than the engine keeps blocks for. A call nests inside another when a finalizer that
  // Lua runs while it converts or pushes values calls a host function.
  TLuaCall* EnterCall();
  void LeaveCall();
  // Counts instructions run; true once the run has used up kMaxInstructions.
  bool CountInstructions(long long n) { return (instructions_ += n) >= kMaxInstructions; }

  std::string Name_script;  // names the error file
  std::string Err_message;
  std::string OUTMsg;
  std::array<std::string, 11> Params_lua;  // 0 value text, 1 perem, 2 Rus_name
  int ParamCount_lua = 0;
  bool Write_error_file = true;  // the hook clears it while the script's last run failed

 private:
  friend int LuaOpenState(lua_State* L);
  friend int LuaRunChunk(lua_State* L);
  bool OpenState();
  // The error object on top of the stack as text, without calling anything that can raise.
  std::string ErrorText() const;

  std::string library_;
  const TLuaApi* api_ = nullptr;
  lua_State* L_ = nullptr;
  std::string chunk_;
  std::string chunk_name_;
  static constexpr int kCallBlocks = 8;
  std::array<TLuaCall, kCallBlocks> calls_;
  // Blocks in use. A Lua error out of a call's reading or pushing leaves its block taken;
  // every run starts again from 0.
  int call_depth_ = 0;
  long long instructions_ = 0;
};

}  // namespace tamrel
