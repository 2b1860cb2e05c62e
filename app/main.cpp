// tamrel: the gateway executable. Sets up its program folder, logs the start and runs
// until SIGTERM or SIGINT.
#include <signal.h>

#include <cstring>
#include <iostream>
#include <string>

#include "core/log.h"
#include "core/progdir.h"

int main(int argc, char** argv) {
  using namespace tamrel;
  std::string dir;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--dir") == 0 && i + 1 < argc) dir = argv[++i];
  }
  SetProgramDir(dir.empty() ? ExecutableDir() : dir);

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  Write_log("Cтарт сервиса", "log_service.txt");
  int sig = 0;
  sigwait(&set, &sig);
  Write_log("Сервис остановлен", "log_service.txt");
  return 0;
}
