// A simulated OPC DA server behind the COM/OPC interfaces of opcda/com, for tests and
// benchmarks, and a COM runtime that finds it (installed through com::SetComRuntime or given
// to the client directly).
//
// - Servers are registered on a computer ("" is this computer) under a ProgID, a class id and
//   their categories; other computers are reachable or not, and list their servers through
//   the server browser.
// - Each server has an item namespace: item id -> value, quality, writability. A value changed
//   by the test or by a client's write reaches every group holding the item at the group's
//   update rate, from the group's own thread: DA 2.0 callbacks (OnDataChange) and DA 1.0
//   streams written byte for byte. An advise sends every item of the group on the next tick.
// - Failures are injectable per call (with a count) and per item (add, read, write).
// - Kill makes the server unreachable: every object handed out before stops answering (they
//   stay dead after Revive, as the objects of a restarted server process do), its groups end
//   and new objects cannot be created until Revive.
// - A journal records every call made on the server; the runtime journals the look-ups.
//
// The server never holds its own lock while it calls a sink, and Unadvise, DUnadvise,
// RemoveGroup and Kill return only when no call into a sink of theirs is still running
// (unless called from that very sink).
#pragma once
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "opcda/com/guid.h"
#include "opcda/com/hresult.h"
#include "opcda/com/opc_interfaces.h"
#include "opcda/com/runtime.h"
#include "opcda/com/variant.h"

namespace tamrel::test::opcsim {

enum class ItemOp { Add, Read, Write };

struct ItemState {
  com::Variant value;
  uint16_t quality = 192;
  bool writable = true;
  uint64_t changes = 0;
};

class SimServer {
 public:
  struct State;
  SimServer(std::string computer, std::string progid, com::Guid clsid, std::vector<com::Guid> categories);
  ~SimServer();  // ends every group thread and releases every sink
  SimServer(const SimServer&) = delete;
  SimServer& operator=(const SimServer&) = delete;

  const std::string& Computer() const { return computer_; }
  const std::string& ProgID() const { return progid_; }
  const com::Guid& Clsid() const { return clsid_; }
  const std::vector<com::Guid>& Categories() const { return categories_; }

  // Item namespace. SetItem defines an item (its canonical type is the value's type) or
  // changes its value and quality.
  void SetItem(const std::string& id, const com::Variant& value, uint16_t quality = 192, bool writable = true);
  void SetValue(const std::string& id, const com::Variant& value, uint16_t quality = 192);
  // Many values at once: no update sees a part of them.
  void SetValues(const std::vector<std::pair<std::string, com::Variant>>& values, uint16_t quality = 192);
  std::optional<ItemState> Item(const std::string& id) const;
  void FailItem(const std::string& id, ItemOp op, com::HRESULT hr);  // S_OK clears

  // Call failures: the next `times` calls of that name (every call with -1) return hr.
  // Names: CreateInstance, AddGroup, RemoveGroup, AddItems, Read, Write, FindConnectionPoint,
  // Advise, Unadvise, DAdvise, DUnadvise, QueryInterface:IOPCSyncIO,
  // QueryInterface:IConnectionPointContainer, QueryInterface:IDataObject.
  void FailCall(const std::string& call, com::HRESULT hr, int times = -1);
  void ClearFailures();

  void Kill(com::HRESULT hr = com::RPC_S_SERVER_UNAVAILABLE);
  void Revive();
  bool Alive() const;

  std::vector<std::string> Journal() const;
  void ClearJournal();
  // Journal lines that begin with `prefix`.
  int Count(std::string_view prefix) const;
  void EnableJournal(bool on);
  // Every write accepted, "item id=type:value" in order.
  std::vector<std::string> Writes() const;
  // Values delivered through callbacks and streams.
  int64_t ValuesSent() const;
  int LiveGroups() const;
  int LiveAdvises() const;  // DA 2.0 and DA 1.0 connections

  // The runtime's entry: a new server object.
  com::HRESULT Create(std::shared_ptr<com::IOPCServer>& out);

 private:
  std::string computer_, progid_;
  com::Guid clsid_;
  std::vector<com::Guid> categories_;
  std::shared_ptr<State> st_;
};

class SimRuntime final : public com::IComRuntime {
 public:
  SimRuntime() = default;
  ~SimRuntime() override;
  SimRuntime(const SimRuntime&) = delete;
  SimRuntime& operator=(const SimRuntime&) = delete;

  // Registers a server (a computer other than "" becomes reachable). A class id is made up
  // when none is given.
  SimServer& AddServer(const std::string& computer, const std::string& progid, std::optional<com::Guid> clsid = {},
                       std::vector<com::Guid> categories = {com::CATID_OPCDAServer20});
  void SetReachable(const std::string& computer, bool reachable);
  SimServer* Find(const std::string& progid, const std::string& computer = "");

  std::vector<std::string> Journal() const;
  void ClearJournal();
  int Count(std::string_view prefix) const;

  com::HRESULT CLSIDFromProgID(const std::string& progid, com::Guid& clsid) override;
  com::HRESULT CreateInstance(const com::Guid& clsid, std::shared_ptr<com::IOPCServer>& server) override;
  com::HRESULT CreateRemoteInstance(const std::string& computer, const com::Guid& clsid,
                                    std::shared_ptr<com::IOPCServer>& server) override;
  com::HRESULT CreateServerList(const std::string& computer, std::shared_ptr<com::IOPCServerList>& list) override;

  // The server browser's calls (its objects call back into the runtime).
  com::HRESULT Enum(const std::string& computer, const std::vector<com::Guid>& implemented,
                    std::vector<com::Guid>& clsids);
  com::HRESULT Details(const std::string& computer, const com::Guid& clsid, std::string& progid);

 private:
  bool Reachable(const std::string& computer) const;  // under mu_
  SimServer* ByClsid(const std::string& computer, const com::Guid& clsid);  // under mu_

  mutable std::mutex mu_;
  std::vector<std::unique_ptr<SimServer>> servers_;
  std::map<std::string, bool> reachable_;
  std::vector<std::string> journal_;
  uint32_t next_clsid_ = 1;
};

}  // namespace tamrel::test::opcsim
