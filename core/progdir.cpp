/*
 * Resolves the program folder that fixed file names are joined to, and checks name components and
 * relative paths before such joins. SetProgramDir stores the folder under g_mu and bumps
 * g_generation. ProgramDir answers from a per-thread copy while its generation matches, and
 * otherwise takes g_mu once to refresh that copy, falling back to the executable's folder when
 * nothing was set. ProgPath builds on ProgramDir, and ProgramDirGeneration lets a path cache
 * notice that the folder moved.
 */
#include "core/progdir.h"

#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <mutex>

namespace tamrel {

namespace {
std::mutex g_mu;
// Written only under g_mu, together with the generation bump that makes every cached copy stale.
std::string g_dir;
// Counts the settings of g_dir. Each thread keeps a copy of the folder with the count it was
// taken at, so the archive and log writers of every thread read it without meeting on g_mu.
std::atomic<uint64_t> g_generation{0};

// A generation of 0 never counts as a hit, because ProgramDir compares only when the shared count
// is nonzero.
struct CachedDir {
  uint64_t generation = 0;
  std::string dir;
};
thread_local CachedDir t_cached;
}  // namespace

std::string ExecutablePath() {
  char buf[PATH_MAX];
  // readlink adds no terminating NUL, so the returned length n bounds the string; on failure the
  // path is empty.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  return std::string(buf, static_cast<size_t>(n));
}

std::string ExecutableDir() {
  std::string p = ExecutablePath();
  // For "/opt/app/tamrel" this gives "/opt/app"; a binary directly under the root gives "/" rather
  // than an empty string, and an empty path (readlink failed) gives ".".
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
  // Bumped under the lock after g_dir changes; the release pairs with the acquire load in
  // ProgramDir, so every thread's cached copy stops matching.
  g_generation.fetch_add(1, std::memory_order_release);
}

std::string ProgramDir() {
  const uint64_t now = g_generation.load(std::memory_order_acquire);
  // Fast path, with no lock, for a thread whose copy is from the current generation.
  if (now != 0 && t_cached.generation == now) return t_cached.dir;
  if (now == 0) {
    // Not set yet: the executable's folder, set once by whichever thread comes first.
    std::string d = ExecutableDir();
    std::lock_guard<std::mutex> g(g_mu);
    // Checked again under the lock: a SetProgramDir or another thread's fallback that ran in the
    // meantime wins over this fallback.
    if (g_generation.load(std::memory_order_relaxed) == 0) {
      g_dir = d;
      g_generation.store(1, std::memory_order_release);
    }
  }
  // The folder and its generation are read under one lock so the cached pair always matches;
  // relaxed suffices because the mutex orders them.
  std::lock_guard<std::mutex> g(g_mu);
  t_cached.dir = g_dir;
  t_cached.generation = g_generation.load(std::memory_order_relaxed);
  return t_cached.dir;
}

uint64_t ProgramDirGeneration() {
  const uint64_t now = g_generation.load(std::memory_order_acquire);
  if (now != 0) return now;
  // The first ProgramDir call sets the generation to at least 1, so this never returns 0.
  ProgramDir();
  return g_generation.load(std::memory_order_acquire);
}

std::string ProgPath(std::string_view fixed_name) {
  std::string rel(fixed_name);
  // With folder "/opt/app", "\logs\a.txt" becomes "logs/a.txt" and then "/opt/app/logs/a.txt";
  // under the root folder the result is "/logs/a.txt", with no double slash.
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
  // Any "..", even inside a name such as "a..b", is refused.
  if (name.find("..") != std::string_view::npos) return false;
  return true;
}

bool IsInsideProgramDir(std::string_view rel) {
  if (rel.empty() || rel.find('\0') != std::string_view::npos) return false;
  if (rel.front() == '/' || rel.front() == '\\') return false;
  // A drive-letter form such as "C:x" counts as absolute.
  if (rel.size() >= 2 && rel[1] == ':') return false;
  size_t start = 0;
  // Walks each step between '/' or '\' separators; only a step that is exactly ".." is refused, so
  // "a..b/c" passes while "a/../b" does not.
  while (start <= rel.size()) {
    size_t end = rel.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = rel.size();
    if (rel.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

}  // namespace tamrel
