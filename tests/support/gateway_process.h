// The real executable as the end-to-end tests run it: in a program folder of its own with its
// listeners on the loopback address, started until the end of its start sequence and stopped
// with SIGTERM; and the free loopback ports its project is given.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/net.h"

namespace tamrel::test {

#ifdef TAMREL_BINARY_DIR
inline std::string TamrelBinary() { return std::string(TAMREL_BINARY_DIR) + "/tamrel"; }
#endif

class GatewayProcess {
 public:
  // `bind_loopback`: every listener of the program on 127.0.0.1 (TAMREL_TEST_BIND_ADDRESS);
  // a test in a network namespace of its own may leave them on every interface.
  GatewayProcess(std::string binary, std::string dir, bool bind_loopback = true)
      : binary_(std::move(binary)), dir_(std::move(dir)), loopback_(bind_loopback) {}
  ~GatewayProcess();  // a process still running is killed
  GatewayProcess(const GatewayProcess&) = delete;
  GatewayProcess& operator=(const GatewayProcess&) = delete;

  // Starts "<binary> --dir <dir>" and waits up to `limit` for the end of its start sequence
  // (" Полный запуск " in log_service.txt). False when it ended or did not get there.
  bool Start(std::chrono::milliseconds limit = std::chrono::seconds(20));
  // SIGTERM; the exit status (128 + signal when a signal ended it), or -1 when it did not end
  // within `limit`. The program leads a process group of its own, as a shell's job does;
  // `whole_group` sends the signal to that group, as Ctrl-C at its terminal does.
  int Stop(std::chrono::milliseconds limit = std::chrono::seconds(5), bool whole_group = false);
  // SIGKILL, as a crash ends it: nothing of the process runs after it; waits for its end.
  void Kill();
  // Stops it and expects a clean stop: exit status 0, " Сервис остановлен" as the last line
  // of log_service.txt, no "error_s.log".
  void StopCleanly(bool whole_group = false);
  bool Running() const { return pid_ > 0; }
  // The next Start runs the program in a mount namespace of its own in which each of these
  // folders is empty (a read-only tmpfs over it), so that it reaches nothing of theirs.
  void HideFolders(std::vector<std::string> folders);
  // Whether this process may do that (a mount namespace needs CAP_SYS_ADMIN).
  static bool CanHideFolders();
  pid_t pid() const { return pid_; }

  // log_service.txt and iec104_log.txt of the program folder, as UTF-8.
  std::string Log() const;
  std::string Iec104Log() const;

 private:
  std::string Read(const std::string& name) const;
  std::string binary_, dir_;
  bool loopback_ = true;
  std::vector<std::string> hidden_;
  pid_t pid_ = -1;
};

}  // namespace tamrel::test
