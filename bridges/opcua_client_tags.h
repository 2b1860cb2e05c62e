// The tags and the write queue of one OPC UA client connection: how a tag's node is named
// (namespace from the tag's Path, identifier from its TopicName: "n=" numeric, "{...}" GUID,
// anything else text), the identifier buffer handed to the library, and the queue of
// commands with its capacity of 250.
#pragma once
#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tamrel {

// Identifier kinds.
constexpr int32_t kUaIdText = 0;
constexpr int32_t kUaIdNumeric = 1;
constexpr int32_t kUaIdGuid = 4;
// Value type codes.
constexpr int32_t kUaBoolean = 0;
constexpr int32_t kUaInt32 = 5;
constexpr int32_t kUaDouble = 10;
constexpr int32_t kUaTypeUnknown = -1;

constexpr int kUaCliTextSize = 350;
constexpr int kUaWriteQueueSize = 250;
constexpr int kUaWritesPerPass = 11;

struct TGUID {
  uint32_t D1 = 0;
  uint16_t D2 = 0, D3 = 0;
  std::array<uint8_t, 8> D4{};
};

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" (hexadecimal digits of either case); nothing else.
std::optional<TGUID> ParseGuid(std::string_view text);
// The 16 bytes the library takes: D1, D2 and D3 most significant byte first, then D4.
std::array<uint8_t, 16> GuidBytes(const TGUID& g);

// One tag of a connection. The type is learned on the connection's thread and read by the
// threads that queue commands.
struct TUA_tag_th {
  int32_t namespaceIndex = 1;
  int32_t nodeId_numeric = 0;
  int32_t UA_NODEIDTYPE = kUaIdText;
  std::string nodeId_identifier_string;
  bool is_known_type = false;
  int32_t nom_tx_t = 0;
  std::string nameperem_tx_t;
  std::atomic<int32_t> UA_TYPE_t{kUaTypeUnknown};
  double Last_value = 0;
  TGUID MyGUID;
};

// Fills namespace and identifier from the tag's Path and TopicName; false for a "{" text that
// is not a GUID.
bool ParseUaNode(std::string_view path, std::string_view topic, TUA_tag_th& tag);

// The identifier buffer of add_tag_to_cli_with_numeric_dll: the text's first 349 characters,
// for a GUID with its 16 bytes in front; Length() stays the text's length.
struct UaIdBuffer {
  explicit UaIdBuffer(const TUA_tag_th& tag);
  std::array<char, kUaCliTextSize> bytes{};
  int32_t length = 0;
};

// One queued command (32 bytes, fields in this order).
struct TUaWriteEntry {
  int32_t Nomer_tag_OPC_UA = 0;
  int32_t UA_TYPE_t = 0;
  int32_t New_zn_int = 0;
  int32_t Nom_tx = 0;
  double New_zn_double = 0;
  bool New_zn_bool = false;
};
static_assert(sizeof(TUaWriteEntry) == 32);

// The three forms of a command text: the number with '.', that number truncated towards
// zero, and whether the truncation is 1. A text that is not a number is 0.
TUaWriteEntry UaWriteValues(std::string_view text);

// The command queue of a connection, oldest first; every operation takes the queue's lock.
class TUaWriteQueue {
 public:
  // False (and nothing queued) when 250 entries are waiting.
  bool Add(const TUaWriteEntry& e);
  // Takes out the oldest entry; false when none is waiting. `left` receives the count
  // that was waiting before the take.
  bool TakeOldest(TUaWriteEntry& e, int* left = nullptr);
  int Count() const;
  // Empties the queue; the number of entries that were waiting.
  int Clear();

 private:
  mutable std::mutex mu_;
  std::array<TUaWriteEntry, kUaWriteQueueSize + 1> buf_{};  // write_to_tag_buff[1..250]
  int count_ = 0;                                            // Kol_write_to_tag_buff
};

}  // namespace tamrel
