// The transport of a polling line: moves the bytes of one request and its answer between the
// line's thread and the line, which is a serial port (Modbus RTU), a TCP connection the
// thread opens itself (Modbus TCP with the MBAP header in place of the CRC, or RTU frames
// over TCP), or the server to which the line's devices connect themselves. Before each
// request it relays the traffic of the line's transparent channel and flushes the line, so
// an answer that came too late is never taken for the answer of the next request. Every step
// writes its line to the exchange log.
//
// Every wait of the transport ends at once on the line's stop request.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <string_view>

#include "modbus/mb_cfg.h"
#include "modbus/mb_master.h"
#include "modbus/mb_poll_buffers.h"
#include "modbus/mb_poll_lines.h"
#include "modbus/mb_poll_log.h"
#include "platform/serial_port.h"
#include "platform/stop_signal.h"
#include "platform/tcp_client.h"

namespace tamrel {

// A polling line as its thread drives it: the master's line for the device now served, and
// the line's life at thread start and end.
class IPollLine : public IMbMasterLine {
 public:
  // The device whose settings the next exchanges use (Tekush_Nomer).
  virtual void SetDevice(const TModBus_dev& d) = 0;
  // Thread start: the TCP client of the line is created and connected.
  virtual void Begin() {}
  // Thread end: the serial port closed, the TCP client disconnected and freed.
  virtual void End() {}
};

// Waits of the transport in milliseconds (tests shorten some).
struct TPollTimings {
  int tcp_read_timeout = 6000;
  int tcp_connect_timeout = 10000;
  int reconnect_after = 35000;  // since the last good send, before a dead connection is redone
  int not_connected_pause = 800;
  int bad_serv_packet_pause = 5000;  // device-as-client answer failing its CRC check
};

// The serial time-outs of a line at that baud rate and time-out T (milliseconds).
platform::SerialTimeouts PollSerialTimeouts(int baud, int timeout_ms);
// "baud=" + skorost + "parity=" + EON + "data=" + KolBit + "stop=" + OneOrTwo.
std::string PollLineSettingsText(const TModBus_dev& d);

// MBAP framing of a Modbus TCP line: 00, the transaction byte, 00 00 00, the length of the
// frame without its CRC (one byte), the frame without its CRC; nothing for an empty frame.
std::string WrapMbap(std::string_view rtu_frame, uint8_t transaction);
// An answer longer than 6 bytes with that transaction byte whose length is its sixth byte + 6
// loses its header and gets a CRC; any other answer becomes empty.
std::string UnwrapMbap(std::string_view answer, uint8_t transaction);

struct TPollTransportEnv {
  const platform::StopSignal* stop = nullptr;
  const std::atomic<int>* timeout = nullptr;  // T, shared by every line
  TPollLog log;
  std::shared_ptr<TDevClientBuffers> dev_client;  // lines of devices that connect themselves
  std::shared_ptr<TProzrBuffers> channel;         // the line's transparent channel, if any
  int channel_timeout = 0;
  // Runs after each round of the transparent relay (drops a command for the line).
  std::function<void()> relay_round;
  TPollTimings timings;
};

class TPollTransport final : public IPollLine {
 public:
  TPollTransport(const TPollLineConf& line, TPollTransportEnv env);
  ~TPollTransport() override;

  // OpenComPort and SetupComPort of the current device.
  bool OpenLine() override;
  // SendFrame, then ReadAnswerBuff.
  std::string ExchangeBuff(const std::string& frame) override;
  // SendStrRaw, then ReadAnswerStr; nothing on a line of devices that connect themselves.
  std::string ExchangeStr(const std::string& frame) override;
  bool SerialLine() const override;
  bool ChecksSlaveAddress() const override;
  bool Terminated() const override;
  void SetDevice(const TModBus_dev& d) override { dev_ = &d; }
  void Begin() override;
  void End() override;

  bool OpenComPort();
  bool SetupComPort();
  // The transparent relay, then SendBuff.
  void SendFrame(const std::string& frame);
  void SendBuff(const std::string& frame);
  std::string ReadAnswerBuff();

  // Set-ups applied to the serial port so far.
  int setups() const { return setups_; }
  // The transaction byte of the last MBAP header sent.
  uint8_t rnd_int() const { return rnd_int_; }

 private:
  bool TcpLine() const;
  bool ModbusTcpLine() const { return line_.RTU_TCP_Thread == kLineTcp; }
  int T() const;
  bool Sleep(int ms) const;
  void Log(const std::string& text) const { env_.log(text); }
  const std::string& Host() const { return line_.Host_Thread; }
  // Discards whatever the line holds before a request.
  void Flush();
  // A serial port whose line hung up is closed (the loss logged once) and the line's pause
  // taken; the next request opens it again by name.
  void CloseLostPort();
  // The bytes of a request on the line; the text form differs in its send bookkeeping.
  void Send(const std::string& frame, bool text_form);
  std::string ReadAnswer(size_t serial_max);
  // One byte waited for, then every byte already buffered, up to the answer capacity.
  void ReadTcpBurst(std::string& answer, int wait_ms);
  void ReadConnectedClient(std::string& answer);
  // A Modbus TCP answer is read on until its MBAP length is complete (within the read
  // time-out and the answer capacity): TCP keeps no write boundaries, and many devices write
  // the header and the PDU apart.
  void ReadRestOfMbap(std::string& answer);
  void ReadDeviceClients(std::string& answer);
  void Reconnect();

  TPollLineConf line_;
  TPollTransportEnv env_;
  const TModBus_dev* dev_ = nullptr;
  platform::SerialPort port_;
  bool ComPortIsOpen = false;
  bool line_lost_ = false;  // the line hung up and has not been opened again
  std::string Tekush_Config_string_ComPort;
  int setups_ = 0;
  std::unique_ptr<platform::TcpClient> client_;
  int64_t Date_TimeLastOprosGood;  // monotonic ms
  bool Now_Not_ModBus_TCP = false;
  uint8_t rnd_int_ = 0;
  std::minstd_rand rnd_;
};

}  // namespace tamrel
