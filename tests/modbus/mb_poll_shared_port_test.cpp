// Two RTU devices that connect to the gateway on one port, each a libmodbus slave behind its
// own TCP-to-serial bridge: once each has answered, each gets only its own requests, and
// both stay valid for a minute. (A libmodbus slave sent the request of another device
// ignores it and then also its own next request, taking it for the other device's answer.)
// The one long test of device polling: it runs outside the ThreadSanitizer stage.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/modbus/mb_poll_fixture.h"
#include "tests/modbus/mb_rtu_lib_slave.h"
#include "tests/support/net.h"

namespace tamrel {
namespace {

using namespace std::chrono_literals;
using test::WaitFor;

TEST_F(MbPollPeers, TwoDevicesOnOneDeviceAsClientPortStayValidForAMinute) {
  const int port = test::FreePort();
  AddDevicesOnOnePort(port, 2);
  ASSERT_EQ(Start(), "");
  std::vector<std::unique_ptr<test::MbRtuLibSlave>> devices;
  for (int s = 1; s <= 2; ++s) {
    const std::string link = Bridge(port, "dev" + std::to_string(s));
    ASSERT_NE(link, "");
    devices.push_back(std::make_unique<test::MbRtuLibSlave>(link, s, std::vector<uint16_t>{static_cast<uint16_t>(1000 * s)}));
    ASSERT_TRUE(devices.back()->ok());
  }
  // Learning who is where costs a few requests at first: until each device has answered
  // twice with neither in alarm nor invalid in between.
  auto valid = [&](std::string* why) {
    for (const char* tag : {"c1.r1", "c2.r1"})
      if (Text(tag) == "??" || Text(tag) == "???") {
        if (why) *why = std::string(tag) + " invalid";
        return false;
      }
    for (const char* tag : {"c1.alarm", "c2.alarm"})
      if (Text(tag) != "0") {
        if (why) *why = std::string(tag) + " " + Text(tag);
        return false;
      }
    return true;
  };
  uint64_t since[2] = {0, 0};
  ASSERT_TRUE(WaitFor([&] {
    if (!valid(nullptr)) {
      since[0] = devices[0]->answered();
      since[1] = devices[1]->answered();
      return false;
    }
    return devices[0]->answered() >= since[0] + 2 && devices[1]->answered() >= since[1] + 2;
  }, 90s));
  const uint64_t ignored[2] = {devices[0]->ignored(), devices[1]->ignored()};
  const uint64_t answered[2] = {devices[0]->answered(), devices[1]->answered()};

  // A minute: both valid at every look, each sent only its own requests (it ignores
  // nothing), the values of both still moving.
  std::string broke;
  const auto end = std::chrono::steady_clock::now() + 60s;
  int step = 0;
  while (std::chrono::steady_clock::now() < end && valid(&broke)) {
    if (++step % 250 == 0)
      for (int s = 1; s <= 2; ++s) devices[static_cast<size_t>(s - 1)]->SetRegister(0, static_cast<uint16_t>(1000 * s + step / 250));
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(broke, "");
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i + 1);
    EXPECT_EQ(devices[i]->ignored(), ignored[i]) << "a request for the other device reached it";
    EXPECT_GE(devices[i]->answered(), answered[i] + 20);
  }
  EXPECT_NE(Text("c1.r1"), "1000");
  EXPECT_NE(Text("c2.r1"), "2000");
  EXPECT_EQ(polling_.DeviceServers().ConnectionCount(1), 2);
}

}  // namespace
}  // namespace tamrel
