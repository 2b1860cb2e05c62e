// The item and server tables of the OPC DA client and the rules that build them from the tag
// table: one item per tag of source kind 14 (its number is also its client handle in the
// server), one server connection per distinct server identity, at most 30 servers.
//
// Tables are 1-based: entry 0 of each is an empty record.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/tag.h"
#include "opcda/com/opc_interfaces.h"

namespace tamrel {

constexpr int kMaxOpcServers = 30;

// A flag that the synchronous reads set while other threads may look at the tables.
class OpcFlag {
 public:
  OpcFlag() = default;
  OpcFlag(const OpcFlag& o) : v_(o.get()) {}
  OpcFlag& operator=(const OpcFlag& o) {
    set(o.get());
    return *this;
  }
  OpcFlag& operator=(bool v) {
    set(v);
    return *this;
  }
  bool get() const { return v_.load(std::memory_order_relaxed); }
  void set(bool v) { v_.store(v, std::memory_order_relaxed); }
  operator bool() const { return get(); }

 private:
  std::atomic<bool> v_{false};
};

// One item (OPCtype).
struct OPCtype {
  std::string OLDValue_Str;
  std::string NamePerem;
  int32_t NoPerem = 0;
  bool OnChange = false;
  bool OnTimer = false;
  int64_t DataTypeFilter = 0;
  std::string ServerProgID_NameSrv;
  std::string ItemName;
  int32_t It_number = 0;     // its server; 0 when it has none (more than 30 servers)
  uint32_t ItemHandle = 0;   // the server's handle (AddItems)
  uint16_t ItemType = 0;     // canonical data type (AddItems)
  OpcFlag ConnectOK;         // the last synchronous read reached the server
  OpcFlag opc_OK;            // the last synchronous read succeeded
};

// One server connection (OPCservertype).
struct OPCservertype {
  std::shared_ptr<com::IOPCServer> ServerIf;
  std::shared_ptr<com::IOPCItemMgt> GroupIf;
  std::shared_ptr<com::IOPCSyncIO> SyncIO;  // the group's IOPCSyncIO (reads and writes)
  uint32_t GroupHandle = 0;
  std::string ComputerName;
  std::string ServerName;
  com::Guid Server_GUID_Remote;
  std::shared_ptr<com::IAdviseSink> AdviseSink;
  std::shared_ptr<com::IOPCDataCallback> OPCDataCallback;
  uint32_t AsyncConnection = 0;
  bool Connect = false;
  bool AddedGroup = false;
  int32_t Interval = 0;
  std::string OBJ_OPC_Name;
  OpcFlag OK;  // reached by the last synchronous read
};

struct OpcTables {
  std::vector<OPCtype> items{1};          // 1..Kol_OPC_items
  std::vector<OPCservertype> servers{1};  // 1..Kol_OPC_servers
  std::vector<int32_t> item_of_tag;       // tag number -> item number (0: none)
  // Server identities refused because the table was full ("AppName" on "Path"), once each.
  std::vector<std::string> refused_servers;

  int Kol_OPC_items() const { return static_cast<int>(items.size()) - 1; }
  int Kol_OPC_servers() const { return static_cast<int>(servers.size()) - 1; }
  // The item of tag n, nullptr when it has none.
  const OPCtype* ItemOfTag(int n) const;
  OPCtype* ItemOfTag(int n);
  // The server of an item, nullptr when it has none.
  const OPCservertype* ServerOf(const OPCtype& item) const;
  OPCservertype* ServerOf(const OPCtype& item);
};

// Steps 3.1 to 3.4 of the build: the items of every tag 1..Kol_tx whose slot is 14 and their
// servers, matched as the rules say. `update_rate` is "OPCUpdateRate".
OpcTables BuildOpcTables(const CoreContext& core, const TProjectConfig& cfg, int32_t update_rate);

}  // namespace tamrel
