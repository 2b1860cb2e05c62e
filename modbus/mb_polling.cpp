/*
 * Owns the polling lines of one start. Start builds one TLine per grouped line, holding its stop
 * signal, buffers, transport and thread, and resumes the threads only at the end. Every thread
 * shares the command queue, which the main-thread tag step also feeds. StopLines runs from Start,
 * Stop and the destructor and signals every line before it joins any.
 */
#include "modbus/mb_polling.h"

#include "core/consumers.h"
#include "core/log.h"

namespace tamrel {

TModbusPolling::~TModbusPolling() {
  Unplug();
  StopLines();
  channels_.FreeProzrServers();
  mb_servers_.FreeMbRtuServers();
  ConsumerSlot<IDeviceCommands>& slot = Consumers().device_commands;
  // The entry is cleared only when it still holds this queue, so an entry plugged in by another
  // owner stays in place.
  if (slot.IsSet() && &slot.Get() == &queue_) slot.Set(nullptr);
}

void TModbusPolling::PlugCommands() { Consumers().device_commands.Set(&queue_); }

int TModbusPolling::LoadModbusCfg(const std::string& path) {
  const TModbusCfgLoadResult r = tamrel::LoadModbusCfg(path, cfg_);
  for (const std::string& n : CheckPolledTags(cfg_, core_, r.file_found))
    Write_log("Modbus.cfg: " + n, "log_service.txt");
  PlugCommands();
  return cfg_.Kol_Modbus_devs;
}

void TModbusPolling::BindDeviceTags() {
  TDeviceBindings binds = tamrel::BindDeviceTags(cfg_, core_);
  std::vector<std::string> names;
  for (const TModBus_dev& d : cfg_.Modbus_devs_arr) names.push_back(d.Name);
  // The names follow Modbus_devs_arr order, so a device's index also picks its name.
  queue_.Bind(std::move(binds), std::move(names));
}

std::string TModbusPolling::Start(const TPollingStartOptions& opt) {
  // Whatever the previous start left running is stopped and freed first, which lets Start run
  // again.
  StopLines();
  channels_.FreeProzrServers();
  mb_servers_.FreeMbRtuServers();
  Numerate_modbus_values(cfg_);
  timeout_ = cfg_.Modbus_timeout;
  std::vector<TPollLineConf> confs = GroupPollingLines(cfg_);

  for (TPollLineConf& conf : confs) {
    // StopLines left lines_ empty, and it gets one entry per conf in order, so lines_[k] below is
    // the line of confs[k].
    auto& line = lines_.emplace_back(std::make_unique<TLine>());
    if (!conf.RTU_TCP_tcp_cl_mode) continue;
    line->dev_client = std::make_shared<TDevClientBuffers>();
    // A port that cannot listen leaves the line without devices to talk to; its thread runs.
    const std::string err = mb_servers_.AddMbRtuServer(conf.Number_of_Thread, conf.Port_Thread, line->dev_client);
    if (!err.empty())
      Write_log("Опрос устройств: сервер для устройств линии " + conf.Port_Name + " не открыт: " + err,
                "log_service.txt");
  }

  std::string error;
  for (int n = 1; n <= cfg_.Kol_prozr_channels; ++n) {
    TList_Of_Sootv& ch = cfg_.Prozr_channels_arr[static_cast<size_t>(n)];
    if (ch.Refused) continue;  // logged at load
    bool modbus_tcp = false;
    for (const TPollLineConf& s : confs)
      if (s.Port_Name == ch.Name) modbus_tcp = s.RTU_TCP_Thread == kLineTcp;
    auto bufs = std::make_shared<TProzrBuffers>();
    const std::string err = channels_.Open(n, ch, bufs, modbus_tcp);
    if (!err.empty()) {
      // Only the text of the last channel that failed is returned, and that channel gets no
      // buffers and no line.
      error = err;
      continue;
    }
    const int rtu_tcp = LinkChannelToLines(confs, n, ch);
    if (rtu_tcp >= 0) ch.RTU_TCP = rtu_tcp;
    for (size_t k = 0; k < confs.size(); ++k)
      if (confs[k].Nomer_List_Of_Sootv_prozr == n) lines_[k]->channel = bufs;
  }

  for (size_t k = 0; k < confs.size(); ++k) {
    TLine& line = *lines_[k];
    const TPollLineConf& conf = confs[k];
    // Position 0 holds a default device and the line's devices follow from 1, each a copy with its
    // IP address and alarm position cleared.
    std::vector<TModBus_dev> devices(1);
    for (int d : conf.Devices) {
      TModBus_dev copy = cfg_.Modbus_devs_arr[static_cast<size_t>(d)];
      copy.IP_adress.clear();
      copy.Poz_Alarm_tx = 0;
      devices.push_back(std::move(copy));
    }
    TPollTransportEnv tenv;
    tenv.stop = &line.stop;
    tenv.timeout = &timeout_;
    tenv.log = TPollLog(conf.Number_of_Thread);
    tenv.dev_client = line.dev_client;
    tenv.channel = line.channel;
    tenv.channel_timeout = conf.Timeout_Prozr;
    tenv.relay_round = [&line] {
      // This check covers a relay round that runs before line.thread is set further down.
      if (line.thread) line.thread->DropCommandForRelay();
    };
    tenv.timings = opt.timings;
    line.transport = std::make_unique<TPollTransport>(conf, std::move(tenv));

    TPollThreadEnv env;
    env.queue = &queue_;
    auto run = opt.run_on_main;
    env.hand_over = [this, run](const TGroupHandOver& h) {
      if (!run) {
        DeviceValuesToTable(h);
        return true;
      }
      // h is captured by reference, which holds because run waits for the hand-over; false means
      // the main loop has shut down.
      return run([this, &h] { DeviceValuesToTable(h); });
    };
    env.service_ready = [this] { return core_.Service_ready.load(); };
    env.retry_count = opt.retry_count;
    env.timeout = &timeout_;
    if (opt.relay_for_line) line.relay = opt.relay_for_line(devices, line.stop);
    // A relay made by the per-line factory belongs to the line; without one, every line shares
    // opt.relay.
    env.relay = line.relay ? line.relay.get() : opt.relay;
    env.default_password = opt.default_password;
    env.sleep = opt.sleep;
    // The thread keeps a reference to the transport, and TLine declares thread after transport, so
    // the thread is destroyed first.
    line.thread = std::make_unique<TOpros_device>(conf, std::move(devices), *line.transport, line.stop, std::move(env));
  }
  for (auto& line : lines_) line->thread->Resume();
  kol_devs_ = cfg_.Kol_Modbus_devs;
  StatusViews().polling.Set(this);
  return error;
}

void TModbusPolling::NextWriteTU() { queue_.NextWriteTU(core_.Service_ready.load()); }

void TModbusPolling::StopLines() {
  // Every line is told to stop before any is joined, and the queue is woken for threads that wait
  // on it, so the lines wind down together.
  for (auto& line : lines_) line->stop.request();
  queue_.Wake();
  for (auto& line : lines_)
    if (line->thread) line->thread->Join();
  lines_.clear();
}

void TModbusPolling::Stop() {
  queue_.Stop();
  StopLines();
  channels_.FreeProzrServers();
  // Unlike the destructor, this only ends the device-as-client connections; FreeDeviceServers
  // frees the servers.
  mb_servers_.StopConnections();
  Unplug();
}

// Only our own entry is taken out; the object outlives every page that still reads it.
void TModbusPolling::Unplug() {
  ConsumerSlot<IDevicePollingView>& slot = StatusViews().polling;
  if (slot.IsSet() && &slot.Get() == this) slot.Set(nullptr);
  kol_devs_ = 0;
}

void TModbusPolling::FreeDeviceServers() { mb_servers_.FreeMbRtuServers(); }

void TModbusPolling::DeviceValuesToTable(const TGroupHandOver& h) {
  tamrel::DeviceValuesToTable(cfg_, core_, h, [this](int dev, int reg, uint16_t word) {
    // The table step passes each (device, register, word) it reports to the queue's ReadWord.
    queue_.ReadWord(dev, reg, word);
  });
}

}  // namespace tamrel
