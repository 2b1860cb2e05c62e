// The client-address white list of the Modbus TCP slave servers. Entries are compared as
// numeric IPv4 addresses (blanks trimmed); an entry that is a host name is resolved once,
// when the list is built, with a bounded wait, and one that cannot be resolved matches
// nothing; a stop request ends the wait. The peer's address is never looked up in reverse.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/stop_signal.h"

namespace tamrel {

class MbWhiteList {
 public:
  void Build(bool enabled, const std::vector<std::string>& entries, int resolve_wait_ms = 2000,
             const platform::StopSignal* stop = nullptr);
  bool Enabled() const { return enabled_; }
  // True when the list is off or the dotted address equals an entry.
  bool Admits(std::string_view address) const;

  // Numeric IPv4 of a dotted text (network order folded into a host integer).
  static bool ParseIpv4(std::string_view text, uint32_t& out);

 private:
  bool enabled_ = false;
  std::vector<uint32_t> addrs_;
};

}  // namespace tamrel
