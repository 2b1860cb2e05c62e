// The comma-text list form: items separated by commas or blanks, an item in double quotes
// may hold commas and blanks, a doubled quote inside stands for one quote.
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace tamrel {

std::vector<std::string> ParseCommaText(std::string_view text);
// The inverse: items with a blank, comma or quote (or empty ones) are quoted.
std::string ToCommaText(const std::vector<std::string>& items);

}  // namespace tamrel
