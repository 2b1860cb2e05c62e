/*
 * Runs an IEC 104 master over one TCP connection, either opened from a chosen source address or
 * accepted on its own listening socket. read_some polls the socket, feeds octets to the APDU
 * reader and passes each frame to handle_frame. handle_frame keeps V(R), checks the peer's N(R)
 * against V(S), updates the point image during data transfer, answers TESTFR when enabled, sends
 * S-frames under the acknowledgement policy and queues each decoded APDU in inbox_. next_apdu and
 * the collect and wait calls take APDUs from that queue under a deadline. reset_link clears the
 * sequence state for each new connection.
 */
#include "tests/support/iec104_master.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace tamrel::test {

namespace {

using Ms = std::chrono::milliseconds;
using SteadyClock = std::chrono::steady_clock;

// Clamped at 0, so a passed deadline gives poll a zero wait rather than a negative, unbounded one.
int RemainingMs(SteadyClock::time_point deadline) {
  const auto left = std::chrono::duration_cast<Ms>(deadline - SteadyClock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

bool MakeAddr(const std::string& ip, uint16_t port, sockaddr_in& sa) {
  std::memset(&sa, 0, sizeof sa);
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  return inet_pton(AF_INET, ip.c_str(), &sa.sin_addr) == 1;
}

std::string AddrText(const sockaddr_in& sa) {
  char buf[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &sa.sin_addr, buf, sizeof buf);
  return buf;
}

}  // namespace

Iec104Master::~Iec104Master() {
  close();
  stop_listening();
}

void Iec104Master::reset_link() {
  vs_ = vr_ = peer_ack_ = sent_nr_ = 0;
  unacked_ = 0;
  data_transfer_ = false;
  peer_closed_ = false;
  timed_out_ = false;
  reader_ = m104::FrameReader{};
  inbox_.clear();
}

bool Iec104Master::connect(uint16_t port, const std::string& source_ip,
                           const std::string& host, int timeout_ms) {
  close();
  reset_link();
  sockaddr_in local{}, remote{};
  // Port 0 lets the system pick the local port, while the bound address fixes the source the peer
  // sees.
  if (!MakeAddr(source_ip, 0, local) || !MakeAddr(host, port, remote)) return false;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    ::close(fd);
    return false;
  }
  // Non-blocking only for the connect, so that its wait can be bounded by timeout_ms.
  const int flags = ::fcntl(fd, F_GETFL, 0);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote);
  // An in-progress connect succeeds when the socket turns writable within the time-out and
  // SO_ERROR is 0; a time-out counts as failure.
  if (rc != 0 && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, timeout_ms) == 1) {
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      rc = err == 0 ? 0 : -1;
    } else {
      rc = -1;
    }
  }
  if (rc != 0) {
    ::close(fd);
    return false;
  }
  ::fcntl(fd, F_SETFL, flags);
  fd_ = fd;
  return true;
}

// With port 0 the system chooses the port, and getsockname reports the port actually bound.
// Returns 0 on any failure.
uint16_t Iec104Master::listen(uint16_t port, const std::string& address) {
  stop_listening();
  sockaddr_in sa{};
  if (!MakeAddr(address, port, sa)) return 0;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 4) != 0) {
    ::close(fd);
    return 0;
  }
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  listen_fd_ = fd;
  return ntohs(sa.sin_port);
}

bool Iec104Master::accept(int timeout_ms) {
  if (listen_fd_ < 0) return false;
  pollfd p{listen_fd_, POLLIN, 0};
  if (::poll(&p, 1, timeout_ms) != 1) return false;
  const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return false;
  // An existing connection is replaced only once a new one has been accepted; a failed accept
  // keeps it.
  close();
  reset_link();
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  fd_ = fd;
  return true;
}

void Iec104Master::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void Iec104Master::stop_listening() {
  if (listen_fd_ >= 0) ::close(listen_fd_);
  listen_fd_ = -1;
}

std::string Iec104Master::local_address() const {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (fd_ < 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return {};
  return AddrText(sa);
}

std::string Iec104Master::peer_address() const {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (fd_ < 0 || ::getpeername(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return {};
  return AddrText(sa);
}

bool Iec104Master::send_raw(const std::vector<uint8_t>& bytes) {
  if (fd_ < 0) return false;
  size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE; partial sends
    // continue from where they stopped.
    const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool Iec104Master::send_u(uint8_t code) { return send_raw(m104::EncodeU(code)); }

bool Iec104Master::send_ack() {
  if (!send_raw(m104::EncodeS(vr_))) return false;
  sent_nr_ = vr_;
  unacked_ = 0;
  return true;
}

bool Iec104Master::send_asdu(const std::vector<uint8_t>& asdu) {
  // Under AckPolicy::Never an I-frame repeats the last N(R) sent, so it acknowledges nothing.
  const uint16_t nr = ack_policy_ == AckPolicy::Never ? sent_nr_ : vr_;
  if (!send_raw(m104::EncodeI(vs_, nr, asdu))) return false;
  // 15-bit sequence numbers: 32767 wraps to 0.
  vs_ = static_cast<uint16_t>((vs_ + 1) & 0x7FFF);
  // Only an N(R) equal to V(R) acknowledges everything received, so only then does the count of
  // unacknowledged frames restart.
  if (nr == vr_) unacked_ = 0;
  sent_nr_ = nr;
  return true;
}

bool Iec104Master::interrogation(uint16_t ca, uint8_t qoi, uint8_t cause) {
  return send_asdu(m104::Interrogation(ca, qoi, cause));
}

bool Iec104Master::single_command(uint16_t ca, uint32_t ioa, bool on, bool select,
                                  uint8_t cause) {
  return send_asdu(m104::SingleCommand(ca, ioa, on, select, cause));
}

bool Iec104Master::double_command(uint16_t ca, uint32_t ioa, uint8_t dcs, bool select,
                                  uint8_t cause) {
  return send_asdu(m104::DoubleCommand(ca, ioa, dcs, select, cause));
}

bool Iec104Master::setpoint_float(uint16_t ca, uint32_t ioa, float value, bool select,
                                  uint8_t cause) {
  return send_asdu(m104::SetpointFloat(ca, ioa, value, select, cause));
}

bool Iec104Master::read_some(int timeout_ms) {
  if (fd_ < 0) return false;
  // Under AfterW, the t2 time measured from the first unacknowledged I-frame bounds the wait. For
  // example, with t2 10000 ms, 9700 ms gone and a 1000 ms timeout, the poll lasts only 300 ms;
  // when no time is left, an S-frame goes out first.
  if (ack_policy_ == AckPolicy::AfterW && t2_ms_ > 0 && unacked_ > 0) {
    const int left = RemainingMs(first_unacked_ + Ms(t2_ms_));
    if (left == 0) {
      send_ack();
    } else if (left < timeout_ms) {
      timeout_ms = left;
    }
  }
  pollfd p{fd_, POLLIN, 0};
  const int rc = ::poll(&p, 1, timeout_ms);
  if (rc <= 0) return true;  // nothing within the time (or an interrupted wait)
  uint8_t buf[4096];
  const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
  // A recv of 0 is an orderly close by the peer; other errors are treated as a close too.
  if (n <= 0) {
    peer_closed_ = true;
    close();
    return false;
  }
  reader_.Feed(buf, static_cast<size_t>(n));
  while (auto f = reader_.Next()) handle_frame(*f);
  // A framing error loses track of frame boundaries, so the connection is dropped and read_some
  // returns false.
  if (!reader_.error().empty()) {
    errors_.push_back("framing: " + reader_.error());
    close();
    return false;
  }
  return true;
}

void Iec104Master::check_peer_ack(uint16_t nr) {
  // N(R) may acknowledge at most the frames sent: peer_ack_ <= nr <= vs_ modulo 32768.
  const int outstanding = (vs_ - peer_ack_) & 0x7FFF;
  // For example, peer_ack_ 32766 and vs_ 2 give 4 outstanding. N(R) 1 acknowledges 3 and is taken;
  // N(R) 5 would acknowledge 7, so it is reported and peer_ack_ is left unchanged.
  const int acked = (nr - peer_ack_) & 0x7FFF;
  if (acked > outstanding)
    errors_.push_back("peer N(R) " + std::to_string(nr) + " outside " +
                      std::to_string(peer_ack_) + ".." + std::to_string(vs_));
  else
    peer_ack_ = nr;
}

void Iec104Master::handle_frame(const std::vector<uint8_t>& raw) {
  m104::Apdu a;
  std::string why;
  if (!m104::DecodeApdu(raw.data(), raw.size(), a, why)) {
    errors_.push_back("frame: " + why);
    return;
  }
  switch (a.kind) {
    case m104::FrameKind::I:
      // A wrong N(S) is reported, but V(R) still follows the frame's N(S), so a single gap is
      // reported once and not on every later frame.
      if (a.ns != vr_)
        errors_.push_back("peer N(S) " + std::to_string(a.ns) + ", expected " +
                          std::to_string(vr_));
      vr_ = static_cast<uint16_t>((a.ns + 1) & 0x7FFF);
      check_peer_ack(a.nr);
      // A station sends I-frames only between its STARTDT con and its STOPDT con; the data of
      // one that does not is refused.
      if (!data_transfer_)
        errors_.push_back("I-frame N(S) " + std::to_string(a.ns) + " while data transfer is stopped");
      else if (a.asdu) update_image(*a.asdu);
      if (!a.asdu) errors_.push_back("ASDU: " + a.asdu_error);
      // The first unacknowledged I-frame starts the t2 wait that read_some checks.
      if (unacked_++ == 0) first_unacked_ = SteadyClock::now();
      if (ack_policy_ == AckPolicy::AfterW && unacked_ >= w_) send_ack();
      break;
    case m104::FrameKind::S:
      check_peer_ack(a.nr);
      break;
    case m104::FrameKind::U:
      // TESTFR act is answered only when answer_testfr_ is set, so a test can leave it unanswered.
      if (a.ucode == m104::TESTFR_ACT && answer_testfr_) send_u(m104::TESTFR_CON);
      if (a.ucode == m104::STARTDT_CON) data_transfer_ = true;
      if (a.ucode == m104::STOPDT_CON) data_transfer_ = false;
      break;
  }
  // Every decoded APDU is queued, including I-frames refused while data transfer is stopped.
  inbox_.push_back(std::move(a));
}

void Iec104Master::update_image(const m104::Asdu& a) { m104::UpdateImage(image_, a); }

const Iec104Master::Point* Iec104Master::point(uint32_t ioa) const {
  const auto it = image_.find(ioa);
  return it == image_.end() ? nullptr : &it->second;
}

bool Iec104Master::pump(int timeout_ms) {
  const auto deadline = SteadyClock::now() + Ms(timeout_ms);
  // A time-out of 0 still makes one non-waiting read; unlike next_apdu, this keeps reading until
  // the deadline even after frames arrive.
  do {
    if (!read_some(RemainingMs(deadline))) return false;
  } while (RemainingMs(deadline) > 0);
  return true;
}

std::optional<m104::Apdu> Iec104Master::next_apdu(int timeout_ms) {
  timed_out_ = false;
  const auto deadline = SteadyClock::now() + Ms(timeout_ms);
  while (inbox_.empty()) {
    const int left = RemainingMs(deadline);
    // A closed connection or failed read ends the wait; timed_out_ is set only while the
    // connection is still open, so callers can tell a time-out from a close.
    if (fd_ < 0 || left == 0 || !read_some(left)) {
      if (!inbox_.empty()) break;
      timed_out_ = fd_ >= 0;
      return std::nullopt;
    }
  }
  m104::Apdu a = std::move(inbox_.front());
  inbox_.pop_front();
  return a;
}

std::vector<m104::Apdu> Iec104Master::collect(
    const std::function<bool(const m104::Apdu&)>& until, int timeout_ms) {
  std::vector<m104::Apdu> out;
  const auto deadline = SteadyClock::now() + Ms(timeout_ms);
  for (;;) {
    auto a = next_apdu(RemainingMs(deadline));
    if (!a) {
      // Ending without until matching counts as a time-out here, even when the connection closed.
      timed_out_ = true;
      return out;
    }
    out.push_back(std::move(*a));
    if (until && until(out.back())) {
      timed_out_ = false;
      return out;
    }
  }
}

std::vector<m104::Apdu> Iec104Master::collect_for(int ms) {
  std::vector<m104::Apdu> out;
  const auto deadline = SteadyClock::now() + Ms(ms);
  while (auto a = next_apdu(RemainingMs(deadline))) out.push_back(std::move(*a));
  return out;
}

std::vector<m104::Asdu> Iec104Master::collect_asdus(size_t count, int timeout_ms) {
  std::vector<m104::Asdu> out;
  const auto deadline = SteadyClock::now() + Ms(timeout_ms);
  while (out.size() < count) {
    auto a = next_apdu(RemainingMs(deadline));
    if (!a) break;
    // Frames other than I-frames with a decoded ASDU are consumed and dropped.
    if (a->kind == m104::FrameKind::I && a->asdu) out.push_back(std::move(*a->asdu));
  }
  timed_out_ = out.size() < count;
  return out;
}

std::optional<m104::Apdu> Iec104Master::wait_for(
    const std::function<bool(const m104::Apdu&)>& pred, int timeout_ms) {
  const auto deadline = SteadyClock::now() + Ms(timeout_ms);
  // APDUs that do not match are consumed and are not seen by later calls.
  while (auto a = next_apdu(RemainingMs(deadline)))
    if (pred(*a)) return a;
  return std::nullopt;
}

bool Iec104Master::expect_closed(int timeout_ms) {
  const auto deadline = SteadyClock::now() + Ms(timeout_ms);
  while (fd_ >= 0) {
    const int left = RemainingMs(deadline);
    if (left == 0) return false;
    read_some(left);
  }
  // False when the connection was dropped for a framing error, because peer_closed_ is set only by
  // the recv result.
  return peer_closed_;
}

}  // namespace tamrel::test
