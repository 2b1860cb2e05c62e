/*
 * Builds the item and server tables from the tag table and looks entries up in them by number.
 * BuildOpcTables walks tags 1..Kol_tx once, in order. For each OPC DA tag it appends an item,
 * records it in item_of_tag, and links it to a matching server or a newly added one. The lookups
 * check every index against the 1-based sizes, and the non-const overloads reuse the const ones.
 */
#include "opcda/opc_tables.h"

#include <algorithm>

namespace tamrel {

const OPCtype* OpcTables::ItemOfTag(int n) const {
  if (n < 0 || static_cast<size_t>(n) >= item_of_tag.size()) return nullptr;
  const int k = item_of_tag[static_cast<size_t>(n)];
  // An entry of 0 means the tag has no item.
  if (k < 1 || k > Kol_OPC_items()) return nullptr;
  return &items[static_cast<size_t>(k)];
}

OPCtype* OpcTables::ItemOfTag(int n) {
  return const_cast<OPCtype*>(static_cast<const OpcTables&>(*this).ItemOfTag(n));
}

const OPCservertype* OpcTables::ServerOf(const OPCtype& item) const {
  // An item whose server was refused has It_number 0 and gets nullptr.
  if (item.It_number < 1 || item.It_number > Kol_OPC_servers()) return nullptr;
  return &servers[static_cast<size_t>(item.It_number)];
}

OPCservertype* OpcTables::ServerOf(const OPCtype& item) {
  return const_cast<OPCservertype*>(static_cast<const OpcTables&>(*this).ServerOf(item));
}

OpcTables BuildOpcTables(const CoreContext& core, const TProjectConfig& cfg, int32_t update_rate) {
  OpcTables t;
  const int kol_tx = core.Kol_tx.load(std::memory_order_relaxed);
  // Kol_tx + 1 entries let index n reach Kol_tx, and a negative count still leaves entry 0.
  t.item_of_tag.assign(static_cast<size_t>(std::max(kol_tx, 0)) + 1, 0);
  // The count is clamped to the array's last index: a count of 5 with 4 entries gives 3.
  const int kol_cfg = std::min<int>(cfg.Kol_OPC_servers_cfg, static_cast<int>(cfg.OPC_servers_cfg_arr.size()) - 1);
  for (int n = 1; n <= kol_tx; ++n) {
    const Tx2& tag = core.Tx_arr[n];
    if (tag.slot != kSlotOpcDa) continue;
    // 3.1: the last configured server of that name.
    const TOPC_server_cfg* c = nullptr;
    // A later entry of the same name overwrites an earlier one.
    for (int i = 1; i <= kol_cfg; ++i)
      if (cfg.OPC_servers_cfg_arr[static_cast<size_t>(i)].OBJ_OPC_Name == tag.AppName)
        c = &cfg.OPC_servers_cfg_arr[static_cast<size_t>(i)];
    // 3.2
    const int k = static_cast<int>(t.items.size());
    OPCtype& item = t.items.emplace_back();
    item.NamePerem = tag.perem;
    item.OnChange = true;
    item.ItemName = tag.TopicName;
    item.NoPerem = n;
    t.item_of_tag[static_cast<size_t>(n)] = k;
    // 3.3: the last server that matches.
    int s = 0;
    for (int i = 1; i <= t.Kol_OPC_servers(); ++i) {
      const OPCservertype& srv = t.servers[static_cast<size_t>(i)];
      // The name and computer match, or the object name alone; a later match overwrites.
      if ((srv.ServerName == tag.AppName && srv.ComputerName == tag.Path) || srv.OBJ_OPC_Name == tag.AppName) s = i;
    }
    // 3.4: a new server.
    if (s == 0) {
      // When the table is full, the item keeps It_number 0 and the identity is listed once.
      if (t.Kol_OPC_servers() >= kMaxOpcServers) {
        const std::string who = tag.AppName + " on " + tag.Path;
        if (std::find(t.refused_servers.begin(), t.refused_servers.end(), who) == t.refused_servers.end())
          t.refused_servers.push_back(who);
      } else {
        OPCservertype& srv = t.servers.emplace_back();
        if (c) {
          srv.ServerName = c->ServerName;
          srv.ComputerName = c->ComputerName;
          srv.OBJ_OPC_Name = c->OBJ_OPC_Name;
          srv.Interval = c->Interval;
        } else {
          srv.ServerName = tag.AppName;
          srv.ComputerName = tag.Path;
          srv.Interval = update_rate;
        }
        // The new server's number is its index, the last one.
        s = t.Kol_OPC_servers();
      }
    }
    item.It_number = s;
  }
  return t;
}

}  // namespace tamrel
