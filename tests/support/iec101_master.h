// An IEC 60870-5-101 master (primary station, unbalanced transmission) for tests, on a serial
// line or the master side of a pty, with its own FT 1.2 codec (iec101_master_codec.h). It
// starts the link (status of link, reset of remote link), polls class 1 and class 2 data with
// the frame-count bit toggled on every confirmed exchange (class 1 after a reply with ACD
// set), sends interrogations and single and double commands as SEND/CONFIRM, decodes the
// monitor types it receives and keeps an image of the points.
//
// It is strict as IEC 60870-5-2 has it: each request admits only its replies (status of
// link: function 11; reset and SEND/CONFIRM: ACK or NACK, fixed frames; class 1 and 2
// requests: user data or "no data"). Any other reply is a link error, after which the master
// requests the status of link and resets the link, as a real master does, and sends its
// user data again. User data is accepted only in the reply to a class 1 or class 2 request,
// and an ASDU whose variable structure qualifier does not match its objects is refused.
//
// Single-threaded: every call writes one request and waits for one reply frame.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/config.h"
#include "tests/support/iec101_master_codec.h"
#include "tests/support/iec104_master_codec.h"

namespace tamrel::test {

// The settings of a gateway IEC 101 channel on `port` that a master with the default Config
// (and that link address) talks to: one-octet link address, common address and cause,
// two-octet object addresses, 9600 baud, no parity, up to 10 objects per frame.
TIEC101_slave_cfg Iec101ChannelCfg(const std::string& port, int link_address = 1);

class Iec101Master {
 public:
  struct Config {
    int link_address = 1;
    int link_width = 1;
    m104::AsduWidths asdu{1, 1, 2};
    uint16_t common_address = 1;  // of the commands and interrogations it sends
    int reply_timeout_ms = 1000;
    int retries = 2;  // a SEND/CONFIRM sent again after a link error or a missing reply
  };

  using Point = m104::ImagePoint;

  explicit Iec101Master(Config cfg);
  Iec101Master() : Iec101Master(Config{}) {}
  ~Iec101Master();
  Iec101Master(const Iec101Master&) = delete;
  Iec101Master& operator=(const Iec101Master&) = delete;

  // Opens a serial device in raw mode / uses a descriptor the caller keeps open.
  bool open(const std::string& path);
  void attach(int fd);

  // One request and its reply (nullopt when none came within the reply time-out). FCV
  // requests carry the current FCB, which toggles once a reply has come.
  std::optional<m101::Frame> request(uint8_t function, bool fcv,
                                     const std::vector<uint8_t>* asdu = nullptr);
  // The last request once more, octet for octet (the same FCB).
  std::optional<m101::Frame> repeat();
  // Writes octets as they are and waits for one reply frame.
  std::optional<m101::Frame> send_raw(const std::vector<uint8_t>& bytes, int timeout_ms = -1);
  // Writes a request that expects no reply.
  bool send_no_reply(const std::vector<uint8_t>& asdu);

  std::optional<m101::Frame> request_status() { return request(m101::REQ_LINK_STATUS, false); }
  // Reset of the remote link; the next FCV request then carries FCB 1.
  std::optional<m101::Frame> reset_link();
  std::optional<m101::Frame> poll(int data_class);
  // Class 1 when the last reply had ACD set, otherwise class 2.
  std::optional<m101::Frame> poll_next();
  std::optional<m101::Frame> send_confirm(const std::vector<uint8_t>& asdu) {
    return request(m101::REQ_USER_DATA_CONFIRM, true, &asdu);
  }

  // Status of link, reset of remote link, then polls until the end of initialisation.
  bool link_start(int max_polls = 10);
  // Polls until pred holds (checked after every reply) or max_polls polls went by.
  bool poll_until(const std::function<bool()>& pred, int max_polls = 50);
  // C_IC_NA activation, confirmed on the link, then polls until its termination; false when
  // the interrogation was not confirmed (cause 7) and terminated (cause 10).
  bool interrogation(uint8_t qoi = 20, int max_polls = 100);
  // A command as SEND/CONFIRM, acknowledged by the link ACK, and its confirmation at the
  // following class requests (an ASDU of the command's type).
  std::optional<m104::Asdu> command(const std::vector<uint8_t>& asdu, int max_polls = 5);
  // User data as SEND/CONFIRM until the link ACK comes: after a link error the link is
  // started again and the frame sent anew, after a missing reply it is repeated; at most
  // 1 + retries times. The ACK, or nullopt.
  std::optional<m101::Frame> send_user_data(const std::vector<uint8_t>& asdu);
  // Status of link and reset of remote link after a link error.
  void recover_link();
  std::optional<m104::Asdu> single_command(uint32_t ioa, bool on, bool select = false,
                                           uint8_t cause = m104::COT_ACT);
  std::optional<m104::Asdu> double_command(uint32_t ioa, uint8_t dcs, bool select = false,
                                           uint8_t cause = m104::COT_ACT);

  // ASDU builders with the line's widths.
  std::vector<uint8_t> SingleCommandAsdu(uint32_t ioa, bool on, bool select,
                                         uint8_t cause = m104::COT_ACT) const;
  std::vector<uint8_t> DoubleCommandAsdu(uint32_t ioa, uint8_t dcs, bool select,
                                         uint8_t cause = m104::COT_ACT) const;
  std::vector<uint8_t> InterrogationAsdu(uint8_t qoi = 20, uint8_t cause = m104::COT_ACT) const;

  const Config& config() const { return cfg_; }
  bool fcb() const { return fcb_; }
  bool last_acd() const { return acd_; }
  // The last reply did not fit its request.
  bool link_error() const { return link_error_; }
  // Link errors seen, and link resets after them.
  int link_errors = 0;
  int link_resets = 0;
  // SEND/CONFIRM frames sent (repetitions included).
  int user_data_sent = 0;
  // Every ASDU received, in order, and the image of the monitored points by address.
  std::vector<m104::Asdu> asdus;
  m104::PointImage points;
  // Faults of frames and ASDUs received (empty for a clean line).
  std::vector<std::string> errors;
  // The ASDUs received since index `from` of `asdus` that match type and cause.
  int count(uint8_t type, uint8_t cause, size_t from = 0) const;

 private:
  std::optional<m101::Frame> exchange(const std::vector<uint8_t>& bytes, int timeout_ms);
  void take(const m101::Frame& f);
  // The reply fits the request of function `fn` (-1: octets sent raw, any reply).
  bool Fits(int fn, const m101::Frame& f) const;

  Config cfg_;
  int fd_ = -1;
  bool own_fd_ = false;
  bool fcb_ = true;
  bool acd_ = false;
  bool link_error_ = false;
  int pending_fn_ = -1;  // function of the request whose reply is awaited
  std::vector<uint8_t> last_;
  m101::FrameReader reader_;
};

}  // namespace tamrel::test
