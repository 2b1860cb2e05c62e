// One Modbus RTU slave serial port: the received bytes are framed and each request for the
// station address is answered at once on the port's receive event. A request is complete when
// the octets its function code (and byte count) call for have come and its CRC is good; the
// octets of an unfinished frame are dropped only when the line has been silent in it for 32
// character times and at least 50 ms and what comes then does not complete it, so the
// batches of a UART FIFO or a USB adapter keep a request whole.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/log_rate.h"
#include "modbus/mb_frame.h"
#include "modbus/mb_process.h"
#include "platform/frame_silence.h"

namespace tamrel {

class MbRtuSerialSlave {
 public:
  struct Settings {
    int port = 1;  // 1 or 2: port 1 writes the exchange log "mbslave.txt"
    int station_address = 0;
  };
  // An arrival time that is not known: the silence rule does not apply.
  static constexpr int64_t kNoArrival = platform::FrameSilence::kNoArrival;

  // ready: Service_ready and Full_start_done are both set.
  MbRtuSerialSlave(Settings s, MbProcessEnv env, std::function<bool()> ready);

  // The line's rate, which sets the silence that ends a frame (default 9600).
  void SetBaud(int baud) { silence_.SetBaud(baud); }

  // The receive event: octets that arrived together at arrival_us (the serial port's
  // clock); returns the replies to write, in order.
  std::vector<std::string> OnBytes(std::string_view bytes, int64_t arrival_us = kNoArrival);
  const std::string& Buffer() const { return framer_.Buffer(); }

 private:
  Settings set_;
  MbProcessEnv env_;
  std::function<bool()> ready_;
  RtuFramer framer_;
  platform::FrameSilence silence_;
  LogRateLimit log_rate_;  // the line's repeated faults: a line a second each
};

// Line settings text of a slave port: baud matched against the port component's names (no
// match: 9600), parity None/Odd/Even/Mark/Space (no match: none), 8 data bits, 1 stop bit.
std::string MbSlaveLineSettings(std::string_view baud, std::string_view parity);

}  // namespace tamrel
