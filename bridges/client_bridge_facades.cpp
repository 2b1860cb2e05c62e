// Facade adapters of the OPC UA client bridge and the plug-in host.
#include "bridges/client_bridge_facades.h"

#include <memory>

#include "bridges/opcua_client.h"
#include "bridges/plugin_host.h"
#include "core/config.h"
#include "host/facades.h"

namespace tamrel {

namespace {

// Adapts the OPC UA client bridge to the host. Start binds the tags, which also starts the
// clients.
class OpcUaClientsFacadeImpl final : public host::OpcUaClientsFacade {
 public:
  int Start() override {
    bridge_.Bind_OPC_UA_tags();
    // Returns the configured client count, not the number of connections bound, which
    // Bind_OPC_UA_tags caps by the size of the driver list.
    return Config().Kol_opc_ua_clients;
  }
  void Stop() override { bridge_.Stop_opc_ua_clients(); }

 private:
  OpcUaClientBridge bridge_;
};

// Holds no state; both calls go to the PluginHost singleton.
class PluginsFacadeImpl final : public host::PluginsFacade {
 public:
  void Start() override { PluginHost::Get().Start_plugins(); }
  void Stop() override { PluginHost::Get().Stop_plugins(); }
};

}  // namespace

void PlugOpcUaClientsFacade(host::Facades& facades) {
  facades.opcua_clients = std::make_shared<OpcUaClientsFacadeImpl>();
}
void PlugPluginsFacade(host::Facades& facades) { facades.plugins = std::make_shared<PluginsFacadeImpl>(); }

}  // namespace tamrel
