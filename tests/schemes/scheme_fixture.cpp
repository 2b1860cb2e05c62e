/*
 * Builds the shared fixture of the scheme tests: a tag table from kTags, the scheme tables that
 * Tables() returns, and helpers that read fixture drawings and check prepared output with xmllint.
 * The SchemeTest constructor appends every fixture tag and then calls Load and PrepareTagGroups in
 * that order. A test that appends more tags with AddSchemeTag has to call both again. Tables()
 * assembles three prepared schemes from fixture drawings and five user schemes, setting each Kol_
 * count by hand to the number of entries it pushed.
 */
#include "tests/schemes/scheme_fixture.h"

#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "core/codepage.h"
#include "core/tag.h"
#include "web_interface/tx_groups.h"

namespace tamrel::test {

// TAMREL_SOURCE_DIR is a compile-time definition of the source tree root.
std::string SchemeSourceDir() { return std::string(TAMREL_SOURCE_DIR) + "/tests/schemes"; }

// A missing file fails the expectation and yields no lines, since getline on a bad stream reads
// nothing.
std::vector<std::string> FixtureLines(const std::string& name) {
  std::ifstream f(SchemeSourceDir() + "/fixtures/" + name + ".svg");
  EXPECT_TRUE(f.good()) << name;
  std::vector<std::string> lines;
  for (std::string line; std::getline(f, line);) lines.push_back(line);
  return lines;
}

// Gives "" only when the write succeeded, xmllint printed nothing and exited with 0; any message,
// a non-zero status or a failed step leaves text.
std::string XmlProblems(const std::string& cp1251_bytes) {
  // mkstemp replaces the XXXXXX with a unique suffix and opens the file, so parallel runs do not
  // share it.
  char path[] = "/tmp/tamrel-svg2-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return "mkstemp failed";
  // The windows-1251 bytes are converted to UTF-8 before they are written for xmllint to read.
  const std::string utf8 = Cp1251ToUtf8(cp1251_bytes);
  const bool written = write(fd, utf8.data(), utf8.size()) == static_cast<ssize_t>(utf8.size());
  close(fd);
  std::string out = written ? "" : "write failed";
  if (FILE* p = popen(("xmllint --noout " + std::string(path) + " 2>&1").c_str(), "r")) {
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    const int st = pclose(p);
    // A failing status is appended, so an exit code that comes without a message still leaves a
    // non-empty result.
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) out += " (xmllint status " + std::to_string(st) + ")";
  } else {
    // Replaces any earlier text: without xmllint nothing was checked.
    out = "xmllint not run";
  }
  // Runs on every path once mkstemp has succeeded, so no temporary file is left behind.
  unlink(path);
  return out;
}

namespace {

// Designated initializers must follow FixtureTag's field order; omitted fields take its defaults.
// The group names differ in case between objects ("TEMP" and "temp"), and PS2_X reuses "TEMP" in
// another subgroup ("Ввод 2").
const FixtureTag kTags[] = {
    {.perem = "T1", .rus = "Температура масла", .format = "0.0 N", .unit = "°C"},
    {.perem = "P1", .rus = "Давление. Вход", .format = "0.00", .unit = "кПа", .upravlenie = 2},
    {.perem = "Q1", .rus = "Выключатель Q1", .discrete = true, .upravlenie = 1},
    {.perem = "Q2", .rus = "Выкл. Q2: резерв", .discrete = true, .kvitir1 = true},
    {.perem = "Q3", .rus = "Разъединитель Q3", .discrete = true, .upravlenie = 2, .kvitir0 = true},
    {.perem = "D1", .rus = "", .discrete = true},
    {.perem = "E1", .rus = "Резерв"},
    {.perem = "K1", .rus = "Ключ K1", .discrete = true, .upravlenie = 1},
    {.perem = "L1", .rus = "Уровень"},
    {.perem = "PS1_T", .rus = "Температура", .obj = "Подстанция 1", .sub = "Ввод 1",
     .name_in_group = "TEMP", .format = "0.0 N", .unit = "°C"},
    {.perem = "PS1_SW", .rus = "Выключатель ввода", .obj = "Подстанция 1", .sub = "Ввод 1",
     .name_in_group = "SW", .discrete = true, .upravlenie = 1, .kvitir1 = true},
    {.perem = "PS1_L", .rus = "Уровень", .obj = "Подстанция 1", .sub = "Ввод 1", .name_in_group = "level"},
    {.perem = "PS2_T", .rus = "Температура", .obj = "Подстанция 2", .sub = "Ввод 1", .name_in_group = "temp"},
    {.perem = "PS2_SW", .rus = "Выключатель", .obj = "Подстанция 2", .sub = "Ввод 1",
     .name_in_group = "sw", .discrete = true},
    {.perem = "PS2_X", .rus = "Другой ввод", .obj = "Подстанция 2", .sub = "Ввод 2", .name_in_group = "TEMP"},
};

// The comment fills both comment and comment_original; the drawing comes from
// fixtures/<drawing>.svg and the background is white.
TPreparedScheme Scheme(const char* name, const char* comment, const char* drawing) {
  TPreparedScheme s;
  s.Name_sh = name;
  s.comment = comment;
  s.comment_original = comment;
  s.SVG = FixtureLines(drawing);
  s.BackGroundColor = "#FFFFFF";
  return s;
}

}  // namespace

// The common scheme's name is fixed to "common"; a test that uses another one overwrites
// name_common_sheme.
TUserScheme UserScheme(const char* name, const char* comment, const char* group, const char* sub,
                       const char* text, bool common) {
  TUserScheme u;
  u.Name_sh = name;
  u.comment = comment;
  u.common_sheme = common;
  u.name_common_sheme = "common";
  u.Name_group = group;
  u.Name_podgroup = sub;
  u.text_of_group = text;
  return u;
}

namespace {

// Fields in aggregate order: element id, property, "css", "attr" or another kind, value prefix,
// expression and a hex flag.
Tchange_gr_prim Binding(const char* id, const char* prop, const char* attr_css, const char* reshetka,
                        const char* eval_d, int dec_hex) {
  return {id, prop, attr_css, reshetka, eval_d, dec_hex};
}

}  // namespace

SchemeTest::SchemeTest() {
  for (const FixtureTag& f : kTags) AddSchemeTag(f);
  Load();
  PrepareTagGroups();
}

// is_format_v follows from a non-empty format, and analog_perem is the inverse of discrete, so
// each tag is exactly one of the two kinds.
int SchemeTest::AddSchemeTag(const FixtureTag& f) {
  const int n = AddTag(f.perem);
  Tx2& t = Tag(n);
  t.Rus_name = f.rus;
  t.Obj_Rus_Name = f.obj;
  t.Pod_Group = f.sub;
  t.name_in_group = f.name_in_group;
  t.format_v = f.format;
  t.is_format_v = !t.format_v.empty();
  t.unit_of_measure = f.unit;
  t.diskr_perem = f.discrete;
  t.analog_perem = !f.discrete;
  t.Upravlenie = f.upravlenie;
  t.Kvitir0 = f.kvitir0;
  t.Kvitir1 = f.kvitir1;
  return n;
}

// 0 also when the name is unknown.
int SchemeTest::Num(const std::string& name) const { return Core().FindTag(name); }

TSvgSchemeTable SchemeTest::Tables() const {
  TSvgSchemeTable t;
  TPreparedScheme main = Scheme("main", "Главная схема", "main");
  // A blank entry comes first and Kol_change_gr_prim counts only the three after it. The prepare
  // test expects "css" with prefix "#" and flag 2 to give "$( \"#Q1_on\" ).css(\"fill\",
  // \"#\"+decimalToHex(val.T1*2,6));" and the "other" kind to give no statement.
  main.change_gr_prim = {Tchange_gr_prim{},
                         Binding("Q1_on", "fill", "css", "#", "val.T1*2", 2),
                         Binding("P1", "width", "attr", "", "val.P1+val.L1", 0),
                         Binding("E1", "x", "other", "", "val.E1", 0)};
  main.Kol_change_gr_prim = 3;
  t.Schemes_arr.push_back(std::move(main));
  t.Schemes_arr.push_back(Scheme("alarms", "Аварии, журнал: 1.2", "alarms"));
  TPreparedScheme common = Scheme("common", "Шаблон", "common");
  // Marks the template for the user schemes; its grey background is expected again on the copy
  // ps1.
  common.Show_by_group = true;
  common.BackGroundColor = "#DDDDDD";
  t.Schemes_arr.push_back(std::move(common));
  t.Kol_schemes = 3;
  t.Users_schemes_arr.push_back(UserScheme("ps1.html", "ПС 1: ввод", "Подстанция 1", "Ввод 1", "Текст группы"));
  // ".HTML" in capitals: the prepare test expects the copy's name to be "ps2" all the same.
  t.Users_schemes_arr.push_back(UserScheme("ps2.HTML", "ПС 2", "Подстанция 2", "Ввод 1", ""));
  // The prepare tests expect ps3 (unknown group), ps4 (unknown subgroup) and ps5 (not common) to
  // get no copy.
  t.Users_schemes_arr.push_back(UserScheme("ps3.html", "Нет группы", "Нет такой", "Ввод 1", ""));
  t.Users_schemes_arr.push_back(UserScheme("ps4.html", "Нет подгруппы", "Подстанция 1", "Ввод 9", ""));
  t.Users_schemes_arr.push_back(UserScheme("ps5.html", "Не общая", "Подстанция 1", "Ввод 1", "", false));
  t.Kol_users_schemes = 5;
  return t;
}

}  // namespace tamrel::test
