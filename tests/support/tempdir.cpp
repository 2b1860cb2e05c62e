/*
 * Makes a fresh, uniquely named folder under the system temp directory, sets it as the program
 * folder, and removes it with all its contents on destruction. The file helpers take paths
 * relative to that folder.
 */
#include "tests/support/tempdir.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "core/progdir.h"

namespace tamrel::test {

TempProgramDir::TempProgramDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "tamrel-test-XXXXXX").string();
  // mkdtemp fills in the XXXXXX suffix in place, so it needs the string's own writable buffer.
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
  SetProgramDir(path_);
}

TempProgramDir::~TempProgramDir() {
  std::error_code ec;
  // The error_code form keeps the destructor from throwing.
  std::filesystem::remove_all(path_, ec);
}

std::string TempProgramDir::Read(std::string_view rel) const {
  // A missing file leaves the stream failed, and Read returns "".
  std::ifstream f(file(rel), std::ios::binary);
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void TempProgramDir::Write(std::string_view rel, std::string_view bytes) const {
  std::filesystem::path p(file(rel));
  std::filesystem::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

bool TempProgramDir::Exists(std::string_view rel) const {
  return std::filesystem::exists(file(rel));
}

std::string TempProgramDir::FindBelow(std::string_view rel, std::string_view name) const {
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(file(rel), ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
    if (it->path().filename() == name) return it->path().string().substr(path_.size() + 1);
  return {};
}

}  // namespace tamrel::test
