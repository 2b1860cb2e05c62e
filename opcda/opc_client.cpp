/*
 * Drives the OPC DA client's life cycle over tables shared through an OpcStateHub. CreateOPC
 * builds fresh tables from the tag table, connects each server locally or remotely, adds one group
 * per connected server and one item per item entry, publishes the tables and only then advises the
 * groups for callbacks. DeleteOPC unadvises and removes the groups of the current tables.
 * Set_New_Value writes commands synchronously and pushes failed ones onto a bounded retry stack
 * that the service thread drains newest first. ReadOPC reads every item from the cache into the
 * tags, marks unreached servers as lost and starts a probe thread for one of them, whose success
 * raises the rebuild request through message_Must_RestartOPC.
 */
#include "opcda/opc_client.h"

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <typeinfo>

#include "core/config.h"
#include "core/datetime.h"
#include "core/log.h"
#include "core/numfmt.h"
#include "core/progdir.h"
#include "core/tag.h"
#include "core/value_path.h"
#include "core/value_texts.h"
#include "opcda/opc_log.h"
#include "opcda/opc_value_text.h"

namespace tamrel {

// A read value that has no text form.
class VariantTextError : public std::runtime_error {
 public:
  // Carries the VARTYPE code so the message names the variant type that could not be turned into
  // text; ReadOPC throws it and counts it as a failed read.
  explicit VariantTextError(uint16_t vt)
      : std::runtime_error("variant of type " + std::to_string(vt) + " has no text form") {}
};

namespace {

// Gives the demangled name of the exception's dynamic type when demangling succeeds, else the raw
// typeid name; free releases the demangle buffer and does nothing when it is null.
std::string ClassName(const std::exception& e) {
  int status = 0;
  char* d = abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status);
  std::string r = status == 0 && d ? d : typeid(e).name();
  std::free(d);
  return r;
}

// A server name that begins with '{' is taken as a class id in text form rather than a ProgID,
// both here and in the probe.
bool StartsWithBrace(const std::string& s) { return !s.empty() && s[0] == '{'; }

// Stores one read result through the value entry; a failing fan-out ends this tag only.
void StoreRead(const std::string& name, int n, const std::string& text, int quality) {
  const TDateTime now = Now();
  try {
    Set_val_from_source(name, n, text, NumberOr(text, 0.0), false, quality, now, now);
  } catch (...) {
  }
}

// Every text change of a tag goes through a TagGuard held for the assignment; ReadOPC may set a
// tag's text twice for one read, first the read text, then a marker.
void SetTagText(Tx2& tag, const std::string& text) {
  TagGuard g(tag);
  tag.Text(g) = text;
}

}  // namespace

// Without a runtime in env the process's own COM runtime is used. The restart clock starts here,
// so a probe report within restart_every_ms of construction raises no rebuild.
OpcDaClient::OpcDaClient(OpcDaClientEnv env)
    : env_(env), rt_(env.runtime ? *env.runtime : com::ComRuntime()), hub_(std::make_shared<OpcStateHub>()) {
  last_restart_mono_ = MonoMs();
}

OpcDaClient::~OpcDaClient() { StopProbe(); }

// Replaces all options at once with the result of reading load.ini in the program folder.
void OpcDaClient::Read_load_ini() { options_ = tamrel::Read_load_ini(ProgPath("load.ini")); }

// Restarts the restart clock: with restart_every_ms at 60000, a probe report 30 s after MarkStart
// is rejected.
void OpcDaClient::MarkStart() {
  std::lock_guard<std::mutex> g(restart_mu_);
  last_restart_mono_ = MonoMs();
}

// ---- CreateOPC ----

void OpcDaClient::ConnectLocal(OPCservertype& s) {
  OpcDebugLog(OpcNow() + " Try to Connect to OPC server  " + s.ServerName);
  try {
    // Any exception from resolving the ProgID or creating the object leaves ServerIf null, and the
    // pointer alone decides Connect below.
    s.ServerIf = com::CreateComObject(rt_, com::ProgIDToClassID(rt_, s.ServerName));
  } catch (const std::exception& e) {
    s.ServerIf = nullptr;
    OpcBothLog(OpcNow() + " exception Connect to OPC server  " + s.ServerName + "  " + e.what());
  } catch (...) {
    s.ServerIf = nullptr;
  }
  if (s.ServerIf) {
    OpcDebugLog(OpcNow() + " Connected to OPC server   " + s.ServerName);
    s.Connect = true;
  } else {
    OpcBothLog(OpcNow() + " Unable to connect to OPC server  " + s.ServerName);
    s.Connect = false;
  }
}

// Takes the class id from the name itself when it is braced, otherwise browses the computer's
// server list for that ProgID. The id is kept in Server_GUID_Remote, so a probe of this server can
// skip browsing.
void OpcDaClient::ConnectRemote(OPCservertype& s) {
  std::string found;  // the class id found by browsing, as text
  try {
    com::Guid clsid;
    bool known = false;
    if (StartsWithBrace(s.ServerName)) {
      clsid = com::StringToGuid(s.ServerName);
      s.Server_GUID_Remote = clsid;
      known = true;
      OpcDebugLog(OpcNow() + " Connect to OPC server  " + s.ServerName + " by GUID " + s.ComputerName);
    } else {
      const std::vector<TListedOpcServer> listed = BrowseOpcServers(rt_, s.ComputerName);
      OpcDebugLog(" -------- OPC servers on remote Computer " + s.ComputerName + " -------- ");
      // Every listed server is logged with a 1-based number; with a ProgID listed twice, found
      // keeps the last match, as FindListedOpcServer does.
      for (const TListedOpcServer& e : listed) {
        if (e.progid == s.ServerName) {
          found = e.clsid_text;
          OpcDebugLog(" Find OPC server " + e.progid + " - " + e.clsid_text);
        }
        OpcDebugLog(std::to_string(e.index + 1) + "  " + e.progid + " - " + e.clsid_text);
      }
      known = FindListedOpcServer(listed, s.ServerName, clsid);
      if (known) s.Server_GUID_Remote = clsid;
    }
    if (known)
      s.ServerIf = com::CreateRemoteComObject(rt_, s.ComputerName, clsid);
    else
      OpcBothLog(OpcNow() + " Can not find OPC server  " + s.ServerName + " on computer " + s.ComputerName);
  } catch (const std::exception& e) {
    s.ServerIf = nullptr;
    OpcBothLog(OpcNow() + " exception Connect to remote OPC server  " + s.ServerName + ". CompName: " +
               s.ComputerName + "  " + e.what());
  } catch (...) {
    s.ServerIf = nullptr;
  }
  // found stays empty for a braced name or a failed browse.
  const std::string tail = s.ServerName + ". CompName: " + s.ComputerName + " " + found;
  if (s.ServerIf) {
    OpcDebugLog(OpcNow() + " Connected to remote OPC server   " + tail);
    s.Connect = true;
  } else {
    OpcBothLog(OpcNow() + " Unable to connect to remote OPC server    " + tail);
    s.Connect = false;
  }
}

// Adds the one named group, active, with the server's Interval as update rate and a zero deadband;
// the client group handle is 0 and the revised rate is not used.
void OpcDaClient::AddGroup(OPCservertype& s) {
  const float deadband = 0.0f;
  uint32_t handle = 0, revised = 0;
  std::shared_ptr<com::IOPCItemMgt> group;
  const com::HRESULT hr = s.ServerIf->AddGroup(kOpcGroupName, true, static_cast<uint32_t>(s.Interval), 0, nullptr,
                                               &deadband, 0, handle, revised, group);
  if (com::Succeeded(hr) && group) {
    s.GroupHandle = handle;
    s.GroupIf = group;
    // When the group gives no SyncIO, the pointer is reset, so ReadOPC and WriteItem skip this
    // server's items.
    if (com::Failed(group->QueryInterface(s.SyncIO))) s.SyncIO.reset();
    s.AddedGroup = true;
    OpcDebugLog(OpcNow() + " Added group to server    " + s.ServerName + " ");
  } else {
    s.AddedGroup = false;
    OpcBothLog(OpcNow() + " Unable to add group to server   " + s.ServerName + " ");
  }
}

// Adds each item in its own call, so one refused item does not stop the others; items of servers
// without a group get no server handle here.
void OpcDaClient::AddItems(OpcTables& t) {
  for (int k = 1; k <= t.Kol_OPC_items(); ++k) {
    OPCtype& item = t.items[static_cast<size_t>(k)];
    OPCservertype* s = t.ServerOf(item);
    if (!s || !s->GroupIf) continue;
    com::OPCITEMDEF def;
    def.szItemID = item.ItemName;
    def.bActive = true;
    // The client handle is the item's index k, which maps a callback value back to its item;
    // VT_EMPTY asks for the server's canonical type, stored in ItemType.
    def.hClient = static_cast<uint32_t>(k);
    def.vtRequestedDataType = com::VT_EMPTY;
    std::vector<com::OPCITEMRESULT> results;
    std::vector<com::HRESULT> errors;
    const com::HRESULT hr = s->GroupIf->AddItems(1, &def, results, errors);
    if (com::Succeeded(hr) && !results.empty() && !errors.empty() && com::Succeeded(errors[0])) {
      item.ItemHandle = results[0].hServer;
      item.ItemType = results[0].vtCanonicalDataType;
      OpcDebugLog(OpcNow() + " Added item to group: " + item.ItemName + " ");
    } else {
      OpcBothLog(OpcNow() + " Unable to add item  to group  " + item.ItemName + " ");
    }
  }
}

// Each server gets a fresh sink bound to the hub, even one without a group; the advise requests
// the data-with-time stream in global memory for the whole group (lindex -1).
void OpcDaClient::AdviseStreams(OpcTables& t) {
  for (int i = 1; i <= t.Kol_OPC_servers(); ++i) {
    OPCservertype& s = t.servers[static_cast<size_t>(i)];
    s.AdviseSink = std::make_shared<TOPCAdviseSink>(hub_);
    bool ok = false;
    std::shared_ptr<com::IDataObject> data;
    if (s.GroupIf && com::Succeeded(s.GroupIf->QueryInterface(data)) && data) {
      com::FORMATETC f;
      f.cfFormat = OpcStreamFormatDataTime();
      f.ptd = nullptr;
      f.dwAspect = com::DVASPECT_CONTENT;
      f.lindex = -1;
      f.tymed = com::TYMED_HGLOBAL;
      uint32_t connection = 0;
      // ADVF_PRIMEFIRST makes the server send the current values at once, which is why CreateOPC
      // publishes the tables before advising.
      if (com::Succeeded(data->DAdvise(f, com::ADVF_PRIMEFIRST, s.AdviseSink, connection))) {
        s.AsyncConnection = connection;
        ok = true;
      }
    }
    if (ok)
      OpcDebugLog(OpcNow() + " IDataObject advise callback established (OK) " + s.ServerName + " ");
    else
      OpcBothLog(OpcNow() + " Failed to set up IDataObject advise callback " + s.ServerName + " ");
  }
}

// Attaches a data callback through the group's connection point for IOPCDataCallback; failure goes
// only to the debug log.
void OpcDaClient::AdviseCallbacks(OpcTables& t) {
  for (int i = 1; i <= t.Kol_OPC_servers(); ++i) {
    OPCservertype& s = t.servers[static_cast<size_t>(i)];
    s.OPCDataCallback = std::make_shared<TOPCDataCallback>(hub_);
    bool ok = false;
    std::shared_ptr<com::IConnectionPointContainer> cpc;
    std::shared_ptr<com::IConnectionPoint> cp;
    if (s.GroupIf && com::Succeeded(s.GroupIf->QueryInterface(cpc)) && cpc &&
        com::Succeeded(cpc->FindConnectionPoint(com::IID_IOPCDataCallback, cp)) && cp) {
      uint32_t cookie = 0;
      // The cookie in AsyncConnection is what DeleteOPC passes to Unadvise.
      if (com::Succeeded(cp->Advise(s.OPCDataCallback, cookie))) {
        s.AsyncConnection = cookie;
        ok = true;
      }
    }
    if (ok)
      OpcDebugLog(OpcNow() + " IConnectionPointContainer data callback established" + " ");
    else
      OpcDebugLog(OpcNow() + " Failed to set up IConnectionPointContainer advise callback" + " ");
  }
}

void OpcDaClient::CreateOPC() {
  OpcDebugLog(OpcNow() + " Start  CreateOPC ");
  // The new tables number their servers afresh.
  probe_turn_ = kFirstTurn;
  // The tables are built in a private object; writes and callbacks keep using the previous set
  // until Publish hands this one over.
  auto t = std::make_shared<OpcTables>();
  bool published = false;
  try {
    // 3
    *t = BuildOpcTables(Core(), Config(), options_.OPCUpdateRate);
    CoreContext& c = Core();
    // item_of_tag maps a tag number to its item number, 0 for none; index 0 is skipped, and each
    // mapped tag records its item in OPCNumber.
    for (size_t n = 1; n < t->item_of_tag.size(); ++n)
      if (t->item_of_tag[n] > 0) c.Tx_arr[static_cast<int>(n)].OPCNumber = t->item_of_tag[n];
    for (const std::string& who : t->refused_servers)
      OpcBothLog(OpcNow() + " OPC servers count exceeds " + std::to_string(kMaxOpcServers) + ", not connected: " + who);
    // 4
    for (OPCservertype& s : t->servers) s.Connect = false;
    OpcDebugLog(OpcNow() + " OPC servers count " + std::to_string(t->Kol_OPC_servers()));
    // 5
    for (int i = 1; i <= t->Kol_OPC_servers(); ++i) {
      // A server with an empty computer name is created locally, any other on that computer.
      OPCservertype& s = t->servers[static_cast<size_t>(i)];
      if (s.ComputerName.empty())
        ConnectLocal(s);
      else
        ConnectRemote(s);
      // A group is added only to a connected server, so GroupIf stays empty for the others and
      // AddItems skips their items.
      if (s.Connect) AddGroup(s);
    }
    // 6
    AddItems(*t);
    // From here callbacks find their items: the advises below may call back at once.
    hub_->Publish(t);
    published = true;
    // 7, 8 (with both on, the second advise's cookie replaces the first)
    if (options_.AdviceCallback) AdviseStreams(*t);
    // With both options on, AsyncConnection ends up holding the data callback's cookie.
    if (options_.DataCallback) AdviseCallbacks(*t);
    // 9
    OpcServiceLog(OpcNow() + " OPC servers created ");
  } catch (const std::exception& e) {
    OpcServiceLog(std::string("Error OPC servers created ") + e.what());
  } catch (...) {
    OpcServiceLog("Error OPC servers created ");
  }
  // When an exception ended the build before publishing, the partly built tables are still
  // published, so the set current afterwards is this build's, not the previous one.
  if (!published) hub_->Publish(t);
}

// ---- DeleteOPC ----

void OpcDaClient::DeleteOPC() {
  OpcDebugLog(OpcNow() + " DeleteOPC  ");
  // Works on the current tables and publishes nothing, so the torn-down set stays current until
  // the next CreateOPC.
  const std::shared_ptr<OpcTables> t = hub_->Current();
  try {
    // Only the data callback is unadvised here, using the cookie in AsyncConnection.
    if (options_.DataCallback) {
      for (int i = 1; i <= t->Kol_OPC_servers(); ++i) {
        OPCservertype& s = t->servers[static_cast<size_t>(i)];
        if (!s.GroupIf) continue;
        std::shared_ptr<com::IConnectionPointContainer> cpc;
        std::shared_ptr<com::IConnectionPoint> cp;
        if (com::Succeeded(s.GroupIf->QueryInterface(cpc)) && cpc &&
            com::Succeeded(cpc->FindConnectionPoint(com::IID_IOPCDataCallback, cp)) && cp)
          cp->Unadvise(s.AsyncConnection);
      }
    }
    for (int i = 1; i <= t->Kol_OPC_servers(); ++i) {
      OPCservertype& s = t->servers[static_cast<size_t>(i)];
      if (!s.ServerIf) continue;
      // The group is removed without force; ServerIf is dropped whatever the result, so a second
      // DeleteOPC skips the server.
      const com::HRESULT hr = s.ServerIf->RemoveGroup(s.GroupHandle, false);
      s.ServerIf = nullptr;
      OpcServiceLog(com::Succeeded(hr) ? " Removed group  " : " Unable to remove group  ");
    }
    OpcServiceLog(" OPC deleted  ");
  } catch (const std::exception& e) {
    OpcServiceLog(std::string("Error OPC deleted ") + e.what());
  }
}

// ---- Set_New_Value and the retry stack ----

bool OpcDaClient::CommandVariant(const std::string& value, bool discrete, com::Variant& out) {
  // Worked cases: "True" and "False" give booleans; for a discrete tag "1" gives true and "0"
  // false, while "2" or "0.5" give nothing and no write is made; for other tags "12.5" is sent as
  // the string "12.5"; "abc" gives nothing.
  if (!ReadsAsNumber(value)) {
    if (value == "True") {
      out = com::Variant::Bool(true);
      return true;
    }
    if (value == "False") {
      out = com::Variant::Bool(false);
      return true;
    }
    return false;
  }
  if (discrete) {
    if (value == "0" || value == "1") {
      out = com::Variant::Bool(value == "1");
      return true;
    }
    return false;
  }
  // The server converts the text to the item's type.
  out = com::Variant::Str(value);
  return true;
}

// False when the tag has no item, its server has no SyncIO, the call fails, or the single per-item
// error is a failure.
bool OpcDaClient::WriteItem(const OpcTables& t, int n, const com::Variant& v) {
  const OPCtype* item = t.ItemOfTag(n);
  const OPCservertype* s = item ? t.ServerOf(*item) : nullptr;
  if (!s || !s->SyncIO) return false;
  std::vector<com::HRESULT> errors;
  const com::HRESULT hr = s->SyncIO->Write(1, &item->ItemHandle, &v, errors);
  return com::Succeeded(hr) && !errors.empty() && com::Succeeded(errors[0]);
}

void OpcDaClient::PushRetry(const std::string& name, const std::string& value) {
  std::lock_guard<std::mutex> g(arr_write_OPC_cs);
  // At kMaxOpcWriteRetries entries (19) a further failed command is dropped without notice.
  if (static_cast<int>(arr_write_OPC.size()) < kMaxOpcWriteRetries) arr_write_OPC.push_back({name, value});
}

void OpcDaClient::Set_New_Value(const std::string& tag_name, const std::string& value, bool retry) {
  OpcDebugLog(OpcNow() + " Set_New_Value " + tag_name + " " + value);
  if (!retry) {
    // A newer command for the tag replaces its queued retries.
    std::lock_guard<std::mutex> g(arr_write_OPC_cs);
    std::erase_if(arr_write_OPC, [&](const Tarr_write_OPC& e) { return e.Nameper2 == tag_name; });
  }
  // The erase above runs even for an empty name, removing queued entries whose name is empty.
  if (tag_name.empty()) return;
  CoreContext& c = Core();
  const std::shared_ptr<OpcTables> t = hub_->Current();
  // A name may match several tags; each OPC DA tag gets its own write, and each failed one pushes
  // a retry, so one command can queue the same entry more than once.
  for (int n : c.FindTags(tag_name)) {
    if (!c.ValidTag(n)) continue;
    const Tx2& tag = c.Tx_arr[n];
    if (tag.slot != kSlotOpcDa) continue;
    com::Variant v;
    if (!CommandVariant(value, tag.diskr_perem, v)) continue;
    if (WriteItem(*t, n, v)) {
      OpcDebugLog(OpcNow() + " Item value written synchronously(OK) ");
      continue;
    }
    // A retried write that fails again is not queued again here.
    if (!retry) {
      OpcDebugLog(OpcNow() + " arr_write_OPC ");
      PushRetry(tag_name, value);
    }
    OpcDebugLog(OpcNow() + " Failed to write item value synchronously ");
  }
}

bool OpcDaClient::Take_OPC_write_retry(Tarr_write_OPC& entry) {
  std::lock_guard<std::mutex> g(arr_write_OPC_cs);
  if (arr_write_OPC.empty()) return false;
  // Taken from the back, so the newest failed command is retried first.
  entry = std::move(arr_write_OPC.back());
  arr_write_OPC.pop_back();
  return true;
}

int OpcDaClient::arr_write_OPC_count() const {
  std::lock_guard<std::mutex> g(arr_write_OPC_cs);
  return static_cast<int>(arr_write_OPC.size());
}

// A copy made under the lock, so the caller can read it while commands keep changing the stack.
std::vector<Tarr_write_OPC> OpcDaClient::QueuedWrites() const {
  std::lock_guard<std::mutex> g(arr_write_OPC_cs);
  return arr_write_OPC;
}

// ---- reads, the lost server and the probe ----

void OpcDaClient::ReadOPC_schedule() {
  // With ReadSynchronously every call reads; otherwise only a call at second 30 of a minute
  // divisible by 10 does, e.g. 14:20:30 reads while 14:21:30 and 14:20:31 do not.
  if (options_.ReadSynchronously) {
    ReadOPC();
    return;
  }
  DateTimeParts p;
  if (DecodeDateTime(Now(), p) && p.second == 30 && p.minute % 10 == 0) ReadOPC();
}

void OpcDaClient::ReadOPC() {
  OpcDebugLog(" Start ReadOPC  ");
  // The lost-server report is cleared first, so a pass in which every server answers leaves
  // HasLostServer false.
  has_lost_ = false;
  lost_ = TLostOpcServer{};
  const std::shared_ptr<OpcTables> t = hub_->Current();
  CoreContext& c = Core();
  // Servers with at least one read that reached them (call-level success).
  std::vector<char> reached(t->servers.size(), 0);
  // The log flag and tag count are read once, so a change during the pass takes effect on the next
  // one.
  const bool save_log = c.SaveLogFlag.load(std::memory_order_relaxed);
  const int kol_tx = c.Kol_tx.load(std::memory_order_relaxed);
  for (int n = 1; n <= kol_tx; ++n) {
    Tx2& tag = c.Tx_arr[n];
    if (tag.slot != kSlotOpcDa) continue;
    OPCtype* item = t->ItemOfTag(n);
    OPCservertype* s = item ? t->ServerOf(*item) : nullptr;
    std::string text;
    uint16_t quality = 0;
    bool ok = false;
    try {
      if (s && s->SyncIO) {
        std::vector<com::OPCITEMSTATE> states;
        std::vector<com::HRESULT> errors;
        // OPC_DS_CACHE reads the value the group has cached, not the device.
        const com::HRESULT hr = s->SyncIO->Read(com::OPC_DS_CACHE, 1, &item->ItemHandle, states, errors);
        // The mark is set at the item's It_number, which the server loop below reads as a server
        // index; a call-level success counts even when the item's own error fails.
        if (com::Succeeded(hr)) reached[static_cast<size_t>(item->It_number)] = 1;
        if (com::Succeeded(hr) && !states.empty() && !errors.empty() && com::Succeeded(errors[0])) {
          // A value with no text form is thrown so the handler below logs it with its type name
          // and the read counts as failed.
          if (!com::VariantToText(states[0].vDataValue, text)) throw VariantTextError(states[0].vDataValue.vt());
          quality = states[0].wQuality;
          ok = true;
        }
      }
    } catch (const std::exception& e) {
      if (save_log)
        Write_log(std::string(" exception if ReadOPCGroupItemValue ") + e.what() + " " + ClassName(e), kOpcServiceLog);
      ok = false;
      text.clear();
    }
    // The read text is set first; the branches below may overwrite it with a marker.
    SetTagText(tag, text);
    if (ok && IsGoodOpcQuality(quality)) {
      item->ConnectOK = true;
      item->opc_OK = true;
      tag.opc_OK = true;
      StoreRead(tag.perem, n, text, 192);
    } else if (ok) {
      SetTagText(tag, "??");
      item->ConnectOK = true;
      item->opc_OK = true;
      StoreRead(tag.perem, n, "??", 0);
    } else {
      OpcDebugLog(" Failed to read value " + tag.perem + " synchronously");
      tag.opc_OK = false;
      if (item) {
        item->opc_OK = false;
        item->ConnectOK = false;
      }
      SetTagText(tag, "???");
      StoreRead(tag.perem, n, "???", 0);
    }
  }
  // 3, 4: a server without its object or group, or that no read reached, is lost. The lost
  // servers are probed in turn, from the last in table order back, one per probe period, so
  // whichever of them answers again is found.
  std::vector<int> lost;
  for (int i = 1; i <= t->Kol_OPC_servers(); ++i) {
    OPCservertype& s = t->servers[static_cast<size_t>(i)];
    // A server is OK only with a server object, a group and a reached read this pass, so a server
    // with no tags counts as lost too.
    s.OK = s.ServerIf && s.GroupIf && reached[static_cast<size_t>(i)];
    if (!s.OK) lost.push_back(i);
  }
  int next = 0;
  if (!lost.empty()) {
    has_lost_ = true;
    next = lost.back();
    // Walking lost from the back, the first index below probe_turn_ is taken, wrapping to the last
    // when none is below: with lost servers 1, 3 and 4 and probe_turn_ at kFirstTurn, probes go 4,
    // 3, 1, then 4 again.
    for (auto it = lost.rbegin(); it != lost.rend(); ++it)
      if (*it < probe_turn_) {
        next = *it;
        break;
      }
    const OPCservertype& s = t->servers[static_cast<size_t>(next)];
    // lost_ holds a copy of what the probe needs, so the probe thread does not touch the tables.
    lost_ = {s.ComputerName, s.ServerName, s.Server_GUID_Remote, s.Interval};
  }
  // 5
  const int64_t mono = MonoMs();
  // The first lost pass probes at once, later ones only after probe_every_ms; in between the lost
  // server is reported but no thread starts and probe_turn_ stays put.
  if (has_lost_ && (!probed_ || mono - last_probe_mono_ > env_.probe_every_ms)) {
    probed_ = true;
    last_probe_mono_ = mono;
    probe_turn_ = next;
    OpcDebugLog(" Bad Connection with OPC server " + lost_.server + " on " + lost_.computer + " GUID is " +
                com::GuidToString(lost_.guid));
    StartProbe(lost_);
  }
  OpcDebugLog(" Stop ReadOPC  ");
}

void OpcDaClient::StartProbe(const TLostOpcServer& lost) {
  std::lock_guard<std::mutex> g(probes_mu_);
  // Probes that have ended are joined and dropped.
  std::erase_if(probes_, [](const std::unique_ptr<TOPC_Connect_Thread>& p) { return p->Done(); });
  // The report callback captures this; the destructor's StopProbe joins every probe, so no probe
  // thread runs past the client.
  auto p = std::make_unique<TOPC_Connect_Thread>(rt_, lost, [this] { message_Must_RestartOPC(); });
  p->Start();
  probes_.push_back(std::move(p));
  ++probes_started_;
}

void OpcDaClient::StopProbe() {
  std::vector<std::unique_ptr<TOPC_Connect_Thread>> probes;
  {
    std::lock_guard<std::mutex> g(probes_mu_);
    // The list is swapped out under the lock and joined outside it, so StartProbe is not blocked
    // while a probe finishes.
    probes.swap(probes_);
  }
  for (auto& p : probes) p->Join();
}

// Runs on the probe thread.
void OpcDaClient::message_Must_RestartOPC() {
  OpcServiceLog(OpcNow() + " message_Must_RestartOPC  ");
  std::lock_guard<std::mutex> g(restart_mu_);
  // The request is cleared first and set again only when restart_every_ms has passed since the
  // last accepted one: with 60000, reports 30000 and 70000 ms after a restart give false then
  // true, so a report inside the spacing also clears a pending request.
  must_restart_ = false;
  const int64_t mono = MonoMs();
  if (mono - last_restart_mono_ > env_.restart_every_ms) {
    last_restart_mono_ = mono;
    Core().Last_restart_OPC_time = Now();
    must_restart_ = true;
  }
}

}  // namespace tamrel
