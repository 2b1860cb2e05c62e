/*
 * Drives one IEC 101 slave as the primary station over a non-blocking serial descriptor, either
 * opened here or attached from the caller. Each request goes through exchange, which first drains
 * and reports anything the slave sent unasked, then writes the frame and waits for one reply frame
 * from the FrameReader. take checks that reply against pending_fn_ with Fits, keeps ACD, and
 * decodes user-data ASDUs into asdus and points. fcb_ toggles only after a fitting reply to an FCV
 * request, and an acknowledged reset sets it to 1; link_start, send_user_data, interrogation and
 * command chain these requests and poll until the expected ASDUs appear.
 */
#include "tests/support/iec101_master.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

namespace tamrel::test {

namespace {

// Steady clock, so reply deadlines do not move when the wall clock is set.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

TIEC101_slave_cfg Iec101ChannelCfg(const std::string& port, int link_address) {
  TIEC101_slave_cfg c;
  c.Name1 = "line " + std::to_string(link_address);
  c.Com_port = port;
  c.Baud_r = 9600;
  c.Parity1 = "N";
  c.LinkAddress = link_address;
  c.sz_LinkAddress = 1;
  c.sz_ASDUAddress = 1;
  c.sz_InfObjAddress = 2;
  c.sz_COT = 1;
  c.Max_kol_signals_in_packet = 10;
  return c;
}

Iec101Master::Iec101Master(Config cfg) : cfg_(cfg), reader_(cfg.link_width) {}

Iec101Master::~Iec101Master() {
  // A descriptor passed to attach is left for its owner to close.
  if (own_fd_ && fd_ >= 0) ::close(fd_);
}

bool Iec101Master::open(const std::string& path) {
  // Non-blocking so the drain and the reply wait in exchange never hang on a read; O_NOCTTY keeps
  // the device from becoming the controlling terminal.
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  termios t{};
  // Raw mode is set only when the device has terminal attributes; a descriptor without them is
  // used as it is.
  if (tcgetattr(fd, &t) == 0) {
    cfmakeraw(&t);
    tcsetattr(fd, TCSANOW, &t);
  }
  fd_ = fd;
  own_fd_ = true;
  return true;
}

void Iec101Master::attach(int fd) {
  fd_ = fd;
  own_fd_ = false;
  // The caller's descriptor is switched to non-blocking, which the drain loop in exchange needs in
  // order to stop at an empty input.
  const int fl = fcntl(fd, F_GETFL);
  if (fl >= 0) fcntl(fd, F_SETFL, fl | O_NONBLOCK);
}

std::optional<m101::Frame> Iec101Master::exchange(const std::vector<uint8_t>& bytes,
                                                  int timeout_ms) {
  if (fd_ < 0) return std::nullopt;
  // Nothing may arrive unasked: whatever waits now is a fault of the slave.
  uint8_t junk[512];
  // Reads until the non-blocking read has no more octets; each complete frame found is reported as
  // unasked, and a leftover partial frame as unasked octets before the buffer is cleared.
  ssize_t k;
  while ((k = ::read(fd_, junk, sizeof junk)) > 0) reader_.Feed(junk, static_cast<size_t>(k));
  while (auto f = reader_.Next()) errors.push_back("unasked frame: " + m101::Hex(f->raw));
  if (reader_.pending() > 0) errors.push_back("unasked octets");
  reader_.clear();
  for (const std::string& e : reader_.take_errors()) errors.push_back(e);
  size_t done = 0;
  // Partial writes and EAGAIN or EINTR are retried until every octet is out; any other write error
  // ends the exchange without a reply.
  while (done < bytes.size()) {
    const ssize_t w = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (w > 0) done += static_cast<size_t>(w);
    else if (w < 0 && errno != EAGAIN && errno != EINTR) return std::nullopt;
  }
  // A negative timeout means the configured reply time-out, 1000 ms by default.
  const int64_t end = NowMs() + (timeout_ms < 0 ? cfg_.reply_timeout_ms : timeout_ms);
  for (;;) {
    // Only the first complete frame is taken; a later frame stays buffered and the next exchange
    // reports it as unasked.
    if (auto f = reader_.Next()) {
      take(*f);
      return f;
    }
    const int64_t left = end - NowMs();
    if (left <= 0) break;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    uint8_t buf[512];
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n > 0) reader_.Feed(buf, static_cast<size_t>(n));
  }
  // With no reply, faults from garbled octets are still reported; a partial frame stays buffered
  // until the next exchange drains it.
  for (const std::string& e : reader_.take_errors()) errors.push_back(e);
  return std::nullopt;
}

// A NACK fits a reset or SEND/CONFIRM here, and send_user_data rejects it later. A function not
// listed never fits.
bool Iec101Master::Fits(int fn, const m101::Frame& f) const {
  switch (fn) {
    case -1:
      return true;
    case m101::REQ_LINK_STATUS:
      return f.fixed && f.function() == m101::RSP_LINK_STATUS;
    case m101::REQ_RESET_LINK:
    case m101::REQ_RESET_PROCESS:
    case m101::REQ_USER_DATA_CONFIRM:
      return f.fixed && (f.function() == m101::RSP_ACK || f.function() == m101::RSP_NACK);
    case m101::REQ_CLASS1:
    case m101::REQ_CLASS2:
      // The frame type decides which function is required: a fixed frame must be "no data", a
      // variable frame user data.
      return f.fixed ? f.function() == m101::RSP_NO_DATA : f.function() == m101::RSP_USER_DATA;
    default:
      return false;
  }
}

void Iec101Master::take(const m101::Frame& f) {
  for (const std::string& e : reader_.take_errors()) errors.push_back(e);
  // ACD is kept even from a reply that does not fit, and poll_next uses it to choose the class.
  acd_ = f.acd();
  if (f.prm()) errors.push_back("reply with PRM set: " + m101::Hex(f.raw));
  // A wrong PRM or address is reported but does not make the reply a link error.
  if (f.address != cfg_.link_address) errors.push_back("reply from another address: " + m101::Hex(f.raw));
  // request and send_user_data read link_error_ right after exchange returns, to decide on the FCB
  // and on recovery.
  link_error_ = !Fits(pending_fn_, f);
  if (link_error_) {
    ++link_errors;
    errors.push_back("link error: reply " + m101::Hex(f.raw) + " to a request of function " +
                     std::to_string(pending_fn_));
    return;
  }
  if (f.fixed) return;
  m104::Asdu a;
  std::string why;
  if (!m104::DecodeAsdu(f.asdu.data(), f.asdu.size(), a, why, cfg_.asdu)) {
    errors.push_back("ASDU: " + why + ": " + m101::Hex(f.raw));
    return;
  }
  // A refused ASDU is left out of both the image and asdus.
  m104::UpdateImage(points, a);
  asdus.push_back(std::move(a));
}

std::optional<m101::Frame> Iec101Master::request(uint8_t function, bool fcv,
                                                 const std::vector<uint8_t>* asdu) {
  // The FCB goes out only with FCV; for example, function 10 with fcb_ true gives
  // 0x40|0x20|0x10|0x0A = 0x7A.
  const uint8_t c = m101::RequestControl(function, fcv && fcb_, fcv);
  // last_ keeps the exact octets, so repeat sends them again with the same FCB.
  last_ = asdu ? m101::EncodeVariable(c, static_cast<uint16_t>(cfg_.link_address), cfg_.link_width, *asdu)
               : m101::EncodeFixed(c, static_cast<uint16_t>(cfg_.link_address), cfg_.link_width);
  pending_fn_ = function;
  // Cleared before the exchange, so a missing reply does not leave the previous request's error
  // standing.
  link_error_ = false;
  if (function == m101::REQ_USER_DATA_CONFIRM) ++user_data_sent;
  auto r = exchange(last_, -1);
  // A reply that does not fit leaves the exchange unconfirmed: the FCB stays.
  if (r && fcv && !link_error_) fcb_ = !fcb_;
  return r;
}

// pending_fn_ stays as the last request set it, so the repeated reply is checked against that
// function.
std::optional<m101::Frame> Iec101Master::repeat() { return exchange(last_, -1); }

std::optional<m101::Frame> Iec101Master::send_raw(const std::vector<uint8_t>& bytes, int timeout_ms) {
  pending_fn_ = -1;
  return exchange(bytes, timeout_ms);
}

bool Iec101Master::send_no_reply(const std::vector<uint8_t>& asdu) {
  const uint8_t c = m101::RequestControl(m101::REQ_USER_DATA_NO_REPLY, false, false);
  const auto f = m101::EncodeVariable(c, static_cast<uint16_t>(cfg_.link_address), cfg_.link_width, asdu);
  pending_fn_ = -1;
  // Success means silence: true only when no frame arrives within 200 ms.
  return !exchange(f, 200).has_value();
}

std::optional<m101::Frame> Iec101Master::reset_link() {
  auto r = request(m101::REQ_RESET_LINK, false);
  // Only an ACK starts the new FCB sequence; request left fcb_ alone because a reset carries no
  // FCV.
  if (r && r->fixed && r->function() == m101::RSP_ACK) fcb_ = true;
  return r;
}

std::optional<m101::Frame> Iec101Master::poll(int data_class) {
  return request(data_class == 1 ? m101::REQ_CLASS1 : m101::REQ_CLASS2, true);
}

std::optional<m101::Frame> Iec101Master::poll_next() { return poll(acd_ ? 1 : 2); }

bool Iec101Master::link_start(int max_polls) {
  auto s = request_status();
  if (!s || !s->fixed || s->function() != m101::RSP_LINK_STATUS) return false;
  auto r = reset_link();
  if (!r || !r->fixed || r->function() != m101::RSP_ACK) return false;
  // Counting from here keeps an end of initialisation received before the reset from satisfying
  // the check.
  const size_t from = asdus.size();
  return poll_until([&] { return count(m104::M_EI_NA_1, m104::COT_INIT, from) > 0; }, max_polls);
}

// The predicate is checked before each poll and once more at the end, so at most max_polls polls
// go out; with 0 it is only checked.
bool Iec101Master::poll_until(const std::function<bool()>& pred, int max_polls) {
  for (int i = 0; i < max_polls; ++i) {
    if (pred()) return true;
    poll_next();
  }
  return pred();
}

void Iec101Master::recover_link() {
  ++link_resets;
  request_status();
  reset_link();
}

// With retries 2 the frame goes out at most three times. A link error restarts the link and sends
// with a fresh FCB; a missing reply resends last_ with the same FCB.
std::optional<m101::Frame> Iec101Master::send_user_data(const std::vector<uint8_t>& asdu) {
  auto r = send_confirm(asdu);
  for (int i = 0; i < cfg_.retries; ++i) {
    if (r && !link_error_) break;
    if (r) {
      recover_link();
      r = send_confirm(asdu);
    } else {
      // repeat bypasses request, so the expected function, the counter and the FCB toggle are
      // handled here.
      pending_fn_ = m101::REQ_USER_DATA_CONFIRM;
      ++user_data_sent;
      r = repeat();
      if (r && !link_error_) fcb_ = !fcb_;
    }
  }
  // A NACK fits the request but is not success, so only a fitting ACK is returned.
  if (!r || link_error_ || r->function() != m101::RSP_ACK) return std::nullopt;
  return r;
}

bool Iec101Master::interrogation(uint8_t qoi, int max_polls) {
  const size_t from = asdus.size();
  if (!send_user_data(InterrogationAsdu(qoi))) return false;
  const bool done = poll_until(
      [&] { return count(m104::C_IC_NA_1, m104::COT_ACTTERM, from) > 0; }, max_polls);
  // Exactly one activation confirmation is required; a second ACTCON since the activation makes
  // the interrogation fail.
  return done && count(m104::C_IC_NA_1, m104::COT_ACTCON, from) == 1;
}

std::optional<m104::Asdu> Iec101Master::command(const std::vector<uint8_t>& asdu, int max_polls) {
  const size_t from = asdus.size();
  // The first octet of the sent ASDU is its type identification; any received ASDU of that type
  // counts as the reply, whatever its cause.
  auto is_reply = [&](const m104::Asdu& a) { return !asdu.empty() && a.type == asdu[0]; };
  if (!send_user_data(asdu)) return std::nullopt;
  for (int i = 0;; ++i) {
    // ASDUs already received are checked before the first poll; after that, one poll per round
    // until max_polls polls have gone out.
    for (size_t k = from; k < asdus.size(); ++k)
      if (is_reply(asdus[k])) return asdus[k];
    if (i >= max_polls) return std::nullopt;
    poll_next();
  }
}

std::optional<m104::Asdu> Iec101Master::single_command(uint32_t ioa, bool on, bool select,
                                                       uint8_t cause) {
  return command(SingleCommandAsdu(ioa, on, select, cause));
}

std::optional<m104::Asdu> Iec101Master::double_command(uint32_t ioa, uint8_t dcs, bool select,
                                                       uint8_t cause) {
  return command(DoubleCommandAsdu(ioa, dcs, select, cause));
}

std::vector<uint8_t> Iec101Master::SingleCommandAsdu(uint32_t ioa, bool on, bool select,
                                                     uint8_t cause) const {
  return m104::SingleCommand(cfg_.common_address, ioa, on, select, cause, 0, cfg_.asdu);
}

std::vector<uint8_t> Iec101Master::DoubleCommandAsdu(uint32_t ioa, uint8_t dcs, bool select,
                                                     uint8_t cause) const {
  return m104::DoubleCommand(cfg_.common_address, ioa, dcs, select, cause, 0, cfg_.asdu);
}

std::vector<uint8_t> Iec101Master::InterrogationAsdu(uint8_t qoi, uint8_t cause) const {
  return m104::Interrogation(cfg_.common_address, qoi, cause, cfg_.asdu);
}

int Iec101Master::count(uint8_t type, uint8_t cause, size_t from) const {
  int n = 0;
  for (size_t k = from; k < asdus.size(); ++k)
    if (asdus[k].type == type && asdus[k].cause == cause) ++n;
  return n;
}

}  // namespace tamrel::test
