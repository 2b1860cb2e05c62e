// A temporary program folder for one test: created empty, set as the program folder,
// removed with everything in it afterwards.
#pragma once
#include <string>
#include <string_view>

namespace tamrel::test {

class TempProgramDir {
 public:
  TempProgramDir();
  ~TempProgramDir();
  TempProgramDir(const TempProgramDir&) = delete;
  TempProgramDir& operator=(const TempProgramDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(std::string_view rel) const { return path_ + "/" + std::string(rel); }
  // Whole file as bytes ("" when missing).
  std::string Read(std::string_view rel) const;
  void Write(std::string_view rel, std::string_view bytes) const;
  bool Exists(std::string_view rel) const;
  // The path (relative to the folder) of the first file called `name` anywhere below the
  // subfolder `rel`; "" when there is none.
  std::string FindBelow(std::string_view rel, std::string_view name) const;

 private:
  std::string path_;
};

}  // namespace tamrel::test
