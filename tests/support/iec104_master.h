// An IEC 60870-5-104 master (controlling station) for tests, over plain POSIX sockets with
// poll() time-outs and the independent codec of iec104_master_codec.h. It connects from a
// chosen 127.0.0.x source address, or listens and takes the connection a gateway makes to it;
// sends U-frames, interrogations, commands and set-points; acknowledges by a chosen policy;
// checks the peer's sequence numbers and that it sends I-frames only while data transfer is
// started (from STARTDT con to STOPDT con), refusing the data of any other; and keeps an
// image of the monitored points.
//
// Single-threaded: frames are read only inside the calls that wait (next_apdu, collect,
// expect_closed, pump); TESTFR act is answered and acknowledgements are sent there.
#pragma once
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/iec104_master_codec.h"

namespace tamrel::test {

class Iec104Master {
 public:
  enum class AckPolicy {
    AfterW,  // an S-frame once w I-frames are unacknowledged
    Manual,  // only send_ack() and the N(R) of the master's own I-frames
    Never,   // no S-frames; the master's I-frames repeat the last N(R) sent
  };

  using Point = m104::ImagePoint;
  static constexpr int kDefaultT2Ms = 10000;

  Iec104Master() = default;
  ~Iec104Master();
  Iec104Master(const Iec104Master&) = delete;
  Iec104Master& operator=(const Iec104Master&) = delete;

  // Connects to host:port from source_ip (bound before the connect, any source port).
  bool connect(uint16_t port, const std::string& source_ip = "127.0.0.1",
               const std::string& host = "127.0.0.1", int timeout_ms = 3000);
  // Listens on address:port (port 0 picks one); returns the port, 0 on failure.
  uint16_t listen(uint16_t port = 0, const std::string& address = "127.0.0.1");
  // Takes the next incoming connection (a previous one is closed first).
  bool accept(int timeout_ms);
  void close();
  void stop_listening();
  bool connected() const { return fd_ >= 0; }
  // Local and remote addresses of the connection ("a.b.c.d").
  std::string local_address() const;
  std::string peer_address() const;

  // With AfterW, t2_ms > 0 also acknowledges once the oldest unacknowledged I-frame is that
  // old (only while the master is waiting in one of its calls). As a standard master does, it
  // acknowledges within t2 = 10 s by default, so that fewer than w frames in the station's
  // t1 (15 s) do not end the connection.
  void set_ack_policy(AckPolicy policy, int w = 8, int t2_ms = kDefaultT2Ms) {
    ack_policy_ = policy;
    w_ = w;
    t2_ms_ = t2_ms;
  }
  void set_answer_testfr(bool on) { answer_testfr_ = on; }

  // Sending. Each returns false when the connection is gone or the send failed.
  bool send_raw(const std::vector<uint8_t>& bytes);
  bool send_u(uint8_t code);
  bool startdt() { return send_u(m104::STARTDT_ACT); }
  bool stopdt() { return send_u(m104::STOPDT_ACT); }
  bool testfr() { return send_u(m104::TESTFR_ACT); }
  // An S-frame with the current V(R).
  bool send_ack();
  // An I-frame with V(S) and V(R); V(S) then advances.
  bool send_asdu(const std::vector<uint8_t>& asdu);
  bool interrogation(uint16_t ca, uint8_t qoi = 20, uint8_t cause = m104::COT_ACT);
  bool single_command(uint16_t ca, uint32_t ioa, bool on, bool select,
                      uint8_t cause = m104::COT_ACT);
  bool double_command(uint16_t ca, uint32_t ioa, uint8_t dcs, bool select,
                      uint8_t cause = m104::COT_ACT);
  bool setpoint_float(uint16_t ca, uint32_t ioa, float value, bool select,
                      uint8_t cause = m104::COT_ACT);
  bool read_command(uint16_t ca, uint32_t ioa) { return send_asdu(m104::ReadCommand(ca, ioa)); }
  bool clock_sync(uint16_t ca, const m104::Cp56& time) { return send_asdu(m104::ClockSync(ca, time)); }

  // Receiving. The next frame, waiting up to timeout_ms.
  std::optional<m104::Apdu> next_apdu(int timeout_ms);
  // Frames up to and including the first for which `until` holds, or all received when the
  // time runs out first (then timed_out() is true).
  std::vector<m104::Apdu> collect(const std::function<bool(const m104::Apdu&)>& until,
                                  int timeout_ms);
  // Every frame that arrives within ms.
  std::vector<m104::Apdu> collect_for(int ms);
  // Decoded ASDUs of I-frames until `count` have arrived or the time runs out.
  std::vector<m104::Asdu> collect_asdus(size_t count, int timeout_ms);
  // The first frame for which pred holds (earlier frames are dropped), or nothing.
  std::optional<m104::Apdu> wait_for(const std::function<bool(const m104::Apdu&)>& pred,
                                     int timeout_ms);
  // True when the peer closes (or resets) the connection within timeout_ms; frames that
  // arrive before are processed and kept. A framing fault of the peer closes the connection
  // from this side and does not count.
  bool expect_closed(int timeout_ms);
  // Reads whatever arrives within timeout_ms into the inbox; false when the connection ended.
  bool pump(int timeout_ms);
  bool timed_out() const { return timed_out_; }
  bool peer_closed() const { return peer_closed_; }
  size_t pending() const { return inbox_.size(); }

  // Point image: IOA -> last value, quality, time tag and cause of monitored objects.
  const std::map<uint32_t, Point>& image() const { return image_; }
  const Point* point(uint32_t ioa) const;
  void clear_image() { image_.clear(); }

  // Sequence state and the faults seen in the peer's frames (sequence numbers, framing, ASDUs).
  uint16_t vs() const { return vs_; }
  uint16_t vr() const { return vr_; }
  uint16_t acked_by_peer() const { return peer_ack_; }
  uint16_t last_sent_nr() const { return sent_nr_; }
  int unacked_received() const { return unacked_; }
  const std::vector<std::string>& errors() const { return errors_; }
  void clear_errors() { errors_.clear(); }

 private:
  void reset_link();
  bool read_some(int timeout_ms);
  void handle_frame(const std::vector<uint8_t>& raw);
  void check_peer_ack(uint16_t nr);
  void update_image(const m104::Asdu& a);

  int fd_ = -1;
  int listen_fd_ = -1;
  AckPolicy ack_policy_ = AckPolicy::AfterW;
  int w_ = 8;
  int t2_ms_ = kDefaultT2Ms;
  std::chrono::steady_clock::time_point first_unacked_{};
  bool answer_testfr_ = true;
  uint16_t vs_ = 0, vr_ = 0, peer_ack_ = 0, sent_nr_ = 0;
  int unacked_ = 0;
  bool data_transfer_ = false;  // the station's STARTDT con came, and no STOPDT con since
  bool timed_out_ = false;
  bool peer_closed_ = false;
  m104::FrameReader reader_;
  std::deque<m104::Apdu> inbox_;
  std::map<uint32_t, Point> image_;
  std::vector<std::string> errors_;
};

}  // namespace tamrel::test
