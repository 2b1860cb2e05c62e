// Texts the OPC UA client bridge takes from the project file and from commands, on arbitrary
// input: the node of a tag (Path, then a NUL, then TopicName), its identifier buffer, GUIDs and
// the three forms of a command text.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "bridges/opcua_client_tags.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tamrel;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const size_t cut = in.find('\0');
  const std::string_view path = cut == std::string_view::npos ? std::string_view() : in.substr(0, cut);
  const std::string_view topic = cut == std::string_view::npos ? in : in.substr(cut + 1);
  TUA_tag_th tag;
  if (ParseUaNode(path, topic, tag)) {
    const UaIdBuffer id(tag);
    if (id.bytes[kUaCliTextSize - 1] != 0 && tag.UA_NODEIDTYPE != kUaIdGuid) std::abort();
    if (id.length < 0) std::abort();
  }
  if (const std::optional<TGUID> g = ParseGuid(topic)) {
    // The bytes give back the digits of the text.
    const std::array<uint8_t, 16> b = GuidBytes(*g);
    static const char* hex = "0123456789ABCDEF";
    std::string digits;
    for (uint8_t x : b) digits += {hex[x >> 4], hex[x & 15]};
    std::string plain;
    for (char c : topic)
      if (c != '{' && c != '}' && c != '-') plain += static_cast<char>(c >= 'a' && c <= 'f' ? c - 32 : c);
    if (plain != digits) std::abort();
  }
  const TUaWriteEntry e = UaWriteValues(topic);
  if (!std::isfinite(e.New_zn_double)) std::abort();
  if (e.New_zn_bool != (e.New_zn_int == 1 && std::trunc(e.New_zn_double) == 1)) std::abort();
  return 0;
}
