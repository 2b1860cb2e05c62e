/*
 * Tests LoadMainGpr and LoadMainGprBytes, which read a main.gpr project into a CoreContext tag
 * table and a TProjectConfig. They return a TGprLoadResult with an error, a fatal flag, an
 * early-end record and notes. Files come from GprBuilder's sample project, which the tests cut,
 * edit line by line or re-encode to cover round trips, code pages, early ends, malformed numbers,
 * capacity clamps and value replacements. Table-driven tests reset the core and the configuration
 * for each row, because the loader writes into both. The last tests cover the helpers
 * Del_double_spaces, UnscrambleScriptText and TGprLines.
 */
#include "core/gpr_reader.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/codepage.h"
#include "core/commatext.h"
#include "tests/support/gpr_builder.h"
#include "tests/support/tempdir.h"

namespace tamrel {
namespace {

using test::GprBuilder;
using test::GprTag;
using test::TagFromTable;

class GprTest : public ::testing::Test {
 protected:
  // Every load writes into the same core and cfg members. A test that loads more than once must
  // reset both first, as the row loops do.
  TGprLoadResult Load(const std::string& bytes) {
    return LoadMainGprBytes(*core, cfg, bytes);
  }
  TGprLoadResult Load(GprBuilder& b) { return Load(b.Build()); }
  // The log is written in windows-1251; converting it lets the tests search it with UTF-8
  // literals.
  std::string LogText() const { return Cp1251ToUtf8(dir.Read("log_service.txt")); }
  // The file cut before the first line of `step`.
  static std::string CutAt(GprBuilder& b, const std::string& step) {
    std::vector<std::string> lines = b.Lines();
    // LineOf gives a zero-based index, which is why the tests add 1 to get the line an error
    // reports. A negative index fails the expectation, and the clamp to 0 then gives an empty
    // file.
    const int at = b.LineOf(step);
    EXPECT_GE(at, 0) << step;
    lines.resize(static_cast<size_t>(std::max(at, 0)));
    return GprBuilder::Encode(lines);
  }
  void ExpectTagsAsBuilt(const GprBuilder& b) {
    // The ASSERT stops before Tx_arr is indexed past the loaded count. Tag slots are 1-based, so
    // builder tag i sits at Tx_arr[i + 1].
    ASSERT_EQ(core->Kol_tx.load(), static_cast<int>(b.tags.size()));
    for (size_t i = 0; i < b.tags.size(); ++i)
      EXPECT_TRUE(TagFromTable(core->Tx_arr[static_cast<int>(i) + 1]) == b.tags[i])
          << "tag " << i + 1 << " (" << b.tags[i].perem << ")";
  }

  // LogText reads log_service.txt from this directory.
  test::TempProgramDir dir;
  std::unique_ptr<CoreContext> core = std::make_unique<CoreContext>();
  TProjectConfig cfg;
};

// ---- round trip -------------------------------------------------------------------------

TEST_F(GprTest, RoundTripKeepsEveryFieldOfEverySlotAndTable) {
  GprBuilder b = test::SampleProject();
  const TGprLoadResult r = Load(b);
  ASSERT_FALSE(r.error) << r.error->Describe();
  EXPECT_FALSE(r.fatal);
  // The sample carries the block that follows the settings. Without it, extended_block would be
  // false, as the test with b.extended = false below exercises.
  EXPECT_TRUE(r.extended_block);
  EXPECT_TRUE(r.notes.empty());
  ExpectTagsAsBuilt(b);

  // A copy, so the one field set at load time can be patched before the comparisons.
  TProjectConfig expected = b.cfg;
  // The profile's last activity is the time of reading.
  ASSERT_EQ(cfg.Users_prof_arr.size(), 2u);
  EXPECT_NEAR(cfg.Users_prof_arr[1].Last_time_active, Now(), OneMinute);
  expected.Users_prof_arr[1].Last_time_active = cfg.Users_prof_arr[1].Last_time_active;
// Comparing table by table names the differing table in the failure. The final whole-struct
// comparison then catches any single scalar setting.
#define EXPECT_TABLE(f) EXPECT_TRUE(cfg.f == expected.f) << #f
  EXPECT_TABLE(OPC_servers_cfg_arr);
  EXPECT_TABLE(Alarm_types);
  EXPECT_TABLE(MB_connections_1);
  EXPECT_TABLE(MB_connections_TS);
  EXPECT_TABLE(MB_connections_TIT);
  EXPECT_TABLE(IP_white_list);
  EXPECT_TABLE(Schemes_arr);
  EXPECT_TABLE(Users_schemes_arr);
  EXPECT_TABLE(User_scripts_arr);
  EXPECT_TABLE(Users_prof_arr);
  EXPECT_TABLE(Db_connections_arr);
  EXPECT_TABLE(OPCUA_clienst_drivers);
  EXPECT_TABLE(Lua_scripts_arr);
  EXPECT_TABLE(Mqtt_brokers);
  EXPECT_TABLE(Plugins_conf_str);
  EXPECT_TABLE(iec101_slave_cfg);
  EXPECT_TABLE(DB_archive_cfg);
  EXPECT_TABLE(History_alarms_cfg);
  EXPECT_TABLE(Read_only_scripts_arr);
#undef EXPECT_TABLE
  EXPECT_TRUE(cfg == expected) << "a single setting differs";
  // The switches the value path reads from the core context follow the configuration.
  EXPECT_TRUE(core->IEC104_slave_enabled);
  EXPECT_TRUE(core->OPC_UA_srv_enabled);
  EXPECT_TRUE(core->Iec61850_enabled);
  EXPECT_TRUE(core->Use_DB_archive);
  EXPECT_EQ(core->Kol_DB_archive.load(), 1);
  EXPECT_EQ(core->Kol_iec101_slave.load(), 1);
  EXPECT_TRUE(core->Cur_change_enabled);
}

TEST_F(GprTest, CyrillicNamesSurviveTheCodePage) {
  GprBuilder b = test::SampleProject();
  const std::string bytes = b.Build();
  // On disk the names are windows-1251, not UTF-8.
  EXPECT_NE(bytes.find(Utf8ToCp1251("Давление_1")), std::string::npos);
  EXPECT_EQ(bytes.find("Давление_1"), std::string::npos);
  ASSERT_FALSE(Load(bytes).error);
  // Loading converts back to UTF-8: tag names, display names, the name index that FindTag uses,
  // and configuration texts.
  EXPECT_EQ(core->Tx_arr[1].perem, "Давление_1");
  EXPECT_EQ(core->Tx_arr[1].Rus_name, "Давление на входе насоса №1");
  EXPECT_EQ(core->FindTag("Давление_1"), 1);
  EXPECT_EQ(cfg.OPC_UA_srv_folder, "Подстанция");
}

TEST_F(GprTest, EveryUpperCodePageCharacterIsConverted) {
  std::string raw;
  // All 128 bytes of the upper half, carried through a script field, must come back unchanged.
  for (int c = 0x80; c <= 0xFF; ++c) raw.push_back(static_cast<char>(c));
  GprBuilder b = test::SampleProject();
  // Builder tag 4 is loaded as tag 5.
  b.tags[4].Script = Cp1251ToUtf8(raw);
  ASSERT_FALSE(Load(b).error);
  EXPECT_EQ(core->Tx_arr[5].Script, Cp1251ToUtf8(raw));
}

TEST_F(GprTest, LfLineEndsReadLikeCrLf) {
  GprBuilder b = test::SampleProject();
  std::string bytes = b.Build();
  std::string lf;
  // Dropping every carriage return leaves bare LF line ends. The whole file must still parse, down
  // to the late Web_port setting.
  for (char c : bytes)
    if (c != '\r') lf.push_back(c);
  ASSERT_FALSE(Load(lf).error);
  ExpectTagsAsBuilt(b);
  EXPECT_EQ(cfg.Web_port, 8080);
}

TEST_F(GprTest, EveryTagStartsWithTheFailedReadMarker) {
  GprBuilder b = test::SampleProject();
  ASSERT_FALSE(Load(b).error);
  for (int n = 1; n <= core->Kol_tx; ++n) {
    const Tx2& t = core->Tx_arr[n];
    const TagSnapshot s = t.Snapshot();
    EXPECT_EQ(s.Text, "???") << n;
    EXPECT_EQ(s.Quality, 0) << n;
    EXPECT_FALSE(s.is_set_val) << n;
    // Formula is copied from ItemName at load.
    EXPECT_EQ(t.Formula, t.ItemName) << n;
    EXPECT_EQ(t.Ptg2.load(), nullptr);
    EXPECT_EQ(t.Nomer_Tag_for_TU.load(), 0);
  }
  EXPECT_EQ(core->Tx_arr[3].Formula, "");  // a tag without ItemName has no formula
}

// A missing file gives no tags and the defaults, and says so.
TEST_F(GprTest, MissingFileGivesNoTagsAndDefaults) {
  const TGprLoadResult r = LoadMainGpr(*core, cfg, dir.file("main.gpr"));
  EXPECT_FALSE(r.file_found);
  EXPECT_FALSE(r.fatal);
  EXPECT_FALSE(r.error);
  EXPECT_EQ(core->Kol_tx.load(), 0);
  // A fresh TProjectConfig already holds the folder name checked on the next line, so the default
  // folder is part of the defaults.
  EXPECT_TRUE(cfg == TProjectConfig{});
  EXPECT_EQ(cfg.OPC_UA_srv_folder, "vexmora");
  EXPECT_NE(LogText().find("Ошибка чтения main.gpr: шаг открытие файла, строка 0, файла нет"),
            std::string::npos)
      << LogText();
}

TEST_F(GprTest, ReadsTheFileFromItsPath) {
  GprBuilder b = test::SampleProject();
  // Only this test and the missing-file test go through a path; the others load bytes directly.
  b.WriteTo(dir.file("main.gpr"));
  const TGprLoadResult r = LoadMainGpr(*core, cfg, dir.file("main.gpr"));
  EXPECT_TRUE(r.file_found);
  EXPECT_FALSE(r.error);
  ExpectTagsAsBuilt(b);
}

// ---- mistakes that leave a source dead -------------------------------------------------

// A name used by more than one tag is one line: the numbers that carry it, the first served.
TEST_F(GprTest, ATagNameUsedTwiceIsOneLineNamingTheFirst) {
  GprBuilder b = test::SampleProject();
  // Tags 5 and 10 reuse tag 2's name, and tag 7 reuses tag 1's. The two empty names are not
  // reported as shared names.
  b.tags[4].perem = "Tag_2";
  b.tags[9].perem = "Tag_2";
  b.tags[6].perem = "Давление_1";
  b.tags[7].perem = "";  // a tag without a name is found by none
  b.tags[8].perem = "";
  const TGprLoadResult r = Load(b);
  ASSERT_FALSE(r.error);
  // Here the note for tag 1's name comes before the note for tag 2's.
  EXPECT_EQ(r.notes, (std::vector<std::string>{
                         "имя тега Давление_1 у тегов 1, 7: по имени находится тег 1",
                         "имя тега Tag_2 у тегов 2, 5, 10: по имени находится тег 2",
                     }));
  const std::string log = LogText();
  // Each note is also logged, prefixed with the file name.
  EXPECT_NE(log.find("main.gpr: имя тега Tag_2 у тегов 2, 5, 10: по имени находится тег 2"), std::string::npos)
      << log;
  // A lookup by a shared name returns the lowest-numbered tag carrying it.
  EXPECT_EQ(core->FindTag("Tag_2"), 2);
  ExpectTagsAsBuilt(b);  // the rest of the project as written
}

// A project saved in UTF-8 is read as windows-1251 all the same (its Cyrillic names garbled),
// with one line saying so; a windows-1251 file, or one of ASCII only, says nothing.
TEST_F(GprTest, AFileThatLooksLikeUtf8IsOneLine) {
  GprBuilder b = test::SampleProject();
  std::string utf8;
  // Lines() are UTF-8, and joining them without Encode writes the file as UTF-8.
  for (const std::string& l : b.Lines()) utf8 += l + "\r\n";
  const TGprLoadResult r = Load(utf8);
  ASSERT_FALSE(r.error);
  // Adding 2 to the zero-based index gives the 1-based number of the line right after the step's
  // first line.
  const int first = b.LineOf("section 1") + 2;  // the first header line holds Cyrillic
  ASSERT_EQ(r.notes.size(), 1u) << LogText();
  EXPECT_EQ(r.notes[0], "файл похож на UTF-8 (строка " + std::to_string(first) +
                            "), а читается как windows-1251: русские буквы в именах искажены");
  EXPECT_EQ(core->Kol_tx.load(), static_cast<int>(b.tags.size()));
  // The UTF-8 bytes are read as windows-1251 and converted again, so the name arrives in its
  // double-converted form.
  EXPECT_EQ(core->Tx_arr[1].perem, Cp1251ToUtf8("Давление_1"));
  EXPECT_EQ(cfg.Web_port, 8080);

  // The sample in windows-1251, and an empty builder holding only ASCII, must produce no notes.
  for (GprBuilder plain : {test::SampleProject(), GprBuilder{}}) {
    core->Reset();
    cfg = TProjectConfig{};
    EXPECT_TRUE(Load(plain).notes.empty());
  }
}

// ---- files ending early -----------------------------------------------------------------

struct EarlyEndRow {
  const char* step;  // the file ends before this step
  std::function<void(const CoreContext&, const TProjectConfig&)> check;
  // A file cut before the keyword line reads as one without the extended block: whole.
  bool whole = false;
};

TEST_F(GprTest, FileEndingEarlyKeepsDefaultsFromThere) {
  // Each row cuts the sample before one step. Whatever was read before the cut stays. Everything
  // after it keeps its default, or gets the replacement the loader applies to a zero read past the
  // end.
  const EarlyEndRow rows[] = {
      {"section 6",
       [](const CoreContext& core, const TProjectConfig& c) {
         EXPECT_EQ(core.Kol_tx.load(), 0);
         EXPECT_EQ(c.Kol_OPC_servers_cfg, 0);
         EXPECT_EQ(c.IEC104_w, 8);  // the zero read past the end is replaced
         EXPECT_EQ(c.IEC104_k, 12);
         EXPECT_EQ(c.OPC_UA_srv_folder, "vexmora");
       }},
      {"section 8",
       [](const CoreContext& core, const TProjectConfig& c) {
         EXPECT_EQ(core.Kol_tx.load(), 12);
         EXPECT_EQ(core.Tx_arr[1].perem, "Давление_1");
         // Cut before section 8, the tags exist, but fields read in later steps stay empty or -1.
         EXPECT_EQ(core.Tx_arr[1].Rus_name, "");
         EXPECT_EQ(core.Tx_arr[1].MB_NomerReg.load(), -1);
         EXPECT_EQ(c.Kol_OPC_servers_cfg, 0);
         EXPECT_EQ(c.Kol_alarm_types, 0);
       }},
      {"settings 14",
       [](const CoreContext& core, const TProjectConfig& c) {
         EXPECT_EQ(core.Tx_arr[1].Rus_name, "Давление на входе насоса №1");
         EXPECT_EQ(core.Tx_arr[1].Obj_Rus_Name, "");
         EXPECT_TRUE(c.IEC104_slave_enabled);
         EXPECT_EQ(c.IEC104_port, 2404);
         EXPECT_EQ(c.Kol_MB_connections_TS, 2);
         // Web_port comes after this cut, so it stays 0, while w still gets its replacement.
         EXPECT_EQ(c.Web_port, 0);
         EXPECT_EQ(c.IEC104_w, 8);
       }},
      {"settings 31",
       [](const CoreContext& core, const TProjectConfig& c) {
         // Cut before the keyword line, the file reads as a complete one without the extended
         // block, so no early end is reported. The Modbus registers of every tag stay -1, and the
         // later settings keep their defaults.
         EXPECT_EQ(c.IP_white_list_count, 2);
         EXPECT_EQ(c.MB_connections_TS[1].Name_Perem_Invers, "Tag_4");
         for (int n = 1; n <= core.Kol_tx; ++n) {
           EXPECT_EQ(core.Tx_arr[n].MB_NomerReg.load(), -1);
           EXPECT_EQ(core.Tx_arr[n].MB_TypeReg.load(), -1);
         }
         EXPECT_EQ(c.IEC104_t0, 30);  // not reached: the value a missing entry gets
         EXPECT_EQ(c.Iec61850_port, 0);
         EXPECT_FALSE(c.OPC_UA_srv_enabled);
       },
       true},
      {"extended 19",
       [](const CoreContext& core, const TProjectConfig& c) {
         // The per-tag registers of the extended block are read before step 19. The timers,
         // colour, port, folder and DCOM values past the cut get their replacements.
         EXPECT_EQ(core.Tx_arr[1].MB_NomerReg.load(), 201);
         EXPECT_EQ(c.Kol_opc_ua_clients, 1);
         EXPECT_EQ(c.OPCUA_clienst_drivers[1].Type_of_server_insat_or_not, 0);
         EXPECT_EQ(c.IEC104_t0, 30);
         EXPECT_EQ(c.IEC104_t1, 15);
         EXPECT_EQ(c.IEC104_t2, 10);
         EXPECT_EQ(c.IEC104_t3, 20);
         EXPECT_EQ(c.Schemes_arr[1].BackGroundColor, "#FFFFFF");
         EXPECT_EQ(c.Iec61850_port, 102);
         EXPECT_EQ(c.OPC_UA_srv_folder, "vexmora");
         EXPECT_EQ(c.DCOM_authn_level, 1);
         EXPECT_EQ(c.DCOM_imp_level, 3);
         EXPECT_EQ(core.Tx_arr[2].Apertura, 0);
       }},
      {"extended 50",
       [](const CoreContext& core, const TProjectConfig& c) {
         EXPECT_EQ(c.Kol_DB_archive, 1);
         EXPECT_EQ(c.Kol_read_only_scripts, 0);
         EXPECT_EQ(core.Tx_arr[4].Tag_for_TU, "");
         EXPECT_EQ(c.Iec61850_param2, 0);  // IEC 61850 is on: the zero stays
         EXPECT_EQ(c.Iec61850_param3, 1);
         EXPECT_EQ(c.History_alarms_cfg[1].timeOut, 0);
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.step);
    // Core, configuration and log are all cleared for each row, so a row's checks and its log
    // search see only its own load.
    core->Reset();
    cfg = TProjectConfig{};
    GprBuilder b = test::SampleProject();
    dir.Write("log_service.txt", "");
    const std::string cut = CutAt(b, row.step);
    // Reading stopped at the cut step's first line, which is reported 1-based.
    const int line = b.LineOf(row.step) + 1;
    const TGprLoadResult r = Load(cut);
    EXPECT_FALSE(r.error) << r.error->Describe();
    EXPECT_FALSE(r.fatal);
    row.check(*core, cfg);
    if (row.whole) {
      EXPECT_FALSE(r.ended_early);
      continue;
    }
    // The early end is logged with the step and line where reading stopped.
    ASSERT_TRUE(r.ended_early);
    // rfind at position 0 checks that the reported step starts with the row's step. The loader may
    // add a suffix, such as the tag or record number seen in the read-error rows.
    EXPECT_EQ(r.ended_early->step.rfind(row.step, 0), 0u) << r.ended_early->step;
    EXPECT_EQ(r.ended_early->line, line);
    EXPECT_NE(LogText().find("Ошибка чтения main.gpr: шаг " + r.ended_early->step + ", строка " +
                             std::to_string(line) + ", файл кончился раньше времени"),
              std::string::npos)
        << LogText();
  }
}

// An empty file stops at the first step; a whole one, and one without the extended block
// (it ends after the settings), read to their end say nothing.
TEST_F(GprTest, EmptyFileIsLoggedAndWholeFilesAreNot) {
  TGprLoadResult r = Load(std::string());
  ASSERT_TRUE(r.ended_early);
  EXPECT_EQ(r.ended_early->step, "section 1");
  EXPECT_EQ(r.ended_early->line, 1);
  EXPECT_NE(LogText().find("Ошибка чтения main.gpr: шаг section 1, строка 1, файл кончился раньше времени"),
            std::string::npos);
  for (bool extended : {true, false}) {
    SCOPED_TRACE(extended);
    core->Reset();
    cfg = TProjectConfig{};
    dir.Write("log_service.txt", "");
    GprBuilder b = test::SampleProject();
    // With the extended block left out, the file ends after the settings. It must still read as
    // whole and log nothing.
    b.extended = extended;
    r = Load(b);
    EXPECT_FALSE(r.ended_early) << r.ended_early->step;
    // This relies on the log having been cleared just above.
    EXPECT_EQ(dir.Read("log_service.txt"), "");
  }
}

// ---- read errors ------------------------------------------------------------------------

struct BadLineRow {
  const char* step;
  int offset;          // line within the step
  const char* text;    // what replaces it
  const char* where;   // the step named by the error
  bool fatal;
  std::function<void(const CoreContext&, const TProjectConfig&)> check;
};

TEST_F(GprTest, MalformedNumberIsLoggedWithStepAndLine) {
  // Each row replaces one line with text that cannot be read as the expected number. Non-fatal
  // errors keep what was read before the faulty line and leave later values at their defaults or
  // replacements. The two section rows are fatal and stop the load before the settings.
  const BadLineRow rows[] = {
      {"settings 13", 1, "24o4", "settings 13", false,
       [](const CoreContext&, const TProjectConfig& c) {
         EXPECT_TRUE(c.IEC104_slave_enabled);  // read before the faulty line
         EXPECT_EQ(c.IEC104_port, 0);
         EXPECT_EQ(c.Web_port, 0);  // later settings keep their defaults
         EXPECT_EQ(c.IEC104_w, 8);
         EXPECT_EQ(c.IEC104_k, 12);
         EXPECT_EQ(c.Kol_schemes, 0);
       }},
      // The serial slave is already on here: no tag may be left on coil 0.
      {"settings 4", 1, "zwei", "settings 4", false,
       [](const CoreContext& core, const TProjectConfig& c) {
         EXPECT_TRUE(c.MB_slave_com1_on);
         EXPECT_EQ(c.Kol_MB_connections_TS, 0);
         for (int n = 1; n <= core.Kol_tx; ++n) {
           EXPECT_EQ(core.Tx_arr[n].MB_NomerReg.load(), -1) << n;
           EXPECT_EQ(core.Tx_arr[n].MB_TypeReg.load(), -1) << n;
         }
       }},
      {"extended 12", 6, "1.5.5", "extended 12, тег 2", false,
       [](const CoreContext& core, const TProjectConfig& c) {
         // Six lines into step 12, the bad line falls on tag 2. Tag 1 and tag 2's HiHiLevel were
         // already read, tag 2's HiLevel is the faulty line, and tag 3 is never reached.
         EXPECT_EQ(core.Tx_arr[1].importance, 1);
         EXPECT_EQ(core.Tx_arr[2].HiHiLevel, 102.5);
         EXPECT_EQ(core.Tx_arr[2].HiLevel, 0);
         EXPECT_EQ(core.Tx_arr[3].HiHiLevel, 0);
         EXPECT_EQ(c.IEC104_t0, 30);
         EXPECT_EQ(c.Kol_users_prof, 1);
       }},
      {"extended 19", 1, "fifteen", "extended 19", false,
       [](const CoreContext&, const TProjectConfig& c) {
         // A t0 of 31 shows that the first line of step 19 was read. After the bad line, t1 and t3
         // get the values a missing entry gets.
         EXPECT_EQ(c.IEC104_t0, 31);
         EXPECT_EQ(c.IEC104_t1, 15);
         EXPECT_EQ(c.IEC104_t3, 20);
         EXPECT_EQ(c.Iec61850_port, 0);
         EXPECT_EQ(c.OPC_UA_srv_folder, "vexmora");
       }},
      // Count, key A, key B, name, comment, then the scrambled text.
      {"extended 50", 5, "ZZZZ0041", "extended 50, запись 1", false,
       [](const CoreContext& core, const TProjectConfig& c) {
         // Key A, read before the scrambled text, stays. The TU tag names and the history timeouts
         // after it are not filled.
         EXPECT_EQ(c.Read_only_key_A, 12345);
         EXPECT_EQ(core.Tx_arr[4].Tag_for_TU, "");
         EXPECT_EQ(c.History_alarms_cfg[3].timeOut, 0);
       }},
      {"section 6", 17, "1 2 3 4 5 6 7 8 9 10 11 12 13 14.5 0 0 0", "section 6, тег 2", true,
       [](const CoreContext& core, const TProjectConfig& c) {
         EXPECT_EQ(core.Tx_arr[1].perem, "Давление_1");  // read before the error, kept
         EXPECT_EQ(core.Tx_arr[1].Rus_name, "");
         EXPECT_EQ(c.Kol_OPC_servers_cfg, 0);
       }},
      {"section 8", 3, "fast", "section 8, запись 1", true,
       [](const CoreContext& core, const TProjectConfig& c) {
         EXPECT_EQ(core.Kol_tx.load(), 12);
         EXPECT_EQ(c.IEC104_port, 0);  // the settings are not read after a fatal error
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.step);
    core->Reset();
    cfg = TProjectConfig{};
    GprBuilder b = test::SampleProject();
    std::vector<std::string> lines = b.Lines();
    // LineOf is zero-based, so the error must report at + 1. The ASSERT catches a step that LineOf
    // could not find.
    const int at = b.LineOf(row.step) + row.offset;
    ASSERT_GE(at, row.offset);
    lines[static_cast<size_t>(at)] = row.text;
    const TGprLoadResult r = Load(GprBuilder::Encode(lines));
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.fatal, row.fatal);
    EXPECT_EQ(r.error->step, row.where);
    EXPECT_EQ(r.error->line, at + 1);
    row.check(*core, cfg);
    const std::string log = LogText();
    EXPECT_NE(log.find("Ошибка чтения main.gpr: шаг " + std::string(row.where) + ", строка " +
                       std::to_string(at + 1) + ", ожидалось"),
              std::string::npos)
        << log;
    // Nothing of the passwords read so far reaches the log.
    EXPECT_EQ(log.find("secret"), std::string::npos);
  }
}

TEST_F(GprTest, TagCountAboveCapacityStopsTheStart) {
  GprBuilder b = test::SampleProject();
  // The count is one over kMaxTags and no tag lines are written. The count alone must stop the
  // load as fatal, at the count's line, with no tag loaded.
  b.tag_count = kMaxTags + 1;
  b.tags.clear();
  const TGprLoadResult r = Load(b);
  ASSERT_TRUE(r.error);
  EXPECT_TRUE(r.fatal);
  EXPECT_EQ(r.error->step, "section 6");
  EXPECT_EQ(r.error->line, b.LineOf("section 6") + 1);
  EXPECT_EQ(core->Kol_tx.load(), 0);
  EXPECT_NE(LogText().find("Ошибка чтения main.gpr: шаг section 6"), std::string::npos);
  EXPECT_NE(LogText().find("25101"), std::string::npos);
}

TEST_F(GprTest, UnreadableFileIsFatal) {
  std::filesystem::create_directory(dir.file("main.gpr"));  // exists, cannot be read as a file
  const TGprLoadResult r = LoadMainGpr(*core, cfg, dir.file("main.gpr"));
  EXPECT_TRUE(r.fatal);
  EXPECT_TRUE(r.error);
  EXPECT_NE(LogText().find("Ошибка чтения main.gpr"), std::string::npos);
}

// ---- counts -----------------------------------------------------------------------------

struct CountRow {
  const char* name;
  // grow enlarges one table past its capacity in the built file. check compares the clamped
  // result. noted says whether the loader adds a note.
  std::function<void(GprBuilder&)> grow;
  std::function<void(const TProjectConfig& got, const TProjectConfig& built)> check;
  bool noted;
};

TEST_F(GprTest, CountsAboveCapacityKeepTheFollowingSectionsAligned) {
  // Each row writes more records than the loader keeps. The surplus must still be consumed, so
  // that every later step reads its own lines, as ExpectTagsAsBuilt and the checks after it
  // confirm.
  const CountRow rows[] = {
      {"OPC DA servers",
       [](GprBuilder& b) {
         auto& v = b.cfg.OPC_servers_cfg_arr;
         for (int i = 2; i <= 35; ++i)
           v.push_back({"Srv." + std::to_string(i), "host", i, "S" + std::to_string(i)});
         // 35 records are written. The loaded count is clamped, and the vector is one longer than
         // the count, with record 30 matching what was built.
         b.cfg.Kol_OPC_servers_cfg = 35;
       },
       [](const TProjectConfig& got, const TProjectConfig& built) {
         EXPECT_EQ(got.Kol_OPC_servers_cfg, kMaxOpcServersCfg);
         ASSERT_EQ(got.OPC_servers_cfg_arr.size(), 31u);
         EXPECT_TRUE(got.OPC_servers_cfg_arr[30] == built.OPC_servers_cfg_arr[30]);
       },
       true},
      {"white list",
       [](GprBuilder& b) {
         for (int i = 3; i <= kMaxWhiteList + 5; ++i)
           b.cfg.IP_white_list.push_back({"10.1.0." + std::to_string(i % 250), "x"});
         b.cfg.IP_white_list_count = kMaxWhiteList + 5;
       },
       [](const TProjectConfig& got, const TProjectConfig&) {
         EXPECT_EQ(got.IP_white_list_count, kMaxWhiteList);
       },
       true},
      {"archive databases",
       [](GprBuilder& b) {
         auto& v = b.cfg.DB_archive_cfg;
         for (int i = 1; i < kMaxDbArchives + 2; ++i) {
           Tdatabase_connection_zeos z;
           z.HostName = "h" + std::to_string(i);
           // Alternating flags make a record read from a shifted position compare unequal.
           z.Log_kvitir = i % 2 == 1;
           v.push_back(z);
         }
         b.cfg.Kol_DB_archive = kMaxDbArchives + 2;
       },
       [](const TProjectConfig& got, const TProjectConfig& built) {
         EXPECT_EQ(got.Kol_DB_archive, kMaxDbArchives);
         EXPECT_TRUE(got.DB_archive_cfg[15] == built.DB_archive_cfg[15]);
       },
       true},
      {"alarm types, walked again by a later step",
       [](GprBuilder& b) {
         for (int i = 2; i <= kMaxAlarmTypes + 3; ++i) {
           TAlarm_Type a;
           a.Name = "type " + std::to_string(i);
           a.Message_Snyatie = "cleared " + std::to_string(i);
           a.Arch_To_Gh = i % 2 == 0;
           b.cfg.Alarm_types.push_back(a);
         }
         b.cfg.Kol_alarm_types = kMaxAlarmTypes + 3;
       },
       [](const TProjectConfig& got, const TProjectConfig& built) {
         EXPECT_EQ(got.Kol_alarm_types, kMaxAlarmTypes);
         ASSERT_EQ(got.Alarm_types.size(), static_cast<size_t>(kMaxAlarmTypes) + 1);
         EXPECT_TRUE(got.Alarm_types[kMaxAlarmTypes] == built.Alarm_types[kMaxAlarmTypes]);
         // The alarm types are walked again by a later step, which must use the same number of
         // lines the first step consumed for Web_port to come out right.
         EXPECT_EQ(got.Web_port, 8080);  // the lines after the per-type step are aligned
       },
       true},
      {"negative count",
       [](GprBuilder& b) {
         // A negative count reads as 0 without a note, and the single placeholder element stays.
         b.cfg.Kol_MB_connections_TS = -3;
         b.cfg.MB_connections_TS.resize(1);
       },
       [](const TProjectConfig& got, const TProjectConfig&) {
         EXPECT_EQ(got.Kol_MB_connections_TS, 0);
         EXPECT_EQ(got.MB_connections_TS.size(), 1u);
       },
       false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    core->Reset();
    cfg = TProjectConfig{};
    GprBuilder b = test::SampleProject();
    row.grow(b);
    const TGprLoadResult r = Load(b);
    ASSERT_FALSE(r.error) << r.error->Describe();
    EXPECT_EQ(!r.notes.empty(), row.noted);
    row.check(cfg, b.cfg);
    // What follows is read as written.
    ExpectTagsAsBuilt(b);
    // The whole alarm table is compared only when it fits. The clamped row has checked its own
    // part already.
    if (b.cfg.Kol_alarm_types <= kMaxAlarmTypes) {
      EXPECT_TRUE(cfg.Alarm_types == b.cfg.Alarm_types);
    }
    EXPECT_TRUE(cfg.History_alarms_cfg == b.cfg.History_alarms_cfg);
    EXPECT_TRUE(cfg.Read_only_scripts_arr == b.cfg.Read_only_scripts_arr);
    EXPECT_EQ(cfg.Web_port, 8080);
  }
  // The log is not cleared between these rows, so the lines of every row accumulate and are
  // searched together here.
  EXPECT_NE(LogText().find("main.gpr: шаг section 8, строка"), std::string::npos);
  EXPECT_NE(LogText().find("записей 35, больше допустимых 30"), std::string::npos);
}

// ---- replacements -----------------------------------------------------------------------

struct ReplaceRow {
  const char* name;
  std::function<void(GprBuilder&)> set;
  std::function<void(GprBuilder&, std::vector<std::string>&)> edit;  // may be empty
  std::function<void(const CoreContext&, const TProjectConfig&)> check;
};

TEST_F(GprTest, ReplacementsOfTheFile) {
  // Each row changes either the built project (set) or its text lines (edit), then checks the
  // value the loader substitutes. The port rows show that 101 and 65401 give 102, while 65400 is
  // kept.
  const ReplaceRow rows[] = {
      {"direction 7 becomes 0", [](GprBuilder& b) { b.tags[0].Napravl_retrans_IEC_or_ModBus = 7; },
       nullptr,
       [](const CoreContext& core, const TProjectConfig&) {
         // A direction of 7 is read as 0.
         EXPECT_EQ(core.Tx_arr[1].Napravl_retrans_IEC_or_ModBus, 0);
       }},
      {"k 1 and w 0 become 12 and 8",
       [](GprBuilder& b) {
         b.cfg.IEC104_k = 1;
         b.cfg.IEC104_w = 0;
       },
       nullptr,
       [](const CoreContext&, const TProjectConfig& c) {
         EXPECT_EQ(c.IEC104_k, 12);
         EXPECT_EQ(c.IEC104_w, 8);
       }},
      {"k above 32767 is clamped", [](GprBuilder& b) { b.cfg.IEC104_k = 40000; }, nullptr,
       [](const CoreContext&, const TProjectConfig& c) { EXPECT_EQ(c.IEC104_k, 32767); }},
      {"timers of 1 or less",
       [](GprBuilder& b) {
         // Timers t0 to t2 at 1 or less take 30, 15 and 10. A t3 of 2 is above that bound and is
         // kept.
         b.cfg.IEC104_t0 = 1;
         b.cfg.IEC104_t1 = 0;
         b.cfg.IEC104_t2 = -5;
         b.cfg.IEC104_t3 = 2;
       },
       nullptr,
       [](const CoreContext&, const TProjectConfig& c) {
         EXPECT_EQ(c.IEC104_t0, 30);
         EXPECT_EQ(c.IEC104_t1, 15);
         EXPECT_EQ(c.IEC104_t2, 10);
         EXPECT_EQ(c.IEC104_t3, 2);
       }},
      {"IEC 61850 port 65401", [](GprBuilder& b) { b.cfg.Iec61850_port = 65401; }, nullptr,
       [](const CoreContext&, const TProjectConfig& c) { EXPECT_EQ(c.Iec61850_port, 102); }},
      {"IEC 61850 port 101", [](GprBuilder& b) { b.cfg.Iec61850_port = 101; }, nullptr,
       [](const CoreContext&, const TProjectConfig& c) { EXPECT_EQ(c.Iec61850_port, 102); }},
      {"IEC 61850 port 65400 stays", [](GprBuilder& b) { b.cfg.Iec61850_port = 65400; }, nullptr,
       [](const CoreContext&, const TProjectConfig& c) { EXPECT_EQ(c.Iec61850_port, 65400); }},
      {"background 0", [](GprBuilder& b) { b.cfg.Schemes_arr[1].BackGroundColor = "0"; }, nullptr,
       [](const CoreContext&, const TProjectConfig& c) {
         // Both "0" and an empty background become "#FFFFFF".
         EXPECT_EQ(c.Schemes_arr[1].BackGroundColor, "#FFFFFF");
       }},
      {"empty background", [](GprBuilder& b) { b.cfg.Schemes_arr[1].BackGroundColor = ""; },
       nullptr,
       [](const CoreContext&, const TProjectConfig& c) {
         EXPECT_EQ(c.Schemes_arr[1].BackGroundColor, "#FFFFFF");
       }},
      {"DCOM marker 1233",
       [](GprBuilder& b) {
         b.cfg.DCOM_authn_level = 2;
         b.cfg.DCOM_imp_level = 2;
         b.cfg.DCOM_third = 2;
       },
       [](GprBuilder& b, std::vector<std::string>& l) {
         // With the extended 33 line set to 1233, the loader ignores the three DCOM values written
         // as 2 and uses 1, 3 and 0. Capabilities are read either way.
         l[static_cast<size_t>(b.LineOf("extended 33"))] = "1233";
       },
       [](const CoreContext&, const TProjectConfig& c) {
         EXPECT_EQ(c.DCOM_authn_level, 1);
         EXPECT_EQ(c.DCOM_imp_level, 3);
         EXPECT_EQ(c.DCOM_third, 0);
         EXPECT_EQ(c.DCOM_capabilities, 5);  // always taken
         EXPECT_EQ(c.Kol_iec101_slave, 1);   // and the lines after stay aligned
       }},
      {"IEC 61850 off: param2 becomes 1, param3 0 becomes 1",
       [](GprBuilder& b) {
         b.cfg.Iec61850_enabled = false;
         b.cfg.Iec61850_param2 = 7;
         // With IEC 61850 off, param2 is forced to 1 and a zero param3 becomes 1. The extended 50
         // early-end row shows a zero param2 kept when IEC 61850 is on.
         b.cfg.Iec61850_param3 = 0;
       },
       nullptr,
       [](const CoreContext&, const TProjectConfig& c) {
         EXPECT_EQ(c.Iec61850_param2, 1);
         EXPECT_EQ(c.Iec61850_param3, 1);
       }},
      {"empty OPC UA folder", [](GprBuilder& b) { b.cfg.OPC_UA_srv_folder = "vexmora"; }, nullptr,
       [](const CoreContext&, const TProjectConfig& c) {
         EXPECT_EQ(c.OPC_UA_srv_folder, "vexmora");
       }},
      {"keyword other than Mirvex", nullptr,
       [](GprBuilder& b, std::vector<std::string>& l) {
         // The keyword comparison is case-sensitive. A lowercased keyword makes the file read as
         // ending after the settings: registers stay -1 and the extended settings keep their
         // defaults.
         l[static_cast<size_t>(b.LineOf("settings 31"))] = "mirvex";
       },
       [](const CoreContext& core, const TProjectConfig& c) {
         EXPECT_EQ(core.Tx_arr[1].MB_NomerReg.load(), -1);
         EXPECT_FALSE(c.OPC_UA_srv_enabled);
         EXPECT_EQ(c.Kol_mqtt_brokers, 0);
         EXPECT_EQ(c.Kol_iec101_slave, 0);
       }},
      {"display name blanks", [](GprBuilder& b) { b.tags[2].Rus_name = " Pump  1 "; }, nullptr,
       [](const CoreContext& core, const TProjectConfig&) {
         // Display names go through Del_double_spaces.
         EXPECT_EQ(core.Tx_arr[3].Rus_name, "Pump 1");
       }},
      {"source kind outside a byte", [](GprBuilder& b) { b.tags[1].slot = 457; }, nullptr,
       [](const CoreContext& core, const TProjectConfig&) {
         EXPECT_EQ(core.Tx_arr[2].slot, 0);  // not 201, a plug-in slot
         // The next tag reads normally, so the slot line is consumed whatever its value.
         EXPECT_EQ(core.Tx_arr[3].perem, "Tag_3");
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    core->Reset();
    cfg = TProjectConfig{};
    GprBuilder b = test::SampleProject();
    if (row.set) row.set(b);
    std::vector<std::string> lines = b.Lines();
    if (row.edit) row.edit(b, lines);
    const TGprLoadResult r = Load(GprBuilder::Encode(lines));
    ASSERT_FALSE(r.error) << r.error->Describe();
    row.check(*core, cfg);
  }
}

// ---- protected texts --------------------------------------------------------------------

struct ProfileRow {
  const char* name;
  std::vector<bool> can_set;  // Can_set_new_parametr of each profile
  bool kept;
};

TEST_F(GprTest, ProtectedTextsAreDroppedWhenNoProfileMayChangeParameters) {
  // With no profiles the texts are kept. If every profile lacks the right, the raw SVG and the
  // original script text are dropped. One profile with the right keeps both.
  const ProfileRow rows[] = {
      {"no profiles", {}, true},
      {"one profile without the right", {false}, false},
      {"one of two with the right", {false, true}, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    core->Reset();
    cfg = TProjectConfig{};
    GprBuilder b = test::SampleProject();
    // resize(1) keeps only element 0, so the pushed profiles become records 1 to n, matching the
    // count set below.
    b.cfg.Users_prof_arr.resize(1);
    for (bool can : row.can_set) {
      TUsers_prof p;
      p.Name = "p";
      p.Can_set_new_parametr = can;
      b.cfg.Users_prof_arr.push_back(p);
    }
    b.cfg.Kol_users_prof = static_cast<int32_t>(row.can_set.size());
    ASSERT_FALSE(Load(b).error);
    EXPECT_EQ(cfg.Schemes_arr[1].SVG_string_raw.empty(), !row.kept);
    EXPECT_EQ(cfg.Read_only_scripts_arr[1].string_sc_original.empty(), !row.kept);
    // The parsed forms stay either way.
    EXPECT_EQ(cfg.Schemes_arr[1].SVG, b.cfg.Schemes_arr[1].SVG);
    EXPECT_EQ(cfg.Read_only_scripts_arr[1].str_sc, b.cfg.Read_only_scripts_arr[1].str_sc);
  }
}

// ---- helpers ----------------------------------------------------------------------------

TEST(DelDoubleSpaces, Table) {
  // The table pins the edges exactly. " Pump  1 " gives "Pump 1", while "ab  " gives "ab ". A lone
  // blank or a pair of blanks gives " ", and "  x" loses its leading blanks.
  const std::pair<const char*, const char*> rows[] = {
      {" Pump  1 ", "Pump 1"},  {"ab  ", "ab "},    {"", ""},          {" ", " "},
      {"a", "a"},               {"  ", " "},        {"a    b", "a b"}, {"  x", "x"},
      {"Насос  №1", "Насос №1"}, {"x   ", "x "},    {"ab", "ab"},
  };
  for (const auto& [in, out] : rows) EXPECT_EQ(Del_double_spaces(in), out) << '"' << in << '"';
}

TEST(UnscrambleScriptText, GroupsOfFourHexDigits) {
  std::string out;
  // Ten characters: two groups, the rest of two ignored; keys 0 leave the codes as they are.
  ASSERT_TRUE(UnscrambleScriptText(0, "00410042FF", 0, out));
  EXPECT_EQ(out, "AB");
  // ((c xor B) - A) mod 65536.
  ASSERT_TRUE(UnscrambleScriptText(1, "0043", 0x0001, out));
  EXPECT_EQ(out, "A");  // (0x43 ^ 1) - 1 = 0x41
  ASSERT_TRUE(UnscrambleScriptText(0, "0410", 0, out));
  EXPECT_EQ(out, "А");  // U+0410, Cyrillic
  EXPECT_FALSE(UnscrambleScriptText(0, "ZZZZ", 0, out));
  // Groups are counted in characters, not bytes. "0041Ж123" has a second full group that is not
  // hex, so it fails; "0041ЖЖЖ" leaves a rest of three characters, which is ignored.
  EXPECT_FALSE(UnscrambleScriptText(0, "0041Ж123", 0, out));
  ASSERT_TRUE(UnscrambleScriptText(0, "0041ЖЖЖ", 0, out));  // a short rest is ignored
  EXPECT_EQ(out, "A");
  ASSERT_TRUE(UnscrambleScriptText(0, "D800", 0, out));  // an unpaired surrogate
  EXPECT_EQ(out, "?");
  const std::string text = "print(\"Привет\") -- 😀";
  // A round trip with a negative key A and non-ASCII text, including a character outside the basic
  // plane, scrambled by the test helper.
  ASSERT_TRUE(UnscrambleScriptText(-7, test::ScrambleScriptText(-7, text, 0xBEEF), 0xBEEF, out));
  EXPECT_EQ(out, text);
}

TEST(GprLines, NumbersSkipBlanksAndLineEnds) {
  TGprLines in("  12\r\n\r\n  -3 rest\r\ntext line\r\n7 8\r\n+31\r\n");
  EXPECT_EQ(in.Int(), 12);
  EXPECT_EQ(in.Int(), -3);  // the empty line before it is skipped
  EXPECT_EQ(in.TokenLine(), 3);
  // Line returns the next whole line; the " rest" left after -3 is not returned.
  EXPECT_EQ(in.Line(), "text line");
  EXPECT_EQ(in.IntInLine(), 7);
  EXPECT_EQ(in.IntInLine(), 8);
  // IntInLine reads within one line, and EndLine moves past the rest of it, so the next Int reads
  // from the following line.
  in.EndLine();
  EXPECT_EQ(in.Int(), 31);
  EXPECT_TRUE(in.AtEnd());
  // Past the end, reads give 0 or an empty string instead of throwing.
  EXPECT_EQ(in.Int(), 0);
  EXPECT_EQ(in.Line(), "");
  EXPECT_DOUBLE_EQ(in.Float(), 0);
}

TEST(GprLines, MalformedNumbersName) {
  const char* bad[] = {"12abc", "1.5", "3000000000", "-", "0x", "$1F", "0x10"};  // decimal only
  for (const char* t : bad) {
    TGprLines in(std::string("\n") + t + "\n");
    in.SetStep("settings 2");
    try {
      in.Int();
      ADD_FAILURE() << t;
    } catch (const TGprReadError& e) {
      EXPECT_EQ(e.error().step, "settings 2");
      EXPECT_EQ(e.error().line, 2);
      EXPECT_EQ(e.error().expected, "целое число");
    }
  }
  TGprLines in("1e400\n");
  // 1e400 overflows a double, so Float throws, just as Int does on 3000000000.
  EXPECT_THROW(in.Float(), TGprReadError);
}

}  // namespace
}  // namespace tamrel
