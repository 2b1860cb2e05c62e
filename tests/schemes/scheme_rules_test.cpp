// The rules of the scheme preparation one line at a time, where the golden files do not
// show them: the handler edits, the alarm grid geometry, the case-blind replacement and the
// edge cases of the tag bindings.
#include <gtest/gtest.h>

#include "core/codepage.h"
#include "tests/schemes/scheme_fixture.h"
#include "web_interface/svg_scheme.h"
#include "web_interface/svg_scheme_edit.h"

namespace tamrel {
namespace {

int Count(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t p = text.find(part); p != std::string::npos; p = text.find(part, p + part.size())) ++n;
  return n;
}

using namespace svg;
using test::SchemeTest;

struct EditRow {
  const char* in;
  const char* out;
};

TEST(SchemeEdits, NavigationHandlers) {
  const std::string h =
      " onclick=\"javascript:window.location='b.html'\" title=\"Переход на схему Схема Б, вторая\"";
  const EditRow rows[] = {
      {"<rect x=\"1\"/>", "<rect x=\"1\"%H/>"},
      {"<rect style=\"fill:red;\"/>", "<rect style=\" cursor:pointer; fill:red;\"%H/>"},
      {"<g id=\"btn\">", "<g id=\"btn\"%H style=\"cursor:pointer;\" >"},
      {"<g id=\"btn\" style=\"fill:red;\">", "<g id=\"btn\"%H style=\" cursor:pointer; fill:red;\">"},
      {"<text>b.html</text>", "<text>b.html</text>"},  // neither an empty element nor a group
  };
  for (const EditRow& r : rows) {
    std::string want = r.out;
    if (const size_t p = want.find("%H"); p != std::string::npos) want.replace(p, 2, h);
    EXPECT_EQ(AddSchemeLink("b.html", "Схема Б, вторая", r.in), want) << r.in;
  }
  // Without a comment the target names the link.
  EXPECT_EQ(AddSchemeLink("b.html", "", "<rect/>"),
            "<rect onclick=\"javascript:window.location='b.html'\" title=\"Переход на схему b.html\"/>");
}

TEST(SchemeEdits, PopupHandlersMakeTheCommentSafe) {
  const std::string end = std::string(kP1) + "b.html" + std::string(kP2) + "Аварии_ журнал_ 1_2\"";
  const std::string group = std::string(kP1) + "b.html" + std::string(kP3) + "Аварии_ журнал_ 1_2\"";
  EXPECT_EQ(AddPopupLink("b.html", "Аварии, журнал: 1.2", "<rect x=\"1\"/>"), "<rect x=\"1\"" + end + "/>");
  EXPECT_EQ(AddPopupLink("b.html", "Аварии, журнал: 1.2", "<g id=\"p\">"),
            "<g id=\"p\"" + group + " style=\"cursor:pointer;\" >");
  EXPECT_EQ(AddPopupLink("b.html", "", "<rect/>"),
            "<rect" + std::string(kP1) + "b.html" + std::string(kP2) + "b.html\"/>");
}

TEST(SchemeEdits, AlarmGridTakesTheTransformIntoItsGeometry) {
  const std::string tail = std::string(kF2) + "</foreignObject>";
  const EditRow rows[] = {
      {"<rect id=\"alarms_foreignobject\" x=\"10\" y=\"20\" width=\"30\" height=\"40\"/>",
       "<foreignObject  x=\"10\" y=\"20\" width=\"30\" height=\"40\">"},
      // One scale factor scales both axes.
      {"<rect id=\"alarms_foreignobject\" x=\"10\" y=\"20\" width=\"30\" height=\"40\" transform=\"scale(2)\"/>",
       "<foreignObject  x=\"20\" y=\"40\" width=\"60\" height=\"80\" transform=\"scale(1 1)\">"},
      // One offset moves along x; factors separated by a comma.
      {"<rect id=\"alarms_foreignobject\" x=\"10\" y=\"20\" width=\"30\" height=\"40\" "
       "transform=\"translate(3) scale(2,3)\"/>",
       "<foreignObject  x=\"23\" y=\"60\" width=\"60\" height=\"120\" transform=\"translate(0 0) scale(1 1)\">"},
      // Decimal values are read as numbers; an unreadable one counts as 1; stroke-width stays.
      {"<rect id=\"alarms_foreignobject\" x=\"10.5\" y=\"2.25\" width=\"100%\" height=\"40\" stroke-width=\"3\" "
       "transform=\"translate(1.5 -2) scale(0.5)\"/>",
       "<foreignObject  x=\"6.75\" y=\"-0.875\" width=\"0.5\" height=\"20\" stroke-width=\"3\" "
       "transform=\"translate(0 0) scale(1 1)\">"},
  };
  for (const EditRow& r : rows) EXPECT_EQ(InsertAlarmsGrid(r.in), r.out + tail) << r.in;
}

TEST(SchemeEdits, CaseBlindReplacementCoversCyrillic) {
  struct Row {
    const char* text;
    const char* from;
    const char* to;
    const char* out;
  } rows[] = {
      {"!THE_NAME_of_group! и !the_name_of_Group!", "!The_name_of_Group!", "ПС", "ПС и ПС"},
      {"{{gr.ТЕМП}} {{gr.темп}} {{gr.ТЁМП}}", "{{gr.Темп}}", "{{val.T}}", "{{val.T}} {{val.T}} {{gr.ТЁМП}}"},
      {"Ёж ёж Еж", "ёЖ", "Y", "Y Y Еж"},
      {"a.HTML.html", ".html", "", "a"},
      {"aaa", "aa", "b", "ba"},  // left to right, no overlap
  };
  for (const Row& r : rows) EXPECT_EQ(ReplaceAllIgnoreCase(r.text, r.from, r.to), r.out) << r.text;
}

class SchemeRules : public SchemeTest {
 protected:
  // A scheme of these lines, rewritten.
  static TPreparedScheme Prepared(std::vector<std::string> lines) {
    TSvgSchemeTable t;
    TPreparedScheme s;
    s.Name_sh = "x";
    s.SVG = std::move(lines);
    t.Schemes_arr.push_back(s);
    t.Kol_schemes = 1;
    RewriteScheme(t, 1);
    return t.Schemes_arr[1];
  }
  static std::string Rewritten(const std::string& line) { return Prepared({line}).SVG[0]; }
  static std::string Joined(const std::vector<std::string>& lines) {
    std::string all;
    for (const std::string& l : lines) all += l;
    return all;
  }
};

TEST_F(SchemeRules, EdgeCasesOfTheTagBindings) {
  const std::string q1_on = " onclick=\"tmcontrol('Q1','Выключатель Q1', 1)\" title=\"Управление Выключатель Q1\"";
  struct Row {
    std::string in, out;
  } rows[] = {
      // An opacity without a following ";\"" is replaced up to the end of the line.
      {"<rect id=\"Q1_on\" style=\"opacity:1\"/>", "<rect id=\"Q1_on\" style=\"opacity:{{val.Q1 | format_on}}"},
      // The element's end must be the third character or later for an insertion.
      {"/><rect id=\"D1_on\"/>", "/><rect id=\"D1_on\"/>"},
      // A style within the first four characters does not count for the pointer.
      {"<g style=\"fill:red;\" id=\"Q1_on\">", "<g style=\"fill:red;\" id=\"Q1_on\"" + q1_on + ">"},
      // After a state binding no further tag is tried: PS1_T keeps its marker unformatted.
      {"<rect id=\"Q1_off\" x=\"1\"/>{{val.PS1_T}}",
       "<rect id=\"Q1_off\" x=\"1\" style=\" cursor:pointer; opacity: {{val.Q1 | format_off}};\" "
       " onclick=\"tmcontrol('Q1','Выключатель Q1', 1)\" title=\"Управление Выключатель Q1\"/>{{val.PS1_T}}"},
      // A measurement control without a style gets the pointer as a style of its own.
      {"<text id=\"P1\" x=\"1\">7</text>",
       "<text id=\"P1\" x=\"1\" onclick=\"tmcontrolti('P1','Давление_ Вход', 2)\" "
       "title=\"Управление Давление_ Вход\" style=\"cursor:pointer;\">7</text>"},
      // A blinking element that is not empty gets the animation as its first child.
      {"<path id=\"Q2_on\" style=\"opacity:1;\">",
       "<path id=\"Q2_on\" style=\"opacity:1;\" title=\"Выкл_ Q2_ резерв\">" + std::string(kA1) + "Q2" +
           std::string(kA2) + "Q2 | format_on" + std::string(kA3) + "Q2 | format_on" + std::string(kA4)},
      // Every marker of the tag gets the format; a name that only ends another one is not
      // the tag's.
      {"<text>{{val.T1}} {{val.XT1}} {{T1}} {{val.T1}}</text>",
       "<text>{{val.T1 | numb:0.0 \"°C\"}} {{val.XT1}} {{T1 | numb:0.0 \"°C\"}} {{val.T1 | numb:0.0 \"°C\"}}</text>"},
      // A measurement id of a tag that is not controlled: nothing changes.
      {"<rect id=\"E1\"/>", "<rect id=\"E1\"/>"},
  };
  for (const Row& r : rows) EXPECT_EQ(Rewritten(r.in), r.out) << r.in;
}

// A marker binds the tag whose name stands whole in it, never a tag whose name only ends
// another name; a scheme is named only where its name begins, and the longest name wins.
TEST_F(SchemeRules, NamesBindOnlyWhereTheyStandWhole) {
  Tx2& xt = Tag(AddTag("XT1"));
  xt.format_v = "0";
  xt.analog_perem = true;
  Load();
  TSvgSchemeTable t;
  TPreparedScheme x;
  x.Name_sh = "x";
  x.SVG = {"<text>{{val.T1}} {{val.XT1}}</text>",
           "<rect id=\"a\" x=\"1\" data-link=\"RTP1.html\"/>",
           "<rect id=\"b\" x=\"1\" data-link=\"TP1.html\"/>",
           "<rect id=\"c\" x=\"1\" data-link=\"xTP1.html\"/>",
           "<rect id=\"d\" x=\"1\" data-link=\"POPUP_RTP1.html\"/>",
           "<rect id=\"e\" x=\"1\" data-link=\"us2\"/>",
           "<rect id=\"f\" x=\"1\" data-link=\"A-TP1.html\"/>"};
  t.Schemes_arr.push_back(x);
  for (const char* name : {"TP1", "RTP1"}) {
    TPreparedScheme s;
    s.Name_sh = name;
    s.comment = std::string("Схема ") + name;
    t.Schemes_arr.push_back(s);
  }
  t.Kol_schemes = 3;
  t.Users_schemes_arr.push_back(test::UserScheme("us", "Первая", "", "", "", false));
  t.Users_schemes_arr.push_back(test::UserScheme("us2", "Вторая", "", "", "", false));
  t.Kol_users_schemes = 2;
  RewriteScheme(t, 1);
  const std::vector<std::string>& got = t.Schemes_arr[1].SVG;
  const auto link = [](const std::string& target, const std::string& name) {
    return std::string(kL1) + target + std::string(kL2) + name + "\"";
  };
  EXPECT_EQ(got[0], "<text>{{val.T1 | numb:0.0 \"°C\"}} {{val.XT1 | numb:0}}</text>");
  EXPECT_EQ(got[1], "<rect id=\"a\" x=\"1\" data-link=\"RTP1.html\"" + link("RTP1.html", "Схема RTP1") + "/>");
  EXPECT_EQ(got[2], "<rect id=\"b\" x=\"1\" data-link=\"TP1.html\"" + link("TP1.html", "Схема TP1") + "/>");
  EXPECT_EQ(got[3], x.SVG[3]);
  EXPECT_EQ(got[4], "<rect id=\"d\" x=\"1\" data-link=\"POPUP_RTP1.html\"" + std::string(kP1) + "RTP1.html" +
                        std::string(kP2) + "Схема RTP1\"/>");
  EXPECT_EQ(got[5], "<rect id=\"e\" x=\"1\" data-link=\"us2\"" + link("us2", "Вторая") + "/>");
  EXPECT_EQ(got[6], x.SVG[6]);
  EXPECT_EQ(t.Schemes_arr[1].tx_a, (std::vector<int>{0, Num("T1"), Num("XT1")}));
}

// A format marker inside an attribute's value in double quotes writes the quotes around its
// unit escaped; in a text node and in single quotes they stay as they are. Either way the
// drawing stays well-formed.
TEST_F(SchemeRules, AFormatInAnAttributeEscapesTheQuotesOfItsUnit) {
  const std::string got =
      Rewritten("<rect id=\"a\" width=\"{{val.T1}}\" height='{{val.T1}}' x = \"{{T1}}\"/><text>{{val.T1}}</text>");
  EXPECT_EQ(got,
            "<rect id=\"a\" width=\"{{val.T1 | numb:0.0 &quot;°C&quot;}}\" height='{{val.T1 | numb:0.0 \"°C\"}}' "
            "x = \"{{T1 | numb:0.0 &quot;°C&quot;}}\"/><text>{{val.T1 | numb:0.0 \"°C\"}}</text>");
  EXPECT_EQ(test::XmlProblems(Utf8ToCp1251("<svg xmlns=\"http://www.w3.org/2000/svg\">" + got + "</svg>")), "");
}

// A drawing kept on one line binds as the same drawing written one element per line: each
// binding, handler and animation goes on the element that holds its id (not on the line's
// first element, the root), and a closing tag is written only for that element.
TEST_F(SchemeRules, AOneLineDrawingBindsAsTheSameDrawingOneElementPerLine) {
  const std::vector<std::string> elements = {
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"10\" viewBox=\"0 0 1 1\">",
      "<rect id=\"background\" x=\"0\" width=\"10\" style=\"fill:#eee;\"/>",
      "<rect id=\"Q2_on\" x=\"1\" style=\"opacity:1;\"/>",  // blinks: Q2 waits for acknowledgement
      "<g id=\"Q1_on\" style=\"opacity:1;\">",             // a controlled switch as a group
      "<rect x=\"2\"/>",
      "<rect id=\"Q1_off\" x=\"3\"/>",
      "</g>",
      "<text id=\"P1\" x=\"4\">{{val.P1}}</text>",  // a controlled measurement
      "<rect id=\"bar\" width=\"{{val.T1}}\"/>",
      "</svg>"};
  const TPreparedScheme per_line = Prepared(elements);
  const TPreparedScheme one_line = Prepared({Joined(elements)});
  ASSERT_EQ(one_line.SVG.size(), 1u);
  EXPECT_EQ(one_line.SVG[0], Joined(per_line.SVG));
  EXPECT_EQ(Count(one_line.SVG[0], "<animate "), 1);
  EXPECT_EQ(one_line.SVG[0].find("</svg</"), std::string::npos);
  EXPECT_EQ(one_line.SVG[0].find("<svg xmlns=\"http://www.w3.org/2000/svg\"  width=\"100%\" viewBox=\"0 0 1 1\">"
                                 "<rect id=\"background\" x=\"0\" width=\"10\" style=\"fill:#eee;\"/>"),
            0u);
  EXPECT_EQ(one_line.tx_a, per_line.tx_a);
  EXPECT_EQ(one_line.Is_need_kvitir_t, per_line.Is_need_kvitir_t);
  EXPECT_EQ(test::XmlProblems(Utf8ToCp1251(one_line.SVG[0])), "");
}

// Range colours in a drawing kept on one line, and in one kept a group to a line, come out
// as in the same drawing written one element per line: a range group colours the rectangle
// that follows it as the next element (so of two groups around one rectangle only the inner
// one does), a rectangle whose state binding was rewritten first included; a group of an
// unknown tag, or one followed by no rectangle, colours nothing.
TEST_F(SchemeRules, AOneLineDrawingColoursItsRangesAsTheSameDrawingOneElementPerLine) {
  const std::vector<std::string> elements = {
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"10\" viewBox=\"0 0 1 1\">",
      "<g id=\"range_out_T1\">",
      "<g id=\"range_out_L1\">",
      "<rect x=\"1\" style=\"fill: #ccc; stroke: #000;\"/>",
      "</g>",
      "</g>",
      "<g id=\"range_out_P1\">",
      "<rect x=\"2\" style=\"stroke: #000; fill: #aaa;\"/>",
      "</g>",
      "<g id=\"range_out_PS1_L\">",
      "<rect id=\"Q1_on\" x=\"3\" style=\"fill: #bbb; opacity:1;\"/>",
      "</g>",
      "<g id=\"range_out_Unknown\">",
      "<rect x=\"4\" style=\"fill: #ddd;\"/>",
      "</g>",
      "<g id=\"range_out_E1\">",
      "<circle r=\"1\" style=\"fill: #eee;\"/>",
      "<rect x=\"5\" style=\"fill: #fff;\"/>",
      "</g>",
      "</svg>"};
  const TPreparedScheme per_line = Prepared(elements);
  const std::string want = Joined(per_line.SVG);
  EXPECT_EQ(Count(want, "{{val.rng."), 3) << want;
  EXPECT_NE(want.find("<rect x=\"1\" style=\"fill: {{val.rng.L1}}; stroke: #000;\"/>"), std::string::npos) << want;
  EXPECT_NE(want.find("<rect x=\"2\" style=\"stroke: #000; fill: {{val.rng.P1}};\"/>"), std::string::npos) << want;
  EXPECT_NE(want.find("style=\" cursor:pointer; fill: {{val.rng.PS1_L}}; opacity:{{val.Q1 | format_on}};\""),
            std::string::npos) << want;
  EXPECT_EQ(per_line.tx_range_out, (std::vector<int>{0, Num("T1"), Num("L1"), Num("P1"), Num("PS1_L"), Num("E1")}));
  EXPECT_TRUE(per_line.Is_need_kvitir_t);
  EXPECT_EQ(test::XmlProblems(Utf8ToCp1251(want)), "");
  // The same drawing on one line, and with each group and what it holds on a line.
  std::vector<std::string> groups = {elements[0]};
  for (size_t k = 1; k + 1 < elements.size(); ++k) {
    if (elements[k].starts_with("<g ") && !elements[k - 1].starts_with("<g ")) groups.emplace_back();
    groups.back() += elements[k];
  }
  groups.push_back(elements.back());
  for (const std::vector<std::string>& lines : {std::vector<std::string>{Joined(elements)}, groups}) {
    SCOPED_TRACE(lines.size());
    const TPreparedScheme s = Prepared(lines);
    EXPECT_EQ(Joined(s.SVG), want);
    EXPECT_EQ(s.tx_range_out, per_line.tx_range_out);
    EXPECT_EQ(s.Kol_tx_range_out, per_line.Kol_tx_range_out);
    EXPECT_EQ(s.Is_need_kvitir_t, per_line.Is_need_kvitir_t);
  }
}

TEST_F(SchemeRules, RootSizeBecomesThePageWidthOnlyOnTheFirstRoot) {
  TSvgSchemeTable t;
  TPreparedScheme s;
  s.Name_sh = "x";
  s.SVG = {"<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"10\" height=\"20\" viewBox=\"0 0 1 1\">",
           "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"10\" viewBox=\"0 0 1 1\">",
           "</svg>", "</svg>"};
  t.Schemes_arr.push_back(s);
  t.Kol_schemes = 1;
  RewriteScheme(t, 1);
  EXPECT_EQ(t.Schemes_arr[1].SVG[0], "<svg xmlns=\"http://www.w3.org/2000/svg\"  width=\"100%\" viewBox=\"0 0 1 1\">");
  EXPECT_EQ(t.Schemes_arr[1].SVG[1], s.SVG[1]);
}

}  // namespace
}  // namespace tamrel
