#include "tests/bridges/bridge_fixture.h"

#include <unistd.h>

#include <cstdlib>
#include <sstream>

#include "core/codepage.h"

namespace tamrel::test {

BridgeTest::BridgeTest() {
  MutableConfig() = TProjectConfig{};
  ::setenv("TAMREL_STANDIN_JOURNAL", dir_.file("journal.txt").c_str(), 1);
  // As the executable names its program folder to the libraries.
  ::setenv("TAMREL_PROGRAM_DIR", dir_.path().c_str(), 1);
}

BridgeTest::~BridgeTest() {
  ::unsetenv("TAMREL_STANDIN_JOURNAL");
  ::unsetenv("TAMREL_PROGRAM_DIR");
  MutableConfig() = TProjectConfig{};
}

void BridgeTest::LinkLibrary(const std::string& file, const std::string& as) {
  // A path starting with '/' is used as given; otherwise it is taken under the build directory.
  const std::string from = file.find('/') == 0 ? file : std::string(TAMREL_BINARY_DIR) + "/" + file;
  // An `as` containing a folder, like "plg/x.so", needs that folder to exist already.
  const std::string name = as.empty() ? file.substr(file.rfind('/') + 1) : as;
  ASSERT_EQ(::symlink(from.c_str(), dir_.file(name).c_str()), 0) << from;
}

std::vector<std::string> BridgeTest::Journal() const {
  std::vector<std::string> lines;
  std::istringstream in(dir_.Read("journal.txt"));
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

std::vector<std::string> BridgeTest::ServiceLog() const {
  std::vector<std::string> lines;
  std::istringstream in(Cp1251ToUtf8(dir_.Read("log_service.txt")));
  for (std::string l; std::getline(in, l);) {
    if (!l.empty() && l.back() == '\r') l.pop_back();
    // "dd.mm.yyyy hh:nn:ss text"
    lines.push_back(l.size() > 20 && l[2] == '.' && l[5] == '.' ? l.substr(20) : l);
  }
  return lines;
}

}  // namespace tamrel::test
