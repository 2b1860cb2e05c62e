// The fixture of the bridge tests: a fresh tag table, configuration and program folder, the
// library stand-ins linked into the program folder, and their call journal.
#pragma once
#include <string>
#include <vector>

#include "core/config.h"
#include "tests/support/line_client.h"
#include "tests/support/tag_fixture.h"

namespace tamrel::test {

class BridgeTest : public TagTableTest {
 protected:
  BridgeTest();
  ~BridgeTest() override;

  // Links <build>/<file> (or another path) into the program folder as `as`.
  void LinkLibrary(const std::string& file, const std::string& as = "");
  // The journal lines written so far.
  std::vector<std::string> Journal() const;
  // The lines of "log_service.txt" without their date and time.
  std::vector<std::string> ServiceLog() const;
  TProjectConfig& Cfg() { return MutableConfig(); }
};

}  // namespace tamrel::test
