// The database connections configured in the project file, each with its statement queue
// and its two locks, and the operations that scripts call on a connection by name: queueing a
// statement and running a query whose rows come back as JSON for grids and charts.
//
// Nothing in the system opens a connection or executes a queue, so every operation finds
// its connection unopened and returns its default. Tests switch opening on through a test
// hook; then SQLite connections (driver id "SQLite", parameter "Database=<file>") are opened
// through libsqlite3 and the query helpers run on them. A queued statement is never
// executed; the queue keeps its newest 100000 statements.
//
// While the records are loaded it is also the life page's view of the connections' two lock
// marks (the connection's lock and its queue's lock), read without taking either lock.
#pragma once
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "archive/result_set.h"
#include "core/status_views.h"

namespace tamrel {

struct TProjectConfig;

class TDbConnections final : public IDbLocksView {
 public:
  TDbConnections();
  ~TDbConnections() override;

  // The connection records from the configuration (service start); plugs the view in.
  void Load(const TProjectConfig& cfg);
  // Opens the connections that can be opened, only while the test hook is on.
  void Open_connections();
  // Takes the view out, then closes and frees every connection (Clear_memory).
  void Free();

  // Connections 1..Kol_db_connections with their lock marks (any thread). While the records
  // are being loaded or freed, the last list read.
  std::vector<DbLockView> Connections() override;

  void ExecSQL_on_connection(const std::string& name, const std::string& sql);
  // mode 0: array of objects, mode 1: grid. `result` comes back unchanged when no open
  // connection of that name exists, else it is "[]" or the JSON.
  std::string SQLQueryToJSON_on_connection(const std::string& name, const std::string& sql,
                                           int mode, const std::string& result,
                                           bool clean_names, const std::string& date_format,
                                           const std::string& style_field);
  // mode 0: line chart, mode 1: column arrays; "" when no open connection of that name.
  std::string SQLQueryToChartJS_on_connection(const std::string& name, const std::string& sql,
                                              const std::string& label_field, int mode);

  // The statements queued on a connection (tests).
  std::vector<std::string> QueuedStatements(const std::string& name) const;

  // Test hook: while on, Open_connections opens connections. Off in production.
  static void SetOpenConnectionsForTests(bool on);
  static bool OpenConnectionsForTests();

 private:
  struct Connection;
  // Runs the query on the first open connection of that name; false when there is none.
  bool Query(const std::string& name, const std::string& sql, TResultSet& rs) const;
  void Unplug();
  mutable std::shared_mutex mu_;  // the records vector: exclusive for Load and Free
  std::vector<std::unique_ptr<Connection>> conns_;
  std::mutex last_mu_;
  std::vector<DbLockView> last_;  // the last list Connections read
};

}  // namespace tamrel
