// The service module: its timers, listening sockets, RTU slave ports and outgoing links,
// the routing of their events to the subsystems, the start event (ServiceStart), the execute
// event with the 100 ms service loop (ServiceExecute), the start-up (Start_service) and the
// stop sequence (Stop_service, Clear_memory).
//
// Threads: the main loop (run by the process's main thread) gets every timer, the IEC 104
// listening socket and the synchronised link events; the service thread runs ServiceStart,
// ServiceExecute and Stop_service and polls its own loop between passes, which delivers the
// events of the Modbus TCP listening sockets and of the RTU slave ports.
#pragma once
#include <array>
#include <atomic>
#include <memory>
#include <string>

#include "core/tag_maintenance.h"
#include "host/facades.h"
#include "host/link_thread.h"
#include "host/registry.h"
#include "platform/loop.h"
#include "platform/serial_port.h"
#include "platform/stop_signal.h"
#include "platform/tcp_server.h"
#include "platform/timer.h"

namespace tamrel::host {

inline constexpr const char* kLogService = "log_service.txt";

struct ModuleOptions {
  LinkTimings link_timings;
  int loop_pause_ms = 100;          // the service loop's sleep per pass
  int status_every = 40;            // passes between status reports
};

class TTamrel_convertor : public LinkEvents {
 public:
  TTamrel_convertor(Facades& facades, platform::Loop& main_loop, ModuleOptions opt = {});
  // Stops what is still running (silently).
  ~TTamrel_convertor() override;
  TTamrel_convertor(const TTamrel_convertor&) = delete;
  TTamrel_convertor& operator=(const TTamrel_convertor&) = delete;

  // The service thread's whole life: ServiceStart, ServiceExecute (until RequestStop), the
  // stop. An exception that leaves ServiceStart or ServiceExecute is written to syslog and
  // "log_service.txt", the threads already started are stopped, and the result is 1;
  // otherwise 0.
  int RunServiceThread();
  // The service manager's stop request (any thread).
  void RequestStop();
  bool StopRequested() const { return stop_.requested(); }
  // The stop request as a signal that ends blocking waits (look-ups, sleeps).
  const platform::StopSignal& stop_signal() const { return stop_; }

  // The service events and sequences (service thread).
  void ServiceStart();
  void ServiceExecute();
  void Start_servece_service();
  int Start_service();
  void Stop_service();
  void Clear_memory();
  // Stops and joins, silently, what is still running of what ServiceStart and Start_service
  // got as far as starting (link threads, scheme thread, and every subsystem whose start ran
  // or failed half-way). After a full Stop_service nothing is left; after a stop that found
  // Service_started false this is the whole stop. Each stop runs once.
  void StopServiceStartThreads();
  // One pass of the service loop (steps 1 and 3 to 7; the sleep is the caller's).
  void LoopPass();

  // Components.
  platform::Loop& main_loop;
  platform::Loop service_loop;
  platform::TcpServerSocket ServerSocket_MB;
  platform::TcpServerSocket ServerSocket_MB2;
  platform::TcpServerSocket ServerSocket_IEC_104;
  platform::Timer Timer_ModBus_TCP;
  platform::Timer TimerShow;
  platform::Timer TimerCommand;
  platform::Timer ReadOPC_WD;
  platform::Timer Timer1;
  platform::Timer Timer_ModBus_TCP2;
  platform::Timer Timer_Bufer;
  std::unique_ptr<platform::SerialPort> ComPortMBSlave1;
  std::unique_ptr<platform::SerialPort> ComPortMBSlave2;

  // Outgoing link 1..3 (none before ServiceStart).
  Toprosdevice* Link(int number);

  // Synchronised link events (main loop).
  void On_Connect_Main(Toprosdevice& link) override;
  void On_DisConnect_Main(Toprosdevice& link) override;
  void On_Read_Main(Toprosdevice& link, const std::string& bytes) override;

  // The module's writers: as Write_log.
  static void LogToFile3(const std::string& text, const std::string& file_name);

  int pass_counter() const { return pass_counter_; }

 private:
  // The subsystems with a stop of their own, in the order of the stop sequence.
  enum Unit {
    kPlugins, kOpcDaProbe, kOpcDaClient, kModbusSlave, kIec104, kPolling, kWeb, kIec61850,
    kMqtt, kOpcUaClients, kDeviceServers, kIec101, kOpcUaServer, kUnitCount
  };
  // Marks a subsystem whose start is about to run: from then on its stop is owed.
  void Begin(Unit u) { begun_[u] = true; }
  // Runs a subsystem's stop unless it ran already.
  template <class F>
  void StopOnce(Unit u, F&& stop) {
    if (stopped_[u]) return;
    stopped_[u] = true;
    stop();
  }
  void StopUnit(Unit u);

  // Timer_ModBus_TCP, TimerCommand, Timer_ModBus_TCP2 and Timer_Bufer, which the module's
  // components have enabled from load on; enabled once the project file is read.
  void EnableLoadTimers();
  void Start_client_threads();
  void StopLinkThreads();
  void DisableTimers();
  void ReportStatus(const std::string& text);
  void TimerCommandTimer();
  void TimerShowTimer();
  void Timer1Timer();
  // Timer1 and, beside it, the tag-lock watchdog on its own thread (a store waiting for a
  // tag lock on the main loop never delays the watchdog).
  void SetTimer1(bool on);

  Facades& f_;
  ModuleOptions opt_;
  platform::StopSignal stop_;
  std::array<std::unique_ptr<Toprosdevice>, 4> links_;
  bool schemes_started_ = false;
  // Service thread only (and the destructor, after it).
  std::array<bool, kUnitCount> begun_{};
  std::array<bool, kUnitCount> stopped_{};
  int pass_counter_ = 0;
  int prev_second_ = 0;
  TCritSectionsThread crit_sections_;
};

}  // namespace tamrel::host
