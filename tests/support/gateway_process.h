// The gateway executable run by an end-to-end test on a program folder: started in the
// background, waited for until its start-up sequence has ended, stopped with SIGTERM; killed
// when the test ends without stopping it.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <string>

namespace tamrel::test {

class GatewayProcess {
 public:
  GatewayProcess() = default;
  ~GatewayProcess();
  GatewayProcess(const GatewayProcess&) = delete;
  GatewayProcess& operator=(const GatewayProcess&) = delete;

  // Runs `binary --dir dir` (listeners on 127.0.0.1) and waits for " Полный запуск " in its
  // service log; false when it ended or the time ran out first.
  bool Start(const std::string& binary, const std::string& dir,
             std::chrono::milliseconds limit = std::chrono::seconds(30));
  // SIGTERM; the exit status (128 + signal when a signal ended it, -1 when it did not end).
  int Stop(std::chrono::milliseconds limit = std::chrono::seconds(15));
  // The service log as UTF-8.
  std::string Log() const;

 private:
  std::string dir_;
  pid_t pid_ = -1;
};

}  // namespace tamrel::test
