#include "archive/alarm_grid.h"

#include <exception>

#include "archive/alarm_codes.h"
#include "archive/alarm_table.h"
#include "archive/json_text.h"
#include "core/datetime.h"
#include "core/tag.h"

namespace tamrel {

namespace {

constexpr const char* kGridTime = "dd.mm.yyyy hh:nn:ss.zzz";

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

std::string Member(const char* name, const std::string& json_value, bool last = false) {
  std::string s = "   \"";
  s += name;
  s += "\": ";
  s += json_value;
  if (!last) s += ',';
  return s;
}

void AppendRecord(std::vector<std::string>& out, const TAlarms_tek& r, bool active) {
  TagValue v;
  bool discrete = false;
  if (Core().ValidTag(r.nomer_tx)) {
    const Tx2& t = Core().Tx_arr[r.nomer_tx];
    v = t.Value();
    discrete = t.diskr_perem;
  }
  const std::string val = active ? ActiveVal(r, v) : ClearedVal(r, v, discrete);
  const std::string nomer = JsonQuoted(std::to_string(r.nomer_tx));
  std::vector<std::string> rec;
  rec.push_back("  {");
  rec.push_back(Member("importance", std::to_string(r.importance)));
  rec.push_back(Member("Zagolovok", JsonQuoted(r.Zagolovok)));
  rec.push_back(Member("Text", JsonQuoted(r.Text)));
  rec.push_back(Member("Val", JsonQuoted(val)));
  if (active) {
    rec.push_back(Member("time_b", JsonQuoted(FormatDateTime(kGridTime, r.time_b))));
    rec.push_back(Member("nomer_tx", nomer));
  } else {
    rec.push_back(Member("nomer_tx", nomer));
    rec.push_back(Member("time_b", JsonQuoted(FormatDateTime(kGridTime, r.time_e))));
  }
  const std::string style = "background-color: " + r.color_1 +
                            (r.Kvitir_need ? "; font-weight: bold; " : "; font-weight: normal; ");
  rec.push_back("    \"w2ui\": {\"style\": " + JsonQuoted(style) + "}");
  rec.push_back("  },");
  for (std::string& line : rec) out.push_back(std::move(line));
}

}  // namespace

void TAlarmGrid::Alarms_to_JSON(const TAlarmTable& table) {
  busy_.store(true);
  auto doc = std::make_shared<std::vector<std::string>>();
  std::vector<std::string>& out = *doc;
  out.push_back("{");
  out.push_back("\"records\": [");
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
    auto emit = [&](int k, bool is_active) {
      // A row that cannot be rendered is left out; the others still are.
      try {
        AppendRecord(out, rows[static_cast<size_t>(k)], is_active);
        ++total;
      } catch (const std::exception&) {
      }
    };
    for (auto& round : active)
      for (auto& state : round)
        for (int k : state) emit(k, true);
    for (int k : cleared) emit(k, false);
  });
  if (total > 0) out.back().pop_back();  // the comma after the last record
  out.push_back("],");
  out.push_back("\"total\": " + std::to_string(total) + ",");
  out.push_back("\"upd\": " + JsonQuoted(DateTimeToStr(table.Last_time_update_alarms())));
  out.push_back("}");
  {
    std::lock_guard<std::mutex> g(mu_);
    lines_ = std::move(doc);
  }
  busy_.store(false);
}

std::shared_ptr<const std::vector<std::string>> TAlarmGrid::Lines() const {
  std::lock_guard<std::mutex> g(mu_);
  return lines_;
}

std::string TAlarmGrid::Document() const {
  auto lines = Lines();
  std::string s;
  if (!lines) return s;
  for (const std::string& l : *lines) {
    s += l;
    s += "\r\n";
  }
  return s;
}

}  // namespace tamrel
