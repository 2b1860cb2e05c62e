#include "scripts/my_lua.h"

#include "core/log.h"
#include "core/numfmt.h"
#include "core/progdir.h"
#include "core/tag.h"

namespace tamrel {

namespace {

thread_local TMyLua* t_engine = nullptr;

// Makes an engine the current one of the thread for the time its state runs; a nested run
// (a script storing into a tag whose script runs) restores the outer engine afterwards.
class EngineScope {
 public:
  explicit EngineScope(TMyLua* e) : prev_(t_engine) { t_engine = e; }
  ~EngineScope() { t_engine = prev_; }
  EngineScope(const EngineScope&) = delete;
  EngineScope& operator=(const EngineScope&) = delete;

 private:
  TMyLua* prev_;
};

// A running script is asked every this many instructions whether the service stops or the
// run has used up its instructions; it is then ended, so that neither the stop, which joins
// the thread running it, nor the thread that stored the value is held up.
constexpr int kCheckInstructions = 10000;
static_assert(TMyLua::kMaxInstructions == 100000000, "the message below names the limit");

void CountHook(lua_State* L, lua_Debug*) {
  TMyLua* self = TMyLua::Current();
  if (!self) return;
  const char* why = nullptr;
  if (Core().Service_stopping.load(std::memory_order_relaxed))
    why = "скрипт прерван: служба останавливается";
  else if (self->CountInstructions(kCheckInstructions))
    why = "скрипт прерван: выполнено 100000000 инструкций";
  if (!why) return;
  self->Api().lua_pushstring(L, why);
  self->Api().lua_error(L);
}

}  // namespace

// Called by Lua under protection: the standard libraries and the host functions.
int LuaOpenState(lua_State* L) {
  TMyLua* self = TMyLua::Current();
  const TLuaApi& api = *self->api_;
  api.luaL_openlibs(L);
  RegisterHostFunctions(api, L);
  api.lua_sethook(L, CountHook, kLuaMaskCount, kCheckInstructions);
  return 0;
}

// Called by Lua under protection: the chunk loaded as text and called.
int LuaRunChunk(lua_State* L) {
  TMyLua* self = TMyLua::Current();
  const TLuaApi& api = *self->api_;
  if (api.luaL_loadbufferx(L, self->chunk_.data(), self->chunk_.size(),
                           self->chunk_name_.c_str(), "t") != kLuaOk)
    return api.lua_error(L);
  api.lua_callk(L, 0, 0, 0, nullptr);
  return 0;
}

TMyLua::TMyLua(std::string lua_library) : library_(std::move(lua_library)) {}

TMyLua::~TMyLua() {
  if (!L_) return;
  EngineScope scope(this);  // finalizers of the state may still call host functions
  api_->lua_close(L_);
}

TMyLua* TMyLua::Current() { return t_engine; }

TLuaCall* TMyLua::EnterCall() {
  if (call_depth_ >= kCallBlocks) return nullptr;
  return &calls_[static_cast<size_t>(call_depth_++)];
}

void TMyLua::LeaveCall() {
  if (call_depth_ > 0) --call_depth_;
}

bool TMyLua::OpenState() {
  L_ = api_->luaL_newstate();
  if (!L_) {
    OnErr2("Lua: нет памяти для нового состояния");
    return false;
  }
  api_->lua_pushcclosure(L_, LuaOpenState, 0);
  if (api_->lua_pcallk(L_, 0, 0, 0, 0, nullptr) != kLuaOk) {
    const std::string e = ErrorText();
    api_->lua_close(L_);
    L_ = nullptr;
    OnErr2(e);
    return false;
  }
  return true;
}

TMyLua::RunResult TMyLua::DoString(const std::string& chunk) {
  if (!api_) api_ = LoadLuaLibrary(library_);
  if (!api_) return RunResult::NoLibrary;
  EngineScope scope(this);
  if (!L_ && !OpenState()) return RunResult::Failed;
  chunk_ = chunk;
  chunk_name_ = "=" + Name_script;
  call_depth_ = 0;
  instructions_ = 0;
  api_->lua_settop(L_, 0);
  api_->lua_pushcclosure(L_, LuaRunChunk, 0);
  if (api_->lua_pcallk(L_, 0, 0, 0, 0, nullptr) != kLuaOk) {
    const std::string e = ErrorText();
    api_->lua_settop(L_, 0);
    OnErr2(e);
    return RunResult::Failed;
  }
  return RunResult::Done;
}

std::string TMyLua::ErrorText() const {
  const int type = api_->lua_type(L_, -1);
  if (type == kLuaTString) {
    size_t len = 0;
    const char* s = api_->lua_tolstring(L_, -1, &len);
    return s ? std::string(s, len) : std::string();
  }
  if (type == kLuaTNumber) {
    // lua_tolstring would convert the number in place, which allocates outside protection.
    if (api_->lua_isinteger(L_, -1)) return std::to_string(api_->lua_tointegerx(L_, -1, nullptr));
    return FormatNumber(api_->lua_tonumberx(L_, -1, nullptr));
  }
  const char* tn = api_->lua_typename(L_, type);
  return std::string("(error object is a ") + (tn ? tn : "?") + " value)";
}

void TMyLua::OnPrint2(std::string_view text) { OUTMsg.assign(text); }

void TMyLua::OnErr2(std::string_view message) {
  Err_message.assign(message);
  if (!Write_error_file) return;
  if (!IsSafeNameComponent(Name_script)) {
    Write_log("Ошибка Lua: недопустимое имя файла ошибок скрипта \"" + Name_script + "\": " +
                  std::string(message),
              "log_service.txt");
    return;
  }
  Write_log(message, Name_script + ".txt");
}

void TMyLua::Clear_printBuff() {
  OUTMsg.clear();
  Err_message.clear();
}

}  // namespace tamrel
