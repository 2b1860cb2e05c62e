// A protection relay for the tests of the relay functions, built on libmodbus's server
// primitives: a Modbus TCP server on 127.0.0.1 answering one slave address, with the relay
// clock (registers 266..272), the password register (761), and the identification, request
// and transfer zones of one of the six relay types. Register numbers count from 1 here as in
// the gateway (the protocol address is the number minus 1).
//
// The relay lists its records in the identification zone (sizes, count, four date words per
// record). A date written to the request zone starts the hand-over of that record's
// configuration and data bytes, one transfer zone at a time: word 1 holds the exchange
// number (high byte, from 1) and the zone's byte count (low byte), the bytes follow high byte
// first (an odd tail leaves 0xA5 in the low byte of its word, unused words hold 0xEEEE). A
// write of the exchange number × 256 to the transfer zone's first register acknowledges the
// zone and brings the next; past the end a zone carries 0 bytes. Every request is journalled;
// a test changes the relay's state and scripts faults through With() and the hooks, which
// run on the server's thread under its lock.
#pragma once
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tamrel::test {

class RelaySimulator {
 public:
  struct Record {
    std::array<uint16_t, 4> date{};
    std::string cfg;  // bytes of the configuration file
    std::string dat;  // bytes of the data file
  };
  // One request as it arrived.
  struct Request {
    int function = 0;
    int reg = 0;    // first register number
    int count = 0;  // registers read or written
    std::vector<uint16_t> values;  // written values
    bool operator==(const Request&) const = default;
  };
  // The zone about to be served (tests may alter it).
  struct Zone {
    int index = 0;     // from 1
    int exchange = 0;  // 0..255
    int count = 0;     // the byte count announced
    std::string bytes;
  };
  enum class Answer { kNormal, kException, kSilent };

  // What a test may change (under the lock, through With()).
  struct State {
    std::array<uint16_t, 7> clock{};  // seconds, minutes, hours, weekday, day, month, year
    std::vector<Record> records;      // in the order listed, the first listed first
    // Announced sizes and count: by default those of the first listed record and the list.
    std::optional<uint32_t> cfg_size, data_size;
    std::optional<int> count;
    int block = 248;                 // bytes per transfer zone
    int not_ready_reads = 0;         // reads answered 0xFFFF before each zone is ready
    bool take_requests = true;       // false: a requested date leaves word 1 at 0
    // Runs before a request is answered; may change the state and decide the answer.
    std::function<Answer(const Request&, State&)> on_request;
    // Runs on each zone before its first read; may change it.
    std::function<void(Zone&)> alter_zone;
    // After this many acknowledgements `new_record` appears at the top of the list (0: never).
    int new_record_after_acks = 0;
    Record new_record;

    // Filled by the relay.
    std::vector<Request> journal;
    int acks = 0;
    int transfer_reads = 0;
  };

  RelaySimulator(int device_type, int slave);
  ~RelaySimulator();
  RelaySimulator(const RelaySimulator&) = delete;
  RelaySimulator& operator=(const RelaySimulator&) = delete;

  int port() const { return port_; }
  int slave() const { return slave_; }
  int type() const { return type_; }
  template <class F>
  auto With(F&& f) {
    std::lock_guard lk(mu_);
    return f(state_);
  }
  // The journalled writes (functions 06 and 16), then the journal emptied.
  std::vector<Request> TakeWrites();
  std::vector<Request> Journal();

  // The register map of the relay's type (first registers and lengths, as numbered here).
  struct Map {
    int ident_reg, ident_len, request_reg, transfer_reg, transfer_len, first_date_word;
  };
  static Map MapOf(int type);

 private:
  void Run();
  Answer Serve(const Request& r);
  void FillIdent();
  void StartTransfer(const std::array<uint16_t, 4>& date);
  void NextZone();
  void FillTransfer();
  uint16_t& Reg(int number);

  const int type_;
  const int slave_;
  const Map map_;
  std::atomic<bool> stop_{false};
  int listen_fd_ = -1;
  int port_ = 0;
  void* ctx_ = nullptr;
  void* mapping_ = nullptr;
  std::mutex mu_;
  State state_;
  // The hand-over in progress.
  bool active_ = false;
  std::string stream_;
  size_t pos_ = 0;
  int exchange_ = 0;
  Zone zone_;
  int not_ready_left_ = 0;
  std::thread thread_;
};

// A Modbus TCP client on libmodbus that sends raw requests (slave address, function, data)
// and returns the answer the same way; "" when none came within the time-out.
class RawModbusTcpClient {
 public:
  RawModbusTcpClient(int port, int timeout_ms = 300);
  ~RawModbusTcpClient();
  RawModbusTcpClient(const RawModbusTcpClient&) = delete;
  RawModbusTcpClient& operator=(const RawModbusTcpClient&) = delete;
  std::string Exchange(std::string_view request);

 private:
  void* ctx_ = nullptr;
};

}  // namespace tamrel::test
