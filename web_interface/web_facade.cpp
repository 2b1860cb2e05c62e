// The web interface as the service host reaches it: the start-up preparation of the tag
// groups (which the OPC UA server, the alarms and the pages read) with the scheme thread, and
// the HTTP server.
#include "web_interface/web_facade.h"

#include <memory>

#include "core/config.h"
#include "host/facades.h"
#include "web_interface/http_server.h"
#include "web_interface/svg_scheme_thread.h"

namespace tamrel {

namespace {

class WebFacadeImpl final : public host::WebFacade {
 public:
  void PrepareGroupsAndSchemes() override { StartSvgCreateThread(); }
  void StopSchemes() override { StopSvgCreateThread(); }
  // The HTTP server listens from the web step of the start-up until the stop sequence, when
  // the project enables it.
  void Start(bool) override {
    if (!Config().Web_enabled) return;
    server_.Start(static_cast<uint16_t>(Config().Web_port & 0xFFFF));
  }
  // Ends the listening and joins the request threads; nothing to do when the server never
  // started.
  void Stop(bool) override { server_.Stop(); }

 private:
  THttpServer server_;
};

}  // namespace

void PlugWebFacade(host::Facades& facades) { facades.web = std::make_shared<WebFacadeImpl>(); }

}  // namespace tamrel
