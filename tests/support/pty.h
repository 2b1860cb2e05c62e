// A pty pair for the serial tests: the code under test opens the slave side by its name, the
// test plays the far end on the master side. Both sides are in raw mode before the first
// octet; the test keeps the slave side open too, so the pair lives as long as this object.
#pragma once
#include <string>

namespace tamrel::test {

struct PtyPair {
  PtyPair();
  ~PtyPair();
  PtyPair(const PtyPair&) = delete;
  PtyPair& operator=(const PtyPair&) = delete;
  bool ok() const { return master >= 0; }

  int master = -1;
  int slave = -1;
  std::string name;  // the slave side's device path
};

}  // namespace tamrel::test
