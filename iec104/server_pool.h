// The controlled station's side of every IEC 104 master at once: 14 connection slots, the
// records of the masters that have spoken IEC 104 (14 at most; when all are used, the record
// unused longest that has no connection is taken for a new master), the
// admission of new connections with the address white list, the routing of received data to
// its slot, the received commands with their confirmations, the queue of confirmed commands
// that the 200 ms step hands to the command entry, and the per-signal masks of what each
// slot is still owed (interrogation replies and spontaneous changes) with their packing.
//
// Everything runs on the main loop except SetNewTsTitMask, which the point update calls from
// any thread; the masks are atomic words for that reason.
#pragma once
#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "core/datetime.h"
#include "core/discrete_events.h"
#include "core/log_rate.h"
#include "iec104/arm_signals.h"
#include "iec104/asdu.h"
#include "iec104/link104.h"
#include "iec104/prmn.h"
#include "iec104/tag_signal.h"

namespace tamrel {

constexpr int kIec104Slots = 14;
constexpr int kIec104MasterRecords = 14;
inline constexpr const char* kReverseLinkName = "Client_iec_104";

// One master that has connected.
class TArmClient {
 public:
  void Init1(std::string AName, std::string AIpAddress, bool AAccess, bool AAccessTu);
  // Name + ": " + IpAddress.
  std::string ToStringFrm() const { return Name + ": " + IpAddress; }

  TDateTime Last_date_time = 0;
  int64_t last_used_ms = 0;  // monotonic: bound, read or released last
  std::string Name;
  std::string IpAddress;  // dotted IPv4, or "Client_iec_104" for the outgoing link
  bool FAccess = false;   // the master is served
  bool FAccessTu = false; // command right (carried, not consulted)
};

// The master records: filled in order; the pool reuses one only when all 14 are used.
class TArmClients {
 public:
  TArmClient* FindArmClient(std::string_view address);
  // Fills the next record; nullptr when all 14 are used.
  TArmClient* AddArmClient(std::string name, std::string address, bool access, bool access_tu);
  void ClearArmClients() { Count = 0; }
  const TArmClient* Item(int i) const { return i >= 0 && i < Count ? &List[static_cast<size_t>(i)] : nullptr; }

  std::array<TArmClient, kIec104MasterRecords> List;
  int Count = 0;
};

// The records of this process (created at the first start, kept until the process ends).
TArmClients& ArmClients();

// Confirmed commands waiting for the 200 ms step (capacity 3, executed in arrival order).
class TServerTU {
 public:
  static constexpr int kCapacity = 3;
  bool Add(const TArmRec& rec, int onoff, bool setpoint, double value);
  void Clear() { nTU = 0; }

  std::array<std::string, kCapacity> name{};  // the signal's tag name
  std::array<int, kCapacity> onoff{};
  std::array<double, kCapacity> float_val{};
  std::array<int, kCapacity> priznak_op{};    // 1 set-point, 0 single or double command
  int nTU = 0;
};

// Settings the pool reads at run time.
struct T104ServerSettings : T104LinkSettings {
  bool connection_log = false;       // IEC104_connection_log
  bool TS_without_time = false;      // IEC104_TS_without_time
  bool TIT_without_time = false;     // IEC104_TIT_without_time
  int station_address = 0;           // StationAddress: the common address commands must carry
  bool white_list_enabled = false;   // IP_white_list_enabled
  std::vector<uint32_t> white_list;  // admitted IPv4 addresses (host order), resolved at start
};

class TIecPUServ {
 public:
  using CommandEntry = std::function<void(const std::string& name, const std::string& value)>;

  TIecPUServ(int nSignal, const TPrmn& prm, TArmClients& clients, const T104ServerSettings* settings);
  TIecPUServ(const TIecPUServ&) = delete;
  TIecPUServ& operator=(const TIecPUServ&) = delete;

  // The signal list and point table the pool works on (replaced at every start, on the main
  // loop, while no point update runs). The masks grow to the signal count when it is larger.
  void Attach(TArmSignals* arm, TTagSignalList* points, std::mutex* point_mutex);
  void SetCommandEntry(CommandEntry entry) { command_entry_ = std::move(entry); }

  // ---- connection events (main loop) ----
  // A new carrier. Refused by the white list or with every slot bound: closed at once.
  void IEC_104ClientConnect(const std::shared_ptr<I104Carrier>& carrier, bool reverse);
  void IEC_104ClientDisconnect(const I104Carrier* carrier, bool reverse);
  // Received octets of a carrier; the record of the served master or nullptr.
  TArmClient* IEC_104ClientRead(const I104Carrier* carrier, bool reverse, std::string_view bytes);

  // Keeps the first free slot for the outgoing link from now on, before it has connected;
  // masters that connect later are bound to the others.
  void ReserveReverseSlot();
  // Binds a carrier to a slot; the slot or -1 when none is free.
  int ConnectSocket(const std::shared_ptr<I104Carrier>& carrier, TArmClient* rec, bool reverse);
  void DisconnectSocket(const I104Carrier* carrier, bool reverse);
  // Handles one received ASDU of a slot (commands, interrogation).
  void WorkServerReceive(int slot, const TIEC_ASDUt& asdu);

  // The pool step (60 ms): the link step of every connected slot and the t0 close.
  void ConnectService();
  // Drops every connection.
  void StopConnect();
  // The command step (200 ms): every queued command to the command entry.
  void ExecServerTU();

  // ---- transmission ----
  // Marks signal idx as changed for every slot (any thread).
  void SetNewTsTitMask(int idx);
  // A single or double point changed its state: an event for every slot whose master has
  // started data transfer, and its change bit (any thread, under the point mutex).
  void AddDiscreteEvent(int idx, bool double_point, int state, int quality, TDateTime dt);
  // Marks every signal as owed to the slot as an interrogation reply.
  void PrepareOpros(int slot);
  // The transmission step (60 ms): interrogation replies, then changes, for every slot.
  void SendNewTsTit();
  // Packs what the slot owes with that cause (20 interrogation, 3 change) into its window;
  // the number of ASDUs queued.
  int SendNewTsTitClient_pvv(int slot, int cause);

  // One gathered point of a batch.
  struct BatchPoint {
    int cause = 3;
    int quality = 0;
    NameTypeIdent type = NameTypeIdent::M_SP_NA;
    TDateTime dt = 0;
    const TArmRec* rec = nullptr;
    int ival = 0;
    double fval = 0;
    int idx = 0;  // signal index (mask position)
  };
  // One monitor-direction ASDU of the batch, encoded as the first point's type and cause;
  // nullptr when the type has no element form here or the first point has no address.
  std::unique_ptr<TIEC_ASDUt> IecFormMasterCommand1(const BatchPoint* batch, int n,
                                                    const TPrmn& prm) const;

  // ---- state ----
  std::unique_ptr<std::atomic<uint32_t>[]> FlSignal;              // change mask
  std::unique_ptr<std::atomic<uint32_t>[]> FlSignal_station_int;  // interrogation mask
  int nSignal = 0;
  TPrmn prm;
  std::array<std::unique_ptr<T104Server>, kIec104Slots> ListServ104;
  std::array<TArmClient*, kIec104Slots> parcls{};
  int nClients = kIec104Slots;
  TServerTU ServerTU;

  // Slot of a carrier (-1 when unbound).
  int SlotOf(const I104Carrier* carrier, bool reverse) const;
  int ReverseSlot() const { return reverse_slot_; }
  // The slot still owes interrogation replies or their termination.
  bool InterrogationPending(int slot) const;

 private:
  void LogConn(const I104Carrier& c, const std::string& text) const;
  int StationAddress() const { return settings_ ? settings_->station_address : 0; }
  // Queues a confirmation; it waits ahead of monitor data and is never dropped.
  void QueueControl(int slot, std::unique_ptr<TIEC_ASDUt> asdu);
  // Moves waiting confirmations into the send window; true when none is left waiting.
  bool FlushControl(int slot);
  std::unique_ptr<TIEC_ASDUt> Reply(const TIEC_ASDUt& rx, int cause, int slot) const;
  bool WhiteListed(const std::string& address) const;
  // The record of a master at `address` that has sent its first valid frame: its own record,
  // a new one, or, with all 14 used, the one unused longest that no slot is bound to.
  TArmClient* RecordFor(const std::string& address);
  // The pacing step of one slot: waiting confirmations, interrogation replies and their
  // termination, changes, then the queued I-frames within the window.
  void ServeSlot(int slot);
  // Drops what the slot is owed of an interrogation: its bits and its termination.
  void EndInterrogation(int slot);
  // EndInterrogation, and the confirmations waiting for the slot.
  void ClearSlotInterrogation(int slot);
  void ResizeMasks(int n);
  // Opens the slot's event queue once its master has started data transfer; closes it when
  // the connection goes, logging the events still waiting. Logs the events an overflow
  // dropped once its spell is over.
  void TrackEvents(int slot, bool open);
  // Packs the slot's waiting events, in order, into the window; false when the window filled
  // up before the last one.
  bool SendEvents(int slot, T104Server& s, int& queued);
  void LogLostEvents(int slot, size_t lost) const;

  TArmClients& clients_;
  const T104ServerSettings* settings_;
  TArmSignals* arm_ = nullptr;
  TTagSignalList* points_ = nullptr;
  std::mutex* point_mutex_ = nullptr;
  CommandEntry command_entry_;
  int reverse_slot_ = -1;
  std::array<std::deque<std::unique_ptr<TIEC_ASDUt>>, kIec104Slots> control_;
  // Interrogation terminations waiting for the last interrogated object of the slot.
  std::array<std::deque<std::unique_ptr<TIEC_ASDUt>>, kIec104Slots> gi_term_;
  std::array<bool, kIec104Slots> gi_active_{};
  // Originator address of the slot's latest interrogation; its data goes back to it.
  std::array<int, kIec104Slots> gi_originator_{};
  // Slots that may owe a change: set after a change bit, cleared by the sender before a scan,
  // so a quiet step does not walk the masks.
  std::atomic<uint32_t> change_summary_{0};
  bool scan_complete_ = true;  // the last packing call looked at every point
  // Discrete events per slot (guarded by the point mutex) and the slots that take them.
  std::array<DiscreteEventQueue, kIec104Slots> events_;
  std::atomic<uint32_t> events_open_{0};
  std::mt19937 rng_;
  // Lines a peer can repeat at will (refusals, dropped confirmations): a line a second each.
  LogRateLimit log_rate_;
};

}  // namespace tamrel
