// The tag table: one Tx2 record per configured tag (slots 1..Kol_tx of Tx_arr), the per-tag
// lock section_tx, the old-value texts, the name index and the process-wide switches the
// value path reads, all owned by the one core context.
//
// A Tx2 has three kinds of fields, each kept in its place of the record:
//  - configuration: plain members, filled by the project-file reader (and by the start-up
//    preparation that runs directly after it, before any source starts), immutable afterwards
//    and read without a lock;
//  - bindings and flags that other subsystems set at start or change from their own threads:
//    std::atomic members (plain assignment and reading work as for a plain field);
//  - run-time state (value text, number, quality, time stamps, dead-band, bounce filter ...):
//    Live<T> members behind the tag's short state mutex. Access needs a TagGuard of the tag:
//        TagGuard g(tag);  tag.Text(g) = "1";  double v = tag.AsFloat(g);
//    Other threads read it through tag.Snapshot() or tag.Value(). The state mutex is never
//    held across a call out of the tag store.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/datetime.h"

namespace tamrel {

constexpr int kMaxTags = 25101;  // tags are numbered 1..kMaxTags

// Source kinds of the field `slot`.
enum : uint8_t {
  kSlotInternal = 1,
  kSlotOpcDa = 14,
  kSlotIniFile = 20,
  kSlotDevice = 123,
  kSlotOpcUaClient = 124,
  kSlotMqtt = 126,
  kSlotPluginFirst = 201,
  kSlotPluginLast = 205,
};

class Tx2;
struct TTagSignal;  // the cached IEC 104 point of a tag (defined by the IEC 104 server)

// Never created by anything; the type of the empty field Subj_tx.
class TSubjTX {
 public:
  TSubjTX() = default;
  virtual ~TSubjTX() = default;
  int F_id = 0;
};

// Display font of a tag (read from the project file, not used).
struct fon {
  int32_t size = 0;
  int32_t styleV = 0;
  uint32_t color = 0;
  std::string Name;
};

// Contact-bounce filter state.
struct Tdrebezg {
  int32_t Second = 0;                      // window in seconds
  int32_t permiss_Count_of_operation = 0;  // operations allowed in the window
  bool is_control_drebezg = false;         // filter on
  int32_t Real_value_TS = 0;               // integer part of the value at the last check
  bool is_bad_value = false;
  TDateTime Last_changed_time_good = 0;    // start of the current window
  TDateTime Last_operation_time = 0;       // last counted operation
  int32_t Count_of_operation_real = 0;
  bool value_is_blocked = false;
  int32_t old_value1 = 0;                  // integer part of the previous value
  // The same two moments on the monotonic clock (0: never); the window and the quiet
  // period are measured on these.
  int64_t Last_changed_mono_ms = 0;
  int64_t Last_operation_mono_ms = 0;
};

// Averaging window of an analog tag.
struct Ttx_avg {
  bool is_avg = false;
  bool is_full = false;
  int32_t count_of_points = 0;
  int32_t tek_point = 0;
  std::vector<double> vals;
  double avg_val = 0;
  TDateTime Last_time_recalc = 0;
  TDateTime Last_time_set_alarm = 0;
};

// No thread waits for a tag lock without bound: a store or a command that finds the lock held
// by another gives up after this long.
inline constexpr int kTagLockWaitMs = 2000;

// All tag-lock waits of the calling thread inside one scope share one deadline,
// kTagLockWaitMs from the scope's start (a scope inside another keeps the outer deadline
// when that is sooner). A loop thread opens one around one step, so a step that meets many
// held locks holds its loop for kTagLockWaitMs at most.
class TagLockWaitScope {
 public:
  TagLockWaitScope();
  ~TagLockWaitScope();
  TagLockWaitScope(const TagLockWaitScope&) = delete;
  TagLockWaitScope& operator=(const TagLockWaitScope&) = delete;

 private:
  std::chrono::steady_clock::time_point saved_;
  bool had_;
};

// The deadline of a tag-lock wait that begins now on this thread.
std::chrono::steady_clock::time_point TagLockDeadline();

// The tag lock. Recursive for its holder (like a critical section). Leave() is the holder's
// release of one level; from a thread that does not hold it (its hold was already forced
// away) it does nothing, so releasing a free lock is harmless. ForceRelease() frees the lock
// whoever holds it, from any thread, and wakes the waiters. The lock keeps the monotonic
// time of its last stamp (Tx2::EnterSectionTx stamps each take); the stale-lock rules read
// that age.
class TSectionTx {
 public:
  TSectionTx() = default;
  TSectionTx(const TSectionTx&) = delete;
  TSectionTx& operator=(const TSectionTx&) = delete;

  // Takes the lock, waiting while another holds it, until `deadline`; false when it is
  // still held then.
  bool EnterUntil(std::chrono::steady_clock::time_point deadline);
  // The same for a holder that is not a thread (a request of the maintenance page): once
  // taken the lock belongs to no thread, so no thread enters it again as its holder, and
  // only ForceRelease() frees it.
  bool EnterForRequestUntil(std::chrono::steady_clock::time_point deadline);
  bool TryEnter();
  void Leave();
  void ForceRelease();
  bool Held() const;
  bool HeldByMe() const;
  // Monotonic milliseconds of the last Stamp(); 0 when never stamped.
  int64_t EnteredMonoMs() const { return entered_mono_ms_.load(std::memory_order_relaxed); }
  void Stamp(int64_t mono_ms) { entered_mono_ms_.store(mono_ms, std::memory_order_relaxed); }

 private:
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::thread::id owner_{};
  int depth_ = 0;
  std::atomic<int64_t> entered_mono_ms_{0};
};

// Holds the state mutex of one tag.
class TagGuard {
 public:
  explicit TagGuard(const Tx2& tag);
  const Tx2* tag() const { return tag_; }

 private:
  const Tx2* tag_;
  std::unique_lock<std::mutex> lk_;
};

// A run-time field: reachable only with the tag's guard in hand.
template <class T>
class Live {
 public:
  Live() = default;
  explicit Live(T v) : v_(std::move(v)) {}
  T& operator()(const TagGuard&) { return v_; }
  const T& operator()(const TagGuard&) const { return v_; }

 private:
  T v_{};
};

// Copy of a tag's run-time state taken under its guard (tx_avg left out: the alarm pass
// works on it under the guard).
struct TagSnapshot {
  bool Need_kvitir = false;
  std::string Text;
  double AsFloat = 0;
  double Last_value_in_Aperture = 0;
  bool First_changed_Aperture = false;
  bool First_changed_for_kvitir = false;
  uint8_t Quality = 0;
  std::string olv_value_good_qality;
  bool Block_val = false;
  bool Block_Quality = false;
  double Value_Blocked = 0;
  uint8_t Quality_Blocked = 0;
  double Last_good_value_d = 0;
  bool is_set_val = false;
  Tdrebezg drebezg;
  TDateTime Server_timestamp1 = 0;
  TDateTime Source_timestamp1 = 0;
  TDateTime Do_not_write_this_timestamp_to_arch_chg = 0;
  std::string color_of_out_or_range;
  bool First_changed_for_arhiv_by_change = false;
  TDateTime Last_time_arhiv_by_change = 0;
};

// The value part most readers want.
struct TagValue {
  std::string Text;
  double AsFloat = 0;
  uint8_t Quality = 0;
  TDateTime Source_timestamp1 = 0;
  TDateTime Server_timestamp1 = 0;
};

class alignas(64) Tx2 {
 public:
  Tx2() = default;
  Tx2(const Tx2&) = delete;
  Tx2& operator=(const Tx2&) = delete;

  TagSnapshot Snapshot() const;
  TagValue Value() const;
  std::string TextNow() const;

  // Takes section_tx (waiting until TagLockDeadline()), sets section_tx_is_entered and stamps
  // the time of the take; false, with nothing changed, when the lock stayed held by another.
  bool EnterSectionTx();
  // "clear section_tx_is_entered, release section_tx" (the holder's release).
  void LeaveSectionTx();
  // Frees section_tx whoever holds it. The mark is cleared first: a waiter that takes the
  // lock the moment it is free keeps its own mark.
  void ForceReleaseSectionTx();
  // Stamps last_time_enter_to_section_tx (wall) and the lock's monotonic age.
  void StampSectionTx();
  // Milliseconds the lock has been marked held (monotonic), from its last stamp.
  int64_t SectionTxAgeMs() const;

  // ---- fields, in the record's declaration order ----
  bool Kvitir0 = false;
  bool Kvitir1 = false;
  Live<bool> Need_kvitir;
  std::string Text0;
  std::string Text1;
  std::atomic<int32_t> ModBus_dev_Nomer{0};
  std::atomic<int32_t> ModBus_REG_Type_0134{0};
  std::atomic<int32_t> ModBus_Nomer_REG{0};
  std::atomic<int32_t> ModBus_Nomer_group_of_REG{0};
  std::atomic<int32_t> ModBus_Type_Reg4XXXX{0};
  std::atomic<int32_t> Nomer_bit_in_5xxx{0};
  std::atomic<int32_t> Val_uint16{0};
  std::string Data_for_On;
  std::string Data_for_Off;
  int32_t maxLength = 0;
  int32_t Index = 0;
  int32_t x1 = 0;
  int32_t y1 = 0;
  int32_t Addr_TU_for_iec101sl = 0;
  int32_t y2 = 0;
  int32_t StrINFILE = 0;
  int32_t min = 0;
  int32_t max = 0;
  int32_t elem = 0;
  fon font;
  Live<std::string> Text;  // "???" from the project-file read until a value arrives
  Live<double> AsFloat;
  double Apertura = 0;
  Live<double> Last_value_in_Aperture;
  Live<bool> First_changed_Aperture;
  Live<bool> First_changed_for_kvitir;
  Live<uint8_t> Quality;
  std::string Path;
  std::string perem;
  bool here = false;
  uint8_t slot = 0;
  std::string AppName;
  std::string TopicName;
  std::string ItemName;
  std::string Formula;
  std::string Script;
  bool Find_script = false;
  std::atomic<bool> Find_scriptLUA{false};
  std::string Rus_name;
  std::string Obj_Rus_Name;
  std::string Obj_Eng_Name;  // derived at start from Obj_Rus_Name, before any source runs
  std::string Reg_Name;
  std::atomic<int32_t> OPCNumber{0};
  void* ListPoints = nullptr;
  int32_t Arch_To_file = 0;
  int32_t Napravl_retrans_IEC_or_ModBus = 0;
  int32_t Rezerv2 = 0;
  int32_t Rezerv3 = 0;
  int32_t Rezerv4 = 0;
  int32_t Rezerv5 = 0;
  int32_t Rezerv6 = 0;
  double Rezervfloat1 = 0;
  double Rezervfloat2 = 0;
  double Rezervfloat3 = 0;
  std::atomic<bool> opc_OK{false};
  std::string StrRezerv1;
  std::string StrRezerv2;
  std::string StrRezerv3;
  std::atomic<int32_t> IEC_Value_pryamoe101{0};
  std::atomic<int32_t> IEC_Value_obratnoje101{0};
  std::atomic<int32_t> IEC_Nomer_pryamoj{0};
  std::atomic<int32_t> IEC_Value_pryamoe{0};    // written under the IEC 104 point mutex
  std::atomic<int32_t> IEC_Value_obratnoje{0};  // written under the IEC 104 point mutex
  std::atomic<int32_t> IEC_Type_TS{0};
  std::atomic<int32_t> IEC_Type_Invers{0};
  std::atomic<int32_t> MB_TypeReg{0};
  std::atomic<int32_t> MB_NomerReg{0};
  int32_t MB_Type4xxxx = 0;
  bool IEC_Value_pryamoe_First = false;
  bool IEC_Value_pryamoe_First101 = false;
  bool IEC_Value_obratnoje_Firsts = false;
  bool IEC_Value_obratnoje_Firsts101 = false;
  bool diskr_perem = false;
  bool analog_perem = false;
  bool Arch_Ghurnal = false;
  bool Arch_Izmen = false;
  bool Arch_Interval = false;
  int32_t Ar_Zn_period = 0;
  int32_t Ar_Ed_Perid = 0;
  std::atomic<TTagSignal*> Ptg2{nullptr};  // written under the IEC 104 point mutex
  Live<bool> Block_val;
  Live<bool> Block_Quality;
  Live<double> Value_Blocked;
  Live<uint8_t> Quality_Blocked;
  int32_t Upravlenie = 0;
  TSubjTX* Subj_tx = nullptr;
  int32_t prog_nomer = 0;
  std::atomic<int32_t> prog_LUA_nomer{0};
  int32_t prog_PS_RO_nomer = 0;
  int32_t Type_LUA_or_Dws = 0;
  double HiHiLevel = 0;
  double HiLevel = 0;
  double LoLoLevel = 0;
  double LoLevel = 0;
  int32_t importance = 0;
  std::atomic<bool> Is_control_Diapazon{false};
  std::atomic<int32_t> Nomer_Alarm{0};
  mutable TSectionTx section_tx;
  std::atomic<TDateTime> last_time_enter_to_section_tx{0};
  std::atomic<bool> section_tx_is_entered{false};
  Live<std::string> olv_value_good_qality;
  std::atomic<int32_t> Nomer_cli_OPC_UA{0};
  std::atomic<int32_t> Nomer_tag_OPC_UA{0};
  std::string iec61850_logic_dev;
  std::string iec61850_logic_node;
  std::string iec61850_data;
  std::string iec61850_logic_node_w;
  std::string iec61850_data_w;
  std::atomic<bool> iec61850_tag_is{false};
  std::atomic<bool> iec61850_TU_is{false};
  std::atomic<int32_t> iec61850_L_DEV{0};
  std::atomic<int32_t> iec61850_L_NODE{0};
  std::atomic<int32_t> iec61850_L_DATA{0};
  std::atomic<int32_t> iec61850_L_NODE_Write{0};
  std::atomic<int32_t> iec61850_L_DATA_Write{0};
  std::string mqtt_pub;
  std::string mqtt_topic_pub;
  std::string mqtt_payload_true;
  std::string mqtt_payload_false;
  std::atomic<bool> is_mqtt_publish_retrans{false};
  std::atomic<int32_t> mqtt_broker_publish_nomer{0};
  std::atomic<int32_t> mqtt_broker_subscribe_nomer{0};
  std::atomic<TDateTime> last_time_mqtt_retrans{0};
  std::atomic<bool> plg_is_use{false};
  std::atomic<int32_t> plg_nomer_plugin{0};
  std::atomic<int32_t> plg_nomer_tag_in_plugin{-1};  // -1: not bound to a plug-in entry
  std::atomic<int32_t> plg_type_tag{0};
  std::string Pod_Group;
  std::string Pod_Group_Eng;  // derived at start from Pod_Group, before any source runs
  std::string unit_of_measure;
  Live<double> Last_good_value_d;
  Live<bool> is_set_val;
  std::atomic<int32_t> nomer_in_slave_101{0};
  int32_t tx_db = 0;
  std::atomic<int32_t> id_p{0};
  int32_t nomer_table_zeos = 0;
  bool archiv_to_bd = false;
  bool archiv_to_bd_on_changing = false;
  bool archiv_to_bd_TS = false;
  Live<Tdrebezg> drebezg;  // the start-up preparation sets its settings under the guard
  Live<TDateTime> Server_timestamp1;
  Live<TDateTime> Source_timestamp1;
  Live<TDateTime> Do_not_write_this_timestamp_to_arch_chg;
  std::atomic<int32_t> Step_izm{0};
  std::string name_in_group;
  std::string format_v;
  bool is_format_v = false;
  Live<Ttx_avg> tx_avg;
  Live<std::string> color_of_out_or_range;
  Live<bool> First_changed_for_arhiv_by_change;
  std::string Tag_for_TU;
  std::atomic<int32_t> Nomer_Tag_for_TU{0};
  double Arhivir_not_often = 0;
  std::atomic<bool> Is_control_Arhivir_not_often{false};
  Live<TDateTime> Last_time_arhiv_by_change;
  Live<int64_t> Last_arhiv_by_change_mono_ms;  // the same moment, monotonic (0: never)
  // A tag with a formula: the last text it received before the formula (its change test
  // compares with this; Old_val_arr keeps the last result).
  Live<std::string> Raw_text;

 private:
  friend class TagGuard;
  friend class OldValTable;
  mutable std::mutex state_mu_;
  mutable std::string old_val_;  // entry of Old_val_arr, kept with the record
};

// Tx_arr: slots 0..kMaxTags; slot 0 is never used.
class TxTable {
 public:
  TxTable();
  Tx2& operator[](int n) { return tags_[static_cast<size_t>(n)]; }
  const Tx2& operator[](int n) const { return tags_[static_cast<size_t>(n)]; }
  static constexpr int size() { return kMaxTags + 1; }
  // Re-creates slots 0..upto (tests, and a fresh load).
  void Clear(int upto);

 private:
  std::unique_ptr<Tx2[]> tags_;
};

// Old_val_arr: the previous value text of each tag (1..kMaxTags), guarded by the tag's
// state mutex (each text is kept inside its tag's record).
class OldValTable {
 public:
  explicit OldValTable(TxTable& tags) : tags_(tags) {}
  std::string& operator()(int n, const TagGuard&) const { return tags_[n].old_val_; }

 private:
  TxTable& tags_;
};

// The current-change record of the fan-out, read by the name lookup; written and read as one
// record so that no reader sees a name of one change with the text of another.
struct TCurChange {
  std::string Cur_change_name;
  int Cur_change_n = 0;
  std::string Cur_change_old_text;
  std::string Cur_change_text;
};

// Name -> ascending tag numbers, built from the tag names after the project file is read.
class NameIndex {
 public:
  NameIndex();
  ~NameIndex();
  void Build(const TxTable& tags, int kol_tx);
  void Clear();
  bool Built() const;
  // All numbers of that name in ascending order (empty when none).
  std::vector<int> All(std::string_view name) const;
  // Lowest number of that name, 0 when none.
  int First(std::string_view name) const;
  // Lowest number of that name other than `self`, 0 when none.
  int FirstOther(std::string_view name, int self) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The one core context: outlives every thread of the process.
class CoreContext {
 public:
  CoreContext();
  ~CoreContext();
  CoreContext(const CoreContext&) = delete;
  CoreContext& operator=(const CoreContext&) = delete;

  TxTable Tx_arr;
  OldValTable Old_val_arr{Tx_arr};
  std::atomic<int> Kol_tx{0};

  // Process-wide switches the value path reads; set by the project-file reader and the
  // service host.
  std::atomic<bool> OPC_UA_srv_enabled{false};
  std::atomic<bool> Iec61850_enabled{false};
  std::atomic<bool> IEC104_slave_enabled{false};
  std::atomic<bool> Service_started{false};
  std::atomic<bool> Service_stopping{false};
  // Set after the first OPC DA read, after the device tags are bound and at the end of the
  // start-up; never cleared while the process runs.
  std::atomic<bool> Service_ready{false};
  // Set at the end of the start-up, before the IEC 101 channels start.
  std::atomic<bool> Full_start_done{false};
  // The debug-log switch ("load.ini" [savelog] savelog).
  std::atomic<bool> SaveLogFlag{false};
  // Time of the last accepted OPC DA restart request.
  std::atomic<TDateTime> Last_restart_OPC_time{0};
  std::atomic<int> Kol_iec101_slave{0};
  std::atomic<bool> Use_DB_archive{false};
  std::atomic<int> Kol_DB_archive{0};
  std::atomic<bool> Cur_change_enabled{false};
  std::atomic<bool> Write_to_tags_flag{false};  // command log switch of the log page

  // Last sweeps of the periodic tag maintenance.
  std::atomic<TDateTime> Last_drebezg_unblock_time{0};
  std::atomic<TDateTime> Last_crit_sections_check_time{0};

  // Called by the project-file reader when the tags are read: sets Kol_tx and builds the
  // name index.
  void EndLoad(int kol_tx);
  void BuildNameIndex();
  // Name lookups: every lookup by name goes through these (exact, case-sensitive). Before
  // the index is built they scan the table.
  int FindTag(std::string_view name) const;                   // lowest number, 0 none
  std::vector<int> FindTags(std::string_view name) const;     // ascending
  int FindOtherTag(std::string_view name, int self) const;    // lowest number != self

  // True when 1 <= n <= Kol_tx.
  bool ValidTag(int n) const { return n >= 1 && n <= Kol_tx.load(std::memory_order_relaxed); }

  // The current-change record.
  void SetCurChange(std::string_view name, int n, std::string_view old_text,
                    std::string_view text);
  TCurChange CurChange() const;

  // Old value text of tag n.
  std::string OldVal(int n) const;

  // Empties the table (slots up to the highest used), the index, the current change and
  // every switch: tests, and a fresh load.
  void Reset();

 private:
  NameIndex names_;
  mutable std::mutex cur_mu_;
  TCurChange cur_;
  int high_water_ = 0;
};

// The process's core context.
CoreContext& Core();

}  // namespace tamrel
