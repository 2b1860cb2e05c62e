#include "platform/dynlib.h"

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "core/progdir.h"

namespace tamrel::platform {

namespace {

// The loader maps a library's segments from the file and faults (SIGBUS) on a page past its
// end: a file cut short (a copy broken off) is refused before it is opened. "" when the file
// holds every segment its program headers name, or is no 64-bit ELF file (the loader judges).
std::string TruncatedElf(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  struct stat st {};
  Elf64_Ehdr eh{};
  std::string why;
  if (::fstat(fd, &st) == 0 && ::pread(fd, &eh, sizeof eh, 0) == static_cast<ssize_t>(sizeof eh) &&
      std::memcmp(eh.e_ident, ELFMAG, SELFMAG) == 0 && eh.e_ident[EI_CLASS] == ELFCLASS64 &&
      eh.e_phentsize == sizeof(Elf64_Phdr)) {
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    uint64_t need = eh.e_phoff + uint64_t{eh.e_phnum} * sizeof(Elf64_Phdr);
    for (uint16_t i = 0; i < eh.e_phnum && need <= size; ++i) {
      Elf64_Phdr ph{};
      if (::pread(fd, &ph, sizeof ph, static_cast<off_t>(eh.e_phoff + uint64_t{i} * sizeof ph)) != sizeof ph) break;
      if (ph.p_type == PT_LOAD || ph.p_type == PT_DYNAMIC) need = std::max(need, ph.p_offset + ph.p_filesz);
    }
    if (need > size)
      why = path + ": file cut short (" + std::to_string(size) + " bytes, its segments need " + std::to_string(need) + ")";
  }
  ::close(fd);
  return why;
}

}  // namespace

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
  for (const std::string& dir : {ProgramDir(), ExecutableDir()}) {
    const std::string path = dir + "/" + rel;
    // Only a folder that has no such file hands over to the next one: a file that is there
    // but does not load is the library, and it is not loaded.
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (const std::string cut = TruncatedElf(path); !cut.empty()) {
      if (error) *error = cut;
      return false;
    }
    void* h = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (h) {
      handle_ = h;
      path_ = path;
      return true;
    }
    const char* e = ::dlerror();
    if (error) *error = e ? e : path + ": cannot be loaded";
    return false;
  }
  if (error) *error = rel + ": not found in " + ProgramDir() + " nor in " + ExecutableDir();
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
