// The logging switches, the life counters, the watchdog document, the client pages (through
// the views of their subsystems) and the maintenance actions.
#include <sys/stat.h>

#include <thread>

#include "core/config.h"
#include "core/log.h"
#include "core/tag.h"
#include "tests/support/wait.h"
#include "tests/web/web_fixture.h"

namespace tamrel::test {
namespace {

// Both tags belong to one object and differ only in the last argument; Temp1 gets the text 21.5,
// which the watchdog tests expect back as "tag":"21.5".
class StatusPagesTest : public WebTest {
 protected:
  StatusPagesTest() {
    temp1_ = AddWebTag("Temp1", "Объект", false);
    door_ = AddWebTag("Door", "Объект", true);
    Ready();
    SetValue(temp1_, "21.5");
  }
  // "/crit_sect.php?Temp1" on a thread of its own; checks that it waits.
  std::thread TakeInThread(std::atomic<bool>& done) {
    std::thread th([this, &done] {
      Get("/crit_sect.php", "Temp1");
      done = true;
    });
    // The 50 ms pause is how the helper tells a blocked take from a finished one. The caller gets
    // the thread unjoined and must free the lock or set stopping_, then join it; a joinable
    // std::thread that is destroyed ends the program.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(done.load()) << "the take did not wait";
    return th;
  }
  // This compares whole lines, not parts of lines, so a button must match including its leading
  // blanks.
  bool Has(const std::vector<std::string>& body, const std::string& line) {
    return std::find(body.begin(), body.end(), line) != body.end();
  }
  // These are the indices AddWebTag returned; Tag() takes them, and the life page prints Door's
  // index before its name.
  int temp1_, door_;
};

TEST_F(StatusPagesTest, LogPageWithNothingConfiguredShowsTheFixedLines) {
  // The page prints this time as 15.03.2023 12:00:01 followed by "шаг 4". The IEC 104 timer time
  // is left at zero and prints as 30.12.1899 00:00:00, with tu_step 3 after "104=".
  archive_.timer1_time = EncodeDateTime(2023, 3, 15, 12, 0, 1);
  archive_.timer1_step = 4;
  iec104_.tu_step = 3;
  const std::vector<std::string> want = {
      "      </div>",
      "    </section>",
      "    <section class=\"row-2\">",
      "      <div class=\"container_12\">",
      "    <p>  </p>",
      "    <p>  </p>",
      "    <p>Драйверы  </p>",
      "    <p>  </p>",
      "    <a href=\"log.php?read_plg_man=1\" class=\"button\">Вручную считать данные с плагинов</a>",
      "    <p>  </p>",
      "    <a href=\"log.php?write_to_tags=1\" class=\"button\">Включить Лог записи в тэги</a>",
      "    <p>Время таймера: 15.03.2023 12:00:01 шаг 4</p>",
      "    <p>Время таймера: 30.12.1899 00:00:00 i 0 104= 3</p>",
      "    <p>Таймер не работает</p>",
  };
  // Comparing whole vectors checks every line and their order, so any added or reordered line
  // fails the test.
  EXPECT_EQ(Body("/log.php"), want);
}

TEST_F(StatusPagesTest, LogSwitchesFollowTheWholeQuery) {
  // Nonzero counts make the three buttons appear; the last part of the test sets them to zero and
  // shows the buttons gone.
  Core().Kol_iec101_slave = 1;
  MutableConfig().MB_slave_tcp1_on = true;
  polling_.devices = 2;
  struct Row {
    const char* query;
    std::function<bool()> state;
    bool want;
    const char* button;  // the button shown afterwards
  };
  // Each row with extra text after the value follows a row that already turned its flag on, so it
  // shows only that such a query does not turn the flag off. Its button is therefore not checked.
  const Row rows[] = {
      {"save_obmen_101=1", [] { return Save_obmen_101_flag.load(); }, true,
       "    <a href=\"log.php?save_obmen_101=0\" class=\"button\">Отключить лог МЭК-101 slave</a>"},
      {"save_obmen_101=1&x=2", [] { return Save_obmen_101_flag.load(); }, true, ""},
      {"save_obmen_101=0", [] { return Save_obmen_101_flag.load(); }, false,
       "    <a href=\"log.php?save_obmen_101=1\" class=\"button\">Включить лог МЭК-101 slave</a>"},
      {"save_obmen_v_file_mm_slave_1=1", [&] { return mb_.flag; }, true,
       "    <a href=\"log.php?save_obmen_v_file_mm_slave_1=0\" class=\"button\">Отключить лог Modbus-TCP slave</a>"},
      {"save_obmen_v_file_mm_slave_1=0", [&] { return mb_.flag; }, false,
       "    <a href=\"log.php?save_obmen_v_file_mm_slave_1=1\" class=\"button\">Включить лог Modbus-TCP slave</a>"},
      {"Save_Obmen_v_File=1", [] { return Save_Obmen_v_File_flag.load(); }, true,
       "    <a href=\"log.php?Save_Obmen_v_File=0\" class=\"button\">Отключить Лог ModBus-Master</a>"},
      {"Save_Obmen_v_File=0", [] { return Save_Obmen_v_File_flag.load(); }, false,
       "    <a href=\"log.php?Save_Obmen_v_File=1\" class=\"button\">Включить Лог ModBus-Master</a>"},
      {"write_to_tags=1", [] { return Core().Write_to_tags_flag.load(); }, true,
       "    <a href=\"log.php?write_to_tags=0\" class=\"button\">Отключить Лог записи в тэги</a>"},
      {"write_to_tags=1x", [] { return Core().Write_to_tags_flag.load(); }, true, ""},
      {"write_to_tags=0", [] { return Core().Write_to_tags_flag.load(); }, false,
       "    <a href=\"log.php?write_to_tags=1\" class=\"button\">Включить Лог записи в тэги</a>"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.query);
    const auto body = Body("/log.php", r.query);
    // The state is read after the request returns, so the switch must act while the page is built.
    EXPECT_EQ(r.state(), r.want);
    if (*r.button) {
      EXPECT_TRUE(Has(body, r.button));
    }
  }
  // Without channels, slave server or devices their buttons are not shown; the switches
  // still take the query.
  Core().Kol_iec101_slave = 0;
  MutableConfig().MB_slave_tcp1_on = false;
  polling_.devices = 0;
  // Save_obmen_101_flag is checked after this request. The flag still changes when no button for
  // it is drawn.
  const std::string page = Page("/log.php", "save_obmen_101=1");
  EXPECT_TRUE(Save_obmen_101_flag.load());
  EXPECT_EQ(page.find("МЭК-101"), std::string::npos);
  EXPECT_EQ(page.find("Modbus-TCP slave"), std::string::npos);
  EXPECT_EQ(page.find("ModBus-Master"), std::string::npos);
}

TEST_F(StatusPagesTest, OpcUaAndPluginSwitchesGoToTheirSubsystems) {
  // These values come back in /wd.php as "5", "7", joined by a comma and a blank.
  ua_.watch_dogs = {5, 7};
  // The slot fields are: number, name, save_plg_start, and the value /wd.php lists for the slot.
  // The mercury slot starts with logging on, so its button is the one that turns logging off.
  plugins_.slots = {{1, "iec104", false, 11}, {3, "mercury", true, 12}};
  auto body = Body("/log.php", "save_obmen_opc_ua_cli=1");
  EXPECT_TRUE(ua_.save_log);
  EXPECT_TRUE(Has(body, "    <a href=\"log.php?save_obmen_opc_ua_cli=0\" class=\"button\">Отключить лог OPC UA клиент</a>"));
  EXPECT_TRUE(Has(body, "    <a href=\"log.php?read_OPCUA_prinudit=1\" class=\"button\">Включить Принудительное чтение OPC UA клиентом</a>"));
  body = Body("/log.php", "read_OPCUA_prinudit=1");
  EXPECT_TRUE(ua_.forced);
  EXPECT_TRUE(Has(body, "    <a href=\"log.php?read_OPCUA_prinudit=0\" class=\"button\">Отключить Принудительное чтение OPC UA клиентом</a>"));

  body = Body("/log.php", "save_plg1=1");
  ASSERT_EQ(plugins_.log_starts.size(), 1u);
  // A log start is recorded as the slot number, a blank and the folder log_<plugin name> with a
  // trailing slash; the stat below checks that the folder was created.
  EXPECT_EQ(plugins_.log_starts[0], "1 " + dir_.file("log_iec104") + "/");
  struct stat st {};
  EXPECT_EQ(::stat(dir_.file("log_iec104").c_str(), &st), 0);
  EXPECT_TRUE(Has(body, "    <a href=\"log.php?save_plg1=0\" class=\"button\">Отключить лог iec104</a>"));
  EXPECT_TRUE(Has(body, "    <a href=\"log.php?save_plg3=0\" class=\"button\">Отключить лог mercury</a>"));
  // The slot number is 3 but its index in slots is 1; the query names the slot by its number.
  Body("/log.php", "save_plg3=0");
  EXPECT_FALSE(plugins_.slots[1].save_plg_start);
  Body("/log.php", "read_plg_man=1");
  EXPECT_EQ(plugins_.manual_reads, 1);

  // A plug-in name that cannot be a folder name is refused: no folder, no log start.
  plugins_.slots = {{2, "../x", false, 0}};
  Body("/log.php", "save_plg2=1");
  // The count stays at the single earlier start, and the refused name is written to
  // log_service.txt.
  EXPECT_EQ(plugins_.log_starts.size(), 1u);
  EXPECT_NE(dir_.Read("log_service.txt").find("../x"), std::string::npos);

  // The plugin list now shows "0", the value of the only slot. Its items are joined by a bare
  // comma, while the OPC UA items are joined by a comma and a blank. The tag field is empty
  // because the query is empty.
  EXPECT_EQ(Page("/wd.php"), "{\r\n\"opc_ua_clients\":[\"5\", \"7\"],\r\n\"plugins\":[\"0\"],\r\n\"tag\":\"\"\r\n}");
}

TEST_F(StatusPagesTest, WatchdogLooksUpTheWholeQueryAsATagName) {
  EXPECT_EQ(Page("/wd.php", "Temp1"), "{\r\n\"opc_ua_clients\":[],\r\n\"plugins\":[],\r\n\"tag\":\"21.5\"\r\n}");
  // The trailing "=" is part of the name, so no tag matches and the value is empty.
  EXPECT_NE(Page("/wd.php", "Temp1=").find("\"tag\":\"\""), std::string::npos);
  // The router also routes this document under a folder.
  EXPECT_NE(Page("/x/wd.php", "Всегда").find("\"tag\":\"1\""), std::string::npos);
  plugins_.slots = {{1, "a", false, 3}, {2, "b", false, 4}};
  EXPECT_NE(Page("/wd.php").find("\"plugins\":[\"3\",\"4\"],"), std::string::npos);
}

TEST_F(StatusPagesTest, LifePageListsHeldLocksAndTheMqttState) {
  // Taking Door's lock through the page makes the life page list it by index and name.
  Get("/crit_sect.php", "Door");
  // The first flag marks a section_t lock and the second an SQLScrpts_list lock. The name <db>
  // shows that the page escapes names for HTML.
  db_.conns = {{1, "arch", true, false}, {2, "<db>", false, true}};
  // The fields map in order to mqtt_lifebit, MQTT_FisConnected, the two connection times and
  // mqtt_last_step.
  mqtt_.state = {17, true, EncodeDateTime(2023, 3, 15, 11, 0, 0), EncodeDateTime(2023, 3, 15, 11, 0, 5), 4};
  const std::vector<std::string> want = {
      "      </div>",
      "    </section>",
      "    <section class=\"row-2\">",
      "      <div class=\"container_12\">",
      "  <p>  script_thread_main_lifebit =  0</p>",
      "  <p>  CurrentNumScript_thread_main =  0</p>",
      "  <p>  main_zint_lifebit =  0</p>",
      "  <p>  2  Door is locked</p>",
      "  <p>  1 section_t arch is locked</p>",
      "  <p>  2 SQLScrpts_list &lt;db&gt; is locked</p>",
      "  <p>  mqtt_lifebit =  17</p>",
      "  <p>  MQTT_FisConnected =  true</p>",
      "  <p>  Last_time_Try_connect_mqtt =  15.03.2023 11:00:00</p>",
      "  <p>  Last_time_connect_mqtt =  15.03.2023 11:00:05</p>",
      "  <p>  mqtt_last_step =  4</p>",
  };
  EXPECT_EQ(Body("/life.php"), want);
  // After the release, the Door line must disappear from a freshly built page.
  Get("/sbros_sect.php", "Door");
  EXPECT_FALSE(Has(Body("/life.php"), "  <p>  2  Door is locked</p>"));
}

TEST_F(StatusPagesTest, MaintenanceActionsAnswerNothingAndActOnNamedTags) {
  Tx2& t = Tag(temp1_);
  // Unknown name and a fixed word of the lookup: nothing happens.
  EXPECT_TRUE(Get("/crit_sect.php", "Nothing").content.empty());
  EXPECT_TRUE(Get("/crit_sect.php", "Всегда").content.empty());
  EXPECT_FALSE(Tag(temp1_).section_tx_is_entered.load());
  // Releasing a lock that is not marked held changes nothing.
  Get("/sbros_sect.php", "Temp1");
  // Releasing a lock that is not marked as entered must not touch its time stamp, which is still
  // zero.
  EXPECT_EQ(t.last_time_enter_to_section_tx.load(), 0);
  // Take, and release from another thread.
  Get("/crit_sect.php", "Temp1");
  EXPECT_TRUE(t.section_tx_is_entered.load());
  // A take records when it happened, and the stamp is compared with the fixture's Now().
  EXPECT_EQ(t.last_time_enter_to_section_tx.load(), Now());
  // The release runs on another thread, so freeing the lock does not depend on which thread took
  // it.
  std::thread([&] { Get("/sbros_sect.php", "Temp1"); }).join();
  EXPECT_FALSE(t.section_tx.Held());
  EXPECT_FALSE(t.section_tx_is_entered.load());
  // All held locks at once, in tag order.
  Get("/crit_sect.php", "Temp1");
  Get("/crit_sect.php", "Door");
  // The release-all action answers nothing, like the other maintenance actions, and frees both
  // held locks.
  EXPECT_TRUE(Get("/sbros_sect_all.php").content.empty());
  EXPECT_FALSE(Tag(temp1_).section_tx.Held());
  EXPECT_FALSE(Tag(door_).section_tx.Held());
  // Plug-in hang test and the exception test.
  EXPECT_TRUE(Get("/zavis_plugin.php").content.empty());
  EXPECT_TRUE(plugins_.hang_test);
  EXPECT_TRUE(Get("/except.php").content.empty());
  // The exception is recorded in log_service.txt rather than in the answer.
  EXPECT_NE(dir_.Read("log_service.txt").find(" test exception  except.php\r\n"), std::string::npos);
}

// A tag name as a browser, an old form or a script sends it: percent-encoded in UTF-8 (what
// a browser sends for a name typed into its address line), percent-encoded or raw in
// windows-1251, or raw UTF-8. Every page that takes a name finds the tag by each of them.
class TagNamesTest : public WebTest {
 protected:
  // The three names test a Cyrillic name, a name with a blank and a name with a plus sign.
  TagNamesTest() {
    cur_ = AddWebTag("Ток_ввода", "Объект", false);
    blank_ = AddWebTag("Ввод 1", "Объект", false);
    plus_ = AddWebTag("U+", "Объект", false);
    Ready();
    SetValue(cur_, "12.5");
    SetValue(blank_, "7");
    SetValue(plus_, "3");
  }
  int cur_, blank_, plus_;
};

TEST_F(TagNamesTest, EveryPageTakingANameFindsTheTagInEachEncoding) {
  struct Row {
    const char* form;
    std::string query;
    int tag;  // 0: names no tag
  } rows[] = {
      {"raw UTF-8", "Ток_ввода", cur_},
      {"UTF-8 escapes", "%D0%A2%D0%BE%D0%BA_%D0%B2%D0%B2%D0%BE%D0%B4%D0%B0", cur_},
      {"UTF-8 escapes in lower case", "%d0%a2%d0%be%d0%ba_%d0%b2%d0%b2%d0%be%d0%b4%d0%b0", cur_},
      {"escapes and raw UTF-8 mixed", "%D0%A2ок_%D0%B2вода", cur_},
      {"windows-1251 escapes", "%D2%EE%EA_%E2%E2%EE%E4%E0", cur_},
      {"raw windows-1251", "\xD2\xEE\xEA_\xE2\xE2\xEE\xE4\xE0", cur_},
      {"an escaped blank", "%D0%92%D0%B2%D0%BE%D0%B4%201", blank_},
      {"a plus sign as it stands", "U+", plus_},
      {"a plus sign is no blank outside a form", "Ввод+1", 0},
      {"part of a name", "%D0%A2%D0%BE%D0%BA", 0},
      {"a broken escape", "%D0%A2%D0%BE%D0%BA_%D0%B2%D0%B2%D0%BE%D0%B4%D0%", 0},
  };
  // Each row sends the same query to all three pages. A row with tag 0 expects an empty value and
  // no lock taken.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.form);
    const std::string value = r.tag ? Tag(r.tag).Value().Text : "";
    EXPECT_NE(Page("/wd.php", r.query).find("\"tag\":\"" + value + "\""), std::string::npos) << Page("/wd.php", r.query);
    // Only the named tag may be marked entered; the other tags must stay untouched.
    Get("/crit_sect.php", r.query);
    for (int n : {cur_, blank_, plus_})
      EXPECT_EQ(Tag(n).section_tx_is_entered.load(), n == r.tag) << Tag(n).perem;
    // The release after every row, including rows that named no tag, lets the next row start with
    // all locks free.
    Get("/sbros_sect.php", r.query);
    for (int n : {cur_, blank_, plus_}) {
      EXPECT_FALSE(Tag(n).section_tx_is_entered.load()) << Tag(n).perem;
      EXPECT_FALSE(Tag(n).section_tx.Held()) << Tag(n).perem;
    }
  }
}

// A thread that takes a tag's lock and keeps running (and holding it) until it is let go.
class LockHolder {
 public:
  // th_ is declared after the two atomics, so they are built before the thread reads them. The
  // constructor returns only once the lock is taken.
  explicit LockHolder(Tx2& t) : th_([this, &t] {
    t.EnterSectionTx();
    taken_ = true;
    while (!go_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }) {
    while (!taken_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The thread ends without releasing, so the lock stays held; the test frees it with
  // ForceRelease.
  ~LockHolder() {
    go_ = true;
    th_.join();
  }

 private:
  std::atomic<bool> taken_{false}, go_{false};
  std::thread th_;
};

TEST_F(StatusPagesTest, TakingAHeldLockWaitsAndTheServerStopEndsTheWait) {
  Tx2& t = Tag(temp1_);
  {
    LockHolder holder(t);
    std::atomic<bool> done{false};
    // TakeInThread has already checked that this take is waiting.
    std::thread waiter = TakeInThread(done);
    // A release from a third thread lets the waiter take it.
    std::thread([&] { Get("/sbros_sect.php", "Temp1"); }).join();
    EXPECT_TRUE(WaitFor([&] { return done.load(); }));
    waiter.join();
    // After the holder's scope ends, the lock belongs to the waiter's request and not to any
    // thread, hence the ForceRelease before the second part.
    EXPECT_TRUE(t.section_tx.Held());
    EXPECT_TRUE(t.section_tx_is_entered.load());
  }
  t.section_tx.ForceRelease();
  LockHolder holder(t);
  std::atomic<bool> done{false};
  std::thread waiter = TakeInThread(done);
  // Setting the stop flag alone must end the waiting take, with no release.
  stopping_ = true;
  EXPECT_TRUE(WaitFor([&] { return done.load(); }));
  waiter.join();
  // The holder's thread still has the lock; it is freed here before the holder is destroyed at the
  // end of the test.
  t.section_tx.ForceRelease();
}

// A lock taken by /crit_sect.php belongs to that request: a later /crit_sect.php on the same
// thread (a connection thread whose id a new connection got again) waits like any other, and
// a store from that thread does not enter it as its holder.
TEST_F(StatusPagesTest, ALockTakenByARequestBelongsToNoThread) {
  Tx2& t = Tag(temp1_);
  // This builds a site like the fixture's own, so requests can be sent directly with their own
  // WebRequest.
  const WebSite site{WebDir(), &stopping_, 30000};
  ASSERT_TRUE(WebCommandGet("GET", "/crit_sect.php", "Temp1", site).Empty());
  ASSERT_TRUE(t.section_tx.Held());
  // The lock was taken on this thread, yet HeldByMe is false: the request owns the lock, not the
  // thread.
  EXPECT_FALSE(t.section_tx.HeldByMe());
  // The second take on this thread waits: it asks whether its client is still there.
  int asked = 0;
  WebRequest gone;
  // The callback reports the client gone on its second call. Two calls prove that the take waited
  // and polled, and that it stopped waiting when the client left.
  gone.client_gone = [&] { return ++asked >= 2; };
  WebCommandGet("GET", "/crit_sect.php", "Temp1", site, gone);
  EXPECT_EQ(asked, 2) << "the second take did not wait";
  // The lock is still held after the abandoned take gave up.
  EXPECT_FALSE(t.section_tx.TryEnter());
  // Only a forced release frees it; then the next take holds it again.
  Get("/sbros_sect.php", "Temp1");
  EXPECT_FALSE(t.section_tx.Held());
  Get("/crit_sect.php", "Temp1");
  EXPECT_TRUE(t.section_tx.Held());
  EXPECT_TRUE(t.section_tx_is_entered.load());
  t.section_tx.ForceRelease();
}

TEST_F(StatusPagesTest, Iec104PageShowsSlotsAndMasterRecords) {
  // No pool: the header row of the first table alone.
  auto body = Body("/cli.php");
  ASSERT_EQ(body.size(), 7u);
  EXPECT_EQ(body[4], "<table>");
  EXPECT_EQ(body[5],
            "<tr><th>№</th><th>RemoteAddress</th><th>RemotePort</th><th>Соединение</th>"
            "<th>isConnect</th><th>flag</th><th>Connected</th><th>прим.</th></tr>");
  EXPECT_EQ(body[6], "</table>");

  iec104_.view.pool = true;
  iec104_.view.slots.resize(3);
  auto& s0 = iec104_.view.slots[0];
  s0.has_socket = true;
  s0.RemoteAddress = "127.0.0.1";
  s0.RemotePort = 40001;
  // A slot that has a socket which is no longer connected shows Нет for both the connection and
  // isConnect.
  s0.socket_connected = false;  // accepted, then closed
  s0.flag = "(0021h)";
  auto& s1 = iec104_.view.slots[1];
  s1.flag = "(0000h)";
  s1.on_link = true;
  s1.isConnect = true;
  s1.link_connected = true;
  // The note column shows the octets after "Assigned_": printable octets as they are, others as
  // \xNN, and the result escaped for HTML.
  s1.link_to_write = std::string("\x68\x04<b>", 5);
  iec104_.view.slots[2].flag = "(0000h)";
  // An entry that is only ": " is skipped. Rows are numbered by index plus one, so the skipped
  // entry leaves out number 2, and both shown rows get the class odd.
  iec104_.view.masters = {"127.0.0.1: 127.0.0.1", ": ", "Client_iec_104: Client_iec_104"};
  body = Body("/cli.php");
  ASSERT_EQ(body.size(), 15u);
  EXPECT_EQ(body[6], "<tr class=\"odd\"><td>0</td><td>127.0.0.1</td><td>40001</td><td>Нет</td><td>Нет</td>"
                     "<td>(0021h)</td><td>Нет</td><td>-</td></tr>");
  EXPECT_EQ(body[7], "<tr class=\"even\"><td>1</td><td>nil</td><td>nil</td><td>nil</td><td>Есть</td>"
                     "<td>(0000h)</td><td>Есть</td><td>Assigned_h\\x04&lt;b&gt; _  Connect</td></tr>");
  EXPECT_EQ(body[8].rfind("<tr class=\"odd\"><td>2</td>", 0), 0u);
  EXPECT_EQ(body[9], "</table>");
  EXPECT_EQ(body[10], "<table>");
  EXPECT_EQ(body[11], "<tr><th>№</th><th>Имя</th></tr>");
  EXPECT_EQ(body[12], "<tr class=\"odd\"><td>1</td><td>127.0.0.1: 127.0.0.1</td></tr>");
  EXPECT_EQ(body[13], "<tr class=\"odd\"><td>3</td><td>Client_iec_104: Client_iec_104</td></tr>");
  EXPECT_EQ(body[14], "</table>");
}

TEST_F(StatusPagesTest, ModbusPageListsSlotsThatReceivedWithTheirProbes) {
  // The slot fields are: number, address, port, time of last reception, read packet and two flags.
  // Slot 2 has a zero time and is not listed. The class follows the slot's index, so slots 1 and 3
  // are both even, and the flags print as OK or Entered.
  mb_.slots = {{1, "ClientMB1", 0, EncodeDateTime(2023, 3, 15, 10, 0, 0), "", false, false},
               {2, "10.0.0.7", 502, 0, "", false, false},  // never received
               {3, "10.0.0.8", 503, EncodeDateTime(2023, 3, 15, 10, 0, 1), std::string("\x01\x03<\0", 4), true, true}};
  const auto body = Body("/mb.php");
  ASSERT_EQ(body.size(), 10u);
  EXPECT_EQ(body[4], "<p>Порт 1</p>");
  EXPECT_EQ(body[6],
            "<tr><th>№</th><th>RemoteAddress</th><th>RemotePort</th><th>Последний прием</th>"
            "<th>Read Packet</th><th>Write Packet</th><th>Crit sect write</th><th>Crit sect read</th>"
            "<th>Crit sect read temp</th></tr>");
  EXPECT_EQ(body[7], "<tr class=\"even\"><td>1</td><td>ClientMB1</td><td>0</td><td>15.03.2023 10:00:00</td>"
                     "<td></td><td>-</td><td></td><td>OK</td><td>OK</td></tr>");
  EXPECT_EQ(body[8], "<tr class=\"even\"><td>3</td><td>10.0.0.8</td><td>503</td><td>15.03.2023 10:00:01</td>"
                     "<td>\\x01\\x03&lt;\\x00</td><td>-</td><td></td><td>Entered</td><td>Entered</td></tr>");
  EXPECT_EQ(body[9], "</table>");
}

TEST_F(StatusPagesTest, DeviceServerPageListsPortsAndPeers) {
  // With no servers only the count line is shown.
  EXPECT_EQ(Body("/mbcli.php"), std::vector<std::string>{"    kol_mb_serv =  0"});
  // Servers are numbered from 1, and each is followed by its peers. A server with no peers shows
  // only its two header lines.
  polling_.servers = {{5020, {"10.0.0.1:4000", "10.0.0.2:4001"}}, {5021, {}}};
  const std::vector<std::string> want = {
      "    kol_mb_serv =  2", "    i =  1", "    mb_serv_ch_indy_t[i]. =  5020", "10.0.0.1:4000",
      "10.0.0.2:4001",       "    i =  2", "    mb_serv_ch_indy_t[i]. =  5021",
  };
  EXPECT_EQ(Body("/mbcli.php"), want);
  EXPECT_TRUE(Body("/mbd.php").empty());
}

}  // namespace
}  // namespace tamrel::test
