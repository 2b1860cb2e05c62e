// Test doubles for the IEC 104 server: a carrier that records what is written, and a small
// master on top of it that decodes the frames with the test master's own codec, keeps its
// sequence numbers and acknowledges.
#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "iec104/link104.h"
#include "tests/support/iec104_master_codec.h"

namespace tamrel::test {

using Bytes = std::vector<uint8_t>;

class FakeCarrier : public I104Carrier {
 public:
  explicit FakeCarrier(std::string addr = "127.0.0.9", int port = 50000)
      : addr_(std::move(addr)), port_(port) {}
  bool IsConnected() const override { return connected; }
  bool Write(std::string_view b) override {
    if (!connected || fail_writes) return false;
    written.emplace_back(b.begin(), b.end());
    return true;
  }
  void Close() override {
    connected = false;
    ++closes;
  }
  std::string RemoteAddress() const override { return addr_; }
  int RemotePort() const override { return port_; }
  bool IsReverseLink() const override { return reverse; }
  std::string PendingText() const override { return pending; }

  bool connected = true;
  bool fail_writes = false;
  bool reverse = false;
  std::string pending;  // what an outgoing link has not sent yet
  int closes = 0;
  std::vector<Bytes> written;

 private:
  std::string addr_;
  int port_;
};

inline std::string AsText(const Bytes& b) { return std::string(b.begin(), b.end()); }

// The master end of a fake carrier.
class FakeMaster {
 public:
  explicit FakeMaster(std::shared_ptr<FakeCarrier> c) : carrier(std::move(c)) {}

  // Decodes what the server wrote since the last call.
  std::vector<m104::Apdu> Pull() {
    std::vector<m104::Apdu> out;
    for (; seen_ < carrier->written.size(); ++seen_) {
      const Bytes& w = carrier->written[seen_];
      m104::Apdu a;
      std::string err;
      EXPECT_TRUE(m104::DecodeApdu(w.data(), w.size(), a, err)) << err;
      if (a.kind == m104::FrameKind::I) {
        EXPECT_EQ(a.ns, vr) << "server N(S)";
        vr = static_cast<uint16_t>((a.ns + 1) & 0x7FFF);
        if (a.asdu) asdus.push_back(*a.asdu);
      }
      out.push_back(a);
    }
    return out;
  }
  // Monitor and confirmation ASDUs of the I-frames pulled so far, taken out.
  std::vector<m104::Asdu> TakeAsdus() {
    Pull();
    auto out = std::move(asdus);
    asdus.clear();
    return out;
  }
  Bytes Ack() { return m104::EncodeS(vr); }
  Bytes I(const Bytes& asdu) { return m104::EncodeI(vs++, vr, asdu); }

  std::shared_ptr<FakeCarrier> carrier;
  uint16_t vs = 0, vr = 0;
  std::vector<m104::Asdu> asdus;

 private:
  size_t seen_ = 0;
};

}  // namespace tamrel::test
