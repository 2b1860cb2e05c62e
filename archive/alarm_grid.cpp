#include "archive/alarm_grid.h"

#include <exception>

#include "archive/alarm_codes.h"
#include "archive/alarm_table.h"
#include "core/json_text.h"
#include "core/datetime.h"
#include "core/tag.h"

namespace tamrel {

namespace {

// "dd.mm.yyyy hh:nn:ss.zzz" (the grid's own format, written without the pattern engine).
std::string GridTime(TDateTime t) {
  DateTimeParts p;
  if (!DecodeDateTime(t, p)) p = DateTimeParts{1899, 12, 30, 0, 0, 0, 0, 7};
  char b[24] = "00.00.0000 00:00:00.000";
  auto put = [&](int at, int v, int digits) {
    for (int k = digits - 1; k >= 0; --k, v /= 10) b[at + k] = static_cast<char>('0' + v % 10);
  };
  put(0, p.day, 2);
  put(3, p.month, 2);
  put(6, p.year, 4);
  put(11, p.hour, 2);
  put(14, p.minute, 2);
  put(17, p.second, 2);
  put(20, p.msec, 3);
  return std::string(b, 23);
}

// The value of an analogue row: two decimals when good, else the value text.
std::string AnalogVal(const TagValue& v) {
  return v.Quality == 192 ? FormatFixed2(v.AsFloat) : v.Text;
}

std::string ActiveVal(const TAlarms_tek& r, const TagValue& v) {
  if (r.importance < 10) {
    if (v.Text == "1") return "Включен";
    if (v.Text == "0") return "Отключен !";
    return "??";
  }
  return AnalogVal(v);
}

std::string ClearedVal(const TAlarms_tek& r, const TagValue& v, bool discrete) {
  if (!Core().ValidTag(r.nomer_tx)) return "??";
  if (discrete) {
    if (v.Text == "0") return "Отключен";
    if (v.Text == "1") return "Включен";
    return "??";
  }
  return AnalogVal(v);
}

const char kEol[] = "\r\n";

// A member line: three blanks, "name": value and a comma.
void Member(std::string& out, const char* name) {
  out += "   \"";
  out += name;
  out += "\": ";
}
void StringMember(std::string& out, const char* name, std::string_view value) {
  Member(out, name);
  AppendJsonQuoted(out, value);
  out += ",";
  out += kEol;
}

void AppendRecord(std::string& out, const TAlarms_tek& r, bool active) {
  TagValue v;
  bool discrete = false;
  if (Core().ValidTag(r.nomer_tx)) {
    const Tx2& t = Core().Tx_arr[r.nomer_tx];
    v = t.Value();
    discrete = t.diskr_perem;
  }
  const std::string nomer = std::to_string(r.nomer_tx);
  out += "  {";
  out += kEol;
  Member(out, "importance");
  out += std::to_string(r.importance);
  out += ",";
  out += kEol;
  StringMember(out, "Zagolovok", r.Zagolovok);
  StringMember(out, "Text", r.Text);
  StringMember(out, "Val", active ? ActiveVal(r, v) : ClearedVal(r, v, discrete));
  if (active) {
    StringMember(out, "time_b", GridTime(r.time_b));
    StringMember(out, "nomer_tx", nomer);
  } else {
    StringMember(out, "nomer_tx", nomer);
    StringMember(out, "time_b", GridTime(r.time_e));
  }
  out += "    \"w2ui\": {\"style\": \"background-color: ";
  AppendJsonEscaped(out, r.color_1);
  out += r.Kvitir_need ? "; font-weight: bold; \"}" : "; font-weight: normal; \"}";
  out += kEol;
  out += "  },";
  out += kEol;
}

}  // namespace

void TAlarmGrid::Alarms_to_JSON(const TAlarmTable& table) {
  busy_.store(true);
  struct ClearBusy {
    std::atomic<bool>& b;
    ~ClearBusy() { b.store(false); }
  } clear_busy{busy_};
  auto doc = std::make_shared<std::string>();
  std::string& out = *doc;
  out += "{";
  out += kEol;
  out += "\"records\": [";
  out += kEol;
  int total = 0;
  table.VisitRows([&](const std::vector<TAlarms_tek>& rows) {
    const int n = static_cast<int>(rows.size()) - 2;
    // One sweep sorts the listed rows into their places: 2 rounds x 7 states, then cleared.
    std::vector<int> active[2][7];
    std::vector<int> cleared;
    for (int k = 1; k <= n; ++k) {
      const TAlarms_tek& r = rows[static_cast<size_t>(k)];
      if (r.Now_alarm) {
        for (int s = 0; s < 7; ++s)
          if (r.importance == kAlarm_state_order[s]) active[r.Kvitir_need ? 0 : 1][s].push_back(k);
      } else if (r.Kvitir_need && r.In_Norm) {
        cleared.push_back(k);
      }
    }
    size_t listed = cleared.size();
    for (auto& round : active)
      for (auto& state : round) listed += state.size();
    out.reserve(listed * 420 + 128);
    auto emit = [&](int k, bool is_active) {
      // A row that cannot be rendered is left out; the others still are.
      const size_t mark = out.size();
      try {
        AppendRecord(out, rows[static_cast<size_t>(k)], is_active);
        ++total;
      } catch (const std::exception&) {
        out.resize(mark);
      }
    };
    for (auto& round : active)
      for (auto& state : round)
        for (int k : state) emit(k, true);
    for (int k : cleared) emit(k, false);
  });
  if (total > 0) out.erase(out.size() - 3, 1);  // the comma after the last record
  out += "],";
  out += kEol;
  out += "\"total\": " + std::to_string(total) + ",";
  out += kEol;
  out += "\"upd\": ";
  AppendJsonQuoted(out, DateTimeToStr(table.Last_time_update_alarms()));
  out += kEol;
  out += "}";
  out += kEol;
  std::lock_guard<std::mutex> g(mu_);
  text_ = std::move(doc);
}

std::shared_ptr<const std::string> TAlarmGrid::Text() const {
  std::lock_guard<std::mutex> g(mu_);
  return text_;
}

std::string TAlarmGrid::Document() const {
  auto t = Text();
  return t ? *t : std::string();
}

std::vector<std::string> TAlarmGrid::Lines() const {
  std::vector<std::string> lines;
  auto t = Text();
  if (!t) return lines;
  size_t p = 0;
  while (p < t->size()) {
    const size_t e = t->find("\r\n", p);
    lines.push_back(t->substr(p, e - p));
    if (e == std::string::npos) break;
    p = e + 2;
  }
  return lines;
}

}  // namespace tamrel
