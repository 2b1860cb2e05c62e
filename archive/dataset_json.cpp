/*
 * Turns a TResultSet into four JSON shapes by appending to strings. The plain and grid forms share
 * AppendRowObject, and the two column forms pick their label column by name through LabelIndex. A
 * value that may stand bare passes through PointDecimal and then Bare, so a decimal comma becomes
 * a point before the number test.
 */
#include "archive/dataset_json.h"

#include "core/json_text.h"
#include "core/numfmt.h"

namespace tamrel {

// Indexed by the style value minus one: a style field holding 2 selects the second colour.
const char* const kDbRowStyles[3] = {"#D1ECF1", "#FFF3CD", "#F8D7DA"};
const char* const kChartColors[10] = {
    "rgb(54, 162, 235)", "rgb(255, 99, 132)", "rgb(0, 255, 235)",  "rgb(54, 0, 235)",
    "rgb(200, 0, 0)",    "rgb(54, 162, 20)",  "rgb(253, 162, 20)", "rgb(100, 4, 200)",
    "rgb(100, 200, 200)", "rgb(154, 12, 35)"};

namespace {

const char kCrLf[] = "\r\n";

// "t.val(1)" becomes "t_val_1_".
std::string CleanName(std::string name) {
  for (char& c : name)
    if (c == '.' || c == '"' || c == '(' || c == ')') c = '_';
  return name;
}

std::string DateValue(const std::string& text, const std::string& format) {
  TDateTime dt;
  // A text that the date parser rejects is returned unchanged.
  return ParseDbDateTime(text, dt) ? FormatDateTime(format, dt) : text;
}

// The field's text; a date field formatted when a date format is given.
std::string FieldText(const TResultField& f, const std::optional<std::string>& v,
                      const std::string& date_format) {
  // A missing value (SQL NULL, or a row shorter than the field list) becomes "", which the caller
  // then quotes.
  if (!v) return {};
  if (f.is_date && !date_format.empty()) return DateValue(*v, date_format);
  return *v;
}

// The first ',' after the first character becomes '.' (a decimal comma).
std::string PointDecimal(std::string s) {
  // The search starts at index 1, so a leading comma is kept, and only one comma changes:
  // "1,234,5" becomes "1.234,5", which Bare then quotes.
  const size_t p = s.find(',', 1);
  if (p != std::string::npos) s[p] = '.';
  return s;
}

// A value that stands bare: null or a number in JSON's grammar that a double holds.
std::string Bare(const std::string& v) {
  if (v == "null" || (IsJsonNumber(v) && ReadsAsNumber(v))) return v;
  return JsonQuoted(v);
}

int LabelIndex(const TResultSet& rs, const std::string& label_field) {
  for (size_t k = 0; k < rs.fields.size(); ++k)
    if (rs.fields[k].name == label_field) return static_cast<int>(k);
  // A name that matches no field falls back to column 0.
  return 0;
}

// One row object: the fields as "name": "value", then the extra member when given.
void AppendRowObject(std::string& s, const TResultSet& rs, size_t r, bool clean_names,
                     const std::string& date_format, const std::string& extra, bool last) {
  s += "{";
  s += kCrLf;
  const auto& row = rs.rows[r];
  for (size_t f = 0; f < rs.fields.size(); ++f) {
    if (f) {
      s += ",";
      s += kCrLf;
    }
    const std::string& name = rs.fields[f].name;
    s += JsonQuoted(clean_names ? CleanName(name) : name);
    s += ": ";
    s += JsonQuoted(FieldText(rs.fields[f], f < row.size() ? row[f] : std::nullopt, date_format));
  }
  if (!extra.empty()) {
    s += ",";
    s += kCrLf;
    s += extra;
  }
  s += kCrLf;
  s += "}";
  // Only non-final rows get a trailing comma, which keeps the array valid.
  if (!last) s += ",";
  s += kCrLf;
}

}  // namespace

std::string DataSetToJSON(const TResultSet& rs, bool clean_names, const std::string& date_format) {
  std::string s = "[";
  s += kCrLf;
  for (size_t r = 0; r < rs.rows.size(); ++r)
    AppendRowObject(s, rs, r, clean_names, date_format, {}, r + 1 == rs.rows.size());
  s += "]";
  return s;
}

std::string DataSetToW2uiJSON(const TResultSet& rs, const std::string& style_field) {
  int style_index = -1;
  // If several fields share the name, the last one wins; an empty style_field turns styling off.
  for (size_t k = 0; k < rs.fields.size(); ++k)
    if (!style_field.empty() && rs.fields[k].name == style_field) style_index = static_cast<int>(k);
  std::string s = "{";
  s += kCrLf;
  s += "\"records\": [";
  s += kCrLf;
  for (size_t r = 0; r < rs.rows.size(); ++r) {
    std::string extra;
    const auto& row = rs.rows[r];
    if (style_index >= 0 && static_cast<size_t>(style_index) < row.size() && row[style_index]) {
      long long k = 0;
      // Only the integers 1 to 3 style a row: 1 gives normal weight, 2 and 3 bold. Any other
      // value, or a null, adds no w2ui member.
      if (ParseInteger(*row[style_index], k) && k >= 1 && k <= 3) {
        const std::string style = std::string("background-color: ") + kDbRowStyles[k - 1] +
                                  "; font-weight: " + (k == 1 ? "normal" : "bold") + "; ";
        extra = "\"w2ui\": {\"style\": " + JsonQuoted(style) + "}";
      }
    }
    AppendRowObject(s, rs, r, false, {}, extra, r + 1 == rs.rows.size());
  }
  s += "],";
  s += kCrLf;
  s += "\"total\": " + std::to_string(rs.rows.size());
  s += kCrLf;
  s += "}";
  return s;
}

std::string DataSetToJsonArrays(const TResultSet& rs, const std::string& label_field) {
  // Writes one array per field: the field name followed by that column's value in every row. The
  // label column's values are always quoted.
  const size_t label = static_cast<size_t>(LabelIndex(rs, label_field));
  std::string s = "[";
  s += kCrLf;
  for (size_t f = 0; f < rs.fields.size(); ++f) {
    s += "[" + JsonQuoted(rs.fields[f].name);
    for (const auto& row : rs.rows) {
      std::string v;
      if (f >= row.size() || !row[f]) v = "null";
      else if (rs.fields[f].is_date) v = DateValue(*row[f], "dd.mm.yyyy hh:nn:ss");
      else v = *row[f];
      v = PointDecimal(std::move(v));
      s += ",";
      s += f == label ? JsonQuoted(v) : Bare(v);
    }
    s += "]";
    if (f + 1 < rs.fields.size()) s += ",";
    s += kCrLf;
  }
  s += "  ]";
  return s;
}

std::string DataSetToChartJS(const TResultSet& rs, const std::string& label_field) {
  const size_t label = static_cast<size_t>(LabelIndex(rs, label_field));
  auto value = [&](const std::vector<std::optional<std::string>>& row, size_t f) {
    if (f >= row.size() || !row[f]) return std::string("null");
    return PointDecimal(*row[f]);
  };
  std::string s = "{";
  s += kCrLf;
  s += "  \"type\": \"line\",";
  s += kCrLf;
  s += "  \"data\": {\"labels\": [";
  for (size_t r = 0; r < rs.rows.size(); ++r) {
    if (r) s += ",";
    // Labels are always quoted, so a null label comes out as the string "null".
    s += JsonQuoted(value(rs.rows[r], label));
  }
  s += "],";
  s += kCrLf;
  s += "\"datasets\": [";
  bool first = true;
  for (size_t f = 0; f < rs.fields.size(); ++f) {
    if (f == label) continue;
    if (!first) {
      s += ",";
      s += kCrLf;
    }
    first = false;
    s += "{\"data\": ";
    s += kCrLf;
    s += "[";
    for (size_t r = 0; r < rs.rows.size(); ++r) {
      if (r) s += ",";
      s += Bare(value(rs.rows[r], f));
    }
    // Colours repeat after the tenth field.
    const char* color = kChartColors[f % 10];
    // The colour index is the field's position, not the dataset's: with the label in column 0, the
    // first dataset takes kChartColors[1].
    s += "], \"label\": " + JsonQuoted(rs.fields[f].name) +
         ", \"fill\": false, \"backgroundColor\": \"" + color + "\", \"borderColor\": \"" + color +
         "\"}";
  }
  s += "  ]";
  s += kCrLf;
  // Closes the "data" object; the last brace closes the whole description.
  s += "}";
  s += kCrLf;
  s += "}";
  return s;
}

}  // namespace tamrel
