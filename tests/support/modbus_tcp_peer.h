// The socket side of the libmodbus test peers: a listening socket on 127.0.0.1 on a port the
// kernel picks (libmodbus's own listen does not report it), and the select loop that hands
// every request of every connection to the peer, as libmodbus's own server examples do.
#pragma once
#include <modbus/modbus.h>

#include <atomic>
#include <cstdint>
#include <functional>

namespace tamrel::test {

// The listening descriptor on 127.0.0.1: `port` gives the port to take (0: the kernel picks
// one) and receives the port taken.
int ListenLoopback(int& port);

// Until `stop` is set: accepts connections on `listen_fd` and calls `serve` with each request
// received (the context's socket set to its connection); a connection that ends is closed,
// and every one is closed at the end.
void ServeModbusTcp(modbus_t* ctx, int listen_fd, const std::atomic<bool>& stop,
                    const std::function<void(const uint8_t* query, int length)>& serve);

}  // namespace tamrel::test
