/*
 * Runs the OPC UA client script against the loopback endpoint on the given port.
 */
#include "tests/support/opcua_peer.h"

namespace tamrel::test {

OpcUaPeer::OpcUaPeer(int port)
    : NodeProgram("tests/support/opcua_client.js", {"opc.tcp://127.0.0.1:" + std::to_string(port)}, "connected") {}

}  // namespace tamrel::test
