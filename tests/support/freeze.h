// A process of the test frozen with SIGSTOP for as long as this object lives or until Thaw
// (SIGCONT): a peer that hangs, its sockets open and its kernel still taking what is sent to it.
#pragma once
#include <signal.h>
#include <sys/types.h>

namespace tamrel::test {

class Frozen {
 public:
  explicit Frozen(pid_t pid) : pid_(pid) {
    if (pid_ > 0) ::kill(pid_, SIGSTOP);
  }
  ~Frozen() { Thaw(); }
  Frozen(const Frozen&) = delete;
  Frozen& operator=(const Frozen&) = delete;
  void Thaw() {
    if (pid_ > 0) ::kill(pid_, SIGCONT);
    pid_ = -1;
  }

 private:
  pid_t pid_;
};

}  // namespace tamrel::test
