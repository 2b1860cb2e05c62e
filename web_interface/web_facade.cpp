// The web interface as the service host reaches it: the start-up preparation of the tag
// groups (which the OPC UA server, the alarms and the pages read) with the scheme thread, and
// the HTTP server.
#include "web_interface/web_facade.h"

#include <memory>
#include <stdexcept>
#include <string>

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
  // the project enables it. A port outside 1..65535 is refused (never cut to 16 bits, and 0
  // is no free port of the system's choosing): the start step logs why, with no server.
  void Start(bool) override {
    if (!Config().Web_enabled) return;
    const int32_t port = Config().Web_port;
    if (port < 1 || port > 65535)
      throw std::runtime_error("порт Web_port " + std::to_string(port) + " вне 1..65535, Web-сервер не запущен");
    server_.Start(static_cast<uint16_t>(port));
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
