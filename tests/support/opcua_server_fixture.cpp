#include "tests/support/opcua_server_fixture.h"

namespace tamrel::test {

namespace {
std::string Args(int port, const std::string& user, const std::string& password) {
  nlohmann::json a = {{"port", port}};
  if (!user.empty()) {
    a["user"] = user;
    a["password"] = password;
  }
  return a.dump();
}
}  // namespace

OpcUaServerFixture::OpcUaServerFixture(int port, const std::string& user, const std::string& password)
    : NodeProgram("tests/support/opcua_server_fixture.js", {Args(port, user, password)}, "ready") {}

bool OpcUaServerFixture::Set(const std::string& node, const nlohmann::json& value, uint32_t status,
                             std::optional<long long> src_ms) {
  nlohmann::json req = {{"op", "set"}, {"node", node}, {"value", value}, {"status", status}};
  if (src_ms) req["src"] = *src_ms;
  return Request(req).value("ok", false);
}

}  // namespace tamrel::test
