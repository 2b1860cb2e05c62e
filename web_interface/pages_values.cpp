// The current values pages: the object filter form and one table row per tag of the kind.
// With a full tag table the page runs to megabytes, so it is built in windows-1251 as it is
// sent, a piece at a time: no connection ever holds the whole page.
#include <memory>

#include "core/codepage.h"
#include "core/numfmt.h"
#include "core/tag.h"
#include "web_interface/page_frame.h"
#include "web_interface/pages.h"
#include "web_interface/tx_groups.h"

namespace tamrel {

namespace {

// The object filter of the query: every group, or the group whose identifier the query names,
// as it stands or as a form encodes it (percent escapes in the page's code page or in UTF-8,
// '+' for a blank: "p_ti=TP_10%2F0_4_kV" names "TP_10/0_4_kV").
class GroupFilter {
 public:
  explicit GroupFilter(const std::string& query) : all_(query.empty() || query == "p_ti=all") {
    if (all_ || query.rfind("p_ti=", 0) != 0) return;
    named_ = true;
    raw_ = query.substr(5);
    decoded_ = WebNameDecode(raw_, true);
  }
  bool All() const { return all_; }
  bool Matches(const std::string& id) const { return all_ || (named_ && (raw_ == id || decoded_ == id)); }
  bool Selects(const std::string& id) const { return !all_ && Matches(id); }

 private:
  bool all_;
  bool named_ = false;
  std::string raw_, decoded_;
};

void Cell(std::string& out, std::string_view utf8) {
  out += "<td>";
  AppendHtmlCp1251(out, utf8);
  out += "</td>";
}

// The rows of the page, one tag at a time as the page is sent.
class TagsPage {
 public:
  TagsPage(const std::string& kind, const std::string& query)
      : ts_(kind == "ts"), filter_(query), kol_(Core().Kol_tx.load()) {}

  // The frame's header, the form and the table's head.
  TPage Head(const std::string& document) const {
    TPage page;
    WebPageHeader(document, page);
    page.push_back(ts_ ? "<FORM ACTION=tstek.php METHOD=GET>" : "<FORM ACTION=titek.php METHOD=GET>");
    page.push_back("<h7>Выберите объект</h7>");
    page.push_back("<SELECT NAME=p_ti>");
    page.push_back(filter_.All() ? "<OPTION selected value = all>Все" : "<OPTION value = all>Все");
    const TTxGroupTable& groups = TxGroups();
    for (int g = 1; g <= groups.Kol_tx_groups; ++g) {
      const TTx_groups& gr = groups.Tx_groups_arr[static_cast<size_t>(g)];
      page.push_back(std::string(filter_.Selects(gr.Name_gr_En) ? "<OPTION selected value = " : "<OPTION value = ") +
                     HtmlEscape(gr.Name_gr_En) + ">" + HtmlEscape(gr.Name_gr_RUS));
    }
    page.push_back("</SELECT>");
    page.push_back("<input type=\"submit\" value=\"Отобразить данные!\">");
    page.push_back("</FORM>");
    WebPageBannerToRow(page);
    page.push_back("<table>");
    page.push_back(std::string("<tr><th>№</th><th>Объект</th><th>Имя переменной</th><th>") +
                   (ts_ ? "Имя Сигнала" : "Имя измерения") +
                   "</th><th>Значение</th><th>AsFloat</th><th>q</th><th>Адр.</th>"
                   "<th>Время источника</th><th>Время сервера</th><th>Время крит. секц.</th>"
                   "<th>состояние крит. секц.</th><th>step</th></tr>");
    return page;
  }

  // The next tag's row, when it is shown.
  bool Next(std::string& out) {
    if (n_ > kol_) return false;
    Row(Core().Tx_arr[n_++], out);
    return n_ <= kol_;
  }

 private:
  // A time cell ("dd-mm-yyyy hh:nn:ss.zzz"). Many tags share a time (never set, or set by
  // the same restore), so the last text is kept for the next cell.
  void TimeCell(std::string& out, TDateTime t) {
    if (t != last_t_ || last_text_.empty()) {
      last_t_ = t;
      last_text_ = DateTimeToStrMs(t);
    }
    out += "<td>";
    out += last_text_;
    out += "</td>";
  }

  void Row(const Tx2& t, std::string& out) {
    if (t.diskr_perem != ts_) return;
    if (!filter_.Matches(t.Obj_Eng_Name)) return;
    static const std::string kHeld = Utf8ToCp1251("<td>Захвачена</td>");
    const TagValue v = t.Value();
    ++row_;
    const int reg = t.MB_NomerReg.load(std::memory_order_relaxed);
    out += "\r\n";
    out += row_ % 2 ? "<tr class=\"even\">" : "<tr class=\"odd\">";
    out += "<td>" + std::to_string(row_) + "</td>";
    Cell(out, t.Obj_Rus_Name.empty() ? t.Obj_Eng_Name : t.Obj_Rus_Name);
    Cell(out, t.perem);
    Cell(out, t.Rus_name);
    Cell(out, ts_ ? v.Text : TrimDecimals(v.Text, 2));
    Cell(out, FormatNumber(v.AsFloat));
    out += "<td>" + std::to_string(v.Quality) + "</td>";
    out += reg >= 1 ? "<td>" + std::to_string(reg) + "</td>" : "<td> - </td>";
    TimeCell(out, v.Source_timestamp1);
    TimeCell(out, v.Server_timestamp1);
    TimeCell(out, t.last_time_enter_to_section_tx.load(std::memory_order_relaxed));
    out += t.section_tx_is_entered.load(std::memory_order_relaxed) ? kHeld : "<td>0</td>";
    out += "<td>" + std::to_string(t.Step_izm.load(std::memory_order_relaxed)) + "</td>";
    out += "</tr>";
  }

  bool ts_;
  GroupFilter filter_;
  int kol_;
  int n_ = 1;
  int row_ = 0;
  TDateTime last_t_ = 0;
  std::string last_text_;
};

}  // namespace

std::string TrimDecimals(std::string_view text, int digits) {
  size_t sep = text.find('.');
  if (sep == std::string_view::npos) sep = text.find(',');
  if (sep == std::string_view::npos) return std::string(text);
  const size_t keep = sep + 1 + static_cast<size_t>(digits < 0 ? 0 : digits);
  if (text.size() <= keep) return std::string(text);
  // An exponent that follows the digits stays: 1.00000001168609E-7 is 1.00E-7.
  auto digit = [&](size_t i) { return i < text.size() && text[i] >= '0' && text[i] <= '9'; };
  size_t exp = sep + 1;
  while (digit(exp)) ++exp;
  const size_t mantissa_end = exp;
  if (exp < text.size() && (text[exp] == 'E' || text[exp] == 'e')) {
    size_t d = exp + 1;
    if (d < text.size() && (text[d] == '+' || text[d] == '-')) ++d;
    if (digit(d)) {
      if (mantissa_end <= keep) return std::string(text);
      return std::string(text.substr(0, keep)).append(text.substr(exp));
    }
  }
  return std::string(text.substr(0, keep));
}

WebPageStream WebPageTags(const std::string& document, const std::string& kind, const std::string& query) {
  auto page = std::make_shared<TagsPage>(kind, query);
  TPage tail{"</table>", "<p><a href=\"log.php\">Включение/выключение логгирования</a></p>"};
  WebPageFooter(document, tail);
  return WebStreamedPage(page->Head(document), [page](std::string& out) { return page->Next(out); }, tail);
}

}  // namespace tamrel
