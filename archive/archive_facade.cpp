// The host's facade of the alarms, archives and database: the start-up and stop steps and
// the periodic step of Timer1, on one TArchiveService that lives as long as the registry.
#include "archive/archive_facade.h"

#include <memory>

#include "archive/archive_service.h"
#include "host/facades.h"
#include "host/registry.h"

namespace tamrel {

namespace {

class ArchiveFacadeImpl final : public host::ArchiveFacade {
 public:
  void CreateSqlList() override { service_.Start(); }
  void FreeSqlList() override { service_.Stop(); }
  void SetAlarmEventsEnabled(bool on) override { service_.SetAlarmEventsEnabled(on); }
  void BuildAlarmList() override { service_.BuildAlarmList(); }
  void Periodic_step() override { service_.Periodic_step(); }
  void StopDatabase() override { service_.StopDatabase(); }
  void FreeDatabaseConnections() override { service_.FreeDatabaseConnections(); }

 private:
  TArchiveService service_;
};

}  // namespace

void PlugArchiveFacade(host::Facades& facades) {
  facades.archive = std::make_shared<ArchiveFacadeImpl>();
}

}  // namespace tamrel
