#include "web_interface/svg_scheme.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <memory>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include "core/codepage.h"
#include "core/ini.h"
#include "core/log.h"
#include "core/progdir.h"
#include "core/tag.h"
#include "core/utils.h"
#include "web_interface/svg_scheme_edit.h"
#include "web_interface/tx_groups.h"
#include "web_interface/web_text.h"

namespace tamrel {

using namespace svg;

namespace {

constexpr size_t npos = std::string::npos;
constexpr const char* kLog = "log_service.txt";

bool Contains(std::string_view text, std::string_view what) { return text.find(what) != npos; }

template <class... Parts>
std::string Cat(const Parts&... parts) {
  std::string s;
  (s.append(parts), ...);
  return s;
}

// The tags whose names occur anywhere in a short text (a binding's expression), found
// through the name index.
class TagMatcher {
 public:
  TagMatcher() : core_(Core()), kol_(core_.Kol_tx.load()) {
    for (int n = 1; n <= kol_; ++n) max_len_ = std::max(max_len_, core_.Tx_arr[n].perem.size());
  }
  int Count() const { return kol_; }

  // Tags, ascending, whose name occurs anywhere in the text.
  std::vector<int> InText(std::string_view text) const {
    std::vector<int> out;
    for (size_t s = 0; s < text.size(); ++s)
      for (size_t len = 1; len <= std::min(text.size() - s, max_len_); ++len) Add(text.substr(s, len), 0, out);
    return Sorted(std::move(out));
  }

  // Tags above `after`, ascending, of the names given.
  template <class Names>
  std::vector<int> Named(const Names& names, int after) const {
    std::vector<int> out;
    for (const auto& name : names) Add(name, after, out);
    return Sorted(std::move(out));
  }

 private:
  void Add(std::string_view name, int after, std::vector<int>& out) const {
    if (name.empty() || name.size() > max_len_) return;
    for (int n : core_.FindTags(name))
      if (n > after && n <= kol_) out.push_back(n);
  }
  static std::vector<int> Sorted(std::vector<int> v) {
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
    return v;
  }

  const CoreContext& core_;
  const int kol_;
  size_t max_len_ = 0;
};

// Where tag names stand in a line, found in one pass: the names of the value markers, each
// standing whole between "{{val." (or "{{") and "}}", and the id values ("N", "N_on",
// "N_off"). A tag binds only at such a place, never inside a longer name.
class LineNames {
 public:
  explicit LineNames(std::string_view line) {
    size_t open = npos;
    for (size_t i = 0; i + 1 < line.size(); ++i) {
      if (line[i] == '{' && line[i + 1] == '{') {
        open = i++;
      } else if (line[i] == '}' && line[i + 1] == '}') {
        if (open != npos) {
          const std::string_view inner = line.substr(open + 2, i - open - 2);
          markers_[std::string(inner)].push_back(i);
          if (inner.starts_with("val.")) markers_[std::string(inner.substr(4))].push_back(i);
        }
        open = npos;
        ++i;
      }
    }
    // The values of attributes in double quotes ('=' then '"'), where a text placed inside
    // must escape its own quotes.
    for (size_t i = 0; i < line.size(); ++i) {
      if (line[i] != '=') continue;
      size_t q = i + 1;
      while (q < line.size() && line[q] == ' ') ++q;
      if (q >= line.size() || line[q] != '"') continue;
      const size_t close = line.find('"', q + 1);
      attrs_.push_back({q, close == npos ? line.size() : close});
      if (close == npos) break;
      i = close;
    }
    for (size_t q = line.find(kI1); q != npos; q = line.find(kI1, q + 1)) {
      const size_t from = q + kI1.size();
      const size_t to = line.find('"', from);
      if (to == npos) break;
      ids_.emplace(line.substr(from, to - from));
    }
  }

  // Every name that stands in the line, a tag's name or not.
  std::vector<std::string> Names() const {
    std::vector<std::string> out;
    for (const auto& [name, ends] : markers_) out.push_back(name);
    for (const std::string& v : ids_) {
      out.push_back(v);
      if (v.ends_with("_on")) out.push_back(v.substr(0, v.size() - 3));
      if (v.ends_with("_off")) out.push_back(v.substr(0, v.size() - 4));
    }
    return out;
  }
  // Where the markers of that name end (their "}}"), in line order; null when none.
  const std::vector<size_t>* MarkerEnds(const std::string& name) const {
    const auto it = markers_.find(name);
    return it == markers_.end() ? nullptr : &it->second;
  }
  bool HasId(const std::string& value) const { return ids_.count(value) != 0; }
  // Whether the position lies inside the value of an attribute in double quotes.
  bool InAttribute(size_t pos) const {
    auto it = std::upper_bound(attrs_.begin(), attrs_.end(), pos,
                               [](size_t p, const std::pair<size_t, size_t>& a) { return p < a.first; });
    return it != attrs_.begin() && pos < std::prev(it)->second;
  }

 private:
  std::vector<std::pair<size_t, size_t>> attrs_;  // (opening quote, closing quote), in order
  std::unordered_map<std::string, std::vector<size_t>> markers_;
  std::unordered_set<std::string> ids_;
};

// Insertions into a line not made yet, made at once in one pass.
class PendingInserts {
 public:
  void Add(size_t pos, std::string text) { edits_.push_back({pos, std::move(text)}); }
  bool Empty() const { return edits_.empty(); }
  void ApplyTo(std::string& line) {
    if (edits_.empty()) return;
    std::stable_sort(edits_.begin(), edits_.end(), [](const Edit& a, const Edit& b) { return a.pos < b.pos; });
    std::string out;
    size_t extra = 0;
    for (const Edit& e : edits_) extra += e.text.size();
    out.reserve(line.size() + extra);
    size_t done = 0;
    for (const Edit& e : edits_) {
      out.append(line, done, e.pos - done).append(e.text);
      done = e.pos;
    }
    out.append(line, done, npos);
    line = std::move(out);
    edits_.clear();
  }

 private:
  struct Edit {
    size_t pos;
    std::string text;
  };
  std::vector<Edit> edits_;
};

// A text as placed into the drawing: XML-escaped (& < > " '), so the file stays well-formed.
std::string Xml(std::string_view text) { return HtmlEscape(text); }

// The display name of a tag as placed in attribute values.
std::string DisplayName(const Tx2& t) {
  return Xml(t.Rus_name.empty() ? t.perem : Safe_name_chars(t.Rus_name, false));
}

// One line (or one element's piece of a line) while its tag bindings are applied. It carries
// at most one handler or title: the first binding or link that inserts one keeps the
// element's attributes unique.
struct LineWork {
  std::string line;
  std::string element;  // the element name, for the closing tag of a blinking element
  bool handled = false;
};

// The element name: after the line's first "<" up to the next blank, when that "<" comes
// before the id.
std::string ElementName(std::string_view line) {
  const size_t lt = line.find('<');
  const size_t id = line.find(kI1);
  if (lt == npos || id == npos || lt > id) return {};
  const size_t end = line.find(' ', lt + 1);
  return std::string(line.substr(lt + 1, end == npos ? npos : end - lt - 1));
}

class Preparer {
 public:
  Preparer(TSvgSchemeTable& t, const std::atomic<bool>* stop)
      : t_(t), stop_(stop), marks_(static_cast<size_t>(matcher_.Count()) + 1, 0) {}

  // Rewrites the lines of scheme i and records its tags and range bindings; false when
  // asked to stop.
  bool Rewrite(int i) {
    TPreparedScheme& s = t_.Schemes_arr[static_cast<size_t>(i)];
    s.Is_alarm_foreignObject = false;
    s.Is_need_kvitir_t = false;
    s.tx_a.assign(1, 0);
    s.Kol_tx_a = 0;
    Stamp(s);
    bool root_seen = false;
    piece_starts_.assign(s.SVG.size(), {});
    for (size_t k = 0; k < s.SVG.size(); ++k) {
      std::string& line = s.SVG[k];
      if (Stopped()) return false;
      if (!root_seen && Contains(line, kR1)) {
        root_seen = true;
        const size_t w = line.find(kR2);
        const size_t v = line.find(kR3);
        if (w != npos && v != npos && w < v) line.replace(w, v - w, kR4);
      }
      if (!RewriteLine(s, line, piece_starts_[k])) return false;
    }
    Ranges(s);
    return true;
  }

  void Jquery(int i) {
    TPreparedScheme& s = t_.Schemes_arr[static_cast<size_t>(i)];
    s.jquery_set_attrs.clear();
    Stamp(s);
    const int kol = std::min<int>(s.Kol_change_gr_prim, static_cast<int>(s.change_gr_prim.size()) - 1);
    for (int b = 1; b <= kol; ++b) {
      const Tchange_gr_prim& r = s.change_gr_prim[static_cast<size_t>(b)];
      const std::string e = r.dec_hex == 2 ? Cat("decimalToHex(", r.eval_d, ",6)") : r.eval_d;
      if (r.attr_css == "attr")
        s.jquery_set_attrs.push_back(Cat(kJ1, r.id, kJ2, r.prop, ": ", e, "});"));
      else if (r.attr_css == "css")
        s.jquery_set_attrs.push_back(Cat(kJ1, r.id, kJ3, r.prop, kJ4, r.reshetka, kJ5, e, ");"));
      for (int n : matcher_.InText(r.eval_d)) AddTag(s, n);
    }
  }

  bool Stopped() const { return stop_ && stop_->load(std::memory_order_relaxed); }

 private:
  // Marks the tags already in s.tx_a so that AddTag adds each tag once.
  void Stamp(const TPreparedScheme& s) {
    ++stamp_;
    for (int k = 1; k <= s.Kol_tx_a; ++k) marks_[static_cast<size_t>(s.tx_a[static_cast<size_t>(k)])] = stamp_;
  }
  void AddTag(TPreparedScheme& s, int n) {
    int& m = marks_[static_cast<size_t>(n)];
    if (m == stamp_) return;
    m = stamp_;
    s.tx_a.push_back(n);
    ++s.Kol_tx_a;
  }

  // The elements of a line, each bound as if it stood on a line of its own: a piece runs
  // from an element's '<' to the next '<' (the first piece from the line's start), so that a
  // drawing kept on one line binds as the same drawing written one element per line. Where
  // each piece begins in the rewritten line goes to `starts`. False when asked to stop.
  bool RewriteLine(TPreparedScheme& s, std::string& line, std::vector<size_t>& starts) {
    starts.assign(1, 0);
    const size_t first = line.find('<');
    if (first == npos || line.find('<', first + 1) == npos) return RewritePiece(s, line);
    std::string out;
    out.reserve(line.size() + line.size() / 4);
    size_t start = 0;
    for (size_t k = 0; start < line.size(); ++k) {
      if (k % 256 == 255 && Stopped()) return false;
      size_t end = line.find('<', (start == 0 ? first : start) + 1);
      if (end == npos) end = line.size();
      std::string piece = line.substr(start, end - start);
      if (!RewritePiece(s, piece)) return false;
      if (start > 0) starts.push_back(out.size());
      out += piece;
      start = end;
    }
    line = std::move(out);
    return true;
  }

  // The tag bindings, the links and the alarm grid of one element's piece of a line.
  bool RewritePiece(TPreparedScheme& s, std::string& piece) {
    LineWork lw{std::move(piece), {}, false};
    if ((Contains(lw.line, kI1) || Contains(lw.line, "}}")) && !BindTags(s, lw)) {
      piece = std::move(lw.line);
      return false;
    }
    Links(lw);
    if (Contains(lw.line, kF1)) {
      lw.line = InsertAlarmsGrid(lw.line);
      s.Is_alarm_foreignObject = true;
    }
    piece = std::move(lw.line);
    return true;
  }

  // Every tag whose name stands in the line, in tag order, each tested on the line as the
  // tags before it left it. The format markers of the tags are inserted together in one pass
  // at the end (or before an edit that needs the line as it stands), so that a drawing kept
  // on one line is rewritten in time linear in its length. False when asked to stop.
  bool BindTags(TPreparedScheme& s, LineWork& lw) {
    lw.element = ElementName(lw.line);
    auto names = std::make_unique<LineNames>(lw.line);
    std::vector<int> cand = matcher_.Named(names->Names(), 0);
    PendingInserts formats;
    std::unordered_set<std::string> formatted;  // names whose markers got their format
    // Whether the line has an element end does not change with the format markers.
    const bool has_end = ElementEnd(lw.line) != npos;
    for (size_t k = 0; k < cand.size(); ++k) {
      if (k % 256 == 255 && Stopped()) return false;
      const int n = cand[k];
      const Tx2& t = Core().Tx_arr[n];
      const std::string& N = t.perem;
      const std::vector<size_t>* ends = formatted.count(N) ? nullptr : names->MarkerEnds(N);
      const bool has_marker = ends != nullptr;
      const bool on = names->HasId(N + "_on");
      const bool off = !on && names->HasId(N + "_off");
      const bool plain = names->HasId(N);
      if (!has_marker && !on && !off && !plain) continue;
      if (has_marker && !t.format_v.empty()) {
        // The unit stands in quotes; inside an attribute's value they are written escaped.
        const std::string fmt = Xml(t.format_v);
        const size_t u = fmt.find('N');
        std::string in_text = fmt, in_attr = fmt;
        if (u != npos) {
          const std::string unit = Xml(t.unit_of_measure);
          in_text.replace(u, 1, Cat(kQ, unit, kQ));
          in_attr.replace(u, 1, Cat("&quot;", unit, "&quot;"));
        }
        for (size_t e : *ends) formats.Add(e, " | numb:" + (names->InAttribute(e) ? in_attr : in_text));
        formatted.insert(N);
      }
      AddTag(s, n);
      if (on || off) {
        formats.ApplyTo(lw.line);
        StateBinding(s, t, on, lw);
        return true;
      }
      const bool control = t.Upravlenie == 1 || t.Upravlenie == 2;
      // A measurement control goes to the element's end; a line without one takes none.
      if (plain && control && !lw.handled && has_end) {
        formats.ApplyTo(lw.line);
        std::string& line = lw.line;
        const std::string D = DisplayName(t);
        InsertAtEnd(line, Cat(kC6, Xml(N), kC2, D, kC3, std::to_string(t.Upravlenie), kC4, D, kQ));
        lw.handled = true;
        if (StylePos(line) != npos) CursorAfterStyle(line);
        else InsertAtEnd(line, kC7);
        // The line moved: the tags after this one are looked for again (once: the line has
        // its handler now).
        names = std::make_unique<LineNames>(line);
        formatted.clear();
        cand = matcher_.Named(names->Names(), n);
        k = static_cast<size_t>(-1);
      }
    }
    formats.ApplyTo(lw.line);
    return true;
  }

  // The state binding of tag t ("on" or "off" by the id): opacity or blinking, then the
  // control handler or the title. No further tag is tried on the line.
  void StateBinding(TPreparedScheme& s, const Tx2& t, bool on, LineWork& lw) {
    std::string& line = lw.line;
    const std::string N = Xml(t.perem);
    const std::string D = DisplayName(t);
    const bool control = t.Upravlenie == 1 || t.Upravlenie == 2;
    const std::string_view F = on ? " | format_on" : " | format_off";
    const std::string bound = Cat("{{val.", N, F, "}}");
    const bool has_opacity = Contains(line, "opacity:");
    const bool blink = has_opacity && t.diskr_perem && (on ? t.Kvitir1 : t.Kvitir0);
    if (!blink) {
      if (has_opacity) {
        const size_t from = line.find("opacity:") + 8;
        const size_t to = line.find(kS2, from);
        line.replace(from, (to == npos ? line.size() : to) - from, bound);
      } else if (!Contains(line, kS1)) {
        InsertAtEnd(line, Cat(kS3, bound, kS4));
      }
    }
    if (!lw.handled) {
      if (control) {
        lw.handled = InsertAtEnd(line, Cat(kC1, N, kC2, D, kC3, std::to_string(t.Upravlenie), kC4, D, kQ));
        if (lw.handled) CursorAfterStyle(line);
      } else {
        lw.handled = InsertAtEnd(line, Cat(kC5, D, kQ));
      }
    }
    if (blink) {
      Blink(line, lw.element, Cat(kA1, N, kA2, N, F, kA3, N, F, kA4));
      s.Is_need_kvitir_t = true;
    }
  }

  // The animation becomes the element's first child: a group (or an element already
  // closed on another line) gets it after its start tag; an empty element loses the "/"
  // of its "/>" and gets the animation and an explicit closing tag.
  static void Blink(std::string& line, const std::string& element, const std::string& anim) {
    const size_t slash = line.find("/>");
    if (element != "g" && slash != npos && slash >= 2) {
      if (!element.empty()) line.replace(slash, 1, Cat(">", anim, "</", element));
      return;
    }
    const size_t e = ElementEnd(line);
    if (e != npos) line.insert(e + (line.compare(e, 2, "/>") == 0 ? 2 : 1), anim);
  }

  // Navigation handlers (lines without "POPUP_") and pop-ups. A scheme is named where its
  // name stands at the start of a word (not after a letter, digit, '_' or '-'), so "TP1.html"
  // is not named inside "RTP1.html"; of the schemes named, the longest name wins.
  void Links(LineWork& lw) {
    if (lw.handled) return;
    const bool popup = Contains(lw.line, "POPUP_");
    const std::string prefix = popup ? "POPUP_" : "";
    std::string target, comment;
    size_t best = 0;
    auto consider = [&](const std::string& needle, const std::string& to, const std::string& about) {
      if (needle.size() > best && NamedAt(lw.line, needle)) {
        best = needle.size();
        target = to;
        comment = about;
      }
    };
    for (int k = 1; k <= t_.Kol_schemes; ++k) {
      const TPreparedScheme& o = t_.Schemes_arr[static_cast<size_t>(k)];
      if (!o.Name_sh.empty()) consider(Cat(prefix, o.Name_sh, ".html"), o.Name_sh + ".html", o.comment);
    }
    for (int k = 1; k <= t_.Kol_users_schemes; ++k) {
      const TUserScheme& u = t_.Users_schemes_arr[static_cast<size_t>(k)];
      if (!u.Name_sh.empty()) consider(prefix + u.Name_sh, u.Name_sh, u.comment);
    }
    if (best == 0) return;
    const std::string r = popup ? AddPopupLink(target, comment, lw.line) : AddSchemeLink(target, comment, lw.line);
    lw.handled = r != lw.line;
    lw.line = r;
  }

  // True when the needle occurs in the line where no letter, digit, '_' or '-' precedes it.
  static bool NamedAt(std::string_view line, std::string_view needle) {
    for (size_t p = line.find(needle); p != npos; p = line.find(needle, p + 1)) {
      if (p == 0) return true;
      const unsigned char c = static_cast<unsigned char>(line[p - 1]);
      if (!(std::isalnum(c) || c == '_' || c == '-' || c >= 0x80)) return true;
    }
    return false;
  }

  // Range bindings: a group "range_out_" + tag name colours the rectangle that follows it as
  // the next element, which is the next line of a drawing written one element per line. The
  // elements are the pieces the line rewrite cut the lines into.
  void Ranges(TPreparedScheme& s) {
    s.tx_range_out.assign(1, 0);
    s.Kol_tx_range_out = 0;
    struct Piece {
      size_t line, from, to;
    };
    std::vector<Piece> pieces;
    for (size_t k = 0; k < s.SVG.size(); ++k) {
      const std::vector<size_t>& starts = piece_starts_[k];
      for (size_t j = 0; j < starts.size(); ++j)
        pieces.push_back({k, starts[j], j + 1 < starts.size() ? starts[j + 1] : s.SVG[k].size()});
    }
    auto text = [&](const Piece& p) { return std::string_view(s.SVG[p.line]).substr(p.from, p.to - p.from); };
    // The rectangles to colour, each with its tag; coloured from the last, so that the places
    // of the pieces before it on its line stay where they are.
    std::vector<std::pair<size_t, int>> colour;
    for (size_t i = 0; i < pieces.size(); ++i) {
      const std::string_view piece = text(pieces[i]);
      const size_t g = piece.find(kG1);
      if (g == npos) continue;
      const size_t from = g + kG1.size();
      const size_t q = piece.find('"', from);
      const int n = FindVariableIndex(piece.substr(from, q == npos ? npos : q - from));
      if (n == 0) continue;
      s.tx_range_out.push_back(n);
      ++s.Kol_tx_range_out;
      if (i + 1 < pieces.size()) colour.emplace_back(i + 1, n);
    }
    for (auto it = colour.rbegin(); it != colour.rend(); ++it) {
      const Piece& p = pieces[it->first];
      const std::string_view next = text(p);
      const size_t fill = next.find("fill: ");
      if (!Contains(next, "<rect ") || fill == npos) continue;
      const size_t semi = next.find(';', fill + 6);
      if (semi == npos) continue;
      s.SVG[p.line].replace(p.from + fill + 6, semi - fill - 6, Cat("{{val.rng.", Xml(Core().Tx_arr[it->second].perem), "}}"));
      s.Is_need_kvitir_t = true;
    }
  }

  TSvgSchemeTable& t_;
  const std::atomic<bool>* stop_;
  TagMatcher matcher_;
  std::vector<int> marks_;  // marks_[n] == stamp_: tag n is in the current scheme's tx_a
  int stamp_ = 0;
  // Where the elements' pieces begin in each rewritten line of the current scheme.
  std::vector<std::vector<size_t>> piece_starts_;
};

// The subgroup of group g whose Russian name is `name` (first match), or null.
const TTx_pod_groups* FindSubgroup(const TTx_groups& g, std::string_view name) {
  for (int j = 1; j <= g.Kol_Pod_group; ++j)
    if (g.Tx_pod_groups[static_cast<size_t>(j)].Name_gr_RUS == name) return &g.Tx_pod_groups[static_cast<size_t>(j)];
  return nullptr;
}

// The lines of a common scheme with the tags of subgroup p and the names of its group put in.
std::vector<std::string> GroupCopy(std::vector<std::string> lines, const TTx_groups& g,
                                   const TTx_pod_groups& p, const TUserScheme& u) {
  const CoreContext& core = Core();
  for (int j = 1; j <= p.Kol_tags_in_group; ++j) {
    const Tx2& tag = core.Tx_arr[p.Numbers_tags_in_group[static_cast<size_t>(j)]];
    if (tag.name_in_group.empty()) continue;
    const std::string marker = Cat("{{gr.", tag.name_in_group, "}}");
    const std::string N = Xml(tag.perem);
    const std::string value = Cat("{{val.", N, "}}");
    const std::string id = Cat(kG2, tag.name_in_group);
    const std::string range = Cat(kG3, tag.name_in_group);
    for (std::string& line : lines) {
      line = ReplaceAllIgnoreCase(line, marker, value);
      line = ReplaceAllIgnoreCase(line, id, Cat(kG4, N));
      line = ReplaceAllIgnoreCase(line, range, Cat(kG5, N));
    }
  }
  const std::string group = Xml(g.Name_gr_RUS), sub = Xml(p.Name_gr_RUS), text = Xml(u.text_of_group);
  for (std::string& line : lines) {
    line = ReplaceAllIgnoreCase(line, "!The_name_of_Group!", group);
    line = ReplaceAllIgnoreCase(line, "!The_name_of_Sub_Group!", sub);
    line = ReplaceAllIgnoreCase(line, "!Text_of_Group!", text);
  }
  return lines;
}

// Appends entries 1..kol of a project table (as records of the preparation); the count.
template <class Record, class Prepared>
int CopyEntries(const std::vector<Record>& from, int kol, std::vector<Prepared>& to) {
  kol = std::clamp<int>(kol, 0, static_cast<int>(from.size()) - 1);
  for (int i = 1; i <= kol; ++i) {
    Prepared p;
    static_cast<Record&>(p) = from[static_cast<size_t>(i)];
    to.push_back(std::move(p));
  }
  return kol;
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& l : lines) text.append(l).append("\r\n");
  return Utf8ToCp1251(text);
}

}  // namespace

TSvgSchemeTable TSvgSchemeTable::FromConfig(const TProjectConfig& cfg) {
  TSvgSchemeTable t;
  t.Kol_schemes = CopyEntries(cfg.Schemes_arr, cfg.Kol_schemes, t.Schemes_arr);
  t.Kol_users_schemes = CopyEntries(cfg.Users_schemes_arr, cfg.Kol_users_schemes, t.Users_schemes_arr);
  return t;
}

void BuildUserSchemes(TSvgSchemeTable& t) {
  const TTxGroupTable& groups = TxGroups();
  for (int u = 1; u <= t.Kol_users_schemes; ++u) t.Users_schemes_arr[static_cast<size_t>(u)].Link_to_sheme_svg = 0;
  const int common = t.Kol_schemes;
  for (int u = 1; u <= t.Kol_users_schemes; ++u) {
    TUserScheme& us = t.Users_schemes_arr[static_cast<size_t>(u)];
    if (!us.common_sheme) continue;
    for (int k = 1; k <= common; ++k) {
      const TPreparedScheme& s = t.Schemes_arr[static_cast<size_t>(k)];
      if (!s.Show_by_group || s.Name_sh != us.name_common_sheme) continue;
      const int g = groups.FindGroupRus(us.Name_group);
      if (g == 0) continue;
      const TTx_groups& group = groups.Tx_groups_arr[static_cast<size_t>(g)];
      const TTx_pod_groups* p = FindSubgroup(group, us.Name_podgroup);
      if (!p) continue;
      TPreparedScheme copy;
      copy.SVG = GroupCopy(s.SVG, group, *p, us);
      copy.Name_sh = ReplaceAllIgnoreCase(us.Name_sh, ".html", "");
      copy.comment = us.comment;
      copy.DonNtShowLink = true;
      copy.BackGroundColor = s.BackGroundColor;
      t.Schemes_arr.push_back(std::move(copy));  // s is not used past this point
      us.Link_to_sheme_svg = ++t.Kol_schemes;
    }
  }
}

void RewriteScheme(TSvgSchemeTable& t, int i) { Preparer(t, nullptr).Rewrite(i); }

void ComposeJquery(TSvgSchemeTable& t, int i) { Preparer(t, nullptr).Jquery(i); }

bool PrepareSvgSchemes(TSvgSchemeTable& t, const std::atomic<bool>* stop) {
  BuildUserSchemes(t);
  Preparer p(t, stop);
  const std::string dir = ProgPath("svg_tmp");
  bool dir_ready = false;
  for (int i = 1; i <= t.Kol_schemes; ++i) {
    if (!p.Rewrite(i)) return false;
    TPreparedScheme& s = t.Schemes_arr[static_cast<size_t>(i)];
    if (!IsSafeNameComponent(s.Name_sh)) {
      Write_log("Схема \"" + s.Name_sh + "\" не записана: имя файла выходит из папки svg_tmp", kLog);
      continue;
    }
    if (!dir_ready) {
      std::error_code ec;
      std::filesystem::create_directory(dir, ec);
      if (!std::filesystem::is_directory(dir, ec)) {
        Write_log("Схемы не подготовлены: не создана папка svg_tmp", kLog);
        return false;
      }
      dir_ready = true;
    }
    if (!WriteFileAtomic(dir + "/" + s.Name_sh + ".svg2", Joined(s.SVG))) {
      Write_log("Схемы не подготовлены: не записан файл " + s.Name_sh + ".svg2", kLog);
      return false;
    }
    s.is_prepare = true;
  }
  for (int i = 1; i <= t.Kol_schemes; ++i) {
    if (p.Stopped()) return false;
    p.Jquery(i);
  }
  return true;
}

int FindVariableIndex(std::string_view name) { return Core().FindTag(name); }

}  // namespace tamrel
