/*
 * Renders the alarm table as a JSON grid document, incrementally. Each pass asks the table only
 * for the rows changed since the version it last saw, gives each row a place (or none) and a
 * cached record string, reorders when a place moved, and publishes an immutable snapshot under a
 * mutex. Readers take the snapshot pointer under that mutex; the first of them concatenates the
 * text, once per snapshot. Alarms_to_JSON must run on one thread only, because the per-row vectors
 * and ordered_ are unguarded.
 */
#include "archive/alarm_grid.h"

#include <array>
#include <exception>

#include "archive/alarm_codes.h"
#include "archive/alarm_table.h"
#include "core/datetime.h"
#include "core/json_text.h"
#include "core/tag.h"

namespace tamrel {

namespace {

// Places of a listed row: the active rows by round (unacknowledged first) and state, then the
// cleared ones.
constexpr int kStates = 7;
// Places 0..6 hold unacknowledged active rows, 7..13 acknowledged active ones, and 14 cleared rows
// that wait for acknowledgement. For example, an unacknowledged row with importance 10 takes place
// 1, and once acknowledged it takes place 8.
constexpr int kCleared = 2 * kStates;
constexpr int kPlaces = kCleared + 1;

int PlaceOf(const TAlarms_tek& r) {
  if (r.Now_alarm) {
    for (int s = 0; s < kStates; ++s)
      if (r.importance == TAlarmGrid::kAlarm_state_order[s]) return (r.Kvitir_need ? 0 : kStates) + s;
    // An active row whose code is not in kAlarm_state_order, such as a discrete raise with its own
    // importance above 3, is not listed.
    return -1;
  }
  return r.Kvitir_need && r.In_Norm ? kCleared : -1;
}

// "dd.mm.yyyy hh:nn:ss.zzz" (the grid's own format, written without the pattern engine).
std::string GridTime(TDateTime t) {
  DateTimeParts p;
  // A time that does not decode is shown with the fixed fallback parts.
  if (!DecodeDateTime(t, p)) p = DateTimeParts{1899, 12, 30, 0, 0, 0, 0, 7};
  // Fixed template of 23 characters plus the terminator. put writes digits from right to left at
  // fixed offsets, so put(20, 7, 3) gives "007"; a wider value keeps only its low digits.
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
std::string AnalogVal(const TAlarmRowValue& v) {
  // 192 is the same good quality that the alarm table tests with kGoodQuality.
  return v.Quality == 192 ? FormatFixed2(v.AsFloat) : v.Text;
}

std::string ActiveVal(const TAlarms_tek& r, const TAlarmRowValue& v) {
  // Codes below 10 are discrete states, so the value text is read as "1" or "0".
  if (r.importance < 10) {
    if (v.Text == "1") return "Включен";
    if (v.Text == "0") return "Отключен !";
    return "??";
  }
  return AnalogVal(v);
}

std::string ClearedVal(const TAlarms_tek& r, const TAlarmRowValue& v) {
  if (!Core().ValidTag(r.nomer_tx)) return "??";
  if (Core().Tx_arr[r.nomer_tx].diskr_perem) {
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

// The record of a row, ended by "  }," and CR LF.
std::string RenderRecord(const TAlarmGridRow& g, bool active) {
  const TAlarms_tek& r = g.r;
  std::string out;
  out.reserve(420);
  const std::string nomer = std::to_string(r.nomer_tx);
  out += "  {";
  out += kEol;
  Member(out, "importance");
  out += std::to_string(r.importance);
  out += ",";
  out += kEol;
  StringMember(out, "Zagolovok", r.Zagolovok);
  StringMember(out, "Text", r.Text);
  // Active rows put time_b (the start) before nomer_tx. Cleared rows put nomer_tx first and show
  // time_e under the same key "time_b".
  StringMember(out, "Val", active ? ActiveVal(r, g.value) : ClearedVal(r, g.value));
  if (active) {
    StringMember(out, "time_b", GridTime(r.time_b));
    StringMember(out, "nomer_tx", nomer);
  } else {
    StringMember(out, "nomer_tx", nomer);
    StringMember(out, "time_b", GridTime(r.time_e));
  }
  out += "    \"w2ui\": {\"style\": \"background-color: ";
  AppendJsonEscaped(out, r.color_1);
  // Bold marks a row that still waits for acknowledgement.
  out += r.Kvitir_need ? "; font-weight: bold; \"}" : "; font-weight: normal; \"}";
  out += kEol;
  out += "  },";
  out += kEol;
  return out;
}

}  // namespace

// The document of one rebuild: the records in their order and the time of the pass; its
// text is put together at the first read.
struct TAlarmGrid::Published {
  std::shared_ptr<const std::vector<Record>> records;
  std::string upd;
  std::once_flag once;
  std::shared_ptr<const std::string> text;

  std::shared_ptr<const std::string> Text() {
    // call_once makes the first reader build the text while any concurrent readers wait; later
    // reads return the cached pointer. The mutex is not held here.
    std::call_once(once, [this] {
      auto doc = std::make_shared<std::string>();
      std::string& out = *doc;
      size_t size = 128 + upd.size();
      for (const Record& r : *records) size += r->size();
      out.reserve(size);
      out += "{";
      out += kEol;
      out += "\"records\": [";
      out += kEol;
      for (const Record& r : *records) out += *r;
      // The document then ends with "},\r\n", so size-3 is that comma.
      if (!records->empty()) out.erase(out.size() - 3, 1);  // the comma after the last record
      out += "],";
      out += kEol;
      out += "\"total\": " + std::to_string(records->size()) + ",";
      out += kEol;
      out += "\"upd\": ";
      AppendJsonQuoted(out, upd);
      out += kEol;
      out += "}";
      out += kEol;
      text = std::move(doc);
    });
    return text;
  }
};

void TAlarmGrid::Alarms_to_JSON(const TAlarmTable& table) {
  // ClearBusy resets the flag on every exit, including an exception from GridChanges.
  busy_.store(true);
  struct ClearBusy {
    std::atomic<bool>& b;
    ~ClearBusy() { b.store(false); }
  } clear_busy{busy_};
  TAlarmGridChanges changes;
  table.GridChanges(build_, version_, changes);
  bool order_changed = false, records_changed = false;
  // On a new table build, or on the very first pass (ordered_ still null even when both build
  // counts are 0), the per-row state is reset to slots 0..kol, all unlisted and without a record,
  // and the order is redone.
  if (changes.build != build_ || !ordered_) {
    build_ = changes.build;
    place_.assign(static_cast<size_t>(changes.kol) + 1, -1);
    record_.assign(static_cast<size_t>(changes.kol) + 1, nullptr);
    order_changed = true;
  }
  version_ = changes.version;
  // Outside the table's lock: the records of the rows that changed.
  int rendered = 0;
  for (const TAlarmGridRow& g : changes.rows) {
    // Rows outside the current sizing are ignored rather than indexed.
    if (g.row < 1 || static_cast<size_t>(g.row) >= place_.size()) continue;
    int place = PlaceOf(g.r);
    Record record;
    if (place >= 0) {
      // A row that cannot be rendered is left out; the others still are.
      try {
        record = std::make_shared<const std::string>(RenderRecord(g, place < kCleared));
        ++rendered;
      } catch (const std::exception&) {
        place = -1;
      }
    }
    const size_t k = static_cast<size_t>(g.row);
    order_changed = order_changed || place != place_[k];
    // A row that stays unlisted and had no record changes nothing, so an unchanged grid publishes
    // the same ordered_ again.
    records_changed = records_changed || record || record_[k];
    place_[k] = place;
    record_[k] = std::move(record);
  }
  if (order_changed) {
    // Each place in row order.
    std::array<std::vector<int>, kPlaces> at;
    // This is a bucket sort: each place gathers its rows in row number order, and the buckets are
    // joined in place order. For example, rows 5 and 2 in place 1 and row 3 in place 0 give the
    // order 3, 2, 5.
    for (size_t k = 1; k < place_.size(); ++k)
      if (place_[k] >= 0) at[static_cast<size_t>(place_[k])].push_back(static_cast<int>(k));
    order_.clear();
    for (const auto& rows : at) order_.insert(order_.end(), rows.begin(), rows.end());
  }
  if (order_changed || records_changed) {
    // A new vector is made instead of editing ordered_, because snapshots already published still
    // share the old one.
    auto records = std::make_shared<std::vector<Record>>();
    records->reserve(order_.size());
    for (int k : order_) records->push_back(record_[static_cast<size_t>(k)]);
    ordered_ = std::move(records);
  }
  // A snapshot is published on every pass, even an unchanged one, so that upd always shows the
  // last pass time.
  auto published = std::make_shared<Published>();
  published->records = ordered_;
  published->upd = DateTimeToStr(table.Last_time_update_alarms());
  rendered_.store(rendered);
  std::lock_guard<std::mutex> g(mu_);
  published_ = std::move(published);
}

std::shared_ptr<const std::string> TAlarmGrid::Text() const {
  std::shared_ptr<Published> p;
  {
    std::lock_guard<std::mutex> g(mu_);
    // Only the pointer copy happens under mu_; the text is built outside it.
    p = published_;
  }
  return p ? p->Text() : nullptr;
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
    // The document ends with CR LF, so the loop stops at p == size and yields no trailing empty
    // line; a final part without CR LF is taken as it stands.
    const size_t e = t->find("\r\n", p);
    lines.push_back(t->substr(p, e - p));
    if (e == std::string::npos) break;
    p = e + 2;
  }
  return lines;
}

}  // namespace tamrel
