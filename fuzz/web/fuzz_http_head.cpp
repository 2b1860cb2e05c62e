// The checks of a request head on arbitrary input: no input may crash them, and a head is
// only ever taken (0) or refused with 400 or 501.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "web_interface/http_head.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string head(reinterpret_cast<const char*>(data), size);
  const int status = tamrel::HttpHeadRefusal(head);
  if (status != 0 && status != 400 && status != 501) std::abort();
  // The same head as the server hands it over, ended by its line end.
  const int ended = tamrel::HttpHeadRefusal(head + "\r\n");
  if (ended != 0 && ended != 400 && ended != 501) std::abort();
  return 0;
}
