// The four JSON builders of the query helpers, over a result read whole: an array of row
// objects, a grid document ("records" and "total", rows optionally styled by a field), column
// arrays for charts, and a line-chart description. Lines end in CR LF. Names and values are
// JSON-escaped; a value that must stand bare (column arrays, chart data) does so only when
// it is a JSON number or null, and is quoted otherwise, so every output parses.
#pragma once
#include <string>

#include "archive/result_set.h"

namespace tamrel {

// Row styles 1..3 of the grid and the ten chart series colours.
extern const char* const kDbRowStyles[3];
extern const char* const kChartColors[10];

std::string DataSetToJSON(const TResultSet& rs, bool clean_names, const std::string& date_format);
std::string DataSetToW2uiJSON(const TResultSet& rs, const std::string& style_field);
std::string DataSetToJsonArrays(const TResultSet& rs, const std::string& label_field);
std::string DataSetToChartJS(const TResultSet& rs, const std::string& label_field);

}  // namespace tamrel
