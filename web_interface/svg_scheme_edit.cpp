/*
 * Edits single SVG lines held as strings: finding an element's end and its style, inserting
 * handler text, turning a marked element into a foreignObject that holds the alarm grid, and
 * replacing substrings with or without case folding. The link and pop-up builders escape their
 * target and comment, then hand the texts to InsertHandler, which falls back to a group line when
 * the element has no usable "/>". InsertAlarmsGrid takes the scale and translate out of the line
 * with TakeTransform and folds them into x, y, width and height with Refit.
 */
#include "web_interface/svg_scheme_edit.h"

#include <vector>

#include "core/codepage.h"
#include "core/numfmt.h"
#include "core/utils.h"
#include "web_interface/web_text.h"

namespace tamrel::svg {

namespace {

constexpr size_t npos = std::string_view::npos;

bool Blank(char c) { return c == ' ' || c == '\t'; }

// Inserts `before_end` before the line's "/>"; on a group line without one, `after_id` right
// after the closing quote of the group's id; then makes the element show a pointer.
std::string InsertHandler(std::string_view line, std::string_view before_end, std::string_view after_id) {
  std::string r(line);
  const size_t e = r.find("/>");
  // A "/>" at position 0 or 1 counts as absent, so such a line takes the group path below.
  if (e != npos && e >= 2) {
    r.insert(e, before_end);
    CursorAfterStyle(r);
    return r;
  }
  const size_t g = r.find(kL3);
  if (g == npos) return r;
  const size_t q = r.find('"', g + kL3.size());
  if (q == npos) return r;
  r.insert(q + 1, after_id);
  // Without a style, kL4 goes before the first '>'; with one, the cursor text follows the style
  // marker.
  if (StylePos(r) == npos) {
    const size_t gt = r.find('>');
    if (gt != npos) r.insert(gt, kL4);
  } else {
    CursorAfterStyle(r);
  }
  return r;
}

// The numbers inside "fn(...)": up to two, separated by blanks or commas. The bracket is
// replaced by `neutral`. False when the line has no complete bracket.
bool TakeTransform(std::string& line, std::string_view fn, std::string_view neutral,
                   std::vector<std::string>& args) {
  const size_t p = line.find(fn);
  if (p == npos) return false;
  const size_t open = p + fn.size();
  const size_t close = line.find(')', open);
  if (close == npos) return false;
  const std::string_view inner = std::string_view(line).substr(open, close - open);
  args.clear();
  size_t i = 0;
  // Example: "scale(2, 3)" gives "2" and "3"; "scale(1.5)" gives only "1.5"; "scale()" gives
  // nothing.
  while (i < inner.size()) {
    while (i < inner.size() && (Blank(inner[i]) || inner[i] == ',')) ++i;
    const size_t start = i;
    while (i < inner.size() && !Blank(inner[i]) && inner[i] != ',') ++i;
    if (i > start) args.emplace_back(inner.substr(start, i - start));
  }
  // The name goes too, so the neutral text is what stays; a second call finds no bracket to read.
  line.replace(p, close + 1 - p, neutral);
  return true;
}

double NumberOr(const std::vector<std::string>& args, size_t k, double fallback) {
  double v;
  return k < args.size() && ParseNumber(args[k], v) ? v : fallback;
}

// value := offset + factor × value for the attribute `name` (preceded by a blank); an
// unreadable value counts as 1.
void Refit(std::string& line, std::string_view name, double factor, double offset) {
  const std::string key = std::string(name) + "=\"";
  // Only the first match preceded by a blank is changed, so "x" is not taken from inside "rx=" or
  // "dx=".
  for (size_t p = line.find(key); p != npos; p = line.find(key, p + 1)) {
    if (p == 0 || !Blank(line[p - 1])) continue;
    const size_t v = p + key.size();
    const size_t e = line.find('"', v);
    // A value without a closing quote leaves the line unchanged.
    if (e == npos) return;
    double value;
    if (!ParseNumber(std::string_view(line).substr(v, e - v), value)) value = 1;
    line.replace(v, e - v, FormatNumber(offset + factor * value));
    return;
  }
}

char16_t Fold(char16_t c) {
  if (c >= u'A' && c <= u'Z') return static_cast<char16_t>(c + 32);
  // Fold keeps one code unit per unit, mapping А..Я to а..я and Ѐ..Џ to ѐ..џ.
  if (c >= 0x410 && c <= 0x42F) return static_cast<char16_t>(c + 0x20);  // А..Я
  if (c >= 0x400 && c <= 0x40F) return static_cast<char16_t>(c + 0x50);  // Ѐ..Џ, Ё
  if (c == 0x490) return 0x491;                                          // Ґ
  return c;
}

std::u16string Folded(std::u16string s) {
  for (char16_t& c : s) c = Fold(c);
  return s;
}

}  // namespace

size_t ElementEnd(std::string_view line) {
  size_t e = line.find("/>");
  if (e == npos) e = line.find('>');
  // "/>" is preferred over the first '>'; a result below 2 counts as none, like InsertHandler's
  // check.
  return e != npos && e >= 2 ? e : npos;
}

size_t StylePos(std::string_view line) {
  const size_t p = line.find(kS1);
  return p != npos && p >= 4 ? p : npos;
}

bool InsertAtEnd(std::string& line, std::string_view text) {
  const size_t e = ElementEnd(line);
  if (e == npos) return false;
  line.insert(e, text);
  return true;
}

void CursorAfterStyle(std::string& line) {
  const size_t p = StylePos(line);
  if (p != npos) line.insert(p + kS1.size(), kC8);
}

std::string AddSchemeLink(std::string_view target, std::string_view comment, std::string_view line) {
  const std::string to = HtmlEscape(target);
  // An empty comment shows the escaped target as the link's name.
  const std::string name = comment.empty() ? to : HtmlEscape(comment);
  std::string h;
  h.append(kL1).append(to).append(kL2).append(name).append(kQ);
  // The same handler text serves both the "/>" position and the group position.
  return InsertHandler(line, h, h);
}

std::string AddPopupLink(std::string_view target, std::string_view comment, std::string_view line) {
  const std::string to = HtmlEscape(target);
  // The comment passes through Safe_name_chars before escaping, while the target is only escaped.
  const std::string name = comment.empty() ? to : HtmlEscape(Safe_name_chars(comment, false));
  std::string before_end, after_id;
  before_end.append(kP1).append(to).append(kP2).append(name).append(kQ);
  after_id.append(kP1).append(to).append(kP3).append(name).append(kQ);
  return InsertHandler(line, before_end, after_id);
}

std::string InsertAlarmsGrid(std::string_view line) {
  std::string r(line);
  const size_t f = r.find(kF1);
  if (f == npos) return r;
  r.replace(f, kF1.size(), "<foreignObject ");
  const size_t e = r.find("/>");
  if (e != npos) r.replace(e, 2, ">");
  // The grid is not transformed: the transform goes into its position and size. A scale
  // with one factor scales both axes, a translate with one offset moves along x only.
  std::vector<std::string> args;
  double sx = 1, sy = 1, tx = 0, ty = 0;
  // Example: "scale(2)" and "translate(10)" give sx = sy = 2, tx = 10, ty = 0, so width="50"
  // becomes 100 and x="5" becomes 2 × 5 + 10 = 20.
  if (TakeTransform(r, "scale(", "scale(1 1)", args)) {
    sx = NumberOr(args, 0, 1);
    sy = args.size() < 2 ? sx : NumberOr(args, 1, 1);
  }
  if (TakeTransform(r, "translate(", "translate(0 0)", args)) {
    tx = NumberOr(args, 0, 0);
    ty = NumberOr(args, 1, 0);
  }
  Refit(r, "width", sx, 0);
  Refit(r, "height", sy, 0);
  Refit(r, "x", sx, tx);
  Refit(r, "y", sy, ty);
  // The grid text and closing tag follow the whole line, after the '>' put in for "/>".
  r.append(kF2).append("</foreignObject>");
  return r;
}

std::string ReplaceAllIgnoreCase(std::string_view text, std::string_view from, std::string_view to) {
  if (from.empty()) return std::string(text);
  const std::u16string t16 = Utf8ToUtf16(text);
  const std::u16string hay = Folded(t16);
  const std::u16string needle = Folded(Utf8ToUtf16(from));
  // Positions found in the folded copy hold in t16 too, since folding never changes the length, so
  // the original text is copied between matches.
  size_t p = hay.find(needle);
  if (p == std::u16string::npos) return std::string(text);
  const std::u16string to16 = Utf8ToUtf16(to);
  std::u16string out;
  size_t done = 0;
  for (; p != std::u16string::npos; p = hay.find(needle, done)) {
    out.append(t16, done, p - done).append(to16);
    done = p + needle.size();
  }
  out.append(t16, done, std::u16string::npos);
  return Utf16ToUtf8(out);
}

std::string ReplaceAll(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  // An empty search text returns the input unchanged; without this check, find would match at the
  // same spot forever.
  if (from.empty()) return std::string(text);
  size_t done = 0;
  // Searching resumes after each replaced match, so matches never overlap: "aaa" with "aa"
  // replaced by "b" gives "ba".
  for (size_t p = text.find(from); p != npos; p = text.find(from, done)) {
    out.append(text.substr(done, p - done)).append(to);
    done = p + from.size();
  }
  out.append(text.substr(done));
  return out;
}

}  // namespace tamrel::svg
