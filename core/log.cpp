#include "core/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <unordered_map>

#include "core/codepage.h"
#include "core/datetime.h"
#include "core/ini.h"
#include "core/progdir.h"

namespace tamrel {

std::atomic<bool> Save_Obmen_v_File_flag{false};
std::atomic<bool> Save_obmen_101_flag{false};

namespace {

// A log file's lock and what this process knows of its size: every line is counted, and the
// file itself is looked at for its first line, after every kSizeRecheck octets written and
// before it is renamed, so that lines of other writers or a file emptied meanwhile are seen
// without a look at the file for every line.
struct LogFile {
  std::mutex mu;
  int64_t size = -1;  // unknown
  int64_t looked_at = 0;
};
constexpr int64_t kSizeRecheck = 64 * 1024;

LogFile& FileOf(const std::string& path) {
  static std::mutex map_mu;
  static auto* files = new std::unordered_map<std::string, std::unique_ptr<LogFile>>();
  std::lock_guard<std::mutex> g(map_mu);
  auto& slot = (*files)[path];
  if (!slot) slot = std::make_unique<LogFile>();
  return *slot;
}

// The process-wide lock of the locked command-log writer; never freed.
std::mutex& CsLock() {
  static auto* mu = new std::mutex();
  return *mu;
}

bool WriteLine(const std::string& path, std::string_view line, int& err) {
  std::string text(line);
  for (char& c : text)
    if (c == '\r' || c == '\n') c = ' ';
  std::string bytes = Utf8ToCp1251(text);
  bytes.append("\r\n");
  LogFile& file = FileOf(path);
  std::lock_guard<std::mutex> g(file.mu);
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    err = errno;
    return false;
  }
  const int64_t bound = static_cast<int64_t>(kLogFileBound);
  if (file.size < 0 || file.size >= bound || file.size - file.looked_at >= kSizeRecheck) {
    struct stat st {};
    file.size = ::fstat(fd, &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
    file.looked_at = file.size;
  }
  // A file at its bound becomes "<name>.old" and is started anew; the line that took it
  // over the bound stayed whole at the end of the old one.
  if (file.size >= bound) {
    ::close(fd);
    ::rename(path.c_str(), (path + ".old").c_str());
    file.size = file.looked_at = 0;
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
      err = errno;
      return false;
    }
  }
  const char* p = bytes.data();
  size_t left = bytes.size();
  bool ok = true;
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      ok = false;
      break;
    }
    p += n;
    left -= static_cast<size_t>(n);
    file.size += n;
  }
  ::close(fd);
  return ok;
}

}  // namespace

bool AppendLogLine(const std::string& path, std::string_view line) {
  try {
    int err = 0;
    return WriteLine(path, line, err);
  } catch (...) {
    return false;
  }
}

void Write_log(std::string_view text, std::string_view file_name) {
  try {
    std::string line = DateTimeToStr(Now());
    line.push_back(' ');
    line.append(text);
    AppendLogLine(ProgPath(file_name), line);
  } catch (...) {
  }
}

void Log_to_file_cs(std::string_view text, std::string_view file_name) {
  std::lock_guard<std::mutex> g(CsLock());
  std::string line = DateTimeToStrMs(Now());
  line.push_back(' ');
  line.append(text);
  int err = 0;
  const std::string path = ProgPath(file_name);
  if (!WriteLine(path, line, err))
    throw std::runtime_error("cannot write " + path + ": " + std::to_string(err));
}

void Log_to_file_nocs(std::string_view text, std::string_view file_name) {
  try {
    std::string line = DateTimeToStrMs(Now());
    line.push_back(' ');
    line.append(text);
    AppendLogLine(ProgPath(file_name), line);
  } catch (...) {
  }
}

void ReadCnfIni() {
  try {
    Save_Obmen_v_File_flag =
        IniReadBool(ProgPath("cnf.ini"), "Save_Obmen_v_File", "Save_Obmen_v_File", false);
  } catch (...) {
    Save_Obmen_v_File_flag = false;
  }
}

}  // namespace tamrel
