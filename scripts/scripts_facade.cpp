// The host's facade of the Lua host: the start binds the tags to their scripts (when the
// binding is switched on) and plugs the hook into the fan-out; the stop, a step of
// Clear_memory after every thread that stores values has been joined, takes the hook out
// and unloads the Lua library. No Lua state outlives its run, so there is none to free.
#include "scripts/scripts_facade.h"

#include <memory>

#include "host/facades.h"
#include "host/registry.h"
#include "scripts/lua_hook.h"

namespace tamrel {

namespace {

class ScriptsFacadeImpl final : public host::ScriptsFacade {
 public:
  void Start() override {
    Bind_tag_scripts();
    hook_.Install();
  }
  void FreeLuaStates() override { hook_.Remove(); }

 private:
  TLuaHook hook_;
};

}  // namespace

void PlugScriptsFacade(host::Facades& facades) {
  facades.scripts = std::make_shared<ScriptsFacadeImpl>();
}

}  // namespace tamrel
