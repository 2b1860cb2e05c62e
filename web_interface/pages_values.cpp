// The current values pages: the object filter form and one table row per tag of the kind.
#include "core/numfmt.h"
#include "core/tag.h"
#include "web_interface/page_frame.h"
#include "web_interface/pages.h"
#include "web_interface/tx_groups.h"

namespace tamrel {

namespace {

// One cell with its text escaped.
void Cell(std::string& line, std::string_view text) {
  line += "<td>";
  AppendHtml(line, text);
  line += "</td>";
}

// A time cell ("dd-mm-yyyy hh:nn:ss.zzz"). Many tags share a time (never set, or set by the
// same restore), so the last text is kept for the next cell.
void TimeCell(std::string& line, TDateTime t, TDateTime& last_t, std::string& last_text) {
  if (t != last_t || last_text.empty()) {
    last_t = t;
    last_text = DateTimeToStrMs(t);
  }
  Cell(line, last_text);
}

}  // namespace

std::string TrimDecimals(std::string_view text, int digits) {
  size_t sep = text.find('.');
  if (sep == std::string_view::npos) sep = text.find(',');
  if (sep == std::string_view::npos) return std::string(text);
  const size_t keep = sep + 1 + static_cast<size_t>(digits < 0 ? 0 : digits);
  if (text.size() <= keep) return std::string(text);
  return std::string(text.substr(0, keep));
}

void WebPageTags(const std::string& kind, const std::string& query, TPage& page) {
  const bool ts = kind == "ts";
  const bool all = query.empty() || query == "p_ti=all";
  page.push_back(ts ? "<FORM ACTION=tstek.php METHOD=GET>" : "<FORM ACTION=titek.php METHOD=GET>");
  page.push_back("<h7>Выберите объект</h7>");
  page.push_back("<SELECT NAME=p_ti>");
  page.push_back(all ? "<OPTION selected value = all>Все" : "<OPTION value = all>Все");
  const TTxGroupTable& groups = TxGroups();
  for (int g = 1; g <= groups.Kol_tx_groups; ++g) {
    const TTx_groups& gr = groups.Tx_groups_arr[static_cast<size_t>(g)];
    const bool sel = query == "p_ti=" + gr.Name_gr_En;
    page.push_back(std::string(sel ? "<OPTION selected value = " : "<OPTION value = ") +
                   HtmlEscape(gr.Name_gr_En) + ">" + HtmlEscape(gr.Name_gr_RUS));
  }
  page.push_back("</SELECT>");
  page.push_back("<input type=\"submit\" value=\"Отобразить данные!\">");
  page.push_back("</FORM>");
  WebPageBannerToRow(page);
  page.push_back("<table>");
  page.push_back(std::string("<tr><th>№</th><th>Объект</th><th>Имя переменной</th><th>") +
                 (ts ? "Имя Сигнала" : "Имя измерения") +
                 "</th><th>Значение</th><th>AsFloat</th><th>q</th><th>Адр.</th>"
                 "<th>Время источника</th><th>Время сервера</th><th>Время крит. секц.</th>"
                 "<th>состояние крит. секц.</th><th>step</th></tr>");
  const std::string wanted = all ? std::string() : query;
  CoreContext& c = Core();
  const int kol = c.Kol_tx.load();
  int row = 0;
  TDateTime last_t = 0;
  std::string last_text;
  for (int n = 1; n <= kol; ++n) {
    const Tx2& t = c.Tx_arr[n];
    if (t.diskr_perem != ts) continue;
    if (!all && wanted != "p_ti=" + t.Obj_Eng_Name) continue;
    const TagValue v = t.Value();
    ++row;
    const int reg = t.MB_NomerReg.load(std::memory_order_relaxed);
    std::string line;
    line.reserve(512);
    line += row % 2 ? "<tr class=\"even\">" : "<tr class=\"odd\">";
    line += "<td>" + std::to_string(row) + "</td>";
    Cell(line, t.Obj_Rus_Name.empty() ? t.Obj_Eng_Name : t.Obj_Rus_Name);
    Cell(line, t.perem);
    Cell(line, t.Rus_name);
    Cell(line, ts ? v.Text : TrimDecimals(v.Text, 2));
    Cell(line, FormatNumber(v.AsFloat));
    line += "<td>" + std::to_string(v.Quality) + "</td>";
    line += reg >= 1 ? "<td>" + std::to_string(reg) + "</td>" : "<td> - </td>";
    TimeCell(line, v.Source_timestamp1, last_t, last_text);
    TimeCell(line, v.Server_timestamp1, last_t, last_text);
    TimeCell(line, t.last_time_enter_to_section_tx.load(std::memory_order_relaxed), last_t, last_text);
    line += t.section_tx_is_entered.load(std::memory_order_relaxed) ? "<td>Захвачена</td>" : "<td>0</td>";
    line += "<td>" + std::to_string(t.Step_izm.load(std::memory_order_relaxed)) + "</td>";
    line += "</tr>";
    page.push_back(std::move(line));
  }
  page.push_back("</table>");
  page.push_back("<p><a href=\"log.php\">Включение/выключение логгирования</a></p>");
}

}  // namespace tamrel
