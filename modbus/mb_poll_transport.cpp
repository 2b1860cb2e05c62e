/*
 * Carries the request and answer frames of one polling line over one of three paths: a serial
 * port, a TCP client connection to the line's host, or, with RTU_TCP_tcp_cl_mode, the
 * device-as-client servers reached through env_.dev_client. Send discards stale input and, on
 * Modbus TCP lines, wraps the RTU frame in an MBAP header with a random transaction byte.
 * ReadAnswer unwraps that header and appends a CRC, so callers see RTU frames on every path.
 * SendFrame first relays any bytes queued by the transparent channel. ComPortIsOpen, the cached
 * settings text and line_lost_ keep the serial port's state between calls, and
 * Date_TimeLastOprosGood keeps the TCP connection's.
 */
#include "modbus/mb_poll_transport.h"

#include <cmath>
#include <limits>

#include "core/datetime.h"
#include "core/log.h"
#include "core/utils.h"
#include "modbus/mb_frame.h"

namespace tamrel {

namespace {

// "Never": far enough back that every "more than … since" test holds.
constexpr int64_t kLongAgo = std::numeric_limits<int64_t>::min() / 4;
// Serial reads take up to these many bytes for binary and text answers; ReadAnswer then cuts
// either to kMbFrameCapacity.
constexpr size_t kSerialReadBuff = 4048;
constexpr size_t kSerialReadStr = 2048;
constexpr int kMaxPortName = 255;
// The MBAP header up to its length field: transaction, protocol, length.
constexpr size_t kMbapHeader = 6;

int RoundMs(double v) { return static_cast<int>(std::nearbyint(v)); }

// Fewer than 3 bytes fail before any CRC check.
bool CrcOk(std::string_view bytes) { return bytes.size() >= 3 && CheckModbusCRC(bytes); }

}  // namespace

// Below 600 ms the timeouts follow the baud rate plus T, and b adds 10, so a baud of 0 divides by
// 10. Example: 9600 baud and T 100 give b 9610, an interval of 19 + 106 = 125, a read total of 300
// + 200 = 500 and a write total of 9 + 110 = 119. From 600 ms on, a read waits T in total and
// writes get fixed values.
platform::SerialTimeouts PollSerialTimeouts(int baud, int timeout_ms) {
  platform::SerialTimeouts t;
  const double b = static_cast<double>(baud) + 10;
  const int T = timeout_ms;
  if (T < 600) {
    t.read_interval = static_cast<unsigned>(RoundMs(182400 / b) + T + 6);
    t.read_total_multiplier = 0;
    t.read_total_constant = static_cast<unsigned>(RoundMs(2880000 / b) + T + 100);
    t.write_total_multiplier = 0;
    t.write_total_constant = static_cast<unsigned>(RoundMs(88 / b * 1000) + T + 10);
  } else {
    t.read_interval = 0;
    t.read_total_multiplier = 0;
    t.read_total_constant = static_cast<unsigned>(T);
    t.write_total_multiplier = 1000;
    t.write_total_constant = 1000;
  }
  return t;
}

// The fields have no separators: 9600 baud, parity N, 8 data bits and 1 stop bit give
// "baud=9600parity=Ndata=8stop=1"; SetupComPort compares this text with the last one applied.
std::string PollLineSettingsText(const TModBus_dev& d) {
  return "baud=" + std::to_string(d.skorost) + "parity=" + d.EON + "data=" + std::to_string(d.KolBit) +
         "stop=" + std::to_string(d.OneOrTwo);
}

// Drops the two CRC bytes and puts a six-byte header first: zero, the transaction, zero protocol,
// a zero high length byte and the PDU length's low byte. Example: 01 03 00 00 00 0A plus CRC
// becomes 00 t 00 00 00 06 01 03 00 00 00 0A.
std::string WrapMbap(std::string_view rtu_frame, uint8_t transaction) {
  if (rtu_frame.empty()) return {};
  const std::string_view pdu = rtu_frame.substr(0, rtu_frame.size() >= 2 ? rtu_frame.size() - 2 : 0);
  std::string out{'\0', static_cast<char>(transaction), '\0', '\0', '\0',
                  static_cast<char>(pdu.size() & 0xFF)};
  out.append(pdu);
  return out;
}

// An answer is taken only when it is longer than 6 bytes, carries the same transaction byte and is
// exactly 6 plus its low length byte long; otherwise the result is empty, as for no answer.
// Example: 00 t 00 00 00 05 01 03 02 00 64 gives 01 03 02 00 64 plus its CRC.
std::string UnwrapMbap(std::string_view answer, uint8_t transaction) {
  if (answer.size() <= 6 || static_cast<uint8_t>(answer[1]) != transaction ||
      answer.size() != static_cast<size_t>(static_cast<uint8_t>(answer[5])) + 6)
    return {};
  std::string out(answer.substr(6));
  out += ModbusCRC16(out);
  return out;
}

// Date_TimeLastOprosGood starts long ago, so the first read that finds no connection reconnects at
// once.
TPollTransport::TPollTransport(const TPollLineConf& line, TPollTransportEnv env)
    : line_(line), env_(std::move(env)), Date_TimeLastOprosGood(kLongAgo),
      rnd_(std::random_device{}()) {
  port_.set_stop(env_.stop);
}

TPollTransport::~TPollTransport() { End(); }

bool TPollTransport::TcpLine() const { return line_.RTU_TCP_Thread > 0 || line_.RTU_TCP_tcp_cl_mode; }

bool TPollTransport::SerialLine() const { return !TcpLine(); }

// Serial lines and RTU frames over TCP carry the slave address; Modbus TCP answers are paired
// by their transaction byte.
bool TPollTransport::ChecksSlaveAddress() const { return !ModbusTcpLine(); }

bool TPollTransport::Terminated() const { return env_.stop && env_.stop->requested(); }

int TPollTransport::T() const { return env_.timeout ? env_.timeout->load() : 0; }

bool TPollTransport::Sleep(int ms) const {
  if (!env_.stop) return true;
  return env_.stop->sleep_ms(ms);
}

void TPollTransport::Begin() {
  // Only a TCP client line connects here; a failed connection is only logged, and ReadAnswer tries
  // again later.
  if (!TcpLine() || line_.RTU_TCP_tcp_cl_mode) return;
  client_ = std::make_unique<platform::TcpClient>(env_.stop);
  const std::string hp = Host() + ":" + std::to_string(line_.Port_Thread);
  try {
    client_->connect(Host(), line_.Port_Thread, env_.timings.tcp_connect_timeout);
    Log(" Connect OK " + hp);
  } catch (const std::exception&) {
    Log(" Connect Failed " + hp);
  }
}

void TPollTransport::End() {
  if (ComPortIsOpen || port_.is_open()) {
    port_.close();
    ComPortIsOpen = false;
  }
  if (client_) {
    try {
      client_->disconnect();
    } catch (...) {
    }
    client_.reset();
  }
}

bool TPollTransport::OpenLine() { return OpenComPort() && SetupComPort(); }

bool TPollTransport::OpenComPort() {
  if (TcpLine()) {
    ComPortIsOpen = true;
    return true;
  }
  if (ComPortIsOpen && port_.is_open()) return true;
  if (line_.Port.size() > static_cast<size_t>(kMaxPortName)) return false;
  if (!port_.open(line_.Port)) {
    // A line that is not there (an adapter pulled out) is tried again after a pause.
    if (line_lost_) Sleep(env_.timings.not_connected_pause);
    return false;
  }
  ComPortIsOpen = true;
  // A port opened anew has none of the settings of the one before.
  Tekush_Config_string_ComPort.clear();
  if (line_lost_) {
    line_lost_ = false;
    Write_log("Опрос устройств: линия " + line_.Port_Name + " (" + line_.Port + ") снова открыта",
              "log_service.txt");
  }
  return true;
}

// Called after each serial write and read: a lost port is closed and paused on every time, but it
// is logged only on the first loss until OpenComPort reopens it.
void TPollTransport::CloseLostPort() {
  if (!port_.lost()) return;
  // The line hung up: its descriptor is dead for good, the next request opens it by name.
  port_.close();
  ComPortIsOpen = false;
  if (!line_lost_) {
    line_lost_ = true;
    Write_log("Опрос устройств: линия " + line_.Port_Name + " (" + line_.Port + ") потеряна, порт закрыт",
              "log_service.txt");
  }
  Sleep(env_.timings.not_connected_pause);
}

bool TPollTransport::SetupComPort() {
  if (TcpLine()) return true;
  if (!dev_) return false;
  const std::string text = PollLineSettingsText(*dev_);
  // Two devices of one line with different baud rates reconfigure the port at each switch between
  // them; devices with equal settings never do.
  if (text == Tekush_Config_string_ComPort) return true;
  // Stored before it is applied: a set-up that failed is not tried again while the settings
  // stay the same.
  Tekush_Config_string_ComPort = text;
  ++setups_;
  std::string err;
  if (!port_.configure(text, &err)) {
    Write_log("Опрос устройств: линия " + line_.Port_Name + ", устройство " + dev_->Name +
                  ": настройки порта \"" + text + "\" не применены: " + err,
              "log_service.txt");
    return false;
  }
  port_.set_timeouts(PollSerialTimeouts(dev_->skorost, T()));
  return true;
}

std::string TPollTransport::ExchangeBuff(const std::string& frame) {
  SendFrame(frame);
  return ReadAnswerBuff();
}

std::string TPollTransport::ExchangeStr(const std::string& frame) {
  // Text exchanges have no path in device-server mode and return empty there.
  if (line_.RTU_TCP_tcp_cl_mode) return {};
  Send(frame, true);
  return ReadAnswer(kSerialReadStr);
}

void TPollTransport::SendFrame(const std::string& frame) {
  // While the transparent channel has bytes for the device, they are sent and the answers passed
  // back. This goes on until channel_timeout ms pass without new bytes and nothing is queued, or
  // until the stop. Now_Not_ModBus_TCP keeps these bytes out of MBAP wrapping, and only afterwards
  // is the poll frame sent.
  if (env_.channel && env_.channel->ToDevCount() > 0) {
    int64_t last = MonoMs();
    const int silence = env_.channel_timeout;
    do {
      bool dropped = false;
      const std::string bytes = env_.channel->TakeToDev(dropped);
      if (!bytes.empty()) last = MonoMs();
      Now_Not_ModBus_TCP = true;
      std::string answer;
      if (!bytes.empty()) {
        Log(" прозр. канал -> ");
        SendBuff(bytes);
        answer = ReadAnswerBuff();
      }
      if (!answer.empty() && answer.size() < TProzrBuffers::kRelayBelow) env_.channel->PutFromDev(answer);
      if (!Sleep(2)) break;
      if (env_.relay_round) env_.relay_round();
    } while (!Terminated() && (MonoMs() - last < silence || env_.channel->ToDevCount() > 0));
    Now_Not_ModBus_TCP = false;
  }
  SendBuff(frame);
}

void TPollTransport::SendBuff(const std::string& frame) { Send(frame, false); }

// Stale bytes are dropped before each send, so a late answer is not taken for the next request's
// answer.
void TPollTransport::Flush() {
  if (!TcpLine()) {
    port_.purge_input();
  } else if (line_.RTU_TCP_tcp_cl_mode) {
    if (env_.dev_client) env_.dev_client->ClearReceived();
  } else if (client_) {
    client_->drain();
  }
}

void TPollTransport::Send(const std::string& frame, bool text_form) {
  Flush();
  std::string bytes = frame;
  if (!TcpLine()) {
    port_.write(bytes.data(), bytes.size());
    Log(" -> " + BufToHexStr(bytes));
    CloseLostPort();
    return;
  }
  try {
    if (ModbusTcpLine() && !Now_Not_ModBus_TCP) {
      // A transaction byte from 0 to 253; UnwrapMbap accepts only an answer that carries it back.
      rnd_int_ = static_cast<uint8_t>(rnd_() % 254);
      bytes = WrapMbap(frame, rnd_int_);
    }
    if (line_.RTU_TCP_tcp_cl_mode) {
      Log(" tcp -> " + BufToHexStr(bytes));
      // The slave address goes with the request: the connection that answers it gets its
      // requests alone.
      const int slave = frame.empty() ? -1 : static_cast<uint8_t>(frame[0]);
      // The last argument tells the server whether the request is MBAP-wrapped.
      if (env_.dev_client) env_.dev_client->PutRequest(bytes, slave, ModbusTcpLine() && !Now_Not_ModBus_TCP);
      Sleep(100);
    } else if (client_ && client_->connected()) {
      if (client_->write_all(bytes)) {
        Date_TimeLastOprosGood = MonoMs();
      } else if (!text_form) {
        // The connection was there and its socket is gone: redo it at the next read.
        Date_TimeLastOprosGood = kLongAgo;
      } else {
        throw platform::TcpError("not connected");
      }
    } else if (text_form) {
      throw platform::TcpError("not connected");
    }
    Sleep(10);
  } catch (const std::exception&) {
    Log("  " + Host() + " ошибка отправки байт " + BufToHexStr(bytes));
  }
  if (!line_.RTU_TCP_tcp_cl_mode) Log(" -> " + BufToHexStr(bytes));
}

std::string TPollTransport::ReadAnswerBuff() { return ReadAnswer(kSerialReadBuff); }

// Waits up to wait_ms for one byte and throws on time-out, then takes only the bytes already
// buffered, without waiting; anything beyond kMbFrameCapacity is drained and lost.
void TPollTransport::ReadTcpBurst(std::string& answer, int wait_ms) {
  const int b = client_->read_byte(wait_ms);
  if (b < 0) throw platform::TcpError("read timed out");
  if (answer.size() < static_cast<size_t>(kMbFrameCapacity)) answer += static_cast<char>(b);
  char buf[kMbFrameCapacity];
  for (size_t waiting = client_->buffered(); waiting > 0; waiting = client_->buffered()) {
    const size_t room = static_cast<size_t>(kMbFrameCapacity) - answer.size();
    if (room == 0) {
      client_->drain();
      break;
    }
    const size_t n = client_->read_some(buf, std::min({waiting, room, sizeof buf}), 0);
    if (n == 0) break;
    answer.append(buf, n);
  }
}

// Before 6 bytes arrive, only the header is needed. Example: length bytes 00 05 ask for 11 bytes,
// so an answer of 8 bytes reads again until tcp_read_timeout runs out, capped at kMbFrameCapacity.
void TPollTransport::ReadRestOfMbap(std::string& answer) {
  const int64_t end = MonoMs() + env_.timings.tcp_read_timeout;
  for (;;) {
    size_t need = kMbapHeader;
    if (answer.size() >= kMbapHeader)
      need += static_cast<size_t>(static_cast<uint8_t>(answer[4])) << 8 | static_cast<uint8_t>(answer[5]);
    if (answer.size() >= std::min(need, static_cast<size_t>(kMbFrameCapacity))) return;
    const int64_t left = end - MonoMs();
    if (left <= 0) return;
    ReadTcpBurst(answer, static_cast<int>(left));
  }
}

void TPollTransport::ReadConnectedClient(std::string& answer) {
  ReadTcpBurst(answer, env_.timings.tcp_read_timeout);
  Log(" RecvBufferSize " + std::to_string(answer.size() > 0 ? answer.size() - 1 : 0));
  if (ModbusTcpLine()) {
    if (!Now_Not_ModBus_TCP) ReadRestOfMbap(answer);
    return;
  }
  if (line_.RTU_TCP_Thread != kLineRtuOverTcp) return;
  // An RTU answer split over TCP segments is completed by up to two later reads.
  for (int extra : {700, 1500}) {
    if (CrcOk(answer)) return;
    Date_TimeLastOprosGood = MonoMs();
    Log(" принят неполный пакет " + BufToHexStr(answer));
    if (!Sleep(T() + extra)) return;
    ReadTcpBurst(answer, env_.timings.tcp_read_timeout);
  }
}

// Waits 80 ms plus T, then up to ten 500 ms steps for the servers to receive something; an answer
// with a bad CRC is logged and followed by a pause, but still returned.
void TPollTransport::ReadDeviceClients(std::string& answer) {
  if (!Sleep(80) || !Sleep(T())) return;
  for (int step = 0; step < 10 && env_.dev_client && env_.dev_client->ReceivedCount() == 0; ++step)
    if (!Sleep(500)) return;
  if (!env_.dev_client) return;
  std::string got = env_.dev_client->TakeReceived();
  env_.dev_client->ClearRequest();
  if (!got.empty() && !CrcOk(got)) {
    Log(" принят неполный пакет serv " + BufToHexStr(got));
    Sleep(env_.timings.bad_serv_packet_pause);
  }
  answer = std::move(got);
}

// A stop during the pause ends the read through TcpStopped; a failed connect throws before the
// time update, so the next read without a connection tries again.
void TPollTransport::Reconnect() {
  Log(" пробую убрать соединение  " + Host());
  try {
    client_->disconnect();
  } catch (...) {
    Log(" произошла ошибка при убирании соединения  " + Host());
  }
  if (!Sleep(200)) throw platform::TcpStopped();
  Log(" пробую соединиться с  " + Host());
  client_->connect(Host(), line_.Port_Thread, env_.timings.tcp_connect_timeout);
  Date_TimeLastOprosGood = MonoMs();
}

std::string TPollTransport::ReadAnswer(size_t serial_max) {
  std::string answer;
  if (Terminated()) return answer;
  if (!TcpLine()) {
    std::string buf(serial_max, '\0');
    const int n = port_.is_open() ? port_.read(buf.data(), buf.size()) : -1;
    // Bytes beyond the answer buffer are discarded.
    if (n > 0) answer.assign(buf.data(), std::min(static_cast<size_t>(n), static_cast<size_t>(kMbFrameCapacity)));
    CloseLostPort();
  } else {
    // Network answers are looked for only after 8 ms plus T.
    if (!Sleep(8) || !Sleep(T())) return answer;
    const bool cl = line_.RTU_TCP_tcp_cl_mode;
    const bool connected = cl || (client_ && client_->connected());
    try {
      if (connected && cl) {
        ReadDeviceClients(answer);
      } else if (connected) {
        ReadConnectedClient(answer);
      } else {
        // The connection is redone only when no send, partial answer or reconnect has succeeded
        // for reconnect_after ms.
        if (!Sleep(env_.timings.not_connected_pause)) return {};
        Log(" нет соединения c " + Host());
        if (!client_) client_ = std::make_unique<platform::TcpClient>(env_.stop);
        if (MonoMs() - Date_TimeLastOprosGood > env_.timings.reconnect_after) Reconnect();
      }
    } catch (const platform::TcpStopped&) {
      return {};
    } catch (const std::exception&) {
      Log(" ошибка при чтении пакета от " + Host());
    }
    // Relayed bytes skip the unwrap; a missing or mismatched MBAP answer becomes empty.
    if (ModbusTcpLine() && !Now_Not_ModBus_TCP) answer = UnwrapMbap(answer, rnd_int_);
  }
  Log(" <- " + BufToHexStr(answer));
  return answer;
}

}  // namespace tamrel
