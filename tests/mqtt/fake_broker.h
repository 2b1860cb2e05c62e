// A scripted broker for byte-exact and malformed exchanges: it listens on 127.0.0.1, accepts
// the client's connections one at a time and lets the test read the client's packets and
// write any bytes back.
#pragma once
#include <cstdint>
#include <string>

namespace tamrel::test {

class FakeBroker {
 public:
  FakeBroker();  // listens on a port the kernel picks
  ~FakeBroker();
  FakeBroker(const FakeBroker&) = delete;
  FakeBroker& operator=(const FakeBroker&) = delete;

  uint16_t port() const { return port_; }
  // Waits for the next connection (closing the current one); false on the time-out.
  bool Accept(int timeout_ms = 5000);
  // Number of connections accepted so far.
  int accepted() const { return accepted_; }

  // The next whole packet of the client (fixed header byte, remaining length, data), or ""
  // on the time-out or when the client closed the connection.
  std::string ReadPacket(int timeout_ms = 3000);
  // The next packet whose fixed header byte is not `skip` (PINGREQ by default).
  std::string ReadPacketSkipping(uint8_t skip = 0xC0, int timeout_ms = 3000);
  // Writes the bytes at once.
  bool Send(const std::string& bytes);
  // True when the client closes the connection within the time-out (bytes before are read).
  bool WaitClosed(int timeout_ms = 3000);
  void Close();

 private:
  // Reads exactly n bytes; false on the time-out or the end of the stream.
  bool ReadExact(std::string& out, size_t n, int timeout_ms);

  int listen_fd_ = -1;
  int conn_fd_ = -1;
  uint16_t port_ = 0;
  int accepted_ = 0;
};

// "10 14 00 06" -> bytes, and back.
std::string Hex(const std::string& text);
std::string ToHex(const std::string& bytes);

}  // namespace tamrel::test
