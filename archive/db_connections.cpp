/*
 * Keeps the project's database connection records, opens SQLite ones only while a process-wide
 * test switch is on, and runs queries and queued statements on a connection found by name. A
 * shared mutex guards the records vector: Load and Free take it exclusively, and every lookup
 * takes it shared, so the vector never changes under a running query. Each connection's timed lock
 * serializes work on its sqlite handle. A relaxed flag, set while that lock is held, lets the
 * status page see busy connections without locking.
 */
#include "archive/db_connections.h"

#include <sqlite3.h>
#include <strings.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstring>
#include <mutex>

#include "archive/capped_list.h"
#include "archive/dataset_json.h"
#include "core/config.h"
#include "core/log.h"

namespace tamrel {

namespace {

std::atomic<bool> g_open_for_tests{false};

// A lock held longer than this is not waited for: the operation gives up with a log line
// (the holder is still using the connection, so its lock is never taken away from it).
constexpr auto kLockWait = std::chrono::minutes(2);

const char kLog[] = "log_service.txt";

// Returns the value of the first parameter whose name matches key in any case and is followed
// directly by '='. For example, key "Database" and "database=plant.db" give "plant.db". Gives an
// empty string when nothing matches. The size check keeps p[n] in range, and a bare "Database"
// without '=' does not match.
std::string Parameter(const std::vector<std::string>& params, const char* key) {
  const size_t n = std::strlen(key);
  for (const std::string& p : params)
    if (p.size() > n && strncasecmp(p.c_str(), key, n) == 0 && p[n] == '=') return p.substr(n + 1);
  return {};
}

// Any declared type containing DATE or TIME, in any case, counts, so "datetime" and "TIMESTAMP"
// both do; a column without a declared type, such as an expression, gives null and is not a date.
bool IsDateType(const char* decl) {
  if (!decl) return false;
  std::string t(decl);
  for (char& c : t) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return t.find("DATE") != std::string::npos || t.find("TIME") != std::string::npos;
}

}  // namespace

struct TDbConnections::Connection {
  TDatabase_connections cfg;
  sqlite3* db = nullptr;                        // FDConnection_t: none until opened
  std::unique_ptr<TCappedTextList> SQLScrpts;   // the statement queue, with its own lock
  mutable std::timed_mutex section_t;           // the connection and its queries
  mutable std::atomic<bool> section_t_is_entered{false};
};

namespace {

// section_t_is_entered from the taking of section_t to its release: made after the lock
// and destroyed before it.
class EnteredMark {
 public:
  explicit EnteredMark(std::atomic<bool>& m) : m_(m) { m_.store(true, std::memory_order_relaxed); }
  ~EnteredMark() { m_.store(false, std::memory_order_relaxed); }
  EnteredMark(const EnteredMark&) = delete;
  EnteredMark& operator=(const EnteredMark&) = delete;

 private:
  std::atomic<bool>& m_;
};

}  // namespace

TDbConnections::TDbConnections() = default;
TDbConnections::~TDbConnections() { Free(); }

void TDbConnections::Unplug() {
  ConsumerSlot<IDbLocksView>& slot = StatusViews().db_locks;
  // Clears the slot only while it still points at this object, so one instance never detaches
  // another plugged in since.
  if (slot.IsSet() && &slot.Get() == this) slot.Set(nullptr);
}

std::vector<DbLockView> TDbConnections::Connections() {
  // Does not wait for the lock: while Load or Free holds it exclusively, the previous list comes
  // back, so the status page never blocks on a reload.
  std::shared_lock<std::shared_mutex> g(mu_, std::try_to_lock);
  std::lock_guard<std::mutex> last(last_mu_);
  if (!g.owns_lock()) return last_;
  last_.clear();
  for (size_t i = 0; i < conns_.size(); ++i) {
    const Connection& c = *conns_[i];
    DbLockView v;
    v.index = static_cast<int>(i) + 1;
    v.Name_c = c.cfg.Name_c;
    // Both marks are read without the locks they describe and may be stale when shown.
    v.section_t_is_entered = c.section_t_is_entered.load(std::memory_order_relaxed);
    v.section_t_for_SQLScrpts_list_is_entered = c.SQLScrpts && c.SQLScrpts->Held();
    last_.push_back(std::move(v));
  }
  return last_;
}

void TDbConnections::SetOpenConnectionsForTests(bool on) { g_open_for_tests.store(on); }
bool TDbConnections::OpenConnectionsForTests() { return g_open_for_tests.load(); }

void TDbConnections::Load(const TProjectConfig& cfg) {
  // Free runs before the exclusive lock is taken here, because Free takes the same lock itself and
  // a std::shared_mutex cannot be locked twice by one thread.
  Free();
  std::unique_lock<std::shared_mutex> g(mu_);
  // Copies records from 1 up to Kol_db_connections and never slot 0; the size bound stops early,
  // e.g. a count of 5 with 4 array entries copies records 1..3.
  for (int k = 1; k <= cfg.Kol_db_connections && k < static_cast<int>(cfg.Db_connections_arr.size());
       ++k) {
    auto c = std::make_unique<Connection>();
    c->cfg = cfg.Db_connections_arr[static_cast<size_t>(k)];
    conns_.push_back(std::move(c));
  }
  StatusViews().db_locks.Set(this);
}

void TDbConnections::Open_connections() {
  if (!g_open_for_tests.load()) return;
  std::unique_lock<std::shared_mutex> g(mu_);
  for (auto& c : conns_) {
    if (c->db) continue;
    if (strcasecmp(c->cfg.DB_driver.c_str(), "SQLite") != 0) {
      Write_log("Подключение к базе данных " + c->cfg.Name_c + ": драйвер " + c->cfg.DB_driver +
                    " не поддерживается",
                kLog);
      continue;
    }
    const std::string file = Parameter(c->cfg.Parameters, "Database");
    sqlite3* db = nullptr;
    // An empty Database value skips the open; otherwise the file is opened read-write in
    // serialized mode and created if missing.
    if (file.empty() || sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE |
                                                                SQLITE_OPEN_FULLMUTEX,
                                        nullptr) != SQLITE_OK) {
      Write_log("Подключение к базе данных " + c->cfg.Name_c + " не открыто: " +
                    (db ? sqlite3_errmsg(db) : "нет параметра Database"),
                kLog);
      // sqlite3 can hand back a handle even from a failed open; it carries the error text and
      // still has to be closed.
      if (db) sqlite3_close(db);
      continue;
    }
    c->db = db;
    // The queue exists only for opened connections, so statements sent to an unopened one are
    // dropped.
    c->SQLScrpts = std::make_unique<TCappedTextList>();
  }
}

void TDbConnections::Free() {
  Unplug();
  std::unique_lock<std::shared_mutex> g(mu_);
  for (auto& c : conns_) {
    // Waits without a time limit for a query running on this connection before its handle is
    // closed.
    std::lock_guard<std::timed_mutex> lk(c->section_t);
    EnteredMark entered(c->section_t_is_entered);
    if (c->db) sqlite3_close(c->db);
    c->db = nullptr;
    c->SQLScrpts.reset();
  }
  conns_.clear();
}

void TDbConnections::ExecSQL_on_connection(const std::string& name, const std::string& sql) {
  std::shared_lock<std::shared_mutex> g(mu_);
  for (auto& c : conns_) {
    // Only the first record of that name is used; with no such record or no queue the statement is
    // dropped.
    if (c->cfg.Name_c != name) continue;
    if (c->SQLScrpts) c->SQLScrpts->Add(sql);
    return;
  }
}

std::vector<std::string> TDbConnections::QueuedStatements(const std::string& name) const {
  std::shared_lock<std::shared_mutex> g(mu_);
  for (auto& c : conns_)
    if (c->cfg.Name_c == name) return c->SQLScrpts ? c->SQLScrpts->Snapshot() : std::vector<std::string>{};
  return {};
}

bool TDbConnections::Query(const std::string& name, const std::string& sql, TResultSet& rs) const {
  std::shared_lock<std::shared_mutex> g(mu_);
  for (auto& c : conns_) {
    if (c->cfg.Name_c != name || !c->db) continue;
    std::unique_lock<std::timed_mutex> lk(c->section_t, std::defer_lock);
    // The lock wait, a prepare error and an empty statement all still return true with no rows, so
    // callers treat the connection as found and the JSON helper answers "[]".
    if (!lk.try_lock_for(kLockWait)) {
      Write_log("Подключение к базе данных " + name + " занято дольше 2 минут, запрос не выполнен",
                kLog);
      return true;
    }
    EnteredMark entered(c->section_t_is_entered);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(c->db, sql.c_str(), static_cast<int>(sql.size()), &st, nullptr) !=
        SQLITE_OK) {
      Write_log("Ошибка запроса к базе данных " + name + ": " + sqlite3_errmsg(c->db), kLog);
      return true;
    }
    if (!st) return true;  // an empty statement
    const int cols = sqlite3_column_count(st);
    for (int k = 0; k < cols; ++k) {
      const char* n = sqlite3_column_name(st, k);
      rs.fields.push_back({n ? n : "", IsDateType(sqlite3_column_decltype(st, k))});
    }
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      std::vector<std::optional<std::string>> row;
      row.reserve(static_cast<size_t>(cols));
      for (int k = 0; k < cols; ++k) {
        if (sqlite3_column_type(st, k) == SQLITE_NULL) {
          row.emplace_back(std::nullopt);
        } else {
          const unsigned char* t = sqlite3_column_text(st, k);
          // The byte count is read after the text, so the copy keeps the whole value, embedded
          // zero bytes included.
          row.emplace_back(std::string(t ? reinterpret_cast<const char*>(t) : "",
                                       static_cast<size_t>(sqlite3_column_bytes(st, k))));
        }
      }
      rs.rows.push_back(std::move(row));
    }
    // A step error drops the rows read so far but keeps the field list, so a failed query yields
    // no partial rows.
    if (rc != SQLITE_DONE) {
      Write_log("Ошибка запроса к базе данных " + name + ": " + sqlite3_errmsg(c->db), kLog);
      rs.rows.clear();
    }
    sqlite3_finalize(st);
    return true;
  }
  return false;
}

std::string TDbConnections::SQLQueryToJSON_on_connection(const std::string& name,
                                                         const std::string& sql, int mode,
                                                         const std::string& result,
                                                         bool clean_names,
                                                         const std::string& date_format,
                                                         const std::string& style_field) {
  TResultSet rs;
  if (!Query(name, sql, rs)) return result;
  // No rows, whether the result was empty or the query failed, gives an empty JSON array; any mode
  // other than 1 gives the array of objects.
  if (rs.rows.empty()) return "[]";
  if (mode == 1) return DataSetToW2uiJSON(rs, style_field);
  return DataSetToJSON(rs, clean_names, date_format);
}

std::string TDbConnections::SQLQueryToChartJS_on_connection(const std::string& name,
                                                            const std::string& sql,
                                                            const std::string& label_field,
                                                            int mode) {
  TResultSet rs;
  // Unlike the JSON helper, an empty result still goes to the formatter; any mode other than 1
  // gives the line chart.
  if (!Query(name, sql, rs)) return {};
  if (mode == 1) return DataSetToJsonArrays(rs, label_field);
  return DataSetToChartJS(rs, label_field);
}

}  // namespace tamrel
