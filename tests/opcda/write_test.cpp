// Commands to OPC DA items: the value written by text and tag kind, and the retry stack.
#include <gtest/gtest.h>

#include "core/value_path.h"
#include "tests/opcda/opc_fixture.h"

namespace tamrel::test {
namespace {

using com::Variant;

class WriteTest : public OpcTest {
 protected:
  // Tags are defined before Load, and the simulated server and both of its items exist before
  // CreateOPC, which builds the client's OPC objects against them. The discrete tag is the one
  // built with the extra arguments.
  void SetUp() override {
    analog_ = OpcTag("analog", "Sim.A", "Item.R8");
    discrete_ = OpcTag("discrete", "Sim.A", "Item.Bool", "", true);
    Load();
    server_ = &rt_.AddServer("", "Sim.A");
    server_->SetItem("Item.R8", Variant::R8(0));
    server_->SetItem("Item.Bool", Variant::Bool(false));
    MakeClient().CreateOPC();
  }
  // The server's journal of writes in order of arrival, each entry as "item=TYPE:value", for
  // example "Item.R8=BSTR:42".
  std::vector<std::string> Writes() { return server_->Writes(); }
  // Another tag table: the client's groups go first, so no callback stores into the old one.
  void NewProject() {
    Client().DeleteOPC();
    Core().Reset();
    count_ = 0;
  }
  // The values OpcTag returned for the two tags, which TextOf takes to read a tag's current text.
  int analog_ = 0, discrete_ = 0;
  // Points into rt_; NewProject does not remove the server, so tests that build a new tag table
  // keep using it.
  opcsim::SimServer* server_ = nullptr;
};

// One row: the command text, whether it goes to the discrete tag, and the single journal entry
// expected.
struct ValueCase {
  const char* text;
  bool discrete;
  const char* written;  // what the server receives ("" nothing)
};

class ValueTest : public WriteTest, public ::testing::WithParamInterface<ValueCase> {};

// Whatever the text, no case queues a retry (the count stays 0). A rejected text therefore neither
// writes nor queues, and leaves only the Set_New_Value line in the log.
TEST_P(ValueTest, WrittenVariant) {
  const ValueCase& c = GetParam();
  Core().SaveLogFlag = true;
  ClearLogs();
  const char* tag = c.discrete ? "discrete" : "analog";
  const char* item = c.discrete ? "Item.Bool" : "Item.R8";
  Client().Set_New_Value(tag, c.text, false);
  // An empty expected string means the journal must stay empty.
  const std::vector<std::string> want = *c.written ? std::vector<std::string>{std::string(item) + "=" + c.written}
                                                   : std::vector<std::string>{};
  EXPECT_EQ(Writes(), want) << "text '" << c.text << "'";
  EXPECT_EQ(Client().arr_write_OPC_count(), 0);
  std::vector<std::string> log = {T() + "Set_New_Value " + tag + " " + c.text};
  if (*c.written) log.push_back(T() + "Item value written synchronously(OK) ");
  EXPECT_EQ(DebugLog(), log);
}

// The discrete tag takes True/False and 1/0 as BOOL and rejects 2, 1.0 and -1. The analog tag
// sends True/False as BOOL but numbers as the unchanged text, so "-1e3" stays "BSTR:-1e3".
// Lowercase "true", a comma decimal, letters and the empty text write nothing.
INSTANTIATE_TEST_SUITE_P(
    ByTextAndKind, ValueTest,
    ::testing::Values(ValueCase{"True", false, "BOOL:True"}, ValueCase{"False", false, "BOOL:False"},
                      ValueCase{"True", true, "BOOL:True"}, ValueCase{"False", true, "BOOL:False"},
                      ValueCase{"1", true, "BOOL:True"}, ValueCase{"0", true, "BOOL:False"},
                      ValueCase{"2", true, ""}, ValueCase{"1.0", true, ""}, ValueCase{"-1", true, ""},
                      ValueCase{"1", false, "BSTR:1"}, ValueCase{"0", false, "BSTR:0"},
                      ValueCase{"12.5", false, "BSTR:12.5"}, ValueCase{"-1e3", false, "BSTR:-1e3"},
                      ValueCase{"abc", false, ""}, ValueCase{"true", false, ""}, ValueCase{"12,5", false, ""},
                      ValueCase{"??", true, ""}, ValueCase{"", false, ""}));

// Each OPC DA tag of the name is written, in table order, both as BSTR:1; the server converts the
// text to R8 1 and Bool true. The internal tag between them adds nothing to the journal.
TEST_F(WriteTest, EveryOpcDaTagOfTheNameIsWritten) {
  // A second project: two OPC DA tags named "twin" on two items, and an internal tag of that name.
  NewProject();
  OpcTag("twin", "Sim.A", "Item.R8");
  AddTag("twin", kSlotInternal);
  OpcTag("twin", "Sim.A", "Item.Bool");
  Load();
  Client().CreateOPC();
  // Only the writes sent by Set_New_Value stay in the journal.
  server_->ClearJournal();
  Client().Set_New_Value("twin", "1", false);
  EXPECT_EQ(Writes(), (std::vector<std::string>{"Item.R8=BSTR:1", "Item.Bool=BSTR:1"}));
  EXPECT_EQ(server_->Item("Item.R8")->value, Variant::R8(1));
  EXPECT_EQ(server_->Item("Item.Bool")->value, Variant::Bool(true));
}

// SetNewValueToPerem routes through the client registered in Consumers().opc_da. It converts the
// same way as Set_New_Value: "1" on the discrete tag becomes BOOL:True, while "42" on the analog
// tag is sent as text.
TEST_F(WriteTest, TheCommandEntryHandsOpcDaCommandsToTheClient) {
  Consumers().opc_da.Set(&Client());
  SetNewValueToPerem("analog", "42");
  SetNewValueToPerem("discrete", "1");
  EXPECT_EQ(Writes(), (std::vector<std::string>{"Item.R8=BSTR:42", "Item.Bool=BOOL:True"}));
  // The value comes back by callback.
  EXPECT_TRUE(WaitFor([&] { return TextOf(analog_) == "42" && TextOf(discrete_) == "1"; }));
}

// A first command (last argument false) that fails is queued and logs "arr_write_OPC". A retry
// (true) that fails is only logged, so the queue ends empty and Take_OPC_write_retry returns
// false.
TEST_F(WriteTest, AFailedWriteIsQueuedOnceAndRetriedOnce) {
  Core().SaveLogFlag = true;
  server_->FailItem("Item.R8", opcsim::ItemOp::Write, com::OPC_E_BADRIGHTS);
  ClearLogs();
  Client().Set_New_Value("analog", "7", false);
  EXPECT_EQ(Client().QueuedWrites(), (std::vector<Tarr_write_OPC>{{"analog", "7"}}));
  EXPECT_EQ(DebugLog(), (std::vector<std::string>{T() + "Set_New_Value analog 7", T() + "arr_write_OPC ",
                                                  T() + "Failed to write item value synchronously "}));
  // The loop's retry fails again and is dropped.
  Tarr_write_OPC e;
  ASSERT_TRUE(Client().Take_OPC_write_retry(e));
  EXPECT_EQ(e, (Tarr_write_OPC{"analog", "7"}));
  ClearLogs();
  Client().Set_New_Value(e.Nameper2, e.New_Value2, true);
  EXPECT_EQ(Client().arr_write_OPC_count(), 0);
  EXPECT_EQ(DebugLog(), (std::vector<std::string>{T() + "Set_New_Value analog 7",
                                                  T() + "Failed to write item value synchronously "}));
  EXPECT_FALSE(Client().Take_OPC_write_retry(e));
  // A retry that succeeds writes the value.
  Client().Set_New_Value("analog", "8", false);
  server_->FailItem("Item.R8", opcsim::ItemOp::Write, com::S_OK);
  ASSERT_TRUE(Client().Take_OPC_write_retry(e));
  Client().Set_New_Value(e.Nameper2, e.New_Value2, true);
  EXPECT_EQ(server_->Item("Item.R8")->value, Variant::R8(8));
}

// Twenty failing writes on distinct tags leave 19 entries. Take pops the newest first: t19, then
// t18, leaving 17.
TEST_F(WriteTest, TheStackHoldsNineteenNewestFirst) {
  NewProject();
  for (int i = 1; i <= 20; ++i) OpcTag("t" + std::to_string(i), "Sim.A", "Item.R8");
  Load();
  Client().CreateOPC();
  server_->FailCall("Write", com::RPC_S_SERVER_UNAVAILABLE);  // a failed call counts like a failed item
  for (int i = 1; i <= 20; ++i) Client().Set_New_Value("t" + std::to_string(i), std::to_string(i), false);
  ASSERT_EQ(Client().arr_write_OPC_count(), 19);
  // A name that no tag carries writes and queues nothing.
  Client().Set_New_Value("unknown", "1", false);
  EXPECT_EQ(Client().arr_write_OPC_count(), 19);
  Tarr_write_OPC e;
  ASSERT_TRUE(Client().Take_OPC_write_retry(e));
  EXPECT_EQ(e, (Tarr_write_OPC{"t19", "19"}));  // the twentieth was dropped
  ASSERT_TRUE(Client().Take_OPC_write_retry(e));
  EXPECT_EQ(e, (Tarr_write_OPC{"t18", "18"}));
  EXPECT_EQ(Client().arr_write_OPC_count(), 17);
}

// A command on a tag removes that tag's earlier queued retries, and other entries keep their
// order. After analog 1, discrete 1 and analog 2 all fail, only discrete 1 and analog 2 remain.
TEST_F(WriteTest, ANewerCommandRemovesTheTagsQueuedRetries) {
  server_->FailItem("Item.R8", opcsim::ItemOp::Write, com::E_FAIL);
  server_->FailItem("Item.Bool", opcsim::ItemOp::Write, com::E_FAIL);
  Client().Set_New_Value("analog", "1", false);
  Client().Set_New_Value("discrete", "1", false);
  Client().Set_New_Value("analog", "2", false);
  EXPECT_EQ(Client().QueuedWrites(), (std::vector<Tarr_write_OPC>{{"discrete", "1"}, {"analog", "2"}}));
  // A newer command that succeeds leaves nothing of the tag to retry: the old value never
  // overwrites it.
  server_->FailItem("Item.R8", opcsim::ItemOp::Write, com::S_OK);
  Client().Set_New_Value("analog", "3", false);
  EXPECT_EQ(Client().QueuedWrites(), (std::vector<Tarr_write_OPC>{{"discrete", "1"}}));
  // Even a command that writes nothing is newer.
  Client().Set_New_Value("discrete", "abc", false);
  // "abc" writes nothing, yet it still removes the queued discrete 1, so nothing is left to retry.
  EXPECT_EQ(Client().arr_write_OPC_count(), 0);
  EXPECT_EQ(server_->Item("Item.R8")->value, Variant::R8(3));
}

// A tag whose server refused AddGroup, and a tag whose server was never added, both fail like a
// failed item and are queued in command order.
TEST_F(WriteTest, AWriteWithoutGroupFailsAndIsQueued) {
  NewProject();
  OpcTag("lonely", "Sim.NoGroup", "x");
  OpcTag("nowhere", "No.Such.Server", "x");
  Load();
  rt_.AddServer("", "Sim.NoGroup").FailCall("AddGroup", com::E_FAIL);
  Client().CreateOPC();
  Client().Set_New_Value("lonely", "5", false);
  Client().Set_New_Value("nowhere", "6", false);
  EXPECT_EQ(Client().QueuedWrites(), (std::vector<Tarr_write_OPC>{{"lonely", "5"}, {"nowhere", "6"}}));
}

}  // namespace
}  // namespace tamrel::test
