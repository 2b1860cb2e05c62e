// The web interface as the service host reaches it: so far the start-up preparation of the
// tag groups, which the OPC UA server, the alarms and the pages read, and the scheme thread.
#include "web_interface/web_facade.h"

#include <memory>

#include "host/facades.h"
#include "web_interface/svg_scheme_thread.h"

namespace tamrel {

namespace {

class WebFacadeImpl final : public host::WebFacade {
 public:
  void PrepareGroupsAndSchemes() override { StartSvgCreateThread(); }
  void StopSchemes() override { StopSvgCreateThread(); }
};

}  // namespace

void PlugWebFacade(host::Facades& facades) { facades.web = std::make_shared<WebFacadeImpl>(); }

}  // namespace tamrel
