// The gateway executable run as a child process on a program folder: started, waited for
// until its start sequence has ended ("Полный запуск" in "log_service.txt"), stopped with
// SIGTERM; killed when it is still running at destruction.
#pragma once
#include <sys/types.h>

#include <string>

namespace tamrel::test {

class GatewayProcess {
 public:
  // `binary`: the executable; `bind_loopback`: every listener of the program on 127.0.0.1
  // (TAMREL_TEST_BIND_ADDRESS).
  GatewayProcess(std::string binary, std::string program_dir, bool bind_loopback = true);
  ~GatewayProcess();
  GatewayProcess(const GatewayProcess&) = delete;
  GatewayProcess& operator=(const GatewayProcess&) = delete;

  // False when the process ended or its start did not finish within `timeout_s`.
  bool Start(int timeout_s = 20);
  // SIGTERM and wait: the exit status (128 + signal when it was ended by one, -1 when none ran).
  int Stop();
  // "log_service.txt" as UTF-8.
  std::string ServiceLog() const;

 private:
  std::string bin_;
  std::string dir_;
  bool loopback_;
  pid_t pid_ = -1;
};

}  // namespace tamrel::test
