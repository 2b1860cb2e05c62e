// The database connections configured in the project file, each with its statement queue
// and its two locks, and the operations that scripts call on a connection by name: queueing a
// statement and running a query whose rows come back as JSON for grids and charts.
//
// Nothing in the system opens a connection or executes a queue, so every operation finds
// its connection unopened and returns its default. Tests switch opening on through a test
// hook; then SQLite connections (driver id "SQLite", parameter "Database=<file>") are opened
// through libsqlite3 and the query helpers run on them. A queued statement is never
// executed; the queue keeps its newest 100000 statements.
#pragma once
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "archive/result_set.h"

namespace tamrel {

struct TProjectConfig;

class TDbConnections {
 public:
  TDbConnections();
  ~TDbConnections();

  // The connection records from the configuration (service start).
  void Load(const TProjectConfig& cfg);
  // Opens the connections that can be opened, only while the test hook is on.
  void Open_connections();
  // Closes and frees every connection (Clear_memory).
  void Free();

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
  mutable std::shared_mutex mu_;  // the records vector: exclusive for Load and Free
  std::vector<std::unique_ptr<Connection>> conns_;
};

}  // namespace tamrel
