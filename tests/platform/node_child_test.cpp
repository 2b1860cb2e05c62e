// The stand-ins' child program inherits only its socket pair end: none of the gateway's
// descriptors, of which a listening socket would keep a port bound after the gateway ends.
#include "platform/standins/node_child.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace {

TEST(NodeChild, TheChildGetsOnlyItsSocketPairEnd) {
  // A listening socket opened without close-on-exec, as the protocol servers' sockets are,
  // moved above the descriptor 3 that the child's pair end takes.
  const int opened = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(opened, 0);
  const int listener = ::fcntl(opened, F_DUPFD, 20);
  ::close(opened);
  ASSERT_GE(listener, 20);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  struct stat st {};
  ASSERT_EQ(::fstat(listener, &st), 0);
  const std::string listener_link = "socket:[" + std::to_string(st.st_ino) + "]";

  // The "node" binary is sleep here: the child's descriptors are read from /proc while it runs.
  const char* old = std::getenv("TAMREL_NODE");
  const std::string saved = old ? old : "";
  ::setenv("TAMREL_NODE", "sleep", 1);
  standin::Child child;
  std::string why;
  const bool started = standin::SpawnNodeProgram("10", child, &why);
  if (old) ::setenv("TAMREL_NODE", saved.c_str(), 1);
  else ::unsetenv("TAMREL_NODE");
  ASSERT_TRUE(started) << why;

  std::vector<int> fds;
  bool listener_inherited = false;
  const std::string proc = "/proc/" + std::to_string(child.pid) + "/fd";
  // The spawn has returned, but the exec may still be under way: the child's table is read
  // once it runs sleep.
  for (int i = 0; i < 500; ++i) {
    char exe[PATH_MAX] = {};
    const std::string link = "/proc/" + std::to_string(child.pid) + "/exe";
    const ssize_t n = ::readlink(link.c_str(), exe, sizeof exe - 1);
    if (n > 0 && std::string(exe, static_cast<size_t>(n)).find("sleep") != std::string::npos) break;
    ::usleep(2000);
  }
  for (const auto& e : std::filesystem::directory_iterator(proc)) {
    fds.push_back(std::stoi(e.path().filename().string()));
    std::error_code ec;
    if (std::filesystem::read_symlink(e.path(), ec).string() == listener_link) listener_inherited = true;
  }
  standin::EndNodeProgram(child.pid);
  ::close(child.fd);
  ::close(listener);
  std::sort(fds.begin(), fds.end());
  EXPECT_FALSE(listener_inherited);
  EXPECT_EQ(fds, (std::vector<int>{0, 1, 2, 3}));
}

}  // namespace
