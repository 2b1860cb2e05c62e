/*
 * Implements the call-recording spy, a small formula engine, the tag-table fixture and two lock
 * helpers for tag-store tests. The spy formats each interface call into one text line and appends
 * it under its mutex, so a test can compare the whole sequence as strings. The formula engine
 * hides a heap-allocated TestExpr behind the opaque TExprNode pointer and counts compiles and
 * frees. The fixture resets the core and the consumer registry both before and after a test.
 * LockHolder and RunBounded coordinate with a worker thread through atomic flags polled with short
 * sleeps.
 */
#include "tests/support/tag_fixture.h"

#include <cstdlib>
#include <sstream>

#include "core/find_val.h"
#include "core/numfmt.h"

namespace tamrel::test {

namespace {
// Doubles and TDateTime values go through FormatNumber, not std::to_string, so the recorded lines
// show numbers as the core formats them.
std::string Num(double v) { return FormatNumber(v); }
}  // namespace

// One object fills all fourteen registry slots, so calls from every consumer land in a single
// ordered list.
void SpyConsumers::Install() {
  ConsumerRegistry& r = Consumers();
  r.modbus_images.Set(this);
  r.iec101.Set(this);
  r.iec104.Set(this);
  r.mqtt.Set(this);
  r.opc_ua_server.Set(this);
  r.iec61850.Set(this);
  r.day_archive.Set(this);
  r.db_records.Set(this);
  r.alarm_history.Set(this);
  r.lua.Set(this);
  r.opc_da.Set(this);
  r.device_commands.Set(this);
  r.opc_ua_client.Set(this);
  r.plugins.Set(this);
}

std::vector<std::string> SpyConsumers::Calls() const {
  std::lock_guard<std::mutex> lk(mu_);
  // Returns a copy, so a test can inspect it while other threads keep adding.
  return calls_;
}

void SpyConsumers::Clear() {
  std::lock_guard<std::mutex> lk(mu_);
  calls_.clear();
}

void SpyConsumers::Add(std::string line) {
  std::lock_guard<std::mutex> lk(mu_);
  calls_.push_back(std::move(line));
}

void SpyConsumers::Write_MB_images(int n, const std::string& text) {
  Add("Write_MB_images(" + std::to_string(n) + "," + text + ")");
}
void SpyConsumers::Set_101_value(int kind, int reg, int n, int point_index, int state,
                                 double value, TDateTime time, int quality) {
  Add("Set_101_value(" + std::to_string(kind) + "," + std::to_string(reg) + "," +
      std::to_string(n) + "," + std::to_string(point_index) + "," + std::to_string(state) + "," +
      Num(value) + "," + Num(time) + "," + std::to_string(quality) + ")");
}
void SpyConsumers::Write_IEC104_point(int n, const std::string& text) {
  Add("Write_IEC104_point(" + std::to_string(n) + "," + text + ")");
}
void SpyConsumers::Publish_mqtt_value(int n, const std::string& text, bool republish) {
  Add("Publish_mqtt_value(" + std::to_string(n) + "," + text + "," + (republish ? "1" : "0") +
      ")");
}
void SpyConsumers::Set_new_val_to_perem(int kind, int n, int32_t ival, double dval,
                                        uint32_t status, TDateTime source_time,
                                        TDateTime server_time) {
  Add("Set_new_val_to_perem(" + std::to_string(kind) + "," + std::to_string(n) + "," +
      std::to_string(ival) + "," + Num(dval) + "," + std::to_string(status) + "," +
      Num(source_time) + "," + Num(server_time) + ")");
}
void SpyConsumers::Set_new_quality_to_perem(int n, uint32_t status, TDateTime source_time,
                                            TDateTime server_time) {
  Add("Set_new_quality_to_perem(" + std::to_string(n) + "," + std::to_string(status) + "," +
      Num(source_time) + "," + Num(server_time) + ")");
}
void SpyConsumers::iec_61850_set_new_value_to_data_with_time(int l_dev, int l_node, int l_data,
                                                             float value, bool bool_value,
                                                             int quality, TDateTime time) {
  Add("iec_61850(" + std::to_string(l_dev) + "," + std::to_string(l_node) + "," +
      std::to_string(l_data) + "," + Num(value) + "," + (bool_value ? "1" : "0") + "," +
      std::to_string(quality) + "," + Num(time) + ")");
}
void SpyConsumers::Write_dtx_history(const std::string& tag_name, uint8_t flag, double value) {
  Add("Write_dtx_history(" + tag_name + "," + std::to_string(flag) + "," + Num(value) + ")");
}
void SpyConsumers::Write_reg_txt(int n, const std::string& value_text) {
  Add("Write_reg_txt(" + std::to_string(n) + "," + value_text + ")");
}
void SpyConsumers::Event_to_db_change(int n, TDateTime time) {
  Add("Event_to_db_change(" + std::to_string(n) + "," + Num(time) + ")");
}
void SpyConsumers::Write_chg_to_db(int n, uint8_t quality, double value, TDateTime time) {
  Add("Write_chg_to_db(" + std::to_string(n) + "," + std::to_string(quality) + "," + Num(value) +
      "," + Num(time) + ")");
}
bool SpyConsumers::Add_history_alarm(const THistory_Alarms& entry) {
  {
    // The scope must close before Add, which locks the same non-recursive mutex again.
    std::lock_guard<std::mutex> lk(mu_);
    last_alarm = entry;
  }
  Add("Add_history_alarm(" + entry.Zagolovok + "," + std::to_string(entry.importance) + "," +
      entry.Text1 + "," + (entry.New_alarm ? "1" : "0") + "," +
      std::to_string(entry.type_alarm_Hi_or_Lo) + ")");
  // Always reports the alarm as stored.
  return true;
}
void SpyConsumers::RunTagLuaScript(int n) { Add("RunTagLuaScript(" + std::to_string(n) + ")"); }
void SpyConsumers::Set_New_Value(const std::string& tag_name, const std::string& value,
                                 bool retry) {
  Add("Set_New_Value(" + tag_name + "," + value + "," + (retry ? "1" : "0") + ")");
}
void SpyConsumers::QueueWriteTU(int n, const std::string& value) {
  Add("QueueWriteTU(" + std::to_string(n) + "," + value + ")");
}
int SpyConsumers::Add_to_write_to_tag_buff(int n, const std::string& value) {
  Add("Add_to_write_to_tag_buff(" + std::to_string(n) + "," + value + ")");
  // Always returns 0, whatever the value.
  return 0;
}
bool SpyConsumers::SlotLoaded(int plugin_slot) {
  // Slot numbers outside 1..5 answer false before indexing the array, so element 0 is never
  // consulted.
  return plugin_slot >= 1 && plugin_slot <= 5 && plugin_loaded[plugin_slot];
}
void SpyConsumers::WriteToTag(int plugin_slot, int nom_t, int32_t ival, double fval,
                              int quality) {
  Add("WriteToTag(" + std::to_string(plugin_slot) + "," + std::to_string(nom_t) + "," +
      std::to_string(ival) + "," + Num(fval) + "," + std::to_string(quality) + ")");
}

// ---- test formula engine ----

struct TestExpr {
  // The source text is kept verbatim and parsed again on every evaluation.
  std::string text;
  int status = 0;
};

TExprNode* TestFormulaEngine::CompileExpression(const std::string& text) {
  ++compiled;
  // The pointer is only ever cast back to TestExpr by the methods below.
  return reinterpret_cast<TExprNode*>(new TestExpr{text, 0});
}

double TestFormulaEngine::EvalExpression(TExprNode* tree, double value) {
  auto* e = reinterpret_cast<TestExpr*>(tree);
  const std::string& s = e->text;
  double k = 0;
  // The error status stays set until SetStatus changes it.
  if (s == "fail") {
    e->status = 1;
    return 0;
  }
  // rfind(prefix, 0) == 0 is a prefix test: "x*2.5" with value 4 gives 10. A suffix that is not a
  // number falls through to the tag-name lookup.
  if (s.rfind("x*", 0) == 0 && ParseNumber(s.substr(2), k)) return value * k;
  if (s.rfind("x+", 0) == 0 && ParseNumber(s.substr(2), k)) return value + k;
  if (ParseNumber(s, k)) return k;
  TFind_Val r;
  Find_Val(s, r);
  // A flag of 0 means the lookup succeeded; its value text is then parsed, with 0 when it does not
  // parse. Any other flag gives 0.
  return r.flag == 0 ? ParseNumber(r.value).value_or(0) : 0;
}

int TestFormulaEngine::GetStatus(const TExprNode* root) {
  return reinterpret_cast<const TestExpr*>(root)->status;
}
void TestFormulaEngine::SetStatus(TExprNode* root, int status) {
  reinterpret_cast<TestExpr*>(root)->status = status;
}
// With compiled and freed counted, a test can check that every compiled expression was released.
void TestFormulaEngine::FreeExpression(TExprNode* tree) {
  ++freed;
  delete reinterpret_cast<TestExpr*>(tree);
}

// ---- fixture ----

TagTableTest::TagTableTest() : clock_(45000.5) {
  // Clears state from an earlier test before this one adds tags. The destructor repeats both
  // resets in reverse order.
  Core().Reset();
  Consumers().ResetAll();
}

TagTableTest::~TagTableTest() {
  Consumers().ResetAll();
  Core().Reset();
}

int TagTableTest::AddTag(const std::string& name, uint8_t slot) {
  // Numbering starts at 1, so AddTag never fills Tx_arr[0].
  const int n = ++count_;
  Tx2& t = Core().Tx_arr[n];
  t.perem = name;
  t.slot = slot;
  t.MB_TypeReg = -1;
  {
    // Text requires a TagGuard, so the initial text is set while the tag is guarded.
    TagGuard g(t);
    t.Text(g) = "???";
  }
  return n;
}

// The number of tags added is passed to EndLoad.
void TagTableTest::Load() { Core().EndLoad(count_); }

LockHolder::LockHolder(std::vector<Tx2*> tags) : tags_(std::move(tags)) {
  // held is a local captured by reference. The constructor waits for it before returning, and the
  // thread never touches it after setting it, so the reference never outlives it.
  std::atomic<bool> held{false};
  th_ = std::thread([this, &held] {
    // Locks are taken in the order given, and all are held before the constructor returns.
    for (Tx2* t : tags_) t->EnterSectionTx();
    held = true;
    while (!release_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    for (Tx2* t : tags_) t->LeaveSectionTx();
  });
  while (!held) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

LockHolder::~LockHolder() {
  // The thread leaves every section once it sees release_, and the join waits for that.
  release_ = true;
  th_.join();
}

std::optional<std::chrono::milliseconds> RunBounded(const std::function<void()>& work,
                                                    std::chrono::milliseconds limit,
                                                    const std::vector<Tx2*>& tags) {
  std::atomic<bool> done{false};
  const auto t0 = std::chrono::steady_clock::now();
  // Captures by reference are valid because the thread is always joined before this function
  // returns.
  std::thread th([&] {
    work();
    done = true;
  });
  // Checked every 2 ms, so took is only that precise: work ending at 37 ms reads about 38 ms.
  while (!done && std::chrono::steady_clock::now() - t0 < limit)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  // Read before any forced release, so work that finishes only after forcing still counts as late.
  const bool in_time = done.load();
  // A wait that never ends is ended by force until the work returns.
  while (!done) {
    // Releases are forced repeatedly, since the work may take a lock again after it has been
    // freed.
    for (Tx2* t : tags) t->section_tx.ForceRelease();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  th.join();
  if (!in_time) return std::nullopt;
  return took;
}

}  // namespace tamrel::test
