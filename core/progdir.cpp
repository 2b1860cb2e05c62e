#include "core/progdir.h"

#include <unistd.h>

#include <climits>
#include <mutex>

namespace tamrel {

namespace {
std::mutex g_mu;
std::string g_dir;
}  // namespace

std::string ExecutablePath() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  return std::string(buf, static_cast<size_t>(n));
}

std::string ExecutableDir() {
  std::string p = ExecutablePath();
  auto pos = p.rfind('/');
  if (pos == std::string::npos) return ".";
  if (pos == 0) return "/";
  return p.substr(0, pos);
}

void SetProgramDir(const std::string& dir) {
  std::string d = dir;
  while (d.size() > 1 && d.back() == '/') d.pop_back();
  std::lock_guard<std::mutex> g(g_mu);
  g_dir = d;
}

std::string ProgramDir() {
  {
    std::lock_guard<std::mutex> g(g_mu);
    if (!g_dir.empty()) return g_dir;
  }
  std::string d = ExecutableDir();
  std::lock_guard<std::mutex> g(g_mu);
  if (g_dir.empty()) g_dir = d;
  return g_dir;
}

std::string ProgPath(std::string_view fixed_name) {
  std::string rel(fixed_name);
  for (char& c : rel)
    if (c == '\\') c = '/';
  while (!rel.empty() && rel.front() == '/') rel.erase(0, 1);
  std::string dir = ProgramDir();
  if (dir == "/") return "/" + rel;
  return dir + "/" + rel;
}

bool IsSafeNameComponent(std::string_view name) {
  if (name.find('/') != std::string_view::npos) return false;
  if (name.find('\\') != std::string_view::npos) return false;
  if (name.find('\0') != std::string_view::npos) return false;
  if (name.find("..") != std::string_view::npos) return false;
  return true;
}

bool IsInsideProgramDir(std::string_view rel) {
  if (rel.empty() || rel.find('\0') != std::string_view::npos) return false;
  if (rel.front() == '/' || rel.front() == '\\') return false;
  if (rel.size() >= 2 && rel[1] == ':') return false;
  size_t start = 0;
  while (start <= rel.size()) {
    size_t end = rel.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = rel.size();
    if (rel.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

}  // namespace tamrel
