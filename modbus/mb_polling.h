// Device polling as the service host drives it: the tables of "Modbus.cfg", the binding of
// the device tags, the device command queue, the register-to-tag step that the polling
// threads hand their group reads to, and the start and stop of the polling lines with their
// device-as-client servers and transparent channels. While it runs it is also the web pages'
// view of polling: the number of configured devices and the device-as-client servers with
// their peers.
#pragma once
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/status_views.h"
#include "core/tag.h"
#include "modbus/mb_bind.h"
#include "modbus/mb_cfg.h"
#include "modbus/mb_decode.h"
#include "modbus/mb_poll_buffers.h"
#include "modbus/mb_poll_lines.h"
#include "modbus/mb_poll_servers.h"
#include "modbus/mb_poll_thread.h"
#include "modbus/mb_poll_transport.h"
#include "modbus/mb_write_queue.h"
#include "platform/stop_signal.h"

namespace tamrel {

struct TPollingStartOptions {
  // Runs a hand-over on the main thread and waits for it (the main loop's sync); false once
  // the main loop shuts down. Unset: the hand-over runs on the polling thread (tests).
  std::function<bool(const std::function<void()>&)> run_on_main;
  int retry_count = 0;  // Modbus_retry_count of the project
  int default_password = 7391;
  IPollRelayFunctions* relay = nullptr;
  // When set, each line gets relay functions of its own (in place of `relay`).
  TRelayFunctionsFactory relay_for_line;
  TPollTimings timings;
  // Tests replace the waits of the polling threads.
  std::function<bool(int ms)> sleep;
};

class TModbusPolling final : public IDevicePollingView {
 public:
  explicit TModbusPolling(CoreContext& core) : core_(core) {}
  // Stops what still runs and takes the command queue out of the command entry (and itself
  // out of the views) when it is still plugged in there.
  ~TModbusPolling() override;
  TModbusPolling(const TModbusPolling&) = delete;
  TModbusPolling& operator=(const TModbusPolling&) = delete;

  // Plugs the command queue into the command entry: from then on every command to a device
  // tag is queued or refused with a log line (before the binding, refused as unbound).
  void PlugCommands();
  // Reads the file (a missing one gives no device) and plugs the command queue in. Returns
  // the number of devices read.
  int LoadModbusCfg(const std::string& path);
  // The tables as given (tests).
  void SetCfg(TModbusCfg cfg) { cfg_ = std::move(cfg); }
  void BindDeviceTags();
  // Start_opros_devices: the value numbering, one line per serial port, TCP peer or
  // listening port with its thread, the device-as-client servers and the transparent
  // channels; then plugs itself into the views. Returns the channels' error text ("" when
  // every channel opened).
  std::string Start(const TPollingStartOptions& opt = {});
  // Timer_Bufer.
  void NextWriteTU();
  // Stop_opros_devices: the queue emptied and later commands refused; every line thread
  // told to end and joined, the channels closed (their connection threads joined), the
  // device-as-client connections ended and their threads joined; then out of the views.
  void Stop();
  // FreeMbRtuServers.
  void FreeDeviceServers();
  // The register-to-tag step of one group read (main thread).
  void DeviceValuesToTable(const TGroupHandOver& h);

  const TModbusCfg& Cfg() const { return cfg_; }
  TDeviceWriteQueue& Queue() { return queue_; }
  int Modbus_timeout() const { return timeout_.load(); }
  // The lines of the last start (from 0).
  size_t LineCount() const { return lines_.size(); }
  const TOpros_device& Line(size_t i) const { return *lines_[i]->thread; }
  TMbRtuServers& DeviceServers() { return mb_servers_; }
  TProzrServers& Channels() { return channels_; }

  // The web pages' view (any thread).
  int Kol_Modbus_devs() override { return kol_devs_.load(); }
  std::vector<DeviceServerView> Device_servers() override { return mb_servers_.Views(); }

 private:
  struct TLine {
    platform::StopSignal stop;
    std::shared_ptr<TDevClientBuffers> dev_client;
    std::shared_ptr<TProzrBuffers> channel;
    std::unique_ptr<TPollTransport> transport;
    std::unique_ptr<IPollRelayFunctions> relay;
    std::unique_ptr<TOpros_device> thread;
  };
  void StopLines();
  void Unplug();

  CoreContext& core_;
  TModbusCfg cfg_;
  TDeviceWriteQueue queue_;
  std::atomic<int> timeout_{0};
  std::atomic<int> kol_devs_{0};  // Kol_Modbus_devs of the running start
  std::vector<std::unique_ptr<TLine>> lines_;
  TMbRtuServers mb_servers_;
  TProzrServers channels_;
};

}  // namespace tamrel
