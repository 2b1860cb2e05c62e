// The JSON of the query helpers and the date reader on arbitrary result sets: every builder's
// output is a JSON document, whatever names and values a database hands back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "archive/dataset_json.h"
#include "core/json_text.h"
#include "archive/result_set.h"
#include "core/codepage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tamrel;
  if (size < 1) return 0;
  // Texts inside the program are UTF-8: the bytes are read as windows-1251 text.
  const std::string in = Cp1251ToUtf8(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
  const size_t cols = data[0] % 6 + 1;
  // Pieces separated by '|': the field names first, then the values row by row; "~" is null.
  std::vector<std::string> pieces;
  size_t p = 0;
  while (p <= in.size()) {
    const size_t e = in.find('|', p);
    pieces.push_back(in.substr(p, e == std::string::npos ? std::string::npos : e - p));
    if (e == std::string::npos) break;
    p = e + 1;
  }
  TResultSet rs;
  for (size_t k = 0; k < cols; ++k)
    rs.fields.push_back({k < pieces.size() ? pieces[k] : "f" + std::to_string(k), (data[0] >> 3 & (1u << k)) != 0});
  for (size_t k = cols; k < pieces.size(); k += cols) {
    std::vector<std::optional<std::string>> row;
    for (size_t c = 0; c < cols; ++c) {
      if (k + c < pieces.size() && pieces[k + c] != "~") row.emplace_back(pieces[k + c]);
      else row.emplace_back(std::nullopt);
    }
    rs.rows.push_back(std::move(row));
  }
  const std::string label = pieces.empty() ? "" : pieces.back();
  const std::string docs[] = {DataSetToJSON(rs, data[0] & 1, "dd.mm.yyyy hh:nn:ss"),
                              DataSetToJSON(rs, false, ""),
                              DataSetToW2uiJSON(rs, rs.fields.back().name),
                              DataSetToJsonArrays(rs, label),
                              DataSetToChartJS(rs, label)};
  for (const std::string& d : docs)
    if (!nlohmann::json::accept(d)) std::abort();
  // A quoted text reads back as itself.
  if (nlohmann::json::parse(JsonQuoted(in)).get<std::string>() != in) std::abort();
  TDateTime t;
  ParseDbDateTime(in, t);
  return 0;
}
