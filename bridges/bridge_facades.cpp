// Facade adapters of the two server bridges. Enabled() tells the host that a stop has work
// to do: besides the switch, a server thread that ended by itself still has to be joined.
#include "bridges/bridge_facades.h"

#include <memory>

#include "bridges/iec61850_server.h"
#include "bridges/opcua_server.h"
#include "core/tag.h"
#include "host/facades.h"

namespace tamrel {

namespace {

class OpcUaServerFacadeImpl final : public host::OpcUaServerFacade {
 public:
  void Start() override { bridge_.Start_OPC_UA_server(); }
  bool Enabled() override { return Core().OPC_UA_srv_enabled.load() || bridge_.NeedsStop(); }
  void Stop() override { bridge_.Stop(); }

 private:
  OpcUaServerBridge bridge_;
};

class Iec61850FacadeImpl final : public host::Iec61850Facade {
 public:
  void Start(const std::string& exe_dir) override { bridge_.Start_iec61850_server(exe_dir); }
  bool Enabled() override { return Core().Iec61850_enabled.load() || bridge_.NeedsStop(); }
  void Stop() override { bridge_.Stop(); }

 private:
  Iec61850ServerBridge bridge_;
};

}  // namespace

void PlugOpcUaServerFacade(host::Facades& facades) {
  facades.opcua_server = std::make_shared<OpcUaServerFacadeImpl>();
}
void PlugIec61850Facade(host::Facades& facades) {
  facades.iec61850 = std::make_shared<Iec61850FacadeImpl>();
}

}  // namespace tamrel
