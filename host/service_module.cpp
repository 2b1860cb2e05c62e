/*
 * Runs the gateway service: the constructor wires the timers and listening sockets to the
 * subsystem facades, and RunServiceThread takes the service thread through ServiceStart (project
 * load, load timers, link threads), ServiceExecute (the Start_service start-up, then the paced
 * loop that polls service_loop) and Stop_service. Begin marks each subsystem before its start
 * runs, and StopUnit runs each stop through StopOnce, so begun_ and stopped_ together make every
 * begun subsystem stoppable once from Stop_service, StopServiceStartThreads or the destructor. The
 * link threads' synchronised events arrive on the main loop and are routed by link number to the
 * Modbus or IEC 104 facade.
 */
#include "host/service_module.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "core/datetime.h"
#include "core/log.h"
#include "core/progdir.h"
#include "core/tag.h"
#include "host/service_state.h"
#include "platform/fatal_signal_log.h"
#include "platform/service_host.h"

namespace tamrel::host {

namespace {

// A guarded step: an exception is logged as text + its message and the sequence goes on.
template <class F>
void Guard(const std::string& text, F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    Write_log(text + e.what(), kLogService);
  } catch (...) {
    // Exceptions not derived from std::exception log only the bare text.
    Write_log(text, kLogService);
  }
}

// A silent guard: an exception is dropped.
template <class F>
void Silent(F&& f) {
  try {
    f();
  } catch (...) {
  }
}

// Time prefix "hh:nn:ss" for the per-event debug logs.
std::string TimeOnly() { return FormatDateTime("hh:nn:ss", Now()); }

}  // namespace

// The two Modbus TCP listening sockets belong to service_loop, so their events only arrive when
// the service thread polls it in LoopPass. The IEC 104 socket and every timer belong to the main
// loop. The timers are enabled later by EnableLoadTimers, SetTimer1 or the start-up. ReadOPC_WD's
// step does nothing.
TTamrel_convertor::TTamrel_convertor(Facades& facades, platform::Loop& ml, ModuleOptions opt)
    : main_loop(ml),
      ServerSocket_MB(service_loop),
      ServerSocket_MB2(service_loop),
      ServerSocket_IEC_104(ml),
      Timer_ModBus_TCP(ml, 80, [this] { f_.modbus->TcpSlaveStep(1); }),
      TimerShow(ml, 200, [this] { TimerShowTimer(); }),
      TimerCommand(ml, 60, [this] { TimerCommandTimer(); }),
      ReadOPC_WD(ml, 1000, [] {}),
      Timer1(ml, 1000, [this] { Timer1Timer(); }),
      Timer_ModBus_TCP2(ml, 80, [this] { f_.modbus->TcpSlaveStep(2); }),
      Timer_Bufer(ml, 70, [this] { f_.modbus->BuferStep(); }),
      f_(facades),
      opt_(opt) {
  ServerSocket_IEC_104.set_events(
      {[this](platform::ConnId id, const std::string& a) { f_.iec104->ClientConnect(id, a); },
       [this](platform::ConnId id, const std::string& b) { f_.iec104->ClientRead(id, b); },
       [this](platform::ConnId id) { f_.iec104->ClientDisconnect(id); }});
  // The slave number 1 or 2 lets one Modbus facade serve both listening sockets.
  ServerSocket_MB.set_events(
      {[this](platform::ConnId id, const std::string& a) { f_.modbus->TcpConnect(1, id, a); },
       [this](platform::ConnId id, const std::string& b) { f_.modbus->TcpRead(1, id, b); },
       [this](platform::ConnId id) { f_.modbus->TcpDisconnect(1, id); }});
  ServerSocket_MB2.set_events(
      {[this](platform::ConnId id, const std::string& a) { f_.modbus->TcpConnect(2, id, a); },
       [this](platform::ConnId id, const std::string& b) { f_.modbus->TcpRead(2, id, b); },
       [this](platform::ConnId id) { f_.modbus->TcpDisconnect(2, id); }});
  // Every facade, the core's included, is attached to this module so it can reach the module's
  // components.
  for (FacadeBase* fb :
       std::initializer_list<FacadeBase*>{f_.core.get(), f_.opcua_server.get(), f_.modbus.get(),
                                          f_.iec61850.get(), f_.mqtt.get(), f_.iec104.get(),
                                          f_.opcda.get(), f_.web.get(), f_.archive.get(),
                                          f_.scripts.get(), f_.opcua_clients.get(),
                                          f_.plugins.get(), f_.iec101.get()})
    fb->Attach(*this);
  // The IEC 104 transmission step keeps its 60 ms pace whatever a step takes: k ASDUs per
  // master per step is the bound a standard master sees.
  TimerCommand.set_fixed_rate(true);
}

void TTamrel_convertor::EnableLoadTimers() {
  Timer_ModBus_TCP.enable();
  TimerCommand.enable();
  Timer_ModBus_TCP2.enable();
  Timer_Bufer.enable();
}

// service_loop is shut down first because the service thread no longer polls it. Units that
// Stop_service already stopped are skipped by StopOnce.
TTamrel_convertor::~TTamrel_convertor() {
  // Nothing polls the service thread's loop any more: what is left of it is closed here, on
  // this thread.
  service_loop.shutdown();
  StopServiceStartThreads();
  DisableTimers();
  ServerSocket_MB.deactivate();
  ServerSocket_MB2.deactivate();
  ServerSocket_IEC_104.deactivate();
  ComPortMBSlave1.reset();
  ComPortMBSlave2.reset();
}

void TTamrel_convertor::LogToFile3(const std::string& text, const std::string& file_name) {
  Write_log(text, file_name);
}

void TTamrel_convertor::RequestStop() { stop_.request(); }

Toprosdevice* TTamrel_convertor::Link(int number) {
  if (number < 1 || number > 3) return nullptr;
  // links_ has four slots with slot 0 unused. The result is null for numbers outside 1..3 and for
  // every number before Start_client_threads has filled the slots.
  return links_[number].get();
}

void TTamrel_convertor::ReportStatus(const std::string& text) { platform::NotifyStatus(text); }

int TTamrel_convertor::RunServiceThread() {
  auto fail = [&](const std::string& where, const std::string& msg) {
    const std::string line = "Ошибка " + where + " " + msg;
    platform::SysLogError(line);
    Write_log(line, kLogService);
  };
  // When ServiceStart throws, ServiceExecute never runs and Stop_service is not called:
  // StopServiceStartThreads alone stops what was begun.
  try {
    ServiceStart();
  } catch (const std::exception& e) {
    fail("ServiceStart", e.what());
    StopServiceStartThreads();
    return 1;
  } catch (...) {
    fail("ServiceStart", "");
    StopServiceStartThreads();
    return 1;
  }
  std::string err;
  bool failed = false;
  try {
    ServiceExecute();
  } catch (const std::exception& e) {
    failed = true;
    err = e.what();
  } catch (...) {
    failed = true;
  }
  if (failed) {
    fail("ServiceExecute", err);
    // ServiceExecute calls Stop_service itself only on a normal exit, so after a throw it is run
    // here, silently.
    Silent([&] { Stop_service(); });
  }
  StopServiceStartThreads();
  // The objects of the service thread's loop end with the thread.
  Silent([&] {
    ServerSocket_MB.deactivate();
    ServerSocket_MB2.deactivate();
    ComPortMBSlave1.reset();
    ComPortMBSlave2.reset();
  });
  service_loop.shutdown();
  return failed ? 1 : 0;
}

void TTamrel_convertor::ServiceStart() {
  // The loop must belong to this thread before the serial ports and sockets bound to service_loop
  // start delivering events.
  service_loop.attach_current_thread();
  Core().SaveLogFlag = ReadSaveLogIni();
  // The decimal separator is '.' throughout: nothing to set.
  platform::SysLogInfo("Cтарт сервиса \"Tamrel\"");
  LogToFile3("Cтарт сервиса", kLogService);
  // A fatal project load throws, so RunServiceThread logs it and returns 1, and no timer or link
  // thread is started.
  f_.core->LoadProject();
  // The timers the module enables at load read the configuration: they start once the
  // project file is read.
  EnableLoadTimers();
  f_.scripts->Start();
  f_.web->PrepareGroupsAndSchemes();
  schemes_started_ = true;
  Start_client_threads();
}

void TTamrel_convertor::Start_client_threads() {
  const std::string app_path = ProgramDir() + "/";
  for (int i = 1; i <= 3; ++i) {
    // All three link objects are always created, so Link(i) is non-null from here on. Only the
    // ones switched on are resumed, and a link that is never resumed never runs.
    auto l = std::make_unique<Toprosdevice>(i, main_loop, *this, Core().Full_start_done, opt_.link_timings);
    CoreFacade::LinkSettings s = f_.core->Link(i);
    l->Host_Thread = s.host;
    l->Port_Thread = s.port;
    l->Host_Thread2.clear();
    l->Port_Thread2 = 0;
    l->App_path = app_path;
    links_[i] = std::move(l);
  }
  if (f_.core->Link(1).on) links_[1]->Resume();
  if (f_.core->Link(2).on) links_[2]->Resume();
  if (f_.core->Link(3).on) {
    // The name is set before Resume because a link's configuration is read only once its thread
    // has started.
    links_[3]->Name_client_Thread_Remote_addres = "Client_iec_104";
    links_[3]->Resume();
  }
  f_.modbus->PrepareLinkSlots();
}

void TTamrel_convertor::StopLinkThreads() {
  for (int i = 1; i <= 3; ++i)
    if (links_[i]) links_[i]->TerminateAndJoin();
}

void TTamrel_convertor::DisableTimers() {
  for (platform::Timer* t : {&Timer_ModBus_TCP, &TimerShow, &TimerCommand, &ReadOPC_WD, &Timer1,
                             &Timer_ModBus_TCP2, &Timer_Bufer})
    t->disable();
  // The tag-lock watchdog thread stops together with the timers.
  crit_sections_.Stop();
}

void TTamrel_convertor::SetTimer1(bool on) {
  Timer1.set_enabled(on);
  if (on) crit_sections_.Start();
  else crit_sections_.Stop();
}

void TTamrel_convertor::StopUnit(Unit u) {
  // Each case runs at most once. For the Modbus slave, both sockets are deactivated and both step
  // timers disabled before StopSlave, so no connection event or TCP step reaches a stopped slave.
  StopOnce(u, [&] {
    switch (u) {
      case kPlugins: f_.plugins->Stop(); break;
      case kOpcDaProbe: f_.opcda->StopProbe(); break;
      case kOpcDaClient: f_.opcda->Delete(); break;
      case kModbusSlave:
        ServerSocket_MB.deactivate();
        Timer_ModBus_TCP.disable();
        ServerSocket_MB2.deactivate();
        Timer_ModBus_TCP2.disable();
        f_.modbus->StopSlave();
        break;
      case kIec104: f_.iec104->Stop(); break;
      case kPolling: f_.modbus->StopPolling(); break;
      case kWeb: f_.web->Stop(true); break;
      case kIec61850:
        // IEC 61850 and the OPC UA server are stopped only when their facade reports itself
        // enabled.
        if (f_.iec61850->Enabled()) f_.iec61850->Stop();
        break;
      case kMqtt: f_.mqtt->Stop(); break;
      case kOpcUaClients: f_.opcua_clients->Stop(); break;
      case kDeviceServers: f_.modbus->FreeDeviceServers(); break;
      case kIec101: f_.iec101->Stop(); break;
      case kOpcUaServer:
        if (f_.opcua_server->Enabled()) f_.opcua_server->Stop();
        break;
      case kUnitCount: break;
    }
  });
}

void TTamrel_convertor::StopServiceStartThreads() {
  bool any = false;
  // The start-up timers are disabled only if at least one unit was begun.
  for (bool b : begun_) any |= b;
  // The timers of the start-up fire into nothing that is being stopped.
  if (any) Silent([&] {
    ReadOPC_WD.disable();
    SetTimer1(false);
    TimerShow.disable();
    TimerCommand.disable();
  });
  // Units are walked in enum order, which is the order Stop_service uses. Link threads are stopped
  // just before the Modbus slave they feed, and the schemes just before the OPC UA server. Units
  // that were never begun are skipped, and units already stopped are skipped inside StopOnce.
  for (int i = 0; i < kUnitCount; ++i) {
    const Unit u = static_cast<Unit>(i);
    if (u == kModbusSlave) Silent([&] { StopLinkThreads(); });
    if (u == kOpcUaServer && schemes_started_) {
      schemes_started_ = false;
      Silent([&] { f_.web->StopSchemes(); });
    }
    if (begun_[u]) Silent([&] { StopUnit(u); });
  }
  if (any) Silent([&] { DisableTimers(); });
}

void TTamrel_convertor::Start_servece_service() {
  // Start_service returns 9 after a full start and 0 when Service_started was already set.
  int r = Start_service();
  Write_log("Start_servece_service " + std::to_string(r), kLogService);
}

void TTamrel_convertor::ServiceExecute() {
  ReportStatus("Starting");
  Start_servece_service();
  platform::NotifyReady();
  ReportStatus("Running");
  LogToFile3("ServiceExecute", kLogService);
  SetTimer1(true);
  // While the loop passes it tells the service manager so; a loop that hangs is ended and
  // started again by it.
  platform::WatchdogKeepAlive watchdog;
  // The first pause comes before the loop. Inside the loop, a false return from sleep_ms ends it
  // before a pass starts.
  stop_.sleep_ms(opt_.loop_pause_ms);
  while (!stop_.requested()) {
    try {
      if (!stop_.sleep_ms(opt_.loop_pause_ms)) break;
      LoopPass();
    } catch (...) {
    }
    watchdog.Pass();
    platform::RefreshFatalSignalClock();
  }
  Stop_service();
}

void TTamrel_convertor::LoopPass() {
  ++pass_counter_;
  // The counter wraps from 65001 to 0. With status_every 40 and a 100 ms pause, "Running" is
  // reported about every 4 s plus the pass times.
  if (pass_counter_ > 65000) pass_counter_ = 0;
  DateTimeParts p;
  if (DecodeDateTime(Now(), p)) {
    // The OPC DA schedule is read whenever the seconds field changes. At roughly 100 ms per pass
    // that is about once a second.
    if (p.second != prev_second_) f_.opcda->ReadSchedule();
    prev_second_ = p.second;
  }
  if (f_.opcda->RestartRequested()) {
    LogToFile3("restart_OPC", kLogService);
    f_.opcda->Delete();
    f_.opcda->Create();
    f_.opcda->ClearRestartRequest();
  }
  if (f_.opcda->HasWriteRetry()) {
    if (Core().SaveLogFlag) Write_log(TimeOnly() + " Set_New_Value_to_OPC_str main thred ", "OPC_log_m.txt");
    f_.opcda->RetryOneWrite();
  }
  if (opt_.status_every > 0 && pass_counter_ % opt_.status_every == 0) ReportStatus("Running");
  // Delivers the Modbus TCP socket and RTU port events, on this thread.
  service_loop.poll();
}

int TTamrel_convertor::Start_service() {
  int result = 0;
  // 1, 2: the program paths are derived from the program folder; '.' is the only separator.
  // 3
  ReadCnfIni();
  // 4 (OneSecond and OneMinute are constants)
  Core().Service_stopping = false;
  // 5: size rule of the main log.
  {
    const std::string path = ProgPath(kLogService);
    struct stat st {};
    // The main log is deleted at start once it is over 50000 bytes. A missing file is only logged.
    if (::stat(path.c_str(), &st) != 0) {
      Write_log("Нет файла " + path, kLogService);
    } else if (st.st_size > 50000) {
      ::unlink(path.c_str());
    }
  }
  // 7
  f_.archive->CreateSqlList();
  // 8
  Guard("Ошибка Start OPC UA ", [&] {
    // Begin runs before each start so that a start that throws half-way still owes its stop.
    Begin(kOpcUaServer);
    f_.opcua_server->Start();
    if (f_.opcua_server->Enabled()) {
      // Gives the OPC UA server half a millisecond per tag, for example 3000 tags wait 1500 ms. A
      // stop request cuts the wait short.
      int ms = f_.core->TagCount() / 2;
      if (ms > 0) stop_.sleep_ms(ms);
    }
  });
  // 9: COM and DCOM have no counterpart here.
  if (!Core().Service_started) {
    result = 9;
    f_.opcda->ReadOptions();
    // 10.2: one guard around the slave and server starts up to the first OPC DA read.
    try {
      Guard("Ошибка Start_service ", [&] {
        ComPortMBSlave1 = std::make_unique<platform::SerialPort>();
        ComPortMBSlave1->bind_rx_event(service_loop, [this](size_t n) {
          f_.modbus->ComPortRxChar(1, *ComPortMBSlave1, n);
        });
        Write_log("Cоздан ComPortMBSlave1", kLogService);
      });
      Guard("Ошибка ", [&] {
        ComPortMBSlave2 = std::make_unique<platform::SerialPort>();
        ComPortMBSlave2->bind_rx_event(service_loop, [this](size_t n) {
          f_.modbus->ComPortRxChar(2, *ComPortMBSlave2, n);
        });
        Write_log("Cоздан ComPortMBSlave2", kLogService);
      });
      Core().Last_restart_OPC_time = Now();
      // The port guards swallow creation failures, so this check turns a missing port into an
      // exception that skips the slave start.
      if (!ComPortMBSlave1 || !ComPortMBSlave2) throw std::runtime_error("RTU slave ports not created");
      Begin(kModbusSlave);
      f_.modbus->StartSlave(*ComPortMBSlave1, *ComPortMBSlave2);
      Guard("Ошибка 27 ", [&] {
        Begin(kIec61850);
        f_.iec61850->Start(Exe_dir());
      });
      Guard("Ошибка 28 ", [&] {
        Begin(kMqtt);
        f_.mqtt->Start(true);
      });
      Begin(kIec104);
      f_.iec104->Start();
      Begin(kOpcDaProbe);
      Begin(kOpcDaClient);
      f_.opcda->Create();
      // Service_started is set only here. If the block stops short of this line, Stop_service
      // returns early and StopServiceStartThreads performs the whole stop.
      Core().Service_started = true;
      Write_log("Cоздан OPC", kLogService);
      f_.opcda->ReadOPC();
      Write_log("Прочитаны данные OPC DA", kLogService);
      ReadOPC_WD.enable();
      SetTimer1(true);
      Core().Service_ready = true;
    } catch (const std::exception& e) {
      Write_log(std::string("Ошибка Start_service 10.2 ") + e.what(), kLogService);
    } catch (...) {
      Write_log("Ошибка Start_service 10.2 ", kLogService);
    }
    Guard("Ошибка Start_WebServ ", [&] {
      Begin(kWeb);
      f_.web->Start(true);
      Write_log("Cоздан Web Server", kLogService);
    });
    f_.core->ResolveTagForTU();
    Guard("Ошибка MB ", [&] {
      // Polling and the device servers are begun only when the polling configuration yields a
      // positive count.
      if (f_.modbus->ReadPollingConfig() > 0) {
        f_.modbus->BindDeviceTags();
        Core().Service_ready = true;
        Begin(kPolling);
        Begin(kDeviceServers);
        std::string err = f_.modbus->StartPolling();
        if (!err.empty()) Write_log("Ошибка прозрачных каналов: " + err, kLogService);
      }
    });
    try {
      f_.archive->SetAlarmEventsEnabled(false);
      f_.core->RestoreLiveValues();
      f_.archive->BuildAlarmList();
    } catch (const std::exception& e) {
      // If restoring the values or building the alarm list throws, alarm events are switched back
      // on before the error is logged.
      Silent([&] { f_.archive->SetAlarmEventsEnabled(true); });
      Write_log(std::string("Ошибка 796 ") + e.what(), kLogService);
    } catch (...) {
      Silent([&] { f_.archive->SetAlarmEventsEnabled(true); });
      Write_log("Ошибка 796 ", kLogService);
    }
    Begin(kOpcUaClients);
    if (f_.opcua_clients->Start() > 0) Write_log("Cозданы OPC_UA тэги ", kLogService);
    Guard("Ошибка Plugin ", [&] {
      Begin(kPlugins);
      f_.plugins->Start();
    });
    Core().Service_ready = true;
    // The link threads were given a reference to this flag when they were created.
    Core().Full_start_done = true;
    Begin(kIec101);
    f_.iec101->Start();
    Write_log("Полный запуск ", kLogService);
  }
  return result;
}

void TTamrel_convertor::Stop_service() {
  platform::NotifyStopping();
  if (Core().SaveLogFlag) Write_log(" Stop service ", "stt.txt");
  // The stopping flag is set even when the service never fully started.
  Core().Service_stopping = true;
  if (!Core().Service_started) return;
  Core().Service_started = false;
  // Live values are saved first, while the tag store is still intact.
  Guard("Ошибка Save_tmp_values ", [&] { f_.core->SaveLiveValues(); });
  Guard("Ошибка Stop_plugins ", [&] { StopUnit(kPlugins); });
  Guard("Ошибка Timers ", [&] {
    ReadOPC_WD.disable();
    SetTimer1(false);
    TimerShow.disable();
    TimerCommand.disable();
  });
  if (Core().SaveLogFlag) Write_log(" OPC_Connect_Thr.Terminate ", "stt.txt");
  Guard("Ошибка Stop_service ", [&] { StopUnit(kOpcDaProbe); });
  if (Core().SaveLogFlag) Write_log(" DeleteOPC ", "stt.txt");
  Guard("Ошибка DeleteOPC ", [&] { StopUnit(kOpcDaClient); });
  // The link threads stop before the Modbus slave they feed.
  Guard("Ошибка Stop_client_threads ", [&] { StopLinkThreads(); });
  Guard("Ошибка 22 ", [&] {
    if (Core().SaveLogFlag) Write_log(" Stop Modbus ", kLogService);
    StopUnit(kModbusSlave);
  });
  if (Core().SaveLogFlag) Write_log(" Stop IEC_104_Slave", kLogService);
  Guard("Ошибка 23 ", [&] { StopUnit(kIec104); });
  Guard("Ошибка 123 Modbus", [&] { StopUnit(kPolling); });
  if (Core().SaveLogFlag) Write_log(" Stop WebServ", "stt.txt");
  Guard("Ошибка 25 ", [&] {
    Write_log("Остановка Web-сервера ", kLogService);
    StopUnit(kWeb);
    Write_log(" Web-сервер остановлен", kLogService);
    // The RTU ports are released only after the Modbus slave that reads them has stopped.
    ComPortMBSlave1.reset();
    ComPortMBSlave2.reset();
  });
  Guard("Ошибка 214 ", [&] { f_.archive->StopDatabase(); });
  Guard("Ошибка Stop_IEC61850 ", [&] { StopUnit(kIec61850); });
  Guard("Ошибка 25 ", [&] { StopUnit(kMqtt); });
  Silent([&] {
    Write_log("Stop_UA_clients ", kLogService);
    StopUnit(kOpcUaClients);
  });
  Silent([&] { Write_log("Stop WebServ ", kLogService); });
  Guard("Ошибка 269 ", [&] { StopUnit(kDeviceServers); });
  Guard("Ошибка 276 ", [&] { StopUnit(kIec101); });
  Guard("Ошибка Stop_schemes ", [&] {
    if (schemes_started_) {
      schemes_started_ = false;
      f_.web->StopSchemes();
    }
  });
  // No timer of the module may fire into what Clear_memory frees.
  Silent([&] { DisableTimers(); });
  Guard("Ошибка 24 ", [&] {
    Write_log("Очистка памяти ", kLogService);
    Clear_memory();
  });
  Guard("Ошибка Free_SQL_events ", [&] { f_.archive->FreeSqlList(); });
  Write_log("Сервис остановлен", kLogService);
}

void TTamrel_convertor::Clear_memory() {
  // The OPC UA server's library thread calls into the tag store: it ends first.
  Guard("Ошибка Stop OPC UA ", [&] { StopUnit(kOpcUaServer); });
  Silent([&] { f_.archive->FreeDatabaseConnections(); });
  Silent([&] { f_.scripts->FreeLuaStates(); });
  // In the core facade shown in registry.cpp this is a no-op: the tag table lives as long as the
  // core context.
  f_.core->ClearTags();
}

void TTamrel_convertor::TimerCommandTimer() {
  // The timer never overlaps itself and keeps its pace, also after an exception, so the step
  // needs no disable/enable of its own.
  try {
    // TimerCommand runs at a fixed rate, as set in the constructor.
    f_.iec104->CommandStep();
  } catch (const std::exception& e) {
    Write_log(std::string("Ошибка TimerCommandTimer ") + e.what(), kLogService);
  } catch (...) {
  }
}

void TTamrel_convertor::TimerShowTimer() {
  try {
    f_.iec104->ShowStep();
  } catch (const std::exception& e) {
    Write_log(std::string("Ошибка TimerShowTimer ") + e.what(), kLogService);
  } catch (...) {
  }
}

void TTamrel_convertor::Timer1Timer() {
  // An exception reaches the exception logger ("error_s.log"); the timer is re-armed.
  f_.archive->Periodic_step();
}

void TTamrel_convertor::On_Connect_Main(Toprosdevice& link) {
  // Only the IEC 104 link (3) has connect and disconnect handling. Links 1 and 2 only forward
  // their reads.
  if (link.Number_of_Thread != 3) return;
  if (Core().SaveLogFlag)
    Write_log(TimeOnly() + " On_Connect_Main " + " " + std::to_string(link.Number_of_Thread),
              "iec_tcp_cli1.txt");
  f_.iec104->LinkConnect(link);
}

void TTamrel_convertor::On_DisConnect_Main(Toprosdevice& link) {
  if (link.Number_of_Thread != 3) return;
  if (Core().SaveLogFlag)
    Write_log(TimeOnly() + " On_DisConnect_Main " + " " + std::to_string(link.Number_of_Thread),
              "iec_tcp_cli1.txt");
  f_.iec104->LinkDisconnect(link);
}

void TTamrel_convertor::On_Read_Main(Toprosdevice& link, const std::string& bytes) {
  // Links 1 and 2 feed Modbus slave 1 and 2 by number, while link 3 passes the link itself to IEC
  // 104. Any other number is ignored.
  switch (link.Number_of_Thread) {
    case 1: f_.modbus->LinkRead(1, bytes); break;
    case 2: f_.modbus->LinkRead(2, bytes); break;
    case 3: f_.iec104->LinkRead(link, bytes); break;
    default: break;
  }
}

}  // namespace tamrel::host
