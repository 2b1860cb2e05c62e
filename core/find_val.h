// The name lookup of formulas, scripts and web requests: a fixed word or a tag's value.
#pragma once
#include <cstdint>
#include <string>

namespace tamrel {

struct TFind_Val {
  int32_t flag = 0;  // 0: the value is a number; 1: not a number, or the name was not found
  std::string value;
  int32_t Nomer_Perem = 0;
  uint8_t Quality = 0;
};

// Never raises. Writes only the fields the lookup gives; the caller initialises the record.
void Find_Val(const std::string& name, TFind_Val& result);

}  // namespace tamrel
