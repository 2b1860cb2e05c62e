// The IEC 101 slave's start/stop facade for the service host.
#include <memory>

#include "host/facades.h"
#include "host/registry.h"
#include "iec101/iec101_slave.h"

namespace tamrel {

namespace {

class Iec101FacadeImpl final : public host::Iec101Facade {
 public:
  void Start() override { slave_.Start_101_slave(); }
  void Stop() override { slave_.Stop_101_slave(); }

 private:
  // Lives as long as the registry (the process), so a fan-out still inside the hook when the
  // stop takes it out finds it alive.
  iec101::Iec101Slave slave_;
};

}  // namespace

void PlugIec101Facade(host::Facades& facades) {
  facades.iec101 = std::make_shared<Iec101FacadeImpl>();
}

}  // namespace tamrel
