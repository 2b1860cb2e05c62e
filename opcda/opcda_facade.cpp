// The OPC DA client behind the host's facade: the start-up reads the options and builds the
// client, the service loop runs the read schedule, the rebuild and one write retry per pass,
// the stop joins the probe threads and deletes the client.
#include "opcda/opcda_facade.h"

#include "core/consumers.h"
#include "host/facades.h"
#include "host/registry.h"

namespace tamrel {

namespace {

class OpcDaFacadeImpl final : public host::OpcDaFacade {
 public:
  explicit OpcDaFacadeImpl(std::shared_ptr<OpcDaClient> client) : client_(std::move(client)) {}
  ~OpcDaFacadeImpl() override {
    if (Consumers().opc_da.IsSet() && &Consumers().opc_da.Get() == client_.get()) Consumers().opc_da.Set(nullptr);
    client_->StopProbe();
  }

  void ReadOptions() override {
    client_->Read_load_ini();
    client_->MarkStart();
    // Commands of OPC DA tags reach the client from now on; the client lives as long as the
    // facade, so it stays installed after the stop.
    Consumers().opc_da.Set(client_.get());
  }
  void Create() override {
    client_->CreateOPC();
    for (OPCtype& item : client_->Tables()->items) item.ConnectOK = false;
  }
  void ReadOPC() override { client_->ReadOPC(); }
  void ReadSchedule() override { client_->ReadOPC_schedule(); }
  bool RestartRequested() override { return client_->Must_RestartOPC(); }
  void ClearRestartRequest() override { client_->ClearRestartRequest(); }
  void Delete() override { client_->DeleteOPC(); }
  bool RetryOneWrite() override {
    Tarr_write_OPC e;
    if (!client_->Take_OPC_write_retry(e)) return false;
    client_->Set_New_Value(e.Nameper2, e.New_Value2, true);
    return true;
  }
  bool HasWriteRetry() override { return client_->arr_write_OPC_count() > 0; }
  void StopProbe() override { client_->StopProbe(); }

 private:
  std::shared_ptr<OpcDaClient> client_;
};

}  // namespace

std::shared_ptr<OpcDaClient> PlugOpcDaFacade(host::Facades& facades, OpcDaClientEnv env) {
  auto client = std::make_shared<OpcDaClient>(env);
  facades.opcda = std::make_shared<OpcDaFacadeImpl>(client);
  return client;
}

}  // namespace tamrel
