// IPv4 addresses of a host for the TCP clients and the white lists. A dotted IPv4 address is
// taken as it is, without a look-up; a name is looked up (getaddrinfo) on a helper thread,
// so that the caller's wait ends at its time-out or at once on a stop request. A look-up
// that is left behind finishes on its helper thread, which then only drops its answer.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/stop_signal.h"

namespace tamrel::platform {

enum class ResolveStatus { kOk, kNotFound, kTimedOut, kStopped };

// Addresses in network byte order (as in sockaddr_in), in the order the resolver gave them.
// timeout_ms < 0 waits without a bound (the stop still ends the wait).
ResolveStatus ResolveIpv4(const std::string& host, std::vector<uint32_t>& out, int timeout_ms,
                          const StopSignal* stop = nullptr);

// The addresses of a white list in host byte order: each entry trimmed of blanks and line
// ends, an empty one skipped, a dotted address taken as it is, a name looked up as
// ResolveIpv4 does; an entry that gives no address adds nothing and is passed to
// `unresolved` (when set).
std::vector<uint32_t> ResolveWhiteList(const std::vector<std::string>& entries, int timeout_ms,
                                       const StopSignal* stop = nullptr,
                                       const std::function<void(const std::string&)>& unresolved = {});

// The dotted IPv4 address of a text, without a look-up; false for anything else.
bool ParseDottedIpv4(const std::string& text, uint32_t& out_network_order);

// Tests replace the name look-up (a function that blocks as getaddrinfo may); nullptr
// restores getaddrinfo.
using NameLookupFn = std::function<bool(const std::string& host, std::vector<uint32_t>& out)>;
void SetNameLookupForTest(NameLookupFn fn);

}  // namespace tamrel::platform
