/*
 * Starts the OPC UA server script with all its options packed into one JSON argument, and sets
 * variable values through the script's request channel.
 */
#include "tests/support/opcua_server_fixture.h"

namespace tamrel::test {

namespace {
// Only options that differ from their defaults are written, so port 4840 with extra 3 and nothing
// else gives {"extra":3,"port":4840}.
std::string Args(int port, const UaFixtureOptions& o) {
  nlohmann::json a = {{"port", port}};
  // The password is sent only together with a user name.
  if (!o.user.empty()) {
    a["user"] = o.user;
    a["password"] = o.password;
  }
  if (o.min_publishing_ms > 0) a["minPublishingInterval"] = o.min_publishing_ms;
  if (o.extra > 0) a["extra"] = o.extra;
  if (!o.without.empty()) a["without"] = o.without;
  if (!o.read_only.empty()) a["readOnly"] = o.read_only;
  return a.dump();
}
}  // namespace

OpcUaServerFixture::OpcUaServerFixture(int port, const std::string& user, const std::string& password)
    : OpcUaServerFixture(port, UaFixtureOptions{user, password}) {}

OpcUaServerFixture::OpcUaServerFixture(int port, const UaFixtureOptions& options)
    : NodeProgram("tests/support/opcua_server_fixture.js", {Args(port, options)}, "ready") {}

bool OpcUaServerFixture::Set(const std::string& node, const nlohmann::json& value, uint32_t status,
                             std::optional<long long> src_ms) {
  nlohmann::json req = {{"op", "set"}, {"node", node}, {"value", value}, {"status", status}};
  // Without a source time the key is left out, so the script's own default applies.
  if (src_ms) req["src"] = *src_ms;
  // A reply without "ok" counts as false.
  return Request(req).value("ok", false);
}

}  // namespace tamrel::test
