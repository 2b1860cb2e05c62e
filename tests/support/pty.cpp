/*
 * Opens a pty pair, puts the slave into raw mode and marks both descriptors close-on-exec.
 */
#include "tests/support/pty.h"

#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

namespace tamrel::test {

PtyPair::PtyPair() {
  char buf[128];
  if (openpty(&master, &slave, buf, nullptr, nullptr) != 0) {
    // On failure both stay -1, so ok() is false and the destructor closes nothing.
    master = slave = -1;
    return;
  }
  name = buf;
  termios t{};
  tcgetattr(slave, &t);
  cfmakeraw(&t);
  tcsetattr(slave, TCSANOW, &t);
  fcntl(master, F_SETFD, FD_CLOEXEC);
  fcntl(slave, F_SETFD, FD_CLOEXEC);
}

PtyPair::~PtyPair() {
  if (master >= 0) ::close(master);
  if (slave >= 0) ::close(slave);
}

}  // namespace tamrel::test
