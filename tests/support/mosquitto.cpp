/*
 * Runs a private mosquitto broker for a test. The constructor makes a temporary folder, fills its
 * password file through mosquitto_passwd and writes a configuration for a free port; Start
 * launches the broker and, on a first start that fails, retries on another port. Stop, Kill,
 * Freeze and Thaw act on the child process by signal, and the broker's log file in the folder is
 * read back for waits and counts. MosquittoSub runs mosquitto_sub with its output in the same
 * folder and parses that file line by line.
 */
#include "tests/support/mosquitto.h"

#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "tests/support/net.h"
#include "tests/support/wait.h"

namespace tamrel::test {

namespace {

// A file that cannot be opened gives an empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace

Mosquitto::Mosquitto(MosquittoOptions o) : opt_(std::move(o)) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "tamrel-mosquitto-XXXXXX").string();
  // mkdtemp replaces the trailing X characters in place, which is why the string's own buffer is
  // passed.
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
  bool first = true;
  for (const auto& [user, password] : opt_.users) {
    std::vector<std::string> args = {"mosquitto_passwd", "-b"};
    // -c creates the file, so it is passed only for the first user; the later ones are added to
    // that file.
    if (first) args.push_back("-c");
    args.insert(args.end(), {dir_ + "/passwd", user, password});
    if (RunProgram(args) != 0) throw std::runtime_error("mosquitto_passwd failed");
    first = false;
  }
  // The port is chosen at construction, so port() is known before Start.
  WriteConfig(FreePort());
}

void Mosquitto::WriteConfig(uint16_t port) {
  port_ = port;
  // Truncated so that a change of port rewrites the whole configuration.
  std::ofstream c(dir_ + "/mosquitto.conf", std::ios::trunc);
  c << "listener " << port_ << " 127.0.0.1\n"
    << "persistence false\n"
    << "connection_messages true\n"
    << "log_dest file " << dir_ << "/mosquitto.log\n"
    << "max_queued_messages 0\n"
    // Run as root the broker would otherwise change to its own user and lose the folder.
    << "user root\n";
  for (const std::string& t : opt_.log_types) c << "log_type " << t << "\n";
  if (opt_.users.empty())
    c << "allow_anonymous true\n";
  else
    c << "allow_anonymous false\n"
      << "password_file " << dir_ << "/passwd\n";
}

Mosquitto::~Mosquitto() {
  Stop();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

bool Mosquitto::Start() {
  // A running broker is left alone rather than started a second time.
  if (proc_.Running()) return true;
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (!proc_.Start({"mosquitto", "-c", dir_ + "/mosquitto.conf"}, dir_ + "/stdout.txt")) return false;
    // Listening, and it is this broker that listens.
    if (WaitFor([&] { return Listening(port_) || !proc_.Running(); }, std::chrono::milliseconds(5000)) &&
        proc_.Running()) {
      started_once_ = true;
      return true;
    }
    // The failed broker is killed before any retry.
    proc_.Stop(SIGKILL, 3000);
    // The port was taken in the meantime: another one, unless it is a restart.
    if (started_once_) return false;
    // A fresh port and configuration for the next attempt.
    WriteConfig(FreePort());
  }
  return false;
}

void Mosquitto::Stop() {
  // SIGTERM first, SIGKILL only when Stop reports a negative result.
  if (proc_.Stop(SIGTERM, 3000) < 0) proc_.Stop(SIGKILL, 3000);
}

void Mosquitto::Kill() { proc_.Stop(SIGKILL, 3000); }

void Mosquitto::Freeze() {
  // No signal is sent when there is no child.
  if (proc_.pid() > 0) ::kill(proc_.pid(), SIGSTOP);
}

void Mosquitto::Thaw() {
  if (proc_.pid() > 0) ::kill(proc_.pid(), SIGCONT);
}

std::string Mosquitto::Log() const { return ReadFile(dir_ + "/mosquitto.log"); }

bool Mosquitto::WaitLog(const std::string& text, int timeout_ms) const {
  return WaitFor([&] { return Log().find(text) != std::string::npos; },
                 std::chrono::milliseconds(timeout_ms));
}

size_t Mosquitto::CountLog(const std::string& text) const {
  const std::string log = Log();
  size_t n = 0;
  // Searching again from at + 1 counts overlapping matches: "aa" occurs twice in "aaa".
  for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
  return n;
}

std::vector<std::string> Mosquitto::ClientArgs(const std::string& program) const {
  return {program, "-V", "mqttv31", "-h", "127.0.0.1", "-p", std::to_string(port_)};
}

int Mosquitto::Publish(const std::string& topic, const std::string& payload,
                       const std::vector<std::string>& extra) const {
  std::vector<std::string> args = ClientArgs("mosquitto_pub");
  args.insert(args.end(), {"-t", topic, "-m", payload});
  args.insert(args.end(), extra.begin(), extra.end());
  return RunProgram(args);
}

MosquittoSub::MosquittoSub(const Mosquitto& broker, const std::string& topic_filter,
                           const std::string& client_id) {
  out_ = broker.dir() + "/sub-" + client_id + ".txt";
  std::vector<std::string> args = broker.ClientArgs("mosquitto_sub");
  args.insert(args.end(), {"-i", client_id, "-t", topic_filter, "-F", "%U %t %p"});
  if (!proc_.Start(args, out_)) return;
  // The broker logs "<client id> <qos> <filter>" for a new subscription.
  ready_ = broker.WaitLog(client_id + " 0 " + topic_filter, 5000);
}

std::vector<MosquittoSub::Line> MosquittoSub::Lines() const {
  std::vector<Line> lines;
  std::istringstream in(ReadFile(out_));
  std::string l;
  while (std::getline(in, l)) {
    Line x;
    const size_t a = l.find(' ');
    // A line without a space, such as an empty one, is skipped.
    if (a == std::string::npos) continue;
    const size_t b = l.find(' ', a + 1);
    x.unix_time = std::strtod(l.substr(0, a).c_str(), nullptr);
    // The topic ends at the second space and the payload keeps any further spaces: "12.5 a/b hello
    // world" gives topic "a/b" and payload "hello world".
    x.topic = l.substr(a + 1, b == std::string::npos ? std::string::npos : b - a - 1);
    if (b != std::string::npos) x.payload = l.substr(b + 1);
    lines.push_back(std::move(x));
  }
  return lines;
}

bool MosquittoSub::WaitLines(size_t n, int timeout_ms) const {
  // Each check rereads and parses the whole output file.
  return WaitFor([&] { return Lines().size() >= n; }, std::chrono::milliseconds(timeout_ms));
}

}  // namespace tamrel::test
