// The day journal, the measurement archive and the alarm messages pages. The two day pages
// share the date form; their files lie in the day folders of the archives.
#include <sys/stat.h>

#include <cstdio>
#include <memory>

#include "core/codepage.h"
#include "core/consumers.h"
#include "core/numfmt.h"
#include "web_interface/page_frame.h"
#include "web_interface/pages.h"
#include "web_interface/router.h"

namespace tamrel {

namespace {

constexpr const char* kMonthNames[13] = {"",       "январь",  "февраль", "март",
                                         "апрель", "май",     "июнь",    "июль",
                                         "август", "сентябрь", "октябрь", "ноябрь",
                                         "декабрь"};

struct DayChoice {
  int year = 0, month = 0, day = 0;
};

// The component of `key` in the query, or `fallback` when the key is missing or its value is
// not a whole number.
int QueryComponent(const std::string& query, const std::string& key, int fallback) {
  const size_t pos = query.find(key);
  if (pos == std::string::npos) return fallback;
  size_t end = query.find('&', pos);
  if (end == std::string::npos) end = query.size();
  long long v = 0;
  const std::string text = query.substr(pos + key.size(), end - pos - key.size());
  if (!ParseInteger(text, v) || v < -2147483647LL || v > 2147483647LL) return fallback;
  return static_cast<int>(v);
}

DayChoice ChooseDay(const std::string& query) {
  DateTimeParts today;
  DecodeDateTime(Now(), today);
  DayChoice d;
  d.year = QueryComponent(query, "p_year=", today.year);
  d.month = QueryComponent(query, "p_mounth=", today.month);
  d.day = QueryComponent(query, "p_day=", today.day);
  return d;
}

void Options(int from, int to, int chosen, bool month_names, TPage& page) {
  for (int v = from; v <= to; ++v) {
    const std::string label = month_names ? kMonthNames[v] : std::to_string(v);
    page.push_back(std::string(v == chosen ? "<OPTION selected value = " : "<OPTION value = ") +
                   std::to_string(v) + ">" + label);
  }
}

// The date form; false when the chosen date does not exist (the page ends after the form).
bool DateForm(const char* action, const DayChoice& d, TPage& page) {
  DateTimeParts today;
  DecodeDateTime(Now(), today);
  page.push_back(std::string("<FORM ACTION=") + action + " METHOD=GET>");
  page.push_back("<SELECT NAME=p_year>");
  Options(2014, today.year, d.year, false, page);
  page.push_back("</SELECT>");
  page.push_back("<SELECT NAME=p_mounth size=1 VALUE=2>");
  Options(1, 12, d.month, true, page);
  page.push_back("</SELECT>");
  page.push_back("<SELECT NAME=p_day>");
  Options(1, 31, d.day, false, page);
  page.push_back("</SELECT>");
  page.push_back("</SELECT>");
  page.push_back("<input type=\"submit\" value=\"Отобразить данные!\">");
  page.push_back("</FORM>");
  WebPageBannerToRow(page);
  return IsValidDate(d.year, d.month, d.day);
}

std::string DateText(const DayChoice& d) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d-%02d-%04d", d.day, d.month, d.year);
  return buf;
}

bool FileExists(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The lines of a day file (CR LF or LF), in the system's ANSI code page, one at a time as the
// page is sent; a file that exists but cannot be read raises.
class DayFileLines {
 public:
  explicit DayFileLines(const std::string& path) : file_(path) {}

  // The next line, in UTF-8; false after the last.
  bool Next(std::string& line) {
    for (;;) {
      const size_t end = buf_.find('\n', pos_);
      if (end != std::string::npos) return Take(end, end + 1, line);
      buf_.erase(0, pos_);
      pos_ = 0;
      if (!file_.Read(buf_, kWebPieceBytes)) break;
    }
    if (pos_ >= buf_.size()) return false;
    return Take(buf_.size(), buf_.size(), line);
  }

 private:
  bool Take(size_t end, size_t next, std::string& line) {
    size_t cut = end;
    if (cut > pos_ && buf_[cut - 1] == '\r') --cut;
    line = Cp1251ToUtf8(std::string_view(buf_).substr(pos_, cut - pos_));
    pos_ = next;
    return true;
  }

  TWebFile file_;
  std::string buf_;
  size_t pos_ = 0;
};

std::string DayFile(const DayChoice& d, const char* name) {
  return Consumers().archive->Day_file_path(d.year, d.month, d.day, name);
}

void NoFile(const std::string& path, TPage& page) {
  page.push_back("</h2>Нет файла " + HtmlEscape(path) + "</h2>");
}

// The column names of the archive table: the quoted texts of its first line.
std::vector<std::string> QuotedNames(const std::string& line) {
  std::vector<std::string> names;
  size_t i = 0;
  while (i < line.size()) {
    const char q = line[i];
    if (q != '"' && q != '\'') {
      ++i;
      continue;
    }
    const size_t end = line.find(q, i + 1);
    if (end == std::string::npos) break;
    names.push_back(line.substr(i + 1, end - i - 1));
    i = end + 1;
  }
  return names;
}

std::string ArchiveField(const std::string& field) {
  double v;
  if (!ParseNumber(field, v)) return HtmlEscape(field);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", v);
  return buf;
}

// The part both day pages share: the frame's header and the date form, then the heading and
// the opening of the table; the day file's lines to come, or null when the page ends after
// the head (a date that does not exist, or no file for the day, which is named).
std::shared_ptr<DayFileLines> DayFilePage(const std::string& document, const std::string& query,
                                          const char* action, const char* file, const char* heading,
                                          TPage& page) {
  WebPageHeader(document, page);
  const DayChoice d = ChooseDay(query);
  if (!DateForm(action, d, page)) return nullptr;
  const std::string path = DayFile(d, file);
  if (!FileExists(path)) {
    NoFile(path, page);
    return nullptr;
  }
  auto lines = std::make_shared<DayFileLines>(path);
  page.push_back(std::string("<h9>") + heading + DateText(d) + "</h9>");
  page.push_back("<table>");
  return lines;
}

// The page's last lines: the table's end when there is one, then the footer.
TPage DayPageTail(const std::string& document, bool table) {
  TPage tail;
  if (table) tail.push_back("</table>");
  WebPageFooter(document, tail);
  return tail;
}

}  // namespace

WebPageStream WebPageReg(const std::string& document, const std::string& query) {
  TPage head;
  auto lines = DayFilePage(document, query, "reg.php", "reg.txt", "Журнал за ", head);
  if (!lines) return WebStreamedPage(head, nullptr, DayPageTail(document, false));
  head.push_back("<tr><th>№</th><th>Время         Событие      </th></tr>");
  auto rows = [lines, n = size_t(0), line = std::string()](std::string& out) mutable {
    if (!lines->Next(line)) return false;
    ++n;
    out += n % 2 ? "\r\n<tr class=\"odd\"><td>" : "\r\n<tr class=\"even\"><td>";
    out += std::to_string(n);
    out += "</td><td>";
    AppendHtmlCp1251(out, line);
    out += "</td></tr>";
    return true;
  };
  return WebStreamedPage(head, std::move(rows), DayPageTail(document, true));
}

WebPageStream WebPageArch(const std::string& document, const std::string& query) {
  TPage head;
  auto lines = DayFilePage(document, query, "arch.php", "archiv.csv", "Отчет за ", head);
  if (!lines) return WebStreamedPage(head, nullptr, DayPageTail(document, false));
  // The column names come from the first line; the table has its head row only when a row
  // of values follows it.
  std::string names, first;
  if (lines->Next(names) && lines->Next(first)) {
    std::string row = "<tr><th>№</th>";
    for (const std::string& name : QuotedNames(names)) row += "<th>" + HtmlEscape(name) + "</th>";
    row += "</tr>";
    head.push_back(std::move(row));
  } else {
    lines = nullptr;
  }
  auto rows = [lines, n = size_t(0), line = std::move(first)](std::string& out) mutable {
    if (!lines || (n > 0 && !lines->Next(line))) return false;
    ++n;
    std::string row = n % 2 ? "\r\n<tr class=\"even\">" : "\r\n<tr class=\"odd\">";
    row += "<td>" + std::to_string(n) + "</td>";
    size_t start = 0;
    for (size_t semi = line.find(';'); semi != std::string::npos; semi = line.find(';', start)) {
      row += "<td>" + ArchiveField(line.substr(start, semi - start)) + "</td>";
      start = semi + 1;
    }
    row += "</tr>";
    AppendCp1251(out, row);
    return true;
  };
  return WebStreamedPage(head, std::move(rows), DayPageTail(document, true));
}

void WebAlarmRows(const std::vector<TAlarm_Out>& rows, TPage& page) {
  page.push_back("<table>");
  page.push_back("<tr><th>№</th><th>Время</th><th>Приоритет</th><th>Сообщение</th></tr>");
  for (size_t i = 0; i < rows.size(); ++i) {
    const size_t n = i + 1;
    const TAlarm_Out& a = rows[i];
    page.push_back(std::string(n % 2 ? "<tr class=\"even\">" : "<tr class=\"odd\">") + "<td>" +
                   std::to_string(n) + "</td><td>" +
                   HtmlEscape(FormatDateTime("dd-mm-yy hh:nn:ss", a.Date)) + "</td><td>" +
                   std::to_string(a.Priority) + "</td><td>" + HtmlEscape(a.Message_alarm) +
                   "</td></tr>");
  }
  page.push_back("</table>");
}

void WebPageAlarm(const std::string& kind, const std::string& query, TPage& page) {
  (void)kind, (void)query;
  static const std::vector<TAlarm_Out> kNoMessages;  // Alarm_out_arr: nothing fills it
  WebAlarmRows(kNoMessages, page);
}

}  // namespace tamrel
