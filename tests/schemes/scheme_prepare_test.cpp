// The scheme preparation end to end on the fixture: the prepared files against the golden
// files in tests/schemes/golden (with TAMREL_REGENERATE_FIXTURES=1 in the environment they
// are written instead), their well-formedness, the tables the preparation fills, the names
// that would leave "svg_tmp", and the scheme of the demo project read from its main.gpr.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "core/codepage.h"
#include "core/config.h"
#include "core/gpr_reader.h"
#include "core/ini.h"
#include "core/tag.h"
#include "tests/schemes/scheme_fixture.h"
#include "web_interface/svg_scheme.h"
#include "web_interface/tx_groups.h"

namespace tamrel {
namespace {

namespace fs = std::filesystem;
using test::SchemeTest;

// Every line is followed by "\n", the last one included.
std::string Joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& l : lines) text.append(l).append("\n");
  return text;
}

// Compares each prepared file with its golden file (or writes the golden file) and checks
// that it is well-formed XML.
void ExpectGolden(const test::TempProgramDir& dir, const std::vector<std::string>& names) {
  // Only the variable's presence counts; any value, even an empty one, writes the golden files.
  const bool regenerate = std::getenv("TAMREL_REGENERATE_FIXTURES") != nullptr;
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const std::string got = dir.Read("svg_tmp/" + name + ".svg2");
    ASSERT_FALSE(got.empty());
    const std::string golden = test::SchemeSourceDir() + "/golden/" + name + ".svg2";
    if (regenerate) {
      ASSERT_TRUE(WriteFileAtomic(golden, got));
    } else {
      std::string want;
      ASSERT_TRUE(ReadWholeFile(golden, want)) << "missing; run once with TAMREL_REGENERATE_FIXTURES=1";
      // The decoded texts give a readable difference; the byte compare below also catches
      // differences that this one does not show.
      EXPECT_EQ(Cp1251ToUtf8(got), Cp1251ToUtf8(want));
      EXPECT_TRUE(got == want) << "bytes differ (code page or line ends)";
    }
    EXPECT_EQ(test::XmlProblems(got), "");
  }
}

TEST_F(SchemeTest, PreparedFilesMatchTheGoldenFilesAndAreWellFormed) {
  TSvgSchemeTable t = Tables();
  for (int i = 1; i <= t.Kol_schemes; ++i)
    EXPECT_EQ(test::XmlProblems(Utf8ToCp1251(Joined(t.Schemes_arr[i].SVG))), "") << "fixture " << i;
  ASSERT_TRUE(PrepareSvgSchemes(t));
  ExpectGolden(dir_, {"main", "alarms", "common", "ps1", "ps2"});
  // Only the schemes of the project and the copies for the two user schemes whose group and
  // subgroup exist.
  std::vector<std::string> files;
  // The listing keeps only file names, so stray files in the folder show up too.
  for (const auto& e : fs::directory_iterator(dir_.file("svg_tmp"))) files.push_back(e.path().filename());
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"alarms.svg2", "common.svg2", "main.svg2", "ps1.svg2", "ps2.svg2"}));
  const std::string main = dir_.Read("svg_tmp/main.svg2");
  // The prepared file uses CRLF line ends.
  EXPECT_NE(main.find("\r\n"), std::string::npos);
  EXPECT_NE(main.find(Utf8ToCp1251("Главная схема")), std::string::npos);  // windows-1251
}

TEST_F(SchemeTest, TablesRecordTheUsedTagsTheFlagsAndTheJqueryStatements) {
  TSvgSchemeTable t = Tables();
  ASSERT_TRUE(PrepareSvgSchemes(t));
  // Preparation adds the two user-scheme copies to the three schemes; the vector has one more
  // entry because counting starts at index 1.
  ASSERT_EQ(t.Kol_schemes, 5);
  ASSERT_EQ(t.Schemes_arr.size(), 6u);
  // A leading 0 matches the unused slot 0 of each tag list; Num also yields 0 for an unknown name,
  // so a misspelt name would not stand out.
  auto nums = [&](std::initializer_list<const char*> names) {
    std::vector<int> v{0};
    for (const char* n : names) v.push_back(Num(n));
    return v;
  };
  const TPreparedScheme& main = t.Schemes_arr[1];
  // In tag order per line, each once; the jQuery bindings add L1 last.
  EXPECT_EQ(main.tx_a, nums({"T1", "Q1", "P1", "Q2", "Q3", "D1", "E1", "K1", "L1"}));
  EXPECT_EQ(main.Kol_tx_a, 9);
  EXPECT_TRUE(main.Is_need_kvitir_t);
  EXPECT_FALSE(main.Is_alarm_foreignObject);
  EXPECT_EQ(main.Kol_tx_range_out, 0);
  // The "other" binding (E1) gives no statement, so the three bindings produce two.
  EXPECT_EQ(main.jquery_set_attrs,
            (std::vector<std::string>{"$( \"#Q1_on\" ).css(\"fill\", \"#\"+decimalToHex(val.T1*2,6));",
                                      "$( \"#P1\" ).attr({ width: val.P1+val.L1});"}));
  EXPECT_TRUE(main.is_prepare);

  const TPreparedScheme& alarms = t.Schemes_arr[2];
  EXPECT_TRUE(alarms.Is_alarm_foreignObject);
  EXPECT_TRUE(alarms.Is_need_kvitir_t);  // the range binding
  EXPECT_EQ(alarms.tx_range_out, nums({"L1"}));
  EXPECT_EQ(alarms.tx_a, nums({"L1"}));
  EXPECT_TRUE(alarms.jquery_set_attrs.empty());

  const TPreparedScheme& common = t.Schemes_arr[3];
  EXPECT_EQ(common.Kol_tx_a, 0);
  EXPECT_FALSE(common.Is_need_kvitir_t);

  const TPreparedScheme& ps1 = t.Schemes_arr[4];
  EXPECT_EQ(ps1.Name_sh, "ps1");
  EXPECT_EQ(ps1.comment, "ПС 1: ввод");
  EXPECT_TRUE(ps1.DonNtShowLink);
  // The copy takes the common scheme's background, not the white of Scheme().
  EXPECT_EQ(ps1.BackGroundColor, "#DDDDDD");
  EXPECT_EQ(ps1.tx_a, nums({"PS1_T", "PS1_SW"}));
  EXPECT_EQ(ps1.tx_range_out, nums({"PS1_L"}));
  EXPECT_TRUE(ps1.Is_need_kvitir_t);
  const TPreparedScheme& ps2 = t.Schemes_arr[5];
  EXPECT_EQ(ps2.Name_sh, "ps2");
  EXPECT_EQ(ps2.tx_a, nums({"PS2_T", "PS2_SW"}));
  EXPECT_EQ(ps2.Kol_tx_range_out, 0);  // no level tag in that subgroup
  EXPECT_FALSE(ps2.Is_need_kvitir_t);

  std::vector<int> links;
  for (int u = 1; u <= t.Kol_users_schemes; ++u) links.push_back(t.Users_schemes_arr[u].Link_to_sheme_svg);
  // The copies of ps1 and ps2 are schemes 4 and 5; ps3 (no such group), ps4 (no such subgroup) and
  // ps5 (not common) link to none.
  EXPECT_EQ(links, (std::vector<int>{4, 5, 0, 0, 0}));
}

// Display names, units, scheme comments, group names and texts that hold '&', '"' and '<':
// every prepared file is still well-formed XML, and an attribute keeps the text itself.
TEST_F(SchemeTest, NamesAndCommentsWithMarkupCharactersLeaveEveryFileWellFormed) {
  // Appended after the constructor's Load, hence the second Load and PrepareTagGroups below.
  const test::FixtureTag extras[] = {
      {.perem = "QX", .rus = "Насос 1 & 2 \"А\" <резерв>", .discrete = true, .upravlenie = 1},
      {.perem = "PX", .rus = "Ток & напряжение", .upravlenie = 2},
      {.perem = "TX", .rus = "Расход", .format = "0.0 N", .unit = "<м&с>"},
      {.perem = "GX", .rus = "Т & <1>", .obj = "ПС \"Север\" & <1>", .sub = "Ввод & <2>", .name_in_group = "temp"},
  };
  for (const test::FixtureTag& e : extras) AddSchemeTag(e);
  Load();
  PrepareTagGroups();
  auto scheme = [](const char* name, const char* comment, std::vector<std::string> lines) {
    TPreparedScheme s;
    s.Name_sh = name;
    s.comment = comment;
    // A minimal well-formed svg root, with the test's lines between it and its closing tag.
    s.SVG = {"<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"10\" height=\"10\" viewBox=\"0 0 10 10\">"};
    s.SVG.insert(s.SVG.end(), lines.begin(), lines.end());
    s.SVG.push_back("</svg>");
    return s;
  };
  TSvgSchemeTable t;
  t.Schemes_arr.push_back(scheme("mk", "Главная", {
      "<rect id=\"QX_on\" x=\"1\" style=\"opacity:1;\"/>",
      "<text id=\"PX\" x=\"1\">1</text>",
      "<text x=\"1\">{{val.TX}}</text>",
      "<rect id=\"go\" x=\"1\" data-link=\"lnk.html\"/>",
      "<g id=\"grp\" data-link=\"lnk.html\">",
      "</g>",
      "<rect id=\"pop\" x=\"1\" data-link=\"POPUP_lnk.html\"/>",
      "<rect id=\"usr\" x=\"1\" data-link=\"u1.html\"/>",
  }));
  t.Schemes_arr.push_back(scheme("lnk", "Схема \"Юг\" & <2>", {}));
  TPreparedScheme common = scheme("cmn", "Шаблон", {
      "<text x=\"1\">!The_name_of_Group! / !The_name_of_Sub_Group! / !Text_of_Group!</text>",
      "<g id=\"g1\" data-title=\"!The_name_of_Group!\">",
      "</g>",
      "<text x=\"1\">{{gr.temp}}</text>",
  });
  common.Show_by_group = true;
  t.Schemes_arr.push_back(std::move(common));
  t.Kol_schemes = 3;
  // Group and subgroup match GX's object and subgroup, so a copy u1 is written.
  TUserScheme u = test::UserScheme("u1.html", "Польз. & \"1\" <x>", "ПС \"Север\" & <1>", "Ввод & <2>", "a < b & \"c\"");
  u.name_common_sheme = "cmn";
  t.Users_schemes_arr.push_back(u);
  t.Kol_users_schemes = 1;
  ASSERT_TRUE(PrepareSvgSchemes(t));
  for (const char* name : {"mk", "lnk", "cmn", "u1"}) {
    SCOPED_TRACE(name);
    const std::string file = dir_.Read(std::string("svg_tmp/") + name + ".svg2");
    ASSERT_FALSE(file.empty());
    EXPECT_EQ(test::XmlProblems(file), "") << Cp1251ToUtf8(file);
  }
  const std::string mk = Cp1251ToUtf8(dir_.Read("svg_tmp/mk.svg2"));
  // In this title '&' becomes "&amp;" while '"', '<' and '>' become '_': "Насос 1 & 2 \"А\"
  // <резерв>" gives "Насос 1 &amp; 2 _А_ _резерв_".
  EXPECT_NE(mk.find("title=\"Управление Насос 1 &amp; 2 _А_ _резерв_\""), std::string::npos) << mk;
  // A scheme comment keeps every character and is escaped as an entity.
  EXPECT_NE(mk.find("title=\"Переход на схему Схема &quot;Юг&quot; &amp; &lt;2&gt;\""), std::string::npos) << mk;
  // The unit is escaped inside the expression: "<м&с>" becomes "&lt;м&amp;с&gt;".
  EXPECT_NE(mk.find("{{val.TX | numb:0.0 \"&lt;м&amp;с&gt;\"}}"), std::string::npos) << mk;
  const std::string u1 = Cp1251ToUtf8(dir_.Read("svg_tmp/u1.svg2"));
  EXPECT_NE(u1.find("data-title=\"ПС &quot;Север&quot; &amp; &lt;1&gt;\""), std::string::npos) << u1;
  EXPECT_NE(u1.find("{{val.GX}}"), std::string::npos) << u1;
}

TEST_F(SchemeTest, NamesThatWouldLeaveSvgTmpAreRefusedWithALogLine) {
  TSvgSchemeTable t;
  // Only "ok" is written; "a..b" is refused too, though it holds no separator.
  for (const char* name : {"../escape", "sub/dir", "back\\slash", "ok", "a..b"}) {
    TPreparedScheme s;
    s.Name_sh = name;
    s.SVG = {"<svg xmlns=\"http://www.w3.org/2000/svg\"/>"};
    t.Schemes_arr.push_back(s);
    ++t.Kol_schemes;
  }
  // A user scheme whose copy would be named "../up".
  t.Users_schemes_arr.push_back(test::UserScheme("../up.html", "", "Подстанция 1", "Ввод 1", ""));
  t.Kol_users_schemes = 1;
  TPreparedScheme common;
  common.Name_sh = "common";
  common.Show_by_group = true;
  common.SVG = {"<svg xmlns=\"http://www.w3.org/2000/svg\"/>"};
  // The common scheme goes last, at index 6, so the user scheme "../up" can be copied from it.
  t.Schemes_arr.push_back(common);
  ++t.Kol_schemes;

  ASSERT_TRUE(PrepareSvgSchemes(t));
  std::vector<std::string> all;
  for (const auto& e : fs::recursive_directory_iterator(dir_.path()))
    if (e.is_regular_file()) all.push_back(fs::relative(e.path(), dir_.path()).string());
  std::sort(all.begin(), all.end());
  // Nothing was written outside svg_tmp, and only the log line names the refused ones.
  EXPECT_EQ(all, (std::vector<std::string>{"log_service.txt", "svg_tmp/common.svg2", "svg_tmp/ok.svg2"}));
  const std::string log = Cp1251ToUtf8(dir_.Read("log_service.txt"));
  for (const char* name : {"../escape", "sub/dir", "back\\slash", "a..b", "../up"})
    EXPECT_NE(log.find(std::string(" Схема \"") + name + "\" не записана: имя файла выходит из папки svg_tmp\r\n"),
              std::string::npos)
        << name << "\n" << log;
  // Index 1 is "../escape", refused; index 4 is "ok".
  EXPECT_FALSE(t.Schemes_arr[1].is_prepare);
  EXPECT_TRUE(t.Schemes_arr[4].is_prepare);
}

TEST_F(SchemeTest, AStopRequestEndsThePreparationBeforeAnyFile) {
  TSvgSchemeTable t = Tables();
  // The stop is already requested before the call, so nothing is written and the folder is not
  // created.
  std::atomic<bool> stop{true};
  EXPECT_FALSE(PrepareSvgSchemes(t, &stop));
  EXPECT_FALSE(dir_.Exists("svg_tmp"));
}

TEST_F(SchemeTest, AFolderThatCannotBeCreatedStopsThePreparation) {
  // A plain file named svg_tmp keeps the folder from being created; the test then checks that its
  // content is left as it was.
  dir_.Write("svg_tmp", "a file in the way");
  TSvgSchemeTable t = Tables();
  EXPECT_FALSE(PrepareSvgSchemes(t));
  EXPECT_EQ(dir_.Read("svg_tmp"), "a file in the way");
  EXPECT_NE(Cp1251ToUtf8(dir_.Read("log_service.txt")).find("Схемы не подготовлены: не создана папка svg_tmp"),
            std::string::npos);
  // The tables are left unfilled: no jQuery statements were built.
  EXPECT_TRUE(t.Schemes_arr[1].jquery_set_attrs.empty());
}

TEST_F(SchemeTest, AnOlderFileIsReplaced) {
  dir_.Write("svg_tmp/main.svg2", "old");
  // A file that matches no scheme is left in place; only the files written now are replaced.
  dir_.Write("svg_tmp/gone.svg2", "a scheme no longer in the project");
  TSvgSchemeTable t = Tables();
  ASSERT_TRUE(PrepareSvgSchemes(t));
  EXPECT_NE(dir_.Read("svg_tmp/main.svg2"), "old");
  EXPECT_EQ(dir_.Read("svg_tmp/gone.svg2"), "a scheme no longer in the project");
}

// The demo project's scheme, read from examples/demo/main.gpr (the drawing stored as a comma
// text), prepared as the gateway prepares it at start.
TEST(DemoScheme, PreparedFromTheProjectFileMatchesItsGoldenFile) {
  test::TempProgramDir dir;
  CoreContext& core = Core();
  // Reset before and after, so this test neither sees the tags of earlier tests nor leaves its own
  // loaded.
  core.Reset();
  TProjectConfig cfg;
  const TGprLoadResult r =
      LoadMainGpr(core, cfg, std::string(TAMREL_SOURCE_DIR) + "/examples/demo/main.gpr", false);
  ASSERT_TRUE(r.file_found);
  ASSERT_FALSE(r.error.has_value()) << r.error->Describe();
  ASSERT_GE(cfg.Kol_schemes, 1);
  PrepareTagGroups();
  // The table built from the loaded project configuration, as at the gateway's start.
  TSvgSchemeTable t = TSvgSchemeTable::FromConfig(cfg);
  ASSERT_TRUE(PrepareSvgSchemes(t));
  ExpectGolden(dir, {"demo"});
  // Shows that the demo drawing binds more than three tags.
  EXPECT_GT(t.Schemes_arr[1].Kol_tx_a, 3);
  core.Reset();
}

}  // namespace
}  // namespace tamrel
