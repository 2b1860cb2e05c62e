// tamrel: the gateway executable. Runs in the foreground as the service (systemd
// Type=notify) on its program folder (--dir DIR, default the executable's folder) until
// SIGTERM or SIGINT; /INSTALL and /UNINSTALL write and remove the systemd unit
// (--unit-dir DIR, default /etc/systemd/system), /SILENT suppresses their messages.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>

#include "app/plug_facades.h"
#include "core/progdir.h"
#include "host/registry.h"
#include "scripts/formula_engine.h"
#include "host/service_module.h"
#include "platform/fatal_signal_log.h"
#include "platform/loop.h"
#include "platform/service_host.h"

int main(int argc, char** argv) {
  using namespace tamrel;
  platform::CommandLine cl = platform::ParseCommandLine(argc, argv);
  if (!cl.error.empty()) {
    std::cerr << "tamrel: " << cl.error << "\n"
              << "usage: tamrel [--dir DIR] | /INSTALL [--dir DIR] [--unit-dir DIR] [/SILENT]"
                 " | /UNINSTALL [--unit-dir DIR] [/SILENT]\n";
    return 2;
  }
  std::string dir = cl.dir.empty() ? ExecutableDir() : cl.dir;
  if (cl.install || cl.uninstall) {
    std::string err;
    bool ok;
    if (cl.install) {
      std::error_code ec;
      std::string abs = std::filesystem::absolute(dir, ec).lexically_normal().string();
      if (!ec) dir = abs;
      if (dir.size() > 1 && dir.back() == '/') dir.pop_back();
      ok = platform::InstallUnit(cl.unit_dir, ExecutablePath(), dir, &err);
    } else {
      ok = platform::UninstallUnit(cl.unit_dir, &err);
    }
    if (!cl.silent) {
      if (ok) std::cout << (cl.install ? "Service installed successfully\n" : "Service uninstalled successfully\n");
      else std::cerr << "tamrel: " << err << "\n";
    }
    return ok ? 0 : 1;
  }

  platform::RaiseDescriptorLimit();
  SetProgramDir(dir);
  // A crash (of the gateway or of a plug-in) leaves its line in the service log and syslog.
  platform::InstallFatalSignalLog(ProgPath(host::kLogService));
  // The run-time libraries write their own lines to the service log of this folder.
  ::setenv("TAMREL_PROGRAM_DIR", ProgramDir().c_str(), 1);
  platform::StopSignals::Block();

  host::Facades& facades = host::Registry();
  PlugGatewayFacades(facades);
  // Formula tags compute their value in the fan-out.
  InstallFormulaEngine();

  platform::Loop main_loop;
  int rc = 0;
  {
    host::TTamrel_convertor module(facades, main_loop);
    platform::StopSignals signals;
    signals.Watch([&module] { module.RequestStop(); });
    std::thread service([&] {
      rc = module.RunServiceThread();
      // The main loop runs until the stop sequence has returned.
      main_loop.shutdown();
    });
    main_loop.run();
    service.join();
    signals.Close();
  }
  RemoveFormulaEngine();
  return rc;
}
