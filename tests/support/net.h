// Loopback helpers of the tests: a free TCP port and a probe for a listener.
#pragma once
#include <cstdint>

namespace tamrel::test {

// A port that is free on every interface (so on the loopback address) right now, taken below the kernel's range of
// ephemeral ports so that the source port of some other test's connection cannot take it
// before the program under test binds it. 0 when none was found.
uint16_t FreePort();

// True when something accepts TCP connections on 127.0.0.1:port.
bool Listening(uint16_t port);

}  // namespace tamrel::test
