/*
 * Checks a peer's address against the white list. Addresses are compared as host-order integers
 * parsed from dotted IPv4 text, and Build fills the list through the platform resolver.
 */
#include "modbus/mb_whitelist.h"

#include <arpa/inet.h>

#include <algorithm>

#include "platform/resolve.h"

namespace tamrel {

namespace {

// Trims only spaces, tabs, CR and LF from both ends.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

}  // namespace

bool MbWhiteList::ParseIpv4(std::string_view text, uint32_t& out) {
  uint32_t a;
  if (!platform::ParseDottedIpv4(std::string(Trim(text)), a)) return false;
  // The parsed value comes in network order; ntohl turns it into a host integer for the
  // comparison.
  out = ntohl(a);
  return true;
}

void MbWhiteList::Build(bool enabled, const std::vector<std::string>& entries, int resolve_wait_ms,
                        const platform::StopSignal* stop) {
  enabled_ = enabled;
  addrs_.clear();
  // Each Build replaces the previous entries; a disabled list holds none.
  if (enabled) addrs_ = platform::ResolveWhiteList(entries, resolve_wait_ms, stop);
}

bool MbWhiteList::Admits(std::string_view address) const {
  if (!enabled_) return true;
  uint32_t a;
  // With the list on, an address that is not dotted IPv4 text is refused.
  if (!ParseIpv4(address, a)) return false;
  return std::find(addrs_.begin(), addrs_.end(), a) != addrs_.end();
}

}  // namespace tamrel
