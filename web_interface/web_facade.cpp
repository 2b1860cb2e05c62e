// The web interface as the service host reaches it: so far the start-up preparation of the
// tag groups, which the OPC UA server, the alarms and the pages read.
#include "web_interface/web_facade.h"

#include <memory>

#include "host/facades.h"
#include "web_interface/tx_groups.h"

namespace tamrel {

namespace {

class WebFacadeImpl final : public host::WebFacade {
 public:
  void PrepareGroupsAndSchemes() override { PrepareTagGroups(); }
};

}  // namespace

void PlugWebFacade(host::Facades& facades) { facades.web = std::make_shared<WebFacadeImpl>(); }

}  // namespace tamrel
