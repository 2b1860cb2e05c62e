// A mosquitto broker for one test, on 127.0.0.1 and a free port, with its own configuration,
// log and password file in a temporary folder; and the mosquitto command-line clients, which
// speak MQTT 3.1 to it as independent peers.
#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/child_process.h"

namespace tamrel::test {

struct MosquittoOptions {
  // Accounts of the password file; with none the broker takes anonymous clients.
  std::vector<std::pair<std::string, std::string>> users;
  // What the broker logs ("all" for the tests; a quieter set for the benchmark).
  std::vector<std::string> log_types = {"all"};
};

class Mosquitto {
 public:
  explicit Mosquitto(MosquittoOptions o = {});
  ~Mosquitto();
  Mosquitto(const Mosquitto&) = delete;
  Mosquitto& operator=(const Mosquitto&) = delete;

  // Starts the broker and waits until it listens; false when it did not. A first start whose
  // port was taken meanwhile moves to another free port.
  bool Start();
  void Stop();
  // As a power cut or a crash: SIGKILL, no goodbye to the clients. Start() then brings a
  // broker up on the same port again, as a restarted service would.
  void Kill();
  // SIGSTOP and SIGCONT: a broker that hangs keeps its connections open and answers nothing.
  void Freeze();
  void Thaw();
  pid_t pid() const { return proc_.pid(); }
  uint16_t port() const { return port_; }
  const std::string& dir() const { return dir_; }
  std::string Log() const;
  // Waits until the log holds the text (3 s by default).
  bool WaitLog(const std::string& text, int timeout_ms = 3000) const;
  // How often the log holds the text.
  size_t CountLog(const std::string& text) const;

  // mosquitto_pub -V mqttv31 of one message; its exit status.
  int Publish(const std::string& topic, const std::string& payload,
              const std::vector<std::string>& extra = {}) const;
  // The common arguments of a command-line client for this broker.
  std::vector<std::string> ClientArgs(const std::string& program) const;

 private:
  void WriteConfig(uint16_t port);

  MosquittoOptions opt_;
  std::string dir_;
  uint16_t port_ = 0;
  bool started_once_ = false;  // a restart keeps the port
  ChildProcess proc_;
};

// An independent MQTT 3.1 subscriber (mosquitto_sub) that writes one line per message:
// the receive time (Unix seconds with nanoseconds), the topic and the payload.
class MosquittoSub {
 public:
  struct Line {
    double unix_time = 0;
    std::string topic;
    std::string payload;
  };
  // Subscribes to the topic filter; waits until the broker has the subscription.
  MosquittoSub(const Mosquitto& broker, const std::string& topic_filter,
               const std::string& client_id = "tamrel-test-sub");
  bool Ready() const { return ready_; }
  std::vector<Line> Lines() const;
  // Waits until at least n lines have come.
  bool WaitLines(size_t n, int timeout_ms = 5000) const;
  void Stop() { proc_.Stop(15); }

 private:
  std::string out_;
  ChildProcess proc_;
  bool ready_ = false;
};

}  // namespace tamrel::test
