/*
 * Runs one worker thread per configured OPC UA client connection against the client library. Each
 * thread connects, sends manual publish requests, stores changed tag values and writes queued
 * commands. OpcUaClientBridge binds tags to connections, loads the library, starts the threads and
 * stops them. Connections and tags are numbered from 1, while the library takes zero-based
 * indices, hence every c - 1 and i - 1. conns_ and threads_ are shared under conns_mu_:
 * Add_to_write_to_tag_buff fills a connection's queue from outside, and that connection's thread
 * drains it.
 */
#include "bridges/opcua_client.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "bridges/lib_text.h"
#include "bridges/ua_time.h"
#include "core/log.h"
#include "core/log_rate.h"
#include "core/numfmt.h"
#include "core/tag.h"
#include "core/value_path.h"
#include "platform/thread_priority.h"

namespace tamrel {

namespace {

// Library time stamps at or below this one (2009-02-18 17:38:53.79 UTC) count as not set.
constexpr int64_t kUaOldestTime = 0x01C991EFC4928830LL;
constexpr int32_t kStateNoPublish = 8;  // the link state before (or without) a publish answer
// WrapWatchDog resets watch_dog to 0 on reaching this value, keeping it below the int32 maximum.
constexpr int32_t kWatchDogWrap = 2147483645;
constexpr int64_t kMinuteMs = 60 * 1000;
constexpr int kThreadNiceSteps = 1;
constexpr int64_t kStopGraceMs = 200;  // before the stop deletes the connections still connecting

std::string Bit(bool b) { return b ? "1" : "0"; }

// Time stamps at or below kUaOldestTime are replaced by the current local time.
TDateTime LocalTime(int64_t ua) { return ua > kUaOldestTime ? UA_DateTime_to_DateTime(ua) : Now(); }

}  // namespace

// When true, Read_changes reads every tag on each pass, changed or not.
std::atomic<bool> OpcUaClientBridge::read_OPCUA_prinudit{false};

void Write_ua_cli_log(const std::string& text, const std::string& file_name) { Write_log(text, file_name); }

// ---- connection thread ----

Topc_ua_cli_th::Topc_ua_cli_th(OpcUaClientBridge& bridge, int n)
    : nom_cli(n), bridge_(bridge), log_file_("ua_cli" + std::to_string(n) + ".txt") {}

// Looks the connection up by number on every call instead of keeping a reference.
TOPCUA_clienst_drivers_rt& Topc_ua_cli_th::Conn() { return bridge_.Connection(nom_cli); }

void Topc_ua_cli_th::Log(const std::string& text) {
  // Writes only while save_log_to_file is on; LogAlways ignores the switch.
  if (save_log_to_file.load(std::memory_order_relaxed)) Write_ua_cli_log(text, log_file_);
}

void Topc_ua_cli_th::LogAlways(const std::string& text) { Write_ua_cli_log(text, log_file_); }

// Returns false once a stop is requested. A non-positive ms only checks the stop and does not
// sleep.
bool Topc_ua_cli_th::Sleep(int ms) { return ms <= 0 ? !bridge_.StopRequest().requested() : bridge_.StopRequest().sleep_ms(ms); }

void Topc_ua_cli_th::WrapWatchDog() {
  std::atomic<int32_t>& wd = Conn().watch_dog;
  if (wd.load() >= kWatchDogWrap) wd.store(0);
}

void Topc_ua_cli_th::Execute() {
  // The thread's priority is lowered, the start steps run once, then Pass repeats. After a failed
  // pass the thread pauses, so a pass that keeps failing cannot spin.
  platform::LowerCurrentThreadPriority(kThreadNiceSteps);
  try {
    // A failing start step is swallowed; the pass loop still runs.
    StartSteps();
  } catch (...) {
  }
  while (!bridge_.StopRequest().requested()) {
    try {
      Pass();
    } catch (const std::exception& e) {
      // Nothing ends a connection's thread but the stop.
      LogAlways(std::string("Error in Topc_ua_cli_th.Execute ") + e.what());
      Sleep(bridge_.timings.failure_pause_ms);
    } catch (...) {
      LogAlways("Error in Topc_ua_cli_th.Execute");
      Sleep(bridge_.timings.failure_pause_ms);
    }
  }
}

void Topc_ua_cli_th::StartSteps() {
  Must_set_bad_status = false;
  Conn().watch_dog.store(0);
  last_log_mono_ = MonoMs();
  // Both start sleeps return early on a stop. The stagger grows with the tag count: 1400 tags give
  // 20 ms plus stagger_ms.
  if (!Sleep(bridge_.timings.start_pause_ms)) return;
  if (!Sleep(std::abs(Core().Kol_tx.load() / 70) + bridge_.timings.stagger_ms)) return;
  // File logging is switched off after every start, whatever it was before.
  save_log_to_file.store(false);
  // Sizes the library's tag array for this connection before Connect_to_cli adds any tag.
  bridge_.Lib().create_din_array_tag(nom_cli - 1, Conn().Kol_tags);
  Server_deleted = false;
  Is_connecting_cli = false;
  Set_bad_quality();
  last_change_mono_ = MonoMs();
}

// One pass. While not connected, it tries to connect, but only while the bridge runs. While
// connected, it sends a publish request, reads changes or handles a lost link, pauses, advances
// the watchdog and writes queued commands.
void Topc_ua_cli_th::Pass() {
  const UaCliEntries& e = bridge_.Lib();
  TOPCUA_clienst_drivers_rt& conn = Conn();
  if (MonoMs() - last_log_mono_ >= kMinuteMs) {
    last_log_mono_ = MonoMs();
    Log("Периодический лог ");
  }
  const bool run = bridge_.Running();
  if (!Is_connecting_cli) {
    if (!run) {
      Sleep(bridge_.timings.idle_pass_pause_ms);
      return;
    }
    Log("try connect ");
    Is_connecting_cli = Connect_to_cli();
    Log("Is_connecting_cli " + Bit(Is_connecting_cli));
    // Every attempt empties the queue: a command given while the link was down is never
    // written after it is back.
    const int dropped = conn.write_to_tag_buff.Clear();
    if (dropped > 0)
      LogAlways("Сброшено команд без связи с сервером: " + std::to_string(dropped) + " (не записаны)");
    // Also runs after a failed connect, so the deferred bad-quality marking still fires while
    // reconnecting.
    Bad_status_timer();
    return;
  }
  // Starts as "no publish", so a pass without the entry, or while not running, takes the lost-link
  // pause.
  UA_CLIENTSTATE = kStateNoPublish;
  if (run && e.Subscriptions_manuallySendPublishRequest_dll) {
    try {
      UA_CLIENTSTATE = e.Subscriptions_manuallySendPublishRequest_dll(nom_cli - 1);
    } catch (...) {
      UA_CLIENTSTATE = kStateNoPublish;
    }
  }
  if (run) {
    // States 0 and 1 count as a good link. Any higher state deletes the connection in Link_lost,
    // and the next pass reconnects.
    if (UA_CLIENTSTATE <= 1) {
      Read_changes();
    } else {
      Log("UA_CLIENTSTATE = " + std::to_string(UA_CLIENTSTATE));
      Link_lost(std::to_string(UA_CLIENTSTATE));
    }
  }
  if (UA_CLIENTSTATE <= 1) {
    Sleep(bridge_.timings.good_pass_pause_ms);
    DateTimeParts p;
    // Check_changes runs once a minute, in the first three seconds of the minute;
    // last_check_minute_ stops it repeating within those seconds.
    if (DecodeDateTime(Now(), p) && p.second <= 2 && p.minute != last_check_minute_) {
      change_flag_ = Check_changes();
      last_check_minute_ = p.minute;
    }
  } else {
    Sleep(bridge_.timings.lost_pass_pause_ms);
    // The watchdog advances on every lost-link pass.
    change_flag_ = true;
  }
  Bad_status_timer();
  if (change_flag_) {
    conn.watch_dog.fetch_add(1);
    last_change_mono_ = MonoMs();
  }
  // After two minutes without a watchdog advance, one line is logged and the timer restarts, so
  // the line appears at most once every two minutes.
  if (MonoMs() - last_change_mono_ >= 2 * kMinuteMs) {
    Log(DateTimeToStr(Now()) + " Давно не было изменений opc_ua_cli ");
    last_change_mono_ = MonoMs();
  }
  WrapWatchDog();
  // Queued commands are written in the same pass, after the reads.
  if (conn.write_to_tag_buff.Count() > 0) Write_queue();
}

// Deletes the connection in the library so that the next pass connects afresh. The bad-quality
// marking is left to Bad_status_timer after Timeout_nedostovern seconds.
void Topc_ua_cli_th::Link_lost(const std::string& state) {
  Is_connecting_cli = false;
  last_bad_status_mono_ = MonoMs();
  Must_set_bad_status = true;
  Log("bad_status is Set " + state);
  Log("Start Delete_server_dll " + state);
  try {
    bridge_.Lib().Delete_server_dll(nom_cli - 1);
  } catch (...) {
  }
  Log("End Delete_server_dll " + state);
  Server_deleted = true;
  Log("Server_deleted !!!");
}

// Registers every tag with the library, then creates the client. The result is true only when
// create_new_client_dll returns 0; any exception gives false.
bool Topc_ua_cli_th::Connect_to_cli() {
  const UaCliEntries& e = bridge_.Lib();
  TOPCUA_clienst_drivers_rt& conn = Conn();
  const TOPCUA_clienst_drivers& s = conn.settings;
  bool connected = false;
  try {
    conn.watch_dog.fetch_add(1);
    WrapWatchDog();
    for (int i = 1; i <= conn.Kol_tags; ++i) {
      TUA_tag_th& tag = conn.UA_tags_th[static_cast<size_t>(i)];
      const UaIdBuffer id(tag);
      e.add_tag_to_cli_with_numeric_dll(nom_cli - 1, i - 1, static_cast<uint16_t>(tag.namespaceIndex),
                                        tag.UA_NODEIDTYPE, tag.nodeId_numeric, id.length, id.bytes.data(),
                                        kUaCliTextSize);
      // Each tag's type is asked again after every connect attempt; Read_changes stores it at the
      // tag's first change.
      tag.is_known_type = false;
    }
    Log("OPCUA_clienst_drivers known_type false");
    // The password never reaches a log.
    Log("connect_and_create_new_client " + s.user1 + "  " + std::string(6, '*') + "  " + s.ConnectionString1 + " " +
        Bit(s.IS_PWD));
    if (bridge_.Running() && e.create_new_client_dll) {
      // User, password and connection string are packed into one buffer, and the library receives
      // the three full lengths beside it.
      const LibText text({s.user1, s.pwd1, s.ConnectionString1}, kUaCliTextSize);
      connected = e.create_new_client_dll(s.IS_PWD ? 1 : 0, nom_cli - 1, kUaWriteQueueSize, text.LengthOf(0),
                                          text.LengthOf(1), text.LengthOf(2), 1, 0, text.data(), kUaCliTextSize) == 0;
    }
    // The pause follows every attempt, successful or not.
    Sleep(bridge_.timings.connect_pause_ms);
    Log("is_con=" + Bit(connected));
    if (connected)
      for (int i = 1; i <= conn.Kol_tags; ++i) conn.UA_tags_th[static_cast<size_t>(i)].is_known_type = false;
    Log("end of Connect_to_cli " + Bit(connected));
  } catch (...) {
    return false;
  }
  return connected;
}

void Topc_ua_cli_th::Read_changes() {
  const UaCliEntries& e = bridge_.Lib();
  TOPCUA_clienst_drivers_rt& conn = Conn();
  const int32_t c = nom_cli - 1;
  // A tag is read only if the library marks it changed, unless read_OPCUA_prinudit forces every
  // tag.
  for (int i = 1; i <= conn.Kol_tags; ++i) {
    TUA_tag_th& tag = conn.UA_tags_th[static_cast<size_t>(i)];
    const int32_t t = i - 1;
    uint32_t status = 0;
    try {
      const bool changed = e.Get_is_changed_tag_dll(c, t);
      if (!changed && !OpcUaClientBridge::read_OPCUA_prinudit.load(std::memory_order_relaxed)) continue;
      if (!tag.is_known_type) {
        const int32_t type = e.Get_type_tag_dll(c, t);
        // An answer that names no type is asked again at the next change.
        if (type != kUaTypeUnknown) {
          tag.UA_TYPE_t.store(type);
          tag.is_known_type = true;
        }
      }
      // Store_value treats statuses 0 and 1 as good.
      status = e.Get_status_tag_dll(c, t);
    } catch (const std::exception& ex) {
      // A query that fails takes this connection down and up again; the others go on.
      LogAlways("Ошибка опроса тэга " + tag.nameperem_tx_t + " " + ex.what());
      Set_bad_quality();
      Is_connecting_cli = false;
      try {
        e.Delete_server_dll(c);
      } catch (...) {
      }
      Server_deleted = true;
      UA_CLIENTSTATE = kStateNoPublish;
      return;
    }
    try {
      // Only Boolean, Int32 and Double are read. A tag whose type is still unknown, or of any
      // other type, is skipped without storing.
      switch (tag.UA_TYPE_t.load()) {
        case kUaBoolean: {
          const int64_t srv = e.Get_server_timesamp_tag_dll(c, t);
          const int64_t src = e.Get_source_timesamp_tag_dll(c, t);
          const bool b = e.Get_bool_val_tag_dll(c, t);
          Store_value(tag, b ? "1" : "0", b ? 1 : 0, b, status, src, srv);
          break;
        }
        case kUaInt32: {
          const int32_t v = e.Get_int32_val_tag_dll(c, t);
          const int64_t src = e.Get_source_timesamp_tag_dll(c, t);
          const int64_t srv = e.Get_server_timesamp_tag_dll(c, t);
          Store_value(tag, std::to_string(v), v, v != 0, status, src, srv);
          break;
        }
        case kUaDouble: {
          const double v = e.Get_double_val_tag_dll(c, t);
          const int64_t src = e.Get_source_timesamp_tag_dll(c, t);
          const int64_t srv = e.Get_server_timesamp_tag_dll(c, t);
          Store_value(tag, FormatNumber(v), v, v != 0, status, src, srv);
          break;
        }
        default:
          break;  // no other type is read
      }
    } catch (...) {
    }
  }
}

void Topc_ua_cli_th::Store_value(TUA_tag_th& tag, const std::string& value_text, double value, bool bvalue,
                                 uint32_t status, int64_t src, int64_t srv) {
  std::string text = value_text;
  int quality = 192;
  if (status != 0 && status != 1) {
    text = "??";
    quality = 0;
  }
  const TDateTime source = LocalTime(src);
  const TDateTime server = LocalTime(srv);
  try {
    Set_val_from_source(tag.nameperem_tx_t, tag.nom_tx_t, text, value, bvalue, quality, source, server);
  } catch (const std::exception& ex) {
    LogAlways("Error name=" + tag.nameperem_tx_t + " val=" + text + " td_source=" + FormatNumber(source) + " " +
              ex.what());
  } catch (...) {
    LogAlways("Error name=" + tag.nameperem_tx_t + " val=" + text + " td_source=" + FormatNumber(source) + " ");
  }
  Log("тэг=" + tag.nameperem_tx_t + " val=" + text);
}

void Topc_ua_cli_th::Set_bad_quality() {
  TOPCUA_clienst_drivers_rt& conn = Conn();
  for (int i = 1; i <= conn.Kol_tags; ++i) {
    const TUA_tag_th& tag = conn.UA_tags_th[static_cast<size_t>(i)];
    const TDateTime now = Now();
    Set_val_from_source(tag.nameperem_tx_t, tag.nom_tx_t, "??", 0, false, 0, now, now);
  }
}

// Fires once per lost link, and only while the state is bad and the flag is set. It waits
// Timeout_nedostovern seconds after Link_lost, for example 30 gives 30000 ms.
void Topc_ua_cli_th::Bad_status_timer() {
  if (UA_CLIENTSTATE <= 1 || !Must_set_bad_status) return;
  const int64_t limit = static_cast<int64_t>(Conn().settings.Timeout_nedostovern) * 1000;
  if (MonoMs() - last_bad_status_mono_ < limit) return;
  Must_set_bad_status = false;
  Set_bad_quality();
}

// Compares each bound tag's current value with the last one seen and returns at the first
// difference above 0.001. Later tags keep their old Last_value until the next check.
bool Topc_ua_cli_th::Check_changes() {
  TOPCUA_clienst_drivers_rt& conn = Conn();
  for (int i = 1; i <= conn.Kol_tags; ++i) {
    TUA_tag_th& tag = conn.UA_tags_th[static_cast<size_t>(i)];
    if (tag.nom_tx_t <= 0) continue;
    const double v = Core().Tx_arr[tag.nom_tx_t].Value().AsFloat;
    const double before = tag.Last_value;
    tag.Last_value = v;
    if (std::abs(v - before) > 0.001) return true;
  }
  return false;
}

// Takes the oldest commands, at most kUaWritesPerPass per pass. Entries with a tag number outside
// 1..Kol_tags are dropped. Entries taken while not running or without a good link are logged and
// discarded, not queued again.
void Topc_ua_cli_th::Write_queue() {
  const UaCliEntries& e = bridge_.Lib();
  TOPCUA_clienst_drivers_rt& conn = Conn();
  for (int k = 0; k < kUaWritesPerPass; ++k) {
    TUaWriteEntry w;
    int waiting = 0;
    if (!conn.write_to_tag_buff.TakeOldest(w, &waiting)) break;
    if (w.Nomer_tag_OPC_UA < 1 || w.Nomer_tag_OPC_UA > conn.Kol_tags) continue;
    const TUA_tag_th& tag = conn.UA_tags_th[static_cast<size_t>(w.Nomer_tag_OPC_UA)];
    const std::string fields = " write_to_tag_buff tag=" + tag.nameperem_tx_t +
                               " Nomer_tag_OPC_UA=" + std::to_string(w.Nomer_tag_OPC_UA) +
                               " UA_TYPE_t=" + std::to_string(w.UA_TYPE_t) + " " +
                               " New_zn_double=" + FormatNumber(w.New_zn_double) + " " +
                               " New_zn_bool=" + (w.New_zn_bool ? "-1" : "0") +
                               " Kol_write_to_tag_buff=" + std::to_string(waiting);
    try {
      Log(fields);
      if (!bridge_.Running()) continue;
      if (UA_CLIENTSTATE <= 1)
        e.write_tag_dll(nom_cli - 1, w.Nomer_tag_OPC_UA - 1, w.UA_TYPE_t, w.New_zn_double, w.New_zn_int,
                        w.New_zn_bool);
      else
        Log("Не записываю в " + tag.nameperem_tx_t + " т.к. нет связи");
    } catch (const std::exception& ex) {
      Log(" !!! Ошибка" + fields + " " + ex.what());
      // An exception ends this pass's writing; the remaining entries wait for the next pass.
      break;
    } catch (...) {
      Log(" !!! Ошибка" + fields + " ");
      break;
    }
  }
}

// ---- bridge ----

OpcUaClientBridge::OpcUaClientBridge() : stop_(std::make_unique<platform::StopSignal>()) {}

// Stopping in the destructor means no connection thread outlives the bridge.
OpcUaClientBridge::~OpcUaClientBridge() { Stop_opc_ua_clients(); }

// Uses the given entries instead of loading the library and, if start_threads is false, starts no
// threads.
void OpcUaClientBridge::UseEntries(const UaCliEntries& e, bool start_threads) {
  e_ = e;
  test_entries_ = true;
  start_threads_ = start_threads;
}

void OpcUaClientBridge::Bind_OPC_UA_tags() {
  CoreContext& core = Core();
  const TProjectConfig& cfg = Config();
  {
    std::unique_lock<std::shared_mutex> lock(conns_mu_);
    // The connection count is the configured count, capped by the driver list size minus one and
    // never below 0. Example: 3 configured with a list of size 3 gives 2.
    kol_ = std::max(0, std::min<int>(cfg.Kol_opc_ua_clients, static_cast<int>(cfg.OPCUA_clienst_drivers.size()) - 1));
    conns_.clear();
    conns_.resize(static_cast<size_t>(kol_) + 1);
    for (int c = 0; c <= kol_; ++c) {
      conns_[static_cast<size_t>(c)] = std::make_unique<TOPCUA_clienst_drivers_rt>();
      // Element 0 of conns_ and of each UA_tags_th is a placeholder, so numbering starts at 1.
      conns_[static_cast<size_t>(c)]->UA_tags_th.resize(1);
      if (c > 0) conns_[static_cast<size_t>(c)]->settings = cfg.OPCUA_clienst_drivers[static_cast<size_t>(c)];
    }
    threads_.clear();
  }
  try {
    const int kol_tx = core.Kol_tx.load();
    for (int n = 1; n <= kol_tx; ++n) {
      Tx2& t = core.Tx_arr[n];
      // Every tag's binding is reset first, so a tag that matches no connection ends with 0 and
      // the write entry refuses it.
      t.Nomer_cli_OPC_UA.store(0);
      t.Nomer_tag_OPC_UA.store(0);
    }
    for (int n = 1; n <= kol_tx; ++n) {
      Tx2& t = core.Tx_arr[n];
      if (t.slot != kSlotOpcUaClient) continue;
      for (int c = 1; c <= kol_; ++c) {
        TOPCUA_clienst_drivers_rt& conn = *conns_[static_cast<size_t>(c)];
        // A tag binds to every connection whose Name equals its AppName. If several match, the tag
        // is registered with each, and the last one is stored in Nomer_cli_OPC_UA.
        if (conn.settings.Name != t.AppName) continue;
        TUA_tag_th node;
        if (!ParseUaNode(t.Path, t.TopicName, node)) {
          // Only this tag stays unbound.
          Write_log("Ошибка Bind_OPC_UA_tags " + t.perem + ": неверный GUID " + t.TopicName, "log_service.txt");
          break;
        }
        TUA_tag_th& tag = conn.UA_tags_th.emplace_back();
        // Kol_tags counts from 1, in step with UA_tags_th, which holds the placeholder at 0.
        const int k = ++conn.Kol_tags;
        tag.namespaceIndex = node.namespaceIndex;
        tag.nodeId_numeric = node.nodeId_numeric;
        tag.UA_NODEIDTYPE = node.UA_NODEIDTYPE;
        tag.nodeId_identifier_string = node.nodeId_identifier_string;
        tag.MyGUID = node.MyGUID;
        tag.nom_tx_t = n;
        tag.nameperem_tx_t = t.perem;
        {
          TagGuard g(t);
          t.Text(g) = "??";
        }
        t.Nomer_cli_OPC_UA.store(c);
        t.Nomer_tag_OPC_UA.store(k);
      }
    }
  } catch (...) {
  }
  // The texts the connections hand to the library (the password is no name: never logged).
  NonAsciiNames non_ascii("opc_ua_cli4.dll", kUaCliTextSize);
  for (int c = 1; c <= kol_; ++c) {
    const TOPCUA_clienst_drivers_rt& conn = *conns_[static_cast<size_t>(c)];
    non_ascii.Note(conn.settings.user1);
    non_ascii.Note(conn.settings.ConnectionString1);
    for (int k = 1; k <= conn.Kol_tags; ++k) {
      const TUA_tag_th& tag = conn.UA_tags_th[static_cast<size_t>(k)];
      if (tag.UA_NODEIDTYPE == kUaIdText) non_ascii.Note(tag.nodeId_identifier_string);
    }
  }
  Start_opc_ua_clients();
}

int OpcUaClientBridge::Start_opc_ua_clients() {
  // Returns 0 on success or when already started, and 1 when the library cannot be loaded.
  if (Opc_ua_cli_dll_loaded) return 0;  // one start per service start
  if (!test_entries_ && !LoadUaCliLibrary(lib_, e_)) return 1;
  Opc_ua_cli_dll_loaded = true;
  // A fresh signal for this run, since the previous stop left the old one requested.
  stop_ = std::make_unique<platform::StopSignal>();
  // The library learns the connection count before any thread sizes its tag array.
  e_.create_din_arrays_cli(kol_);
  {
    std::unique_lock<std::shared_mutex> lock(conns_mu_);
    threads_.clear();
    threads_.resize(static_cast<size_t>(kol_) + 1);
    for (int i = 1; i <= kol_; ++i) {
      // Emptying the queues keeps commands from an earlier run from being written.
      conns_[static_cast<size_t>(i)]->write_to_tag_buff.Clear();
      threads_[static_cast<size_t>(i)] = std::make_unique<Topc_ua_cli_th>(*this, i);
    }
  }
  if (start_threads_)
    for (int i = 1; i <= kol_; ++i) {
      Topc_ua_cli_th* th = threads_[static_cast<size_t>(i)].get();
      running_.emplace_back([th] {
        th->Execute();
        // ended lets the stop tell finished threads from those still blocked in a library call.
        th->ended.store(true);
      });
    }
  OPC_UA_clients_run.store(true);
  Consumers().opc_ua_client.Set(this);
  StatusViews().opcua_clients.Set(this);
  return 0;
}

// Order: clear the run flag, signal the stop, wait for the threads while deleting connections
// still busy after the grace, join, and only then close the library, so no thread is inside it
// when it goes.
int OpcUaClientBridge::Stop_opc_ua_clients() {
  OPC_UA_clients_run.store(false);
  if (Opc_ua_cli_dll_loaded) {
    StopRequest().sleep_ms(20);
    stop_->request();
    // A connect waits for the server's answer for seconds; the delete of its connection ends
    // that wait. The threads that end by themselves are given a moment first.
    const int64_t begun = MonoMs();
    for (bool waiting = true; waiting;) {
      waiting = false;
      // In the first 200 ms the loop only polls every 10 ms. After that, each round deletes the
      // connection of every thread still running and polls every 100 ms.
      const bool late = MonoMs() - begun >= kStopGraceMs;
      for (int c = 1; c < static_cast<int>(threads_.size()); ++c) {
        Topc_ua_cli_th* th = threads_[static_cast<size_t>(c)].get();
        // Without started threads nothing is waited for.
        if (!start_threads_ || !th || th->ended.load()) continue;
        waiting = true;
        if (late && e_.Delete_server_dll) e_.Delete_server_dll(c - 1);
      }
      if (waiting) std::this_thread::sleep_for(std::chrono::milliseconds(late ? 100 : 10));
    }
    for (std::thread& t : running_)
      if (t.joinable()) t.join();
    running_.clear();
    // Every thread has ended: the library goes.
    if (!test_entries_) {
      lib_.Close();
      e_ = UaCliEntries{};
    }
    Opc_ua_cli_dll_loaded = false;
  }
  if (Consumers().opc_ua_client.IsSet() && &Consumers().opc_ua_client.Get() == this)
    Consumers().opc_ua_client.Set(nullptr);
  if (StatusViews().opcua_clients.IsSet() && &StatusViews().opcua_clients.Get() == this)
    StatusViews().opcua_clients.Set(nullptr);
  std::unique_lock<std::shared_mutex> lock(conns_mu_);
  // With kol_ at 0, the write entry refuses every client number after a stop.
  kol_ = 0;
  return 0;
}

int OpcUaClientBridge::Add_to_write_to_tag_buff(int n, const std::string& value) {
  if (value == "??" || value == "???") return 0;
  const std::string text = value == "True" ? "1" : value == "False" ? "0" : value;
  CoreContext& core = Core();
  if (!core.ValidTag(n)) return 0;
  const Tx2& t = core.Tx_arr[n];
  const int c = t.Nomer_cli_OPC_UA.load();
  const int k = t.Nomer_tag_OPC_UA.load();
  if (c <= 0 || k <= 0) return 0;
  std::shared_lock<std::shared_mutex> lock(conns_mu_);
  // The stored binding is checked against the current connections, which a stop or rebind may have
  // shrunk.
  if (c > kol_) return 0;
  TOPCUA_clienst_drivers_rt& conn = *conns_[static_cast<size_t>(c)];
  if (k > conn.Kol_tags) return 0;
  const TUA_tag_th& tag = conn.UA_tags_th[static_cast<size_t>(k)];
  const int32_t type = tag.UA_TYPE_t.load();
  if (type == kUaTypeUnknown) {
    // A master can repeat it at will (the node may be gone): a line a second per tag.
    Write_log_limited(refused_rate_, "type " + std::to_string(n),
                      "Не записываю в " + t.perem + " Val=" + value + ": тип узла ещё не известен",
                      "ua_cli" + std::to_string(c) + ".txt");
    return 0;
  }
  TUaWriteEntry e = UaWriteValues(text);
  e.Nomer_tag_OPC_UA = k;
  e.UA_TYPE_t = type;
  e.Nom_tx = n;
  conn.write_to_tag_buff.Add(e);  // a full queue drops the command
  return 0;
}

int OpcUaClientBridge::Kol_opc_ua_clients() {
  std::shared_lock<std::shared_mutex> lock(conns_mu_);
  return kol_;
}

void OpcUaClientBridge::Set_save_log_to_file(bool on) {
  std::shared_lock<std::shared_mutex> lock(conns_mu_);
  for (const auto& th : threads_)
    if (th) th->save_log_to_file.store(on);
}

bool OpcUaClientBridge::Save_log_to_file() {
  std::shared_lock<std::shared_mutex> lock(conns_mu_);
  // Reports connection 1's flag for all, since the setter gives every thread the same value.
  return threads_.size() > 1 && threads_[1] && threads_[1]->save_log_to_file.load();
}

std::vector<int64_t> OpcUaClientBridge::Watch_dogs() {
  std::shared_lock<std::shared_mutex> lock(conns_mu_);
  std::vector<int64_t> out;
  // One value per connection: element 0 belongs to connection 1.
  for (int c = 1; c <= kol_; ++c) out.push_back(conns_[static_cast<size_t>(c)]->watch_dog.load());
  return out;
}

}  // namespace tamrel
