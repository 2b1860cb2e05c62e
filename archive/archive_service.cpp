/*
 * Start empties the SQL record list, loads and opens the database connections, then puts this
 * object into all four consumer slots and sets installed_ last. Stop and the destructor both go
 * through Uninstall and then close the day files, and Stop also empties the record list again.
 */
#include "archive/archive_service.h"

#include "archive/day_files.h"
#include "core/config.h"

namespace tamrel {

TArchiveService::TArchiveService() = default;

TArchiveService::~TArchiveService() {
  Uninstall();
  day_.Stop();
}

void TArchiveService::Start() {
  records_.List().Clear();
  db_.Load(Config());
  db_.Open_connections();
  ConsumerRegistry& c = Consumers();
  c.day_archive.Set(this);
  c.db_records.Set(this);
  c.alarm_history.Set(this);
  c.archive.Set(this);
  installed_.store(true);
}

void TArchiveService::Uninstall() {
  // The exchange makes a second Stop, or the destructor after Stop, leave the registry alone.
  if (!installed_.exchange(false)) return;
  ConsumerRegistry& c = Consumers();
  // Only our own entries are taken out.
  if (&c.day_archive.Get() == this) c.day_archive.Set(nullptr);
  if (&c.db_records.Get() == this) c.db_records.Set(nullptr);
  if (&c.alarm_history.Get() == this) c.alarm_history.Set(nullptr);
  if (&c.archive.Get() == this) c.archive.Set(nullptr);
}

void TArchiveService::Stop() {
  Uninstall();
  day_.Stop();
  records_.List().Clear();
}

std::string TArchiveService::Day_file_path(int year, int month, int day,
                                           const std::string& file_name) {
  return DayFolder(year, month, day) + "/" + file_name;
}

}  // namespace tamrel
