// Building the item and server tables from the tag table and the configured servers.
#include <gtest/gtest.h>

#include "opcda/opc_tables.h"
#include "tests/opcda/opc_fixture.h"

namespace tamrel::test {
namespace {

// slot defaults to the OPC DA slot; a tag with another slot is not expected among the items.
struct TagRow {
  const char* name;
  const char* app;
  const char* path;
  uint8_t slot = kSlotOpcDa;
};
// A configured server: its name, computer, interval and the name (obj) that tags refer to through
// AppName.
struct CfgRow {
  const char* server;
  const char* computer;
  int interval;
  const char* obj;
};
struct ServerRow {
  const char* server;
  const char* computer;
  int interval;
  const char* obj;
};
struct TablesCase {
  const char* what;
  std::vector<CfgRow> cfg;
  std::vector<TagRow> tags;
  std::vector<ServerRow> servers;  // expected server table
  std::vector<int> it_number;      // expected server of each item, in item order
};

class TablesTest : public OpcTest, public ::testing::WithParamInterface<TablesCase> {};

// Configured servers are registered before the tags. Each tag's item is "item." plus its name, and
// only tags in the OPC DA slot are expected as items, in tag order.
TEST_P(TablesTest, ItemsAndServers) {
  const TablesCase& c = GetParam();
  for (const CfgRow& r : c.cfg) ConfigServer(r.server, r.computer, r.interval, r.obj);
  std::vector<int> opc_tags;
  for (const TagRow& r : c.tags) {
    const int n = OpcTag(r.name, r.app, std::string("item.") + r.name, r.path);
    Tag(n).slot = r.slot;
    if (r.slot == kSlotOpcDa) opc_tags.push_back(n);
  }
  Load();
  // 777 is the interval given to servers that come only from tags; configured servers keep their
  // own, such as 250.
  const OpcTables t = BuildOpcTables(Core(), Config(), 777);
  ASSERT_EQ(t.Kol_OPC_servers(), static_cast<int>(c.servers.size())) << c.what;
  for (size_t i = 0; i < c.servers.size(); ++i) {
    // Both tables start at index 1, and item_of_tag maps a tag number to its item index.
    const OPCservertype& s = t.servers[i + 1];
    EXPECT_EQ(s.ServerName, c.servers[i].server) << c.what << " server " << i + 1;
    EXPECT_EQ(s.ComputerName, c.servers[i].computer) << c.what << " server " << i + 1;
    EXPECT_EQ(s.Interval, c.servers[i].interval) << c.what << " server " << i + 1;
    EXPECT_EQ(s.OBJ_OPC_Name, c.servers[i].obj) << c.what << " server " << i + 1;
  }
  ASSERT_EQ(t.Kol_OPC_items(), static_cast<int>(opc_tags.size())) << c.what;
  for (size_t k = 0; k < opc_tags.size(); ++k) {
    const OPCtype& item = t.items[k + 1];
    const int n = opc_tags[k];
    EXPECT_EQ(item.NoPerem, n);
    EXPECT_EQ(item.NamePerem, Tag(n).perem);
    EXPECT_EQ(item.ItemName, Tag(n).TopicName);
    EXPECT_TRUE(item.OnChange);
    EXPECT_EQ(t.item_of_tag[static_cast<size_t>(n)], static_cast<int>(k) + 1);
    EXPECT_EQ(item.It_number, c.it_number[k]) << c.what << " item " << k + 1;
  }
}

// In "the last matching server wins", tag c names B, which matches server 1 by obj and server 2 by
// server name; the case expects server 2.
INSTANTIATE_TEST_SUITE_P(
    Rules, TablesTest,
    ::testing::Values(
        TablesCase{"same AppName and Path share one server", {}, {{"a", "Srv.1", ""}, {"b", "Srv.1", ""}},
                   {{"Srv.1", "", 777, ""}}, {1, 1}},
        TablesCase{"another Path is another server",
                   {},
                   {{"a", "Srv.1", ""}, {"b", "Srv.1", "pc2"}, {"c", "Srv.1", "pc2"}},
                   {{"Srv.1", "", 777, ""}, {"Srv.1", "pc2", 777, ""}},
                   {1, 2, 2}},
        TablesCase{"a configured server is shared whatever Path the tags carry",
                   {{"Vendor.DA.1", "pc9", 250, "Plant"}},
                   {{"a", "Plant", ""}, {"b", "Plant", "elsewhere"}},
                   {{"Vendor.DA.1", "pc9", 250, "Plant"}},
                   {1, 1}},
        TablesCase{"the last configured entry of a name is taken",
                   {{"First.1", "", 100, "P"}, {"Second.1", "pc3", 200, "P"}},
                   {{"a", "P", ""}},
                   {{"Second.1", "pc3", 200, "P"}},
                   {1}},
        TablesCase{"the last matching server wins",
                   {{"B", "", 100, "X"}, {"Y", "", 200, "B"}},
                   {{"a", "B", ""}, {"b", "X", ""}, {"c", "B", ""}},
                   {{"Y", "", 200, "B"}, {"B", "", 100, "X"}},
                   {1, 2, 2}},
        TablesCase{"other source kinds are not items",
                   {},
                   {{"a", "Srv.1", ""}, {"m", "Srv.1", "", kSlotInternal}, {"b", "Srv.2", ""}},
                   {{"Srv.1", "", 777, ""}, {"Srv.2", "", 777, ""}},
                   {1, 2}}));

// 32 distinct AppNames plus a second tag on Srv.31: only 30 servers are built, items 31 to 33 get
// It_number 0, and Srv.31 is refused once even though two tags name it.
TEST_F(OpcTest, MoreThanThirtyServersLeaveTheItemsWithoutServerAndAreLoggedOnce) {
  for (int i = 1; i <= 32; ++i) OpcTag("t" + std::to_string(i), "Srv." + std::to_string(i), "x");
  OpcTag("again", "Srv.31", "y");
  Load();
  const OpcTables t = BuildOpcTables(Core(), Config(), 500);
  EXPECT_EQ(t.Kol_OPC_servers(), 30);
  EXPECT_EQ(t.Kol_OPC_items(), 33);
  EXPECT_EQ(t.items[30].It_number, 30);
  EXPECT_EQ(t.items[31].It_number, 0);
  EXPECT_EQ(t.items[32].It_number, 0);
  EXPECT_EQ(t.items[33].It_number, 0);
  EXPECT_EQ(t.refused_servers, (std::vector<std::string>{"Srv.31 on ", "Srv.32 on "}));

  // The client logs them and connects the others; the items without server read as failed.
  for (int i = 1; i <= 30; ++i) rt_.AddServer("", "Srv." + std::to_string(i)).SetItem("x", com::Variant::I4(i));
  // Only Srv.1 to Srv.30 exist in the runtime, matching the servers that are built.
  MakeClient().CreateOPC();
  const auto log = ServiceLog();
  EXPECT_TRUE(Contains(log, T() + "OPC servers count exceeds 30, not connected: Srv.31 on ")) << ::testing::PrintToString(log);
  EXPECT_TRUE(Contains(log, T() + "OPC servers count exceeds 30, not connected: Srv.32 on "));
  Client().ReadOPC();
  EXPECT_EQ(TextOf(30), "30");
  EXPECT_EQ(TextOf(31), "???");
  EXPECT_EQ(TextOf(33), "???");
  // Tag 31 keeps its item number 31 even though its item has no server.
  EXPECT_EQ(Tag(31).OPCNumber.load(), 31);
}

}  // namespace
}  // namespace tamrel::test
