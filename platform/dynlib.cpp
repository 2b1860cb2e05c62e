#include "platform/dynlib.h"

#include <dlfcn.h>

#include "core/progdir.h"

namespace tamrel::platform {

DynLib::~DynLib() { Close(); }

std::string DynLib::FileName(std::string_view library_name) {
  std::string s(library_name);
  for (char& c : s)
    if (c == '\\') c = '/';
  constexpr std::string_view kDll = ".dll";
  if (s.size() >= kDll.size()) {
    std::string tail = s.substr(s.size() - kDll.size());
    for (char& c : tail) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (tail == kDll) s.resize(s.size() - kDll.size());
  }
  return s + ".so";
}

bool DynLib::Open(std::string_view library_name, std::string* error) {
  Close();
  const std::string rel = FileName(library_name);
  std::string why;
  for (const std::string& dir : {ProgramDir(), ExecutableDir()}) {
    const std::string path = dir + "/" + rel;
    void* h = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (h) {
      handle_ = h;
      path_ = path;
      return true;
    }
    const char* e = ::dlerror();
    if (why.empty() && e) why = e;
  }
  if (error) *error = why.empty() ? rel + ": not found" : why;
  return false;
}

void* DynLib::Symbol(const char* name) const {
  if (!handle_) return nullptr;
  return ::dlsym(handle_, name);
}

void DynLib::Close() {
  if (handle_) ::dlclose(handle_);
  handle_ = nullptr;
  path_.clear();
}

}  // namespace tamrel::platform
