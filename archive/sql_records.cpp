/*
 * Composes INSERT texts for the archive database and appends them to list_. Each public method
 * gives up quietly unless the archive flag is on and settings element 0 exists. Every value is
 * quoted by a Quoting built from those settings. Event texts go to the event table and its "_last"
 * twin, with the same values, in one AddAll call.
 */
#include "archive/sql_records.h"

#include <cmath>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/display_name.h"
#include "core/numfmt.h"
#include "core/tag.h"
#include "core/utils.h"
#include "core/value_texts.h"

namespace tamrel {

namespace {

// Column limits: a text of n characters or more keeps its first n - 1.
constexpr int kGroupLimit = 100;
constexpr int kSubGroupLimit = 100;
constexpr int kObjectLimit = 200;
constexpr int kMessageLimit = 250;
constexpr int kDispatcherLimit = 100;

// The settings element 0 governs every record; nullptr when there is none.
const Tdatabase_connection_zeos* ArchiveSettings() {
  // With no archive settings, every record is dropped without any text being built.
  const TProjectConfig& c = Config();
  if (c.DB_archive_cfg.empty()) return nullptr;
  return &c.DB_archive_cfg.front();
}

bool DbArchiveOn() { return Core().Use_DB_archive.load(std::memory_order_relaxed); }

void DoubleEvery(std::string& s, std::string_view what) {
  // This guard is needed: with an empty pattern the compare always matches and i never advances,
  // so the loop would never end.
  if (what.empty()) return;
  std::string out;
  out.reserve(s.size() + 4);
  size_t i = 0;
  // Matches are found left to right and skipped whole, so they never overlap. With pattern "'",
  // the text "it's" becomes "it''s".
  while (i < s.size()) {
    if (s.compare(i, what.size(), what) == 0) {
      out.append(what);
      out.append(what);
      i += what.size();
    } else {
      out.push_back(s[i++]);
    }
  }
  s.swap(out);
}

// How the values of one record are put between quotes.
class Quoting {
 public:
  // kav_ wraps each value and may be empty, while quote_ falls back to an apostrophe. So with an
  // empty kav_val, values get no surrounding quotes but their apostrophes are still doubled.
  explicit Quoting(const Tdatabase_connection_zeos& cfg)
      : kav_(cfg.kav_val), quote_(cfg.kav_val.empty() ? std::string("'") : cfg.kav_val),
        mysql_(cfg.Protocol == "mysql") {}
  // A text field: cut, backslashes doubled for mysql, quotes doubled, then quoted.
  std::string Text(std::string_view text, int limit) const {
    // The text is cut before it is escaped, so a doubled quote is never split from its twin by the
    // limit.
    std::string s = Cut_str(text, limit);
    if (mysql_) s = Escape_backslash(s, false);
    return Value(s);
  }
  // Any other value: quotes doubled, then quoted.
  std::string Value(std::string s) const {
    DoubleEvery(s, quote_);
    return kav_ + s + kav_;
  }

 private:
  std::string kav_;
  std::string quote_;
  bool mysql_;
};

std::string Milliseconds(TDateTime time) { return FormatDateTime("zzz", time); }

// Each column constant ends in "VALUES (", so this only joins the already quoted values with ", "
// and closes with ");". The order of the values must match the order of the columns.
std::string EventInsert(const std::string& table, const char* columns,
                        const std::vector<std::string>& values) {
  std::string s = "INSERT INTO " + table + columns;
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) s += ", ";
    s += values[i];
  }
  s += ");";
  return s;
}

const char kEventTable[] = "events_log";
// The alarm list has disp_ev and the change list does not. So alarm records carry nine values and
// change records eight.
const char kAlarmColumns[] =
    " (millisec_p, dt_p, group_ev, sub_group_ev, object_ev, message_ev, disp_ev, importance, "
    "value_ev) VALUES (";
const char kChangeColumns[] =
    " (millisec_p, dt_p, group_ev, sub_group_ev, object_ev, message_ev, importance, value_ev) "
    "VALUES (";

}  // namespace

void TSqlRecords::Event_to_db_alarm(const std::string& group, const std::string& sub_group,
                                    const std::string& object_name, TDateTime time,
                                    const std::string& message, const std::string& dispatcher,
                                    int importance, int value) {
  if (!DbArchiveOn()) return;
  const Tdatabase_connection_zeos* cfg = ArchiveSettings();
  if (!cfg) return;
  const Quoting q(*cfg);
  const std::vector<std::string> values = {
      q.Value(Milliseconds(time)),
      q.Value(FormatDateTime(cfg->format_for_reg_date_time, time)),
      q.Text(group, kGroupLimit),
      q.Text(sub_group, kSubGroupLimit),
      q.Text(object_name, kObjectLimit),
      q.Text(message, kMessageLimit),
      q.Text(dispatcher, kDispatcherLimit),
      q.Value(std::to_string(importance)),
      q.Value(std::to_string(value)),
  };
  const std::string table(kEventTable);
  // Both texts go in one AddAll call, events_log first and then events_log_last.
  list_.AddAll({EventInsert(table, kAlarmColumns, values),
                EventInsert(table + "_last", kAlarmColumns, values)});
}

void TSqlRecords::Event_to_db_change(int n, TDateTime time) {
  // ValidTag is checked before Tx_arr is indexed with n.
  if (!DbArchiveOn() || !Core().ValidTag(n)) return;
  const Tdatabase_connection_zeos* cfg = ArchiveSettings();
  if (!cfg) return;
  const Tx2& t = Core().Tx_arr[n];
  const double v = t.Value().AsFloat;
  std::string message;
  // The value is read once. 1 takes Text1, 0 takes Text0, each falling back to a built-in word
  // when empty. Any other value leaves the message empty.
  if (v == 1) message = t.Text1.empty() ? "Включение" : t.Text1;
  else if (v == 0) message = t.Text0.empty() ? "Отключение" : t.Text0;
  const Quoting q(*cfg);
  const std::vector<std::string> values = {
      q.Value(Milliseconds(time)),
      q.Value(FormatDateTime(cfg->format_for_reg_date_time, time)),
      q.Text(t.Obj_Rus_Name, kGroupLimit),
      q.Text(t.Pod_Group, kSubGroupLimit),
      q.Text(TagDisplayName(t), kObjectLimit),
      q.Text(message, kMessageLimit),
      q.Value(std::to_string(t.importance)),
      q.Value(std::to_string(TruncToInt32(v))),
  };
  const std::string table(kEventTable);
  list_.AddAll({EventInsert(table, kChangeColumns, values),
                EventInsert(table + "_last", kChangeColumns, values)});
}

void TSqlRecords::Write_chg_to_db(int n, uint8_t quality, double value, TDateTime time) {
  if (!DbArchiveOn() || !Core().ValidTag(n)) return;
  const int id_p = Core().Tx_arr[n].id_p.load(std::memory_order_relaxed);
  // A tag with no positive id_p writes no change record. For example, id_p 47 goes to table chg_2,
  // since 47 / 20 is 2.
  if (id_p <= 0) return;
  const Tdatabase_connection_zeos* cfg = ArchiveSettings();
  if (!cfg) return;
  const Quoting q(*cfg);
  std::string s = "INSERT INTO chg_" + std::to_string(id_p / 20) +
                  " (dt_p, id_p, val_p, quality_p, periodik_p, millisec_p) VALUES (";
  s += q.Value(FormatDateTime(cfg->format_for_reg_date_time, time));
  s += ", " + std::to_string(id_p);
  // Value, id and quality are written as bare numbers, not quoted, and periodik_p is always 0.
  s += ", " + FormatNumber(value);
  s += ", " + std::to_string(quality);
  // The millisecond text is turned into a number here, so a text such as "045" is stored as 45.
  s += ", 0, " + std::to_string(std::stoi(Milliseconds(time)));
  s += ");";
  list_.Add(std::move(s));
}

}  // namespace tamrel
