// Run-time libraries: a shared object opened by the name the configuration gives for it
// ("opc_ua4.dll" opens "opc_ua4.so", "plg\plg_x.dll" opens "plg/plg_x.so"), from the program
// folder, or from the executable's folder when the program folder has no such file, and its
// entries looked up by name.
#pragma once
#include <string>
#include <string_view>

namespace tamrel::platform {

class DynLib {
 public:
  DynLib() = default;
  ~DynLib();
  DynLib(const DynLib&) = delete;
  DynLib& operator=(const DynLib&) = delete;

  // The relative file name of a library name: '\' becomes '/', a ".dll" ending becomes ".so"
  // (any other name gets ".so" appended).
  static std::string FileName(std::string_view library_name);

  // Opens the library: the program folder's file when there is one, else the executable
  // folder's. False with a reason in *error when the file found does not load, or neither
  // folder has one.
  bool Open(std::string_view library_name, std::string* error = nullptr);
  // The address of an entry, nullptr when the library lacks it (or is not open).
  void* Symbol(const char* name) const;
  template <class F>
  bool Resolve(const char* name, F*& out) const {
    out = reinterpret_cast<F*>(Symbol(name));
    return out != nullptr;
  }
  void Close();
  bool IsOpen() const { return handle_ != nullptr; }
  // The file that was opened.
  const std::string& Path() const { return path_; }

 private:
  void* handle_ = nullptr;
  std::string path_;
};

}  // namespace tamrel::platform
