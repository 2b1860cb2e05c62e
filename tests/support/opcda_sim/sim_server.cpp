/*
 * Simulates OPC DA servers in process for tests. SimRuntime keeps the registered servers and
 * answers ProgID lookups, local and remote creation, server lists and category enumeration,
 * journaling each call. Each SimServer owns a State shared by every object it hands out and
 * guarded by one mutex; Create gives a SimServerObj, whose AddGroup gives a SimGroupObj and starts
 * a thread running State::Run that pushes changed item values to DA2 callbacks and DA1 stream
 * sinks. Kill ends all groups and makes calls fail; Revive raises the generation, so objects made
 * before keep failing while new ones work.
 */
#include "tests/support/opcda_sim/sim_server.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <thread>

#include "core/numfmt.h"
#include "tests/support/opcda_sim/da1_stream_writer.h"

namespace tamrel::test::opcsim {

using namespace com;

namespace {

// One item added to a group: its item ID, the client handle reported in reads and callbacks, and
// whether Run sends it.
struct GroupItem {
  std::string id;
  uint32_t client = 0;
  bool active = true;
};

struct Da2Conn {
  uint32_t cookie = 0;
  std::shared_ptr<IOPCDataCallback> sink;
};

struct Da1Conn {
  uint32_t conn = 0;
  uint16_t format = 0;
  std::shared_ptr<IAdviseSink> sink;
};

// One group of a server: its items, its sinks and its update thread. Everything but
// `delivery` is guarded by the server's mutex; `delivery` is held while the thread calls sinks.
struct GroupCore {
  uint32_t handle = 0;
  // The server generation the group was made under; Run sends nothing once the server generation
  // differs.
  uint64_t generation = 0;
  uint32_t rate = 0;
  uint32_t client_group = 0;
  std::map<uint32_t, GroupItem> items;  // by server handle
  std::map<uint32_t, uint64_t> sent;    // server handle -> changes delivered
  std::vector<Da2Conn> da2;
  std::vector<Da1Conn> da1;
  // refresh_all makes the next cycle send every active item whatever its change count; wake cuts
  // the rate wait short; stop ends Run.
  bool refresh_all = false;
  bool stop = false;
  bool wake = false;
  std::condition_variable cv;
  std::mutex delivery;
  std::thread th;
  std::thread::id tid;  // the update thread's id, set once at the start
};

// A server item with a result code per operation; AddItems, Read and Write report these, S_OK
// unless FailItem set another.
struct ItemEntry {
  ItemState s;
  HRESULT add = S_OK, read = S_OK, write = S_OK;
};

// Milliseconds since 1970 are shifted to FILETIME's 1601 epoch, then times 10000 turns them into
// 100 ns ticks.
FILETIME NowFileTime() {
  using namespace std::chrono;
  const int64_t ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  return (ms + 11644473600000LL) * 10000;
}

// DA1 connections are told apart by these registered format numbers; the TIME one makes Run put
// timestamps in the stream.
uint16_t FormatData() { return RegisterClipboardFormat("OPCSTMFORMATDATA"); }
uint16_t FormatDataTime() { return RegisterClipboardFormat("OPCSTMFORMATDATATIME"); }

bool IsInteger(uint16_t vt) {
  switch (vt) {
    case VT_I1: case VT_I2: case VT_I4: case VT_INT: case VT_I8:
    case VT_UI1: case VT_UI2: case VT_UI4: case VT_UINT: case VT_UI8: return true;
    default: return false;
  }
}

bool IsSignedInt(uint16_t vt) { return vt == VT_I1 || vt == VT_I2 || vt == VT_I4 || vt == VT_INT || vt == VT_I8; }

// The number of a written value (Booleans as COM gives them: -1 and 0).
bool NumberOf(const Variant& in, double& out) {
  switch (in.vt()) {
    case VT_BOOL: out = in.AsBool() ? -1 : 0; return true;
    // A string counts as a number only if ParseNumber accepts it; otherwise the write fails with
    // OPC_E_BADTYPE.
    case VT_BSTR: return ParseNumber(in.AsString(), out);
    case VT_R4: case VT_R8: case VT_DATE: out = in.AsReal(); return true;
    // Currency is held scaled by 10000, so a raw 12345 reads as 1.2345.
    case VT_CY: out = static_cast<double>(in.AsSigned()) / 10000.0; return true;
    default:
      if (IsSignedInt(in.vt())) { out = static_cast<double>(in.AsSigned()); return true; }
      if (IsInteger(in.vt())) { out = static_cast<double>(in.AsUnsigned()); return true; }
      return false;
  }
}

// A written value in the item's canonical type, as a server converts it.
HRESULT ConvertTo(uint16_t canonical, const Variant& in, Variant& out) {
  if (canonical == VT_BSTR) {
    std::string text;
    if (!VariantToText(in, text)) return OPC_E_BADTYPE;
    out = Variant::Str(text);
    return S_OK;
  }
  if (canonical == VT_BOOL) {
    // Only the exact strings True and False convert directly; other input must be a number and any
    // nonzero one is true, so "0.0" gives false and "2" true.
    if (in.vt() == VT_BSTR && (in.AsString() == "True" || in.AsString() == "False")) {
      out = Variant::Bool(in.AsString() == "True");
      return S_OK;
    }
    double d;
    if (!NumberOf(in, d)) return OPC_E_BADTYPE;
    out = Variant::Bool(d != 0);
    return S_OK;
  }
  double d;
  if (!NumberOf(in, d)) return OPC_E_BADTYPE;
  switch (canonical) {
    case VT_R4: out = Variant::R4(static_cast<float>(d)); return S_OK;
    case VT_R8: out = Variant::R8(d); return S_OK;
    // Currency rounds to the nearest 1/10000: 1.23456 times 10000 is 12345.6, stored as 12346.
    case VT_CY: out = Variant::Cy(static_cast<int64_t>(std::llround(d * 10000))); return S_OK;
    default: break;
  }
  // NaN and infinities are refused here, so the rounding and casts below see only finite values.
  if (!IsInteger(canonical) || !std::isfinite(d)) return OPC_E_BADTYPE;
  // nearbyint rounds in the current mode, by default half to even, so 2.5 gives 2; the range test
  // uses the rounded value, so 255.4 fits VT_UI1 and 255.6 gives OPC_E_RANGE.
  const double r = std::nearbyint(d);
  auto in_range = [&](double lo, double hi) { return r >= lo && r <= hi; };
  switch (canonical) {
    case VT_I1: if (!in_range(-128, 127)) return OPC_E_RANGE; out = Variant::I1(static_cast<int8_t>(r)); break;
    case VT_I2: if (!in_range(-32768, 32767)) return OPC_E_RANGE; out = Variant::I2(static_cast<int16_t>(r)); break;
    case VT_I4: if (!in_range(-2147483648.0, 2147483647.0)) return OPC_E_RANGE; out = Variant::I4(static_cast<int32_t>(r)); break;
    case VT_INT: if (!in_range(-2147483648.0, 2147483647.0)) return OPC_E_RANGE; out = Variant::Int(static_cast<int32_t>(r)); break;
    // These 64-bit bounds lie just inside the integer limits, so the cast from double stays in
    // range.
    case VT_I8: if (!in_range(-9.2e18, 9.2e18)) return OPC_E_RANGE; out = Variant::I8(static_cast<int64_t>(r)); break;
    case VT_UI1: if (!in_range(0, 255)) return OPC_E_RANGE; out = Variant::UI1(static_cast<uint8_t>(r)); break;
    case VT_UI2: if (!in_range(0, 65535)) return OPC_E_RANGE; out = Variant::UI2(static_cast<uint16_t>(r)); break;
    case VT_UI4: if (!in_range(0, 4294967295.0)) return OPC_E_RANGE; out = Variant::UI4(static_cast<uint32_t>(r)); break;
    case VT_UINT: if (!in_range(0, 4294967295.0)) return OPC_E_RANGE; out = Variant::UInt(static_cast<uint32_t>(r)); break;
    case VT_UI8: if (!in_range(0, 1.8e19)) return OPC_E_RANGE; out = Variant::UI8(static_cast<uint64_t>(r)); break;
    default: return OPC_E_BADTYPE;
  }
  return S_OK;
}

std::string B(bool v) { return v ? "1" : "0"; }

}  // namespace

// All state shared by a SimServer, its server and group objects and the group threads; each member
// is read and written under mu.
struct SimServer::State {
  mutable std::mutex mu;
  std::map<std::string, ItemEntry> items;
  bool alive = true;
  // What calls return once the server is dead; Kill sets it and Revive leaves it as it is.
  HRESULT dead_hr = RPC_S_SERVER_UNAVAILABLE;
  uint64_t generation = 1;
  std::map<uint32_t, std::shared_ptr<GroupCore>> groups;
  std::vector<std::shared_ptr<GroupCore>> unjoined;  // ended from their own thread
  // Stream connections are numbered apart from callback cookies, so a journal tells them apart.
  uint32_t next_group = 1, next_handle = 1001, next_cookie = 1, next_conn = 101;
  // Injected failures by call name: the HRESULT and how many calls remain to fail.
  std::map<std::string, std::pair<HRESULT, int>> failures;
  bool journal_on = true;
  std::vector<std::string> journal;
  std::vector<std::string> writes;
  int64_t values_sent = 0;

  void Log(std::string line) {
    if (journal_on) journal.push_back(std::move(line));
  }
  // A positive count runs down, zero disables and a negative count fails forever; FailCall("Read",
  // E_FAIL, 2) fails the next two Reads and lets the third through.
  HRESULT Injected(const std::string& call) {
    auto it = failures.find(call);
    if (it == failures.end() || it->second.second == 0) return S_OK;
    if (it->second.second > 0) --it->second.second;
    return it->second.first;
  }
  // Refuses when the server is dead or the caller's generation is older than the current one, as
  // after Kill and Revive.
  HRESULT Reach(uint64_t gen) const { return alive && gen == generation ? S_OK : dead_hr; }

  // Stops the groups' threads, joins them and releases their sinks (mu not held).
  void EndGroups(const std::vector<std::shared_ptr<GroupCore>>& gs) {
    // Each group is flagged and woken under mu before any join, because Run reads stop with mu
    // held.
    for (const auto& g : gs) {
      std::lock_guard<std::mutex> lk(mu);
      g->stop = true;
      g->cv.notify_all();
    }
    for (const auto& g : gs) {
      // A group ended from its own thread, for example by a sink calling RemoveGroup during
      // delivery, cannot join itself; it is parked in unjoined for the server's destructor.
      if (g->tid == std::this_thread::get_id()) {
        std::lock_guard<std::mutex> lk(mu);
        unjoined.push_back(g);
        continue;
      }
      // The join runs without mu, since Run needs mu to see stop and leave its loop.
      if (g->th.joinable()) g->th.join();
      std::vector<Da2Conn> a;
      std::vector<Da1Conn> b;
      {
        std::lock_guard<std::mutex> lk(mu);
        // Sinks are moved out under mu and released when a and b go out of scope, after the lock
        // is dropped.
        a.swap(g->da2);
        b.swap(g->da1);
      }
    }
  }

  // Waits until no call into the group's sinks runs (unless on the group's own thread).
  static void WaitDelivery(GroupCore& g) {
    // On the group's own thread delivery is already held by Run, so locking it again would
    // deadlock.
    if (g.tid == std::this_thread::get_id()) return;
    // Taking and releasing delivery returns only after a delivery in progress has finished.
    std::lock_guard<std::mutex> d(g.delivery);
  }

  static void Run(State* st, GroupCore* g) {
    // Run holds mu except while it calls sinks, so it sees items and sinks only as complete
    // updates.
    std::unique_lock<std::mutex> lk(st->mu);
    while (!g->stop) {
      // Sleeps up to rate ms unless Refresh or stop wakes it, so sends come at most once per
      // interval unless woken.
      g->cv.wait_for(lk, std::chrono::milliseconds(g->rate), [&] { return g->stop || g->wake; });
      g->wake = false;
      if (g->stop) break;
      // Nothing is sent while the server is unreachable for this generation or no sink is
      // connected; refresh_all is kept for a later pass.
      if (st->Reach(g->generation) != S_OK || (g->da2.empty() && g->da1.empty())) continue;
      std::vector<uint32_t> handles;
      std::vector<Variant> values;
      std::vector<uint16_t> qualities;
      std::vector<FILETIME> times;
      std::vector<StreamItem> stream;
      const FILETIME now = NowFileTime();
      for (const auto& [sh, gi] : g->items) {
        if (!gi.active) continue;
        auto it = st->items.find(gi.id);
        if (it == st->items.end()) continue;
        // A handle never sent starts at 0, so any item whose change count is above 0 goes out on
        // the first pass.
        uint64_t& sent = g->sent[sh];
        // Only items whose change count moved are sent; two SetValue calls between cycles send
        // only the latest value, once.
        if (!g->refresh_all && sent == it->second.s.changes) continue;
        sent = it->second.s.changes;
        handles.push_back(gi.client);
        values.push_back(it->second.s.value);
        qualities.push_back(it->second.s.quality);
        times.push_back(now);
        if (!g->da1.empty()) stream.push_back({gi.client, it->second.s.quality, now, it->second.s.value});
      }
      g->refresh_all = false;
      if (handles.empty()) continue;
      // Sinks and group handle are copied so Advise or Unadvise may change the lists while mu is
      // released.
      const std::vector<Da2Conn> da2 = g->da2;
      const std::vector<Da1Conn> da1 = g->da1;
      const uint32_t group = g->client_group;
      // delivery is taken before mu is released, so a WaitDelivery after Unadvise cannot slip in
      // before the sinks are called.
      std::unique_lock<std::mutex> d(g->delivery);
      // Sinks run without mu, so sink code may call back into server or group methods that take
      // it.
      lk.unlock();
      // Every item error is S_OK and the transaction ID is 0 in these unsolicited updates.
      const std::vector<HRESULT> errors(handles.size(), S_OK);
      const uint32_t n = static_cast<uint32_t>(handles.size());
      for (const Da2Conn& c : da2)
        c.sink->OnDataChange(0, group, S_OK, S_OK, n, handles.data(), values.data(), qualities.data(), times.data(),
                             errors.data());
      for (const Da1Conn& c : da1) {
        STGMEDIUM m;
        m.tymed = TYMED_HGLOBAL;
        // Each DA1 connection gets its own buffer, with timestamps when its format is the TIME
        // one.
        m.hGlobal = std::make_shared<GlobalMemory>(
            BuildDa1Stream(group, 0, S_OK, stream, c.format == FormatDataTime()));
        FORMATETC f;
        f.cfFormat = c.format;
        c.sink->OnDataChange(f, m);
      }
      d.unlock();
      lk.lock();
      // Counts one per value per sink: three items to one DA2 and one DA1 sink add 6.
      st->values_sent += static_cast<int64_t>(n) * static_cast<int64_t>(da2.size() + da1.size());
    }
  }
};

namespace {

using State = SimServer::State;

// One group as a client holds it: its item management, sync I/O, connection point and data
// object; every call goes to the group by handle.
class SimGroupObj final : public IOPCItemMgt,
                          public IOPCSyncIO,
                          public IConnectionPointContainer,
                          public IConnectionPoint,
                          public IDataObject,
                          public std::enable_shared_from_this<SimGroupObj> {
 public:
  // Holds only the group handle and generation; each call finds the group again through Enter, so
  // calls after RemoveGroup or Kill fail.
  SimGroupObj(std::shared_ptr<State> st, uint32_t handle, uint64_t gen) : st_(std::move(st)), handle_(handle), gen_(gen) {}

  HRESULT AddItems(uint32_t count, const OPCITEMDEF* defs, std::vector<OPCITEMRESULT>& results,
                   std::vector<HRESULT>& errors) override {
    std::lock_guard<std::mutex> lk(st_->mu);
    results.assign(count, OPCITEMRESULT{});
    errors.assign(count, S_OK);
    GroupCore* g = nullptr;
    // Every requested item is journaled even when Enter has failed.
    HRESULT hr = Enter("AddItems", g);
    for (uint32_t i = 0; i < count; ++i)
      st_->Log("AddItems " + defs[i].szItemID + " path='" + defs[i].szAccessPath + "' active=" + B(defs[i].bActive) +
               " client=" + std::to_string(defs[i].hClient) + " type=" + std::to_string(defs[i].vtRequestedDataType));
    if (Failed(hr)) return hr;
    bool all = true;
    for (uint32_t i = 0; i < count; ++i) {
      auto it = st_->items.find(defs[i].szItemID);
      HRESULT e = S_OK;
      // Empty IDs, then unknown IDs, then the item's injected add result decide the error.
      if (defs[i].szItemID.empty())
        e = OPC_E_INVALIDITEMID;
      else if (it == st_->items.end())
        e = OPC_E_UNKNOWNITEMID;
      else
        e = it->second.add;
      errors[i] = e;
      if (Failed(e)) {
        all = false;
        continue;
      }
      // Server handles come from one server-wide counter starting at 1001, so no two groups share
      // a handle.
      const uint32_t h = st_->next_handle++;
      g->items[h] = {defs[i].szItemID, defs[i].hClient, defs[i].bActive};
      results[i].hServer = h;
      // The canonical type is the type of the item's value at add time; access rights are
      // readable, plus writable when the item allows writes.
      results[i].vtCanonicalDataType = it->second.s.value.vt();
      results[i].dwAccessRights = it->second.s.writable ? 3 : 1;
    }
    // S_FALSE reports a partial result; errors holds each item's code.
    return all ? S_OK : S_FALSE;
  }

  HRESULT QueryInterface(std::shared_ptr<IOPCSyncIO>& out) override { return Query("IOPCSyncIO", out); }
  HRESULT QueryInterface(std::shared_ptr<IConnectionPointContainer>& out) override {
    return Query("IConnectionPointContainer", out);
  }
  HRESULT QueryInterface(std::shared_ptr<IDataObject>& out) override { return Query("IDataObject", out); }

  HRESULT Read(OPCDATASOURCE source, uint32_t count, const uint32_t* handles, std::vector<OPCITEMSTATE>& states,
               std::vector<HRESULT>& errors) override {
    std::lock_guard<std::mutex> lk(st_->mu);
    states.assign(count, OPCITEMSTATE{});
    errors.assign(count, S_OK);
    if (st_->journal_on) {
      std::string line = std::string("Read ") + (source == OPC_DS_CACHE ? "cache" : "device");
      for (uint32_t i = 0; i < count; ++i) line += " " + std::to_string(handles[i]);
      st_->Log(line);
    }
    GroupCore* g = nullptr;
    if (HRESULT hr = Enter("Read", g); Failed(hr)) return hr;
    bool all = true;
    const FILETIME now = NowFileTime();
    for (uint32_t i = 0; i < count; ++i) {
      const ItemEntry* e = nullptr;
      const GroupItem* gi = Find(*g, handles[i], e);
      // A handle not in this group is invalid; a handle whose ID is missing from the item table
      // gives OPC_E_UNKNOWNITEMID.
      HRESULT r = !gi ? OPC_E_INVALIDHANDLE : !e ? OPC_E_UNKNOWNITEMID : e->read;
      errors[i] = r;
      if (Failed(r)) {
        all = false;
        continue;
      }
      // Cache and device reads return the same stored value and quality, stamped with the current
      // time.
      states[i] = {gi->client, now, e->s.quality, e->s.value};
    }
    return all ? S_OK : S_FALSE;
  }

  HRESULT Write(uint32_t count, const uint32_t* handles, const Variant* values, std::vector<HRESULT>& errors) override {
    std::lock_guard<std::mutex> lk(st_->mu);
    errors.assign(count, S_OK);
    for (uint32_t i = 0; i < count; ++i)
      st_->Log("Write " + std::to_string(handles[i]) + " " + DescribeVariant(values[i]));
    GroupCore* g = nullptr;
    if (HRESULT hr = Enter("Write", g); Failed(hr)) return hr;
    bool all = true;
    for (uint32_t i = 0; i < count; ++i) {
      const ItemEntry* ce = nullptr;
      const GroupItem* gi = Find(*g, handles[i], ce);
      HRESULT r = !gi ? OPC_E_INVALIDHANDLE : !ce ? OPC_E_UNKNOWNITEMID : ce->write;
      // Checks run in order: handle, item, injected write result, writability, then conversion to
      // the item's current type.
      if (Succeeded(r) && !ce->s.writable) r = OPC_E_BADRIGHTS;
      Variant converted;
      if (Succeeded(r)) r = ConvertTo(ce->s.value.vt(), values[i], converted);
      errors[i] = r;
      if (Failed(r)) {
        all = false;
        continue;
      }
      // The converted value is stored, while Writes records the value as the client sent it.
      ItemEntry& e = st_->items[gi->id];
      e.s.value = converted;
      e.s.quality = 192;
      // Raising the change count makes Run deliver the written value on its next cycle.
      ++e.s.changes;
      st_->writes.push_back(gi->id + "=" + DescribeVariant(values[i]));
    }
    return all ? S_OK : S_FALSE;
  }

  HRESULT FindConnectionPoint(const Guid& riid, std::shared_ptr<IConnectionPoint>& cp) override {
    std::lock_guard<std::mutex> lk(st_->mu);
    st_->Log("FindConnectionPoint " + GuidToString(riid));
    cp.reset();
    GroupCore* g = nullptr;
    if (HRESULT hr = Enter("FindConnectionPoint", g); Failed(hr)) return hr;
    // Only IID_IOPCDataCallback has a connection point, and it is this object itself.
    if (riid != IID_IOPCDataCallback) return CONNECT_E_NOCONNECTION;
    cp = shared_from_this();
    return S_OK;
  }

  HRESULT Advise(std::shared_ptr<IOPCDataCallback> sink, uint32_t& cookie) override {
    std::lock_guard<std::mutex> lk(st_->mu);
    cookie = 0;
    GroupCore* g = nullptr;
    HRESULT hr = Enter("Advise", g);
    if (Succeeded(hr) && !sink) hr = E_POINTER;
    if (Succeeded(hr)) {
      // Cookies come from a server-wide counter starting at 1, so they differ across groups.
      cookie = st_->next_cookie++;
      g->da2.push_back({cookie, std::move(sink)});
      // A new DA2 sink gets a full refresh of all active items on the next wake.
      Refresh(*g);
    }
    // The outcome is journaled after the fact, as the cookie or the failure in hex.
    st_->Log("Advise -> " + (Succeeded(hr) ? std::to_string(cookie) : HrHex(hr)));
    return hr;
  }

  HRESULT Unadvise(uint32_t cookie) override {
    return Remove("Unadvise", cookie, [](GroupCore& g, uint32_t id) {
      return std::erase_if(g.da2, [&](const Da2Conn& c) { return c.cookie == id; }) > 0;
    });
  }

  HRESULT DAdvise(const FORMATETC& f, uint32_t advf, std::shared_ptr<IAdviseSink> sink, uint32_t& connection) override {
    std::lock_guard<std::mutex> lk(st_->mu);
    connection = 0;
    // The format number is named for the journal, and the name is what decides acceptance.
    const std::string name = f.cfFormat == FormatData() ? "OPCSTMFORMATDATA"
                             : f.cfFormat == FormatDataTime() ? "OPCSTMFORMATDATATIME"
                                                              : "format " + std::to_string(f.cfFormat);
    GroupCore* g = nullptr;
    HRESULT hr = Enter("DAdvise", g);
    // Only the two OPCSTM formats in global memory are accepted; any other number yields a name
    // like "format 5" and DV_E_FORMATETC.
    if (Succeeded(hr) && (name.rfind("OPCSTM", 0) != 0 || f.tymed != TYMED_HGLOBAL)) hr = DV_E_FORMATETC;
    if (Succeeded(hr) && !sink) hr = E_POINTER;
    if (Succeeded(hr)) {
      connection = st_->next_conn++;
      g->da1.push_back({connection, f.cfFormat, std::move(sink)});
      // Unlike Advise, a DA1 connection gets a full refresh only when ADVF_PRIMEFIRST is asked
      // for.
      if (advf & ADVF_PRIMEFIRST) Refresh(*g);
    }
    st_->Log("DAdvise " + name + " ptd=" + (f.ptd ? "set" : "null") + " aspect=" + std::to_string(f.dwAspect) +
             " index=" + std::to_string(f.lindex) + " tymed=" + std::to_string(f.tymed) + " advf=" +
             std::to_string(advf) + " -> " + (Succeeded(hr) ? std::to_string(connection) : HrHex(hr)));
    return hr;
  }

  HRESULT DUnadvise(uint32_t connection) override {
    return Remove("DUnadvise", connection, [](GroupCore& g, uint32_t id) {
      return std::erase_if(g.da1, [&](const Da1Conn& c) { return c.conn == id; }) > 0;
    });
  }

 private:
  // Under the server's mutex: the group, or why the call fails.
  HRESULT Enter(const std::string& call, GroupCore*& g) {
    // Refusals come in order: dead or stale server, injected failure, then E_FAIL for a group that
    // was removed or belongs to an older generation.
    g = nullptr;
    if (HRESULT hr = st_->Reach(gen_); Failed(hr)) return hr;
    if (HRESULT hr = st_->Injected(call); Failed(hr)) return hr;
    auto it = st_->groups.find(handle_);
    if (it == st_->groups.end() || it->second->generation != gen_) return E_FAIL;
    g = it->second.get();
    return S_OK;
  }

  // Returns the group's item for a handle, or null; e is set only when the item ID is still in the
  // server's table.
  const GroupItem* Find(const GroupCore& g, uint32_t handle, const ItemEntry*& e) const {
    e = nullptr;
    auto it = g.items.find(handle);
    if (it == g.items.end()) return nullptr;
    auto ie = st_->items.find(it->second.id);
    if (ie != st_->items.end()) e = &ie->second;
    return &it->second;
  }

  // Called under mu: the next cycle sends every active item and starts without waiting out the
  // rate.
  static void Refresh(GroupCore& g) {
    g.refresh_all = true;
    g.wake = true;
    g.cv.notify_all();
  }

  template <class I>
  HRESULT Query(const char* iface, std::shared_ptr<I>& out) {
    std::lock_guard<std::mutex> lk(st_->mu);
    st_->Log(std::string("QueryInterface ") + iface);
    out.reset();
    if (HRESULT hr = st_->Reach(gen_); Failed(hr)) return hr;
    // Failures for this are injected under "QueryInterface:" plus the interface name.
    if (HRESULT hr = st_->Injected(std::string("QueryInterface:") + iface); Failed(hr)) return hr;
    // Every interface is served by this same object.
    out = shared_from_this();
    return S_OK;
  }

  template <class Erase>
  HRESULT Remove(const char* call, uint32_t id, Erase erase) {
    // keep holds the group alive through WaitDelivery, even if RemoveGroup drops it from the map
    // meanwhile.
    std::shared_ptr<GroupCore> keep;
    HRESULT hr;
    {
      std::lock_guard<std::mutex> lk(st_->mu);
      GroupCore* g = nullptr;
      hr = Enter(call, g);
      if (Succeeded(hr)) {
        keep = st_->groups[handle_];
        if (!erase(*g, id)) hr = CONNECT_E_NOCONNECTION;
      }
      st_->Log(std::string(call) + " " + std::to_string(id) + (Succeeded(hr) ? "" : " -> " + HrHex(hr)));
    }
    // Once this returns, no callback to the removed sink is still running, unless called from the
    // group's own thread.
    if (keep) State::WaitDelivery(*keep);
    return hr;
  }

  std::shared_ptr<State> st_;
  uint32_t handle_;
  uint64_t gen_;
};

class SimServerObj final : public IOPCServer {
 public:
  SimServerObj(std::shared_ptr<State> st, uint64_t gen) : st_(std::move(st)), gen_(gen) {}

  HRESULT AddGroup(const std::string& name, bool active, uint32_t rate, uint32_t client_group, const int32_t* bias,
                   const float* deadband, uint32_t lcid, uint32_t& server_group, uint32_t& revised,
                   std::shared_ptr<IOPCItemMgt>& out) override {
    std::lock_guard<std::mutex> lk(st_->mu);
    out.reset();
    server_group = 0;
    revised = 0;
    st_->Log("AddGroup " + name + " active=" + B(active) + " rate=" + std::to_string(rate) + " client=" +
             std::to_string(client_group) + " bias=" + (bias ? std::to_string(*bias) : "null") +
             " deadband=" + (deadband ? FormatNumber(*deadband) : "null") + " locale=" + std::to_string(lcid));
    if (HRESULT hr = st_->Reach(gen_); Failed(hr)) return hr;
    if (HRESULT hr = st_->Injected("AddGroup"); Failed(hr)) return hr;
    auto g = std::make_shared<GroupCore>();
    g->handle = st_->next_group++;
    g->generation = gen_;
    // The rate is at least 10 ms and reported back as revised: asking for 0 gives 10.
    g->rate = std::max<uint32_t>(rate, 10);
    g->client_group = client_group;
    st_->groups[g->handle] = g;
    // Run first locks mu, which is held here, so tid is set before the thread does anything.
    g->th = std::thread(&State::Run, st_.get(), g.get());
    g->tid = g->th.get_id();
    server_group = g->handle;
    revised = g->rate;
    out = std::make_shared<SimGroupObj>(st_, g->handle, gen_);
    return S_OK;
  }

  HRESULT RemoveGroup(uint32_t handle, bool force) override {
    std::shared_ptr<GroupCore> g;
    HRESULT hr = S_OK;
    {
      std::lock_guard<std::mutex> lk(st_->mu);
      st_->Log("RemoveGroup " + std::to_string(handle) + " force=" + B(force));
      hr = st_->Reach(gen_);
      if (Succeeded(hr)) hr = st_->Injected("RemoveGroup");
      if (Succeeded(hr)) {
        // A handle unknown here or from an older generation gives E_INVALIDARG.
        auto it = st_->groups.find(handle);
        if (it == st_->groups.end() || it->second->generation != gen_) {
          hr = E_INVALIDARG;
        } else {
          g = it->second;
          st_->groups.erase(it);
        }
      }
    }
    // The group is ended outside mu, because EndGroups takes mu itself and joins a thread that
    // needs it.
    if (g) st_->EndGroups({g});
    return hr;
  }

 private:
  std::shared_ptr<State> st_;
  uint64_t gen_;
};

class SimServerList final : public IOPCServerList {
 public:
  SimServerList(SimRuntime& rt, std::string computer) : rt_(rt), computer_(std::move(computer)) {}
  HRESULT EnumClassesOfCategories(const std::vector<Guid>& implemented, const std::vector<Guid>&,
                                  std::vector<Guid>& clsids) override {
    // Lookups are forwarded to the runtime for the computer this list was made for.
    return rt_.Enum(computer_, implemented, clsids);
  }
  HRESULT GetClassDetails(const Guid& clsid, std::string& progid, std::string& user_type) override {
    user_type.clear();
    return rt_.Details(computer_, clsid, progid);
  }

 private:
  SimRuntime& rt_;
  std::string computer_;
};

}  // namespace

// ---- SimServer ----

SimServer::SimServer(std::string computer, std::string progid, Guid clsid, std::vector<Guid> categories)
    : computer_(std::move(computer)),
      progid_(std::move(progid)),
      clsid_(clsid),
      categories_(std::move(categories)),
      st_(std::make_shared<State>()) {}

// Marks the server dead, then ends all groups, including those parked in unjoined, outside the
// lock.
SimServer::~SimServer() {
  std::vector<std::shared_ptr<GroupCore>> gs;
  {
    std::lock_guard<std::mutex> lk(st_->mu);
    st_->alive = false;
    for (auto& [h, g] : st_->groups) gs.push_back(g);
    st_->groups.clear();
    for (auto& g : st_->unjoined) gs.push_back(g);
    st_->unjoined.clear();
  }
  st_->EndGroups(gs);
}

// Creates the item if absent; raising the change count makes groups holding it send the new value.
void SimServer::SetItem(const std::string& id, const Variant& value, uint16_t quality, bool writable) {
  std::lock_guard<std::mutex> lk(st_->mu);
  ItemEntry& e = st_->items[id];
  e.s.value = value;
  e.s.quality = quality;
  e.s.writable = writable;
  ++e.s.changes;
}

void SimServer::SetValue(const std::string& id, const Variant& value, uint16_t quality) { SetValues({{id, value}}, quality); }

// Updates all values under one lock, so a group cycle sees them all or none; writability is left
// as it was.
void SimServer::SetValues(const std::vector<std::pair<std::string, com::Variant>>& values, uint16_t quality) {
  std::lock_guard<std::mutex> lk(st_->mu);
  for (const auto& [id, value] : values) {
    ItemEntry& e = st_->items[id];
    e.s.value = value;
    e.s.quality = quality;
    ++e.s.changes;
  }
}

// Returns a copy, or nothing when the ID was never set.
std::optional<ItemState> SimServer::Item(const std::string& id) const {
  std::lock_guard<std::mutex> lk(st_->mu);
  auto it = st_->items.find(id);
  if (it == st_->items.end()) return std::nullopt;
  return it->second.s;
}

// Creates the item if absent, so a failure can be set before the item gets a value.
void SimServer::FailItem(const std::string& id, ItemOp op, HRESULT hr) {
  std::lock_guard<std::mutex> lk(st_->mu);
  ItemEntry& e = st_->items[id];
  (op == ItemOp::Add ? e.add : op == ItemOp::Read ? e.read : e.write) = hr;
}

// times as in Injected: positive counts down, zero disables, negative fails every call.
void SimServer::FailCall(const std::string& call, HRESULT hr, int times) {
  std::lock_guard<std::mutex> lk(st_->mu);
  st_->failures[call] = {hr, times};
}

// Clears call failures and resets every item's operation results to S_OK.
void SimServer::ClearFailures() {
  std::lock_guard<std::mutex> lk(st_->mu);
  st_->failures.clear();
  for (auto& [id, e] : st_->items) e.add = e.read = e.write = S_OK;
}

// Drops all groups and ends their threads; any call from now on returns hr until Revive.
void SimServer::Kill(HRESULT hr) {
  std::vector<std::shared_ptr<GroupCore>> gs;
  {
    std::lock_guard<std::mutex> lk(st_->mu);
    st_->Log("Kill");
    st_->alive = false;
    st_->dead_hr = hr;
    for (auto& [h, g] : st_->groups) gs.push_back(g);
    st_->groups.clear();
  }
  st_->EndGroups(gs);
}

// Objects made before keep the older generation and go on failing with the last Kill's HRESULT;
// only objects from a new Create work.
void SimServer::Revive() {
  std::lock_guard<std::mutex> lk(st_->mu);
  st_->Log("Revive");
  st_->alive = true;
  ++st_->generation;
}

bool SimServer::Alive() const {
  std::lock_guard<std::mutex> lk(st_->mu);
  return st_->alive;
}

std::vector<std::string> SimServer::Journal() const {
  std::lock_guard<std::mutex> lk(st_->mu);
  return st_->journal;
}

void SimServer::ClearJournal() {
  std::lock_guard<std::mutex> lk(st_->mu);
  st_->journal.clear();
  st_->writes.clear();
}

// Counts journal lines that start with prefix.
int SimServer::Count(std::string_view prefix) const {
  std::lock_guard<std::mutex> lk(st_->mu);
  return static_cast<int>(std::count_if(st_->journal.begin(), st_->journal.end(),
                                        [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
}

void SimServer::EnableJournal(bool on) {
  std::lock_guard<std::mutex> lk(st_->mu);
  st_->journal_on = on;
}

std::vector<std::string> SimServer::Writes() const {
  std::lock_guard<std::mutex> lk(st_->mu);
  return st_->writes;
}

int64_t SimServer::ValuesSent() const {
  std::lock_guard<std::mutex> lk(st_->mu);
  return st_->values_sent;
}

int SimServer::LiveGroups() const {
  std::lock_guard<std::mutex> lk(st_->mu);
  return static_cast<int>(st_->groups.size());
}

// Counts DA2 and DA1 sinks across all live groups.
int SimServer::LiveAdvises() const {
  std::lock_guard<std::mutex> lk(st_->mu);
  int n = 0;
  for (auto& [h, g] : st_->groups) n += static_cast<int>(g->da2.size() + g->da1.size());
  return n;
}

// Checks only alive, not generation: a new object takes the current generation.
HRESULT SimServer::Create(std::shared_ptr<IOPCServer>& out) {
  std::lock_guard<std::mutex> lk(st_->mu);
  out.reset();
  st_->Log("Create");
  if (!st_->alive) return st_->dead_hr;
  if (HRESULT hr = st_->Injected("CreateInstance"); Failed(hr)) return hr;
  out = std::make_shared<SimServerObj>(st_, st_->generation);
  return S_OK;
}

// ---- SimRuntime ----

SimRuntime::~SimRuntime() {
  // Servers are destroyed after mu_ is released, so their group threads are joined without the
  // runtime lock.
  std::vector<std::unique_ptr<SimServer>> servers;
  {
    std::lock_guard<std::mutex> lk(mu_);
    servers.swap(servers_);
  }
  servers.clear();
}

SimServer& SimRuntime::AddServer(const std::string& computer, const std::string& progid, std::optional<Guid> clsid,
                                 std::vector<Guid> categories) {
  std::lock_guard<std::mutex> lk(mu_);
  Guid g;
  if (clsid) {
    g = *clsid;
  } else {
    // A generated CLSID differs from the others only in Data1, taken from a running counter.
    g.Data1 = 0x51A00000u + next_clsid_++;
    g.Data2 = 0x0DA0;
    g.Data3 = 0x4E11;
    g.Data4 = {0x9A, 0x11, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01};
  }
  // A computer first seen is marked reachable, unless SetReachable already set it.
  if (!computer.empty() && !reachable_.count(computer)) reachable_[computer] = true;
  servers_.push_back(std::make_unique<SimServer>(computer, progid, g, std::move(categories)));
  return *servers_.back();
}

void SimRuntime::SetReachable(const std::string& computer, bool reachable) {
  std::lock_guard<std::mutex> lk(mu_);
  reachable_[computer] = reachable;
}

SimServer* SimRuntime::Find(const std::string& progid, const std::string& computer) {
  std::lock_guard<std::mutex> lk(mu_);
  for (auto& s : servers_)
    if (s->ProgID() == progid && s->Computer() == computer) return s.get();
  return nullptr;
}

std::vector<std::string> SimRuntime::Journal() const {
  std::lock_guard<std::mutex> lk(mu_);
  return journal_;
}

void SimRuntime::ClearJournal() {
  std::lock_guard<std::mutex> lk(mu_);
  journal_.clear();
}

int SimRuntime::Count(std::string_view prefix) const {
  std::lock_guard<std::mutex> lk(mu_);
  return static_cast<int>(std::count_if(journal_.begin(), journal_.end(),
                                        [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
}

// Callers hold mu_. The empty computer, meaning local, is always reachable; unknown computers are
// not.
bool SimRuntime::Reachable(const std::string& computer) const {
  if (computer.empty()) return true;
  auto it = reachable_.find(computer);
  return it != reachable_.end() && it->second;
}

// Callers hold mu_; a server matches only on both CLSID and computer.
SimServer* SimRuntime::ByClsid(const std::string& computer, const Guid& clsid) {
  for (auto& s : servers_)
    if (s->Clsid() == clsid && s->Computer() == computer) return s.get();
  return nullptr;
}

// Only local servers, those with an empty computer, are found by ProgID.
HRESULT SimRuntime::CLSIDFromProgID(const std::string& progid, Guid& clsid) {
  std::lock_guard<std::mutex> lk(mu_);
  journal_.push_back("CLSIDFromProgID " + progid);
  clsid = Guid{};
  for (auto& s : servers_)
    if (s->Computer().empty() && s->ProgID() == progid) {
      clsid = s->Clsid();
      return S_OK;
    }
  return CO_E_CLASSSTRING;
}

HRESULT SimRuntime::CreateInstance(const Guid& clsid, std::shared_ptr<IOPCServer>& server) {
  SimServer* s;
  {
    std::lock_guard<std::mutex> lk(mu_);
    journal_.push_back("CreateInstance " + GuidToString(clsid));
    // Only local servers are found here.
    s = ByClsid("", clsid);
  }
  server.reset();
  if (!s) return REGDB_E_CLASSNOTREG;
  // Creation runs after mu_ is released and takes the server's own mutex.
  return s->Create(server);
}

HRESULT SimRuntime::CreateRemoteInstance(const std::string& computer, const Guid& clsid,
                                         std::shared_ptr<IOPCServer>& server) {
  SimServer* s;
  {
    std::lock_guard<std::mutex> lk(mu_);
    journal_.push_back("CreateRemoteInstance " + computer + " " + GuidToString(clsid));
    server.reset();
    // Reachability is checked before lookup, so an unreachable computer gives
    // RPC_S_SERVER_UNAVAILABLE even for an unknown CLSID.
    if (!Reachable(computer)) return RPC_S_SERVER_UNAVAILABLE;
    s = ByClsid(computer, clsid);
  }
  if (!s) return REGDB_E_CLASSNOTREG;
  return s->Create(server);
}

HRESULT SimRuntime::CreateServerList(const std::string& computer, std::shared_ptr<IOPCServerList>& list) {
  std::lock_guard<std::mutex> lk(mu_);
  journal_.push_back("CreateServerList " + computer);
  list.reset();
  if (!Reachable(computer)) return RPC_S_SERVER_UNAVAILABLE;
  // The list keeps a reference to this runtime and calls back into Enum and Details.
  list = std::make_shared<SimServerList>(*this, computer);
  return S_OK;
}

HRESULT SimRuntime::Enum(const std::string& computer, const std::vector<Guid>& implemented, std::vector<Guid>& clsids) {
  std::lock_guard<std::mutex> lk(mu_);
  std::string line = "EnumClassesOfCategories " + computer;
  for (const Guid& g : implemented) line += " " + GuidToString(g);
  journal_.push_back(line);
  clsids.clear();
  if (!Reachable(computer)) return RPC_S_SERVER_UNAVAILABLE;
  // A server on this computer is listed when any of its categories is among those asked for; an
  // empty request lists none.
  for (auto& s : servers_) {
    if (s->Computer() != computer) continue;
    const auto& cats = s->Categories();
    if (std::any_of(cats.begin(), cats.end(), [&](const Guid& c) {
          return std::find(implemented.begin(), implemented.end(), c) != implemented.end();
        }))
      clsids.push_back(s->Clsid());
  }
  return S_OK;
}

HRESULT SimRuntime::Details(const std::string& computer, const Guid& clsid, std::string& progid) {
  std::lock_guard<std::mutex> lk(mu_);
  journal_.push_back("GetClassDetails " + computer + " " + GuidToString(clsid));
  progid.clear();
  if (!Reachable(computer)) return RPC_S_SERVER_UNAVAILABLE;
  SimServer* s = ByClsid(computer, clsid);
  if (!s) return REGDB_E_CLASSNOTREG;
  progid = s->ProgID();
  return S_OK;
}

}  // namespace tamrel::test::opcsim
