/*
 * Turns a host text into IPv4 addresses. A dotted address is parsed directly; a name goes to the
 * look-up function (getaddrinfo unless a test replaced it) on a detached thread. The caller and
 * that thread share a Lookup record through shared_ptr: the thread stores the answer under its
 * mutex and writes an eventfd, while the caller polls that descriptor together with the stop
 * descriptor until the answer, the time-out or the stop. ResolveWhiteList trims each entry,
 * resolves it this way and converts the addresses to host byte order.
 */
#include "platform/resolve.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

namespace tamrel::platform {

namespace {

std::mutex g_lookup_mu;
NameLookupFn g_lookup;

// Asks for IPv4 stream addresses only and appends each one to out, which the caller passes empty.
// The result list is freed after copying. Returns false when getaddrinfo fails or gives no IPv4
// entry.
bool GetAddrInfoLookup(const std::string& host, std::vector<uint32_t>& out) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res) return false;
  for (addrinfo* p = res; p; p = p->ai_next)
    if (p->ai_family == AF_INET && p->ai_addr)
      out.push_back(reinterpret_cast<const sockaddr_in*>(p->ai_addr)->sin_addr.s_addr);
  freeaddrinfo(res);
  return !out.empty();
}

NameLookupFn CurrentLookup() {
  // The function is copied out under the mutex, so a test that replaces it later does not touch a
  // look-up already running.
  std::lock_guard<std::mutex> g(g_lookup_mu);
  if (g_lookup) return g_lookup;
  return GetAddrInfoLookup;
}

// What the caller and the helper thread share; the last of the two frees it.
struct Lookup {
  std::mutex mu;
  // Set once by the helper thread. found and addrs are meaningful only after it.
  bool done = false;
  bool found = false;
  std::vector<uint32_t> addrs;
  int done_fd = -1;  // readable once done
  ~Lookup() {
    if (done_fd >= 0) ::close(done_fd);
  }
};

int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

void SetNameLookupForTest(NameLookupFn fn) {
  std::lock_guard<std::mutex> g(g_lookup_mu);
  g_lookup = std::move(fn);
}

bool ParseDottedIpv4(const std::string& text, uint32_t& out_network_order) {
  in_addr a{};
  if (inet_pton(AF_INET, text.c_str(), &a) != 1) return false;
  out_network_order = a.s_addr;
  return true;
}

ResolveStatus ResolveIpv4(const std::string& host, std::vector<uint32_t>& out, int timeout_ms,
                          const StopSignal* stop) {
  // A dotted address returns at once, before the emptiness check and the stop check. A caller
  // already stopped starts no look-up thread.
  out.clear();
  uint32_t a;
  if (ParseDottedIpv4(host, a)) {
    out.push_back(a);
    return ResolveStatus::kOk;
  }
  if (host.empty()) return ResolveStatus::kNotFound;
  if (stop && stop->requested()) return ResolveStatus::kStopped;

  auto st = std::make_shared<Lookup>();
  st->done_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  NameLookupFn lookup = CurrentLookup();
  // The lambda holds st, a copy of host and the look-up function, so nothing it uses belongs to
  // the caller's frame once the caller returns on time-out or stop. The eventfd closes when the
  // last holder drops st.
  auto run = [st, host, lookup] {
    std::vector<uint32_t> got;
    bool found = false;
    try {
      found = lookup(host, got);
    } catch (...) {
      found = false;
    }
    std::lock_guard<std::mutex> g(st->mu);
    // An answer without addresses counts as not found, even when the function returned true.
    st->found = found && !got.empty();
    st->addrs = std::move(got);
    st->done = true;
    if (st->done_fd >= 0) {
      uint64_t one = 1;
      ssize_t r = ::write(st->done_fd, &one, sizeof one);
      (void)r;
    }
  };
  // Without an eventfd there is nothing to wait on, so the look-up runs inline, as it also does
  // when no thread can be started. Either way done is set before the loop, which then returns at
  // its first check.
  if (st->done_fd < 0) {
    run();
  } else {
    try {
      std::thread(run).detach();
    } catch (...) {
      run();
    }
  }

  // end is -1 for a wait without a bound. Example: timeout_ms 2000 at steady time 10 000 ms gives
  // end 12 000. At 11 500 the poll waits at most 500 ms, and at 12 000 or later the call returns
  // kTimedOut.
  const int64_t end = timeout_ms < 0 ? -1 : SteadyMs() + timeout_ms;
  for (;;) {
    {
      std::lock_guard<std::mutex> g(st->mu);
      if (st->done) {
        if (!st->found) return ResolveStatus::kNotFound;
        out = st->addrs;
        return ResolveStatus::kOk;
      }
    }
    if (stop && stop->requested()) return ResolveStatus::kStopped;
    int wait = -1;
    if (end >= 0) {
      const int64_t left = end - SteadyMs();
      if (left <= 0) return ResolveStatus::kTimedOut;
      wait = static_cast<int>(left);
    }
    // poll ignores a negative descriptor, so without a stop the second entry stays idle. The
    // eventfd is never read, so once written it stays readable and the next pass finds done.
    pollfd p[2] = {{st->done_fd, POLLIN, 0}, {stop ? stop->fd() : -1, POLLIN, 0}};
    // Without a stop descriptor the flag is looked at every 100 ms.
    if (stop && stop->fd() < 0 && (wait < 0 || wait > 100)) wait = 100;
    const int r = ::poll(p, 2, wait);
    // EINTR just repeats the loop, which recomputes the time left.
    if (r < 0 && errno != EINTR) return ResolveStatus::kNotFound;
  }
}

std::vector<uint32_t> ResolveWhiteList(const std::vector<std::string>& entries, int timeout_ms,
                                       const StopSignal* stop,
                                       const std::function<void(const std::string&)>& unresolved) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  std::vector<uint32_t> out;
  // Entries are resolved one after another, each with its own full time-out, so n names that all
  // hang can take n times timeout_ms unless the stop ends them.
  for (const std::string& e : entries) {
    size_t b = 0, n = e.size();
    while (b < n && blank(e[b])) ++b;
    while (n > b && blank(e[n - 1])) --n;
    if (b == n) continue;
    const std::string name = e.substr(b, n - b);
    std::vector<uint32_t> found;
    if (ResolveIpv4(name, found, timeout_ms, stop) == ResolveStatus::kOk) {
      for (uint32_t a : found) out.push_back(ntohl(a));
    } else if (unresolved) {
      unresolved(name);
    }
  }
  return out;
}

}  // namespace tamrel::platform
