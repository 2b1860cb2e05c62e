#include "modbus/mb_whitelist.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace tamrel {

namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// Resolves a host name to its IPv4 addresses, giving up after wait_ms (the look-up thread
// then finishes on its own).
std::vector<uint32_t> Resolve(const std::string& host, int wait_ms) {
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::vector<uint32_t> out;
  };
  auto st = std::make_shared<State>();
  std::thread([st, host] {
    std::vector<uint32_t> out;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &res) == 0) {
      for (addrinfo* p = res; p; p = p->ai_next)
        if (p->ai_family == AF_INET)
          out.push_back(ntohl(reinterpret_cast<sockaddr_in*>(p->ai_addr)->sin_addr.s_addr));
      freeaddrinfo(res);
    }
    std::lock_guard<std::mutex> g(st->mu);
    st->out = std::move(out);
    st->done = true;
    st->cv.notify_all();
  }).detach();
  std::unique_lock<std::mutex> lk(st->mu);
  st->cv.wait_for(lk, std::chrono::milliseconds(wait_ms), [&] { return st->done; });
  return st->done ? st->out : std::vector<uint32_t>{};
}

}  // namespace

bool MbWhiteList::ParseIpv4(std::string_view text, uint32_t& out) {
  std::string t(Trim(text));
  in_addr a{};
  if (inet_pton(AF_INET, t.c_str(), &a) != 1) return false;
  out = ntohl(a.s_addr);
  return true;
}

void MbWhiteList::Build(bool enabled, const std::vector<std::string>& entries, int resolve_wait_ms) {
  enabled_ = enabled;
  addrs_.clear();
  if (!enabled) return;
  for (const auto& e : entries) {
    const std::string_view t = Trim(e);
    if (t.empty()) continue;
    uint32_t a;
    if (ParseIpv4(t, a)) {
      addrs_.push_back(a);
    } else {
      for (uint32_t r : Resolve(std::string(t), resolve_wait_ms)) addrs_.push_back(r);
    }
  }
}

bool MbWhiteList::Admits(std::string_view address) const {
  if (!enabled_) return true;
  uint32_t a;
  if (!ParseIpv4(address, a)) return false;
  return std::find(addrs_.begin(), addrs_.end(), a) != addrs_.end();
}

}  // namespace tamrel
