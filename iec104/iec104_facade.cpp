// The IEC 104 server's start/stop facade for the service host: its listening socket and its
// two timers are the service module's; link 3 of the module is the reverse link.
#include <memory>

#include "host/facades.h"
#include "host/link_thread.h"
#include "host/registry.h"
#include "host/service_module.h"
#include "iec104/iec104_slave.h"
#include "iec104/iec104_view.h"

namespace tamrel {

namespace {

class Iec104FacadeImpl final : public host::Iec104Facade {
 public:
  void Attach(host::TTamrel_convertor& m) override {
    Iec104SlaveEnv env;
    env.loop = &m.main_loop;
    env.socket = &m.ServerSocket_IEC_104;
    env.stop = &m.stop_signal();
    host::TTamrel_convertor* module = &m;
    env.enable_timers = [module](bool on) {
      module->TimerShow.set_enabled(on);
      module->TimerCommand.set_enabled(on);
    };
    view_.reset();
    slave_ = std::make_unique<Iec104Slave>(std::move(env));
    // The client page reads the pool through this view.
    view_ = std::make_unique<Iec104View>(*slave_, m.main_loop, ArmClients());
    StatusViews().iec104.Set(view_.get());
  }
  void Start() override {
    if (slave_) slave_->Start_IEC_104_Slave();
  }
  void Stop() override {
    if (slave_) slave_->Stop_IEC_104_Slave();
  }
  void CommandStep() override {
    if (slave_) slave_->TimerCommand_IEC_104();
  }
  void ShowStep() override {
    if (slave_) slave_->TimerShow_IEC_104();
  }
  void ClientConnect(platform::ConnId id, const std::string& remote) override {
    if (slave_) slave_->ClientConnect(id, remote);
  }
  void ClientDisconnect(platform::ConnId id) override {
    if (slave_) slave_->ClientDisconnect(id);
  }
  void ClientRead(platform::ConnId id, const std::string& bytes) override {
    if (slave_) slave_->ClientRead(id, bytes);
  }
  void LinkConnect(host::Toprosdevice& link) override {
    if (!slave_) return;
    host::Toprosdevice* l = &link;
    T104LinkPort port;
    port.connected = [l] { return l->Is_Connect.load(); };
    port.write = [l](std::string_view bytes) { l->str_To_write.append(bytes); };
    port.pending = [l] { return l->str_To_write; };
    // Closing the connection drops link 3's TCP connection; the link then reconnects and
    // both sides start afresh.
    port.drop = [l] { l->RequestDisconnect(); };
    slave_->LinkConnect(std::move(port));
  }
  void LinkDisconnect(host::Toprosdevice&) override {
    if (slave_) slave_->LinkDisconnect();
  }
  void LinkRead(host::Toprosdevice&, const std::string& bytes) override {
    if (slave_) slave_->LinkRead(bytes);
  }

 private:
  // Lives as long as the registry (the process): the point table and records stay.
  std::unique_ptr<Iec104Slave> slave_;
  std::unique_ptr<Iec104View> view_;
};

}  // namespace

void PlugIec104Facade(host::Facades& facades) { facades.iec104 = std::make_shared<Iec104FacadeImpl>(); }

}  // namespace tamrel
