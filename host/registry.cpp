#include "host/registry.h"

#include <stdexcept>

#include "core/config.h"
#include "core/gpr_reader.h"
#include "core/saved_state.h"
#include "core/tag.h"
#include "core/tag_maintenance.h"
#include "core/value_path.h"
#include "host/service_state.h"

namespace tamrel::host {

namespace {

// The tag store and project file as the host's sequences reach them.
class CoreFacadeImpl final : public CoreFacade {
 public:
  void LoadProject() override {
    TGprLoadResult r = LoadMainGpr(Core(), MutableConfig(), MainGprPath());
    if (r.fatal) {
      std::string why = r.error ? r.error->Describe() : std::string("unreadable project file");
      throw std::runtime_error("main.gpr: " + why);
    }
  }
  int TagCount() override { return Core().Kol_tx.load(); }
  void ResolveTagForTU() override { Resolve_Tag_for_TU(); }
  void RestoreLiveValues() override { Load_tmp_values(); }
  void SaveLiveValues() override { Save_tmp_values(); }
  // The tag table belongs to the core context, which outlives every thread; its locks are
  // freed with it at process end.
  void ClearTags() override {}
  LinkSettings Link(int number) override {
    const TProjectConfig& c = Config();
    switch (number) {
      case 1: return {c.ClientMB1_on, c.ClientMB1_host, c.ClientMB1_port};
      case 2: return {c.ClientMB2_on, c.ClientMB2_host, c.ClientMB2_port};
      case 3: return {c.Client_iec_104_on, c.Client_iec_104_host, c.Client_iec_104_port};
      default: return {};
    }
  }
};

}  // namespace

void ArchiveFacade::Periodic_step() {
  // Until the alarm pass is plugged in, the periodic step is the bounce-filter release.
  Drebezg_unblock();
}

std::shared_ptr<CoreFacade> MakeCoreFacade() { return std::make_shared<CoreFacadeImpl>(); }

Facades::Facades()
    : core(MakeCoreFacade()),
      opcua_server(std::make_shared<OpcUaServerFacade>()),
      modbus(std::make_shared<ModbusFacade>()),
      iec61850(std::make_shared<Iec61850Facade>()),
      mqtt(std::make_shared<MqttFacade>()),
      iec104(std::make_shared<Iec104Facade>()),
      opcda(std::make_shared<OpcDaFacade>()),
      web(std::make_shared<WebFacade>()),
      archive(std::make_shared<ArchiveFacade>()),
      scripts(std::make_shared<ScriptsFacade>()),
      opcua_clients(std::make_shared<OpcUaClientsFacade>()),
      plugins(std::make_shared<PluginsFacade>()),
      iec101(std::make_shared<Iec101Facade>()) {}

Facades& Registry() {
  static Facades f;
  return f;
}

}  // namespace tamrel::host
