// The alarms, archives and database subsystem as one object: the history ring, the current
// alarm table and its grid, the day archives, the SQL records, the database connections and
// the periodic step. It is the fan-out's consumer for the archives, the SQL records and the
// alarm history, and serves the scripts and pages (IArchiveServices). Start installs it in
// the consumer registry, Stop takes it out.
#pragma once
#include <atomic>

#include "archive/alarm_grid.h"
#include "archive/alarm_table.h"
#include "archive/day_archive.h"
#include "archive/db_connections.h"
#include "archive/history_ring.h"
#include "archive/periodic_step.h"
#include "archive/sql_records.h"
#include "core/consumers.h"

namespace tamrel {

class TArchiveService final : public IDayArchive,
                              public IDbRecords,
                              public IAlarmHistory,
                              public IArchiveServices {
 public:
  TArchiveService();
  ~TArchiveService() override;

  // Start-up step 7: the SQL list created, the connection records read, the consumers
  // installed.
  void Start();
  // The last stop step: the consumers taken out, the day files closed, the SQL list freed.
  void Stop();
  void BuildAlarmList() { alarms_.Build_alarm_list(); }
  void SetAlarmEventsEnabled(bool on) { alarms_.SetAlarmEventsEnabled(on); }
  void Periodic_step() { periodic_.Periodic_step(); }
  // Stop step of the database side: no executor runs, so there is nothing to stop.
  void StopDatabase() {}
  void FreeDatabaseConnections() { db_.Free(); }

  THistoryRing& History() { return history_; }
  TAlarmTable& Alarms() { return alarms_; }
  TAlarmGrid& Grid() { return grid_; }
  TDayArchive& Day() { return day_; }
  TSqlRecords& Records() { return records_; }
  TDbConnections& Db() { return db_; }

  // IDayArchive
  void Write_dtx_history(const std::string& tag_name, uint8_t flag, double value) override {
    day_.Write_dtx_history(tag_name, flag, value);
  }
  void Write_reg_txt(int n, const std::string& value_text) override {
    day_.Write_reg_txt(n, value_text);
  }
  // IDbRecords
  void Event_to_db_change(int n, TDateTime time) override { records_.Event_to_db_change(n, time); }
  void Write_chg_to_db(int n, uint8_t quality, double value, TDateTime time) override {
    records_.Write_chg_to_db(n, quality, value, time);
  }
  // IAlarmHistory
  bool Add_history_alarm(const THistory_Alarms& entry) override {
    return history_.Add_history_alarm(entry);
  }
  // IArchiveServices
  void ExecSQL_on_connection(const std::string& connection, const std::string& sql) override {
    db_.ExecSQL_on_connection(connection, sql);
  }
  std::string SQLQueryToJSON_on_connection(const std::string& connection, const std::string& sql,
                                           int mode, const std::string& result, bool clean_names,
                                           const std::string& date_format,
                                           const std::string& style_field) override {
    return db_.SQLQueryToJSON_on_connection(connection, sql, mode, result, clean_names,
                                            date_format, style_field);
  }
  std::string SQLQueryToChartJS_on_connection(const std::string& connection,
                                              const std::string& sql,
                                              const std::string& label_field, int mode) override {
    return db_.SQLQueryToChartJS_on_connection(connection, sql, label_field, mode);
  }
  std::string Alarms_JSON() override { return grid_.Document(); }
  std::vector<THistory_Alarms> History_alarms() override { return history_.InOrder(); }
  int Kvitir_alarm(int n) override { return alarms_.Kvitir_tag(n); }
  TDateTime Timer1_time() override { return periodic_.Timer1_time(); }
  int Timer1_step() override { return periodic_.Timer1_step(); }
  std::string Day_file_path(int year, int month, int day, const std::string& file_name) override;

 private:
  void Uninstall();
  THistoryRing history_;
  TSqlRecords records_;
  TAlarmTable alarms_{history_, records_};
  TAlarmGrid grid_;
  TDayArchive day_;
  TDbConnections db_;
  TPeriodicStep periodic_{alarms_, grid_, day_};
  std::atomic<bool> installed_{false};
};

}  // namespace tamrel
