// The stand-ins' child program inherits only its socket pair end: none of the gateway's
// descriptors, of which a listening socket would keep a port bound after the gateway ends.
// Lines reach a program that is slow to read whole and in order.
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
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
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
  // The spawn has returned, but the exec may still be under way, and sleep itself briefly
  // opens its locale files before it sleeps: the child's table is read once it runs sleep
  // and has gone to sleep.
  const auto sleeping = [&] {
    std::ifstream stat("/proc/" + std::to_string(child.pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto close_paren = line.rfind(')');
    return close_paren != std::string::npos && close_paren + 2 < line.size() && line[close_paren + 2] == 'S';
  };
  for (int i = 0; i < 500; ++i) {
    char exe[PATH_MAX] = {};
    const std::string link = "/proc/" + std::to_string(child.pid) + "/exe";
    const ssize_t n = ::readlink(link.c_str(), exe, sizeof exe - 1);
    if (n > 0 && std::string(exe, static_cast<size_t>(n)).find("sleep") != std::string::npos && sleeping()) break;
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

TEST(NodeChild, LinesReachAProgramThatIsSlowToReadWholeAndInOrder) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  standin::LineWriter writer;
  writer.Attach(sv[0]);
  // A line far larger than the socket's buffer, and many small ones, queued at once.
  std::vector<std::string> sent;
  sent.push_back(std::string(3u << 20, 'x'));
  for (int i = 0; i < 2000; ++i) sent.push_back("{\"n\":" + std::to_string(i) + "}");
  for (const std::string& l : sent) ASSERT_TRUE(writer.Queue(l));
  // The program reads nothing for a while, then everything.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  std::string got;
  size_t lines = 0;
  char buf[65536];
  while (lines < sent.size()) {
    const ssize_t n = ::recv(sv[1], buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    got.append(buf, static_cast<size_t>(n));
    lines = static_cast<size_t>(std::count(got.begin(), got.end(), '\n'));
  }
  std::string want;
  for (const std::string& l : sent) want += l + "\n";
  EXPECT_TRUE(got == want);
  writer.Detach();
  EXPECT_FALSE(writer.Queue("after"));  // no program: refused, not cut
  ::close(sv[0]);
  ::close(sv[1]);
}

}  // namespace
