/*
 * Converts text between windows-1251, UTF-8 and UTF-16. Converter wraps one iconv descriptor and
 * writes '?' for each bad input character, using a per-encoding skip function to step past it. The
 * windows-1251 tables are built once from iconv's own mapping: UpperOctets for decoding and
 * ReverseTable, derived from it, for encoding. The fast table paths therefore agree with the iconv
 * fallback. MultiOctetAt is the strict UTF-8 check shared by IsUtf8, Utf8ToUtf16 and
 * LooksLikeUtf8.
 */
#include "core/codepage.h"

#include <iconv.h>

#include <array>
#include <cerrno>
#include <stdexcept>

namespace tamrel {

namespace {

bool AllAscii(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

// One iconv descriptor per thread and direction; iconv descriptors are not shareable.
class Converter {
 public:
  // iconv_open reports failure as (iconv_t)-1; Run then falls back to keeping 7-bit bytes and
  // writing '?' for every other byte.
  Converter(const char* to, const char* from) : cd_(iconv_open(to, from)) {}
  ~Converter() {
    if (cd_ != reinterpret_cast<iconv_t>(-1)) iconv_close(cd_);
  }
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;

  // Converts; on an invalid or unmappable input sequence emits '?' and skips `skip(in)`
  // input bytes.
  template <class Skip>
  std::string Run(std::string_view in, Skip skip) {
    std::string out;
    if (cd_ == reinterpret_cast<iconv_t>(-1)) {
      for (unsigned char c : in) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
      return out;
    }
    // Resets the shift state so nothing left over from the last call on this descriptor affects
    // this input.
    iconv(cd_, nullptr, nullptr, nullptr, nullptr);
    // A first guess only; E2BIG below doubles the buffer, so the size need not be exact.
    out.resize(in.size() * 4 + 16);
    char* src = const_cast<char*>(in.data());
    size_t src_left = in.size();
    char* dst = out.data();
    size_t dst_left = out.size();
    while (src_left > 0) {
      size_t r = iconv(cd_, &src, &src_left, &dst, &dst_left);
      // Any return other than -1 means iconv converted all the remaining input.
      if (r != static_cast<size_t>(-1)) break;
      if (errno == E2BIG) {
        // The offset is saved because resize may move the buffer, which would leave dst dangling.
        const size_t used = static_cast<size_t>(dst - out.data());
        out.resize(out.size() * 2);
        dst = out.data() + used;
        dst_left = out.size() - used;
        continue;
      }
      // EILSEQ or EINVAL: one bad character.
      if (dst_left == 0) {
        const size_t used = static_cast<size_t>(dst - out.data());
        out.resize(out.size() * 2);
        dst = out.data() + used;
        dst_left = out.size() - used;
      }
      *dst++ = '?';
      --dst_left;
      size_t n = skip(std::string_view(src, src_left));
      // A skip of 0 or past the end consumes the rest of the input, so the loop always makes
      // progress.
      if (n == 0 || n > src_left) n = src_left;
      src += n;
      src_left -= n;
      // The shift state is reset again after the bad bytes, so conversion restarts cleanly at the
      // next character.
      iconv(cd_, nullptr, nullptr, nullptr, nullptr);
    }
    // Trims the buffer to the bytes actually written.
    out.resize(static_cast<size_t>(dst - out.data()));
    return out;
  }

 private:
  iconv_t cd_;
};

// The lead byte gives a length from 1 to 4, and the count stops at the first non-continuation
// byte. For E2 82 'A' the result is 2, so 'A' is converted next. A lone trailing D0 gives 1. s
// must not be empty.
size_t Utf8SeqLen(std::string_view s) {
  const unsigned char c = static_cast<unsigned char>(s[0]);
  size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
  // Stop at the first byte that is not a continuation byte.
  size_t i = 1;
  while (i < n && i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
  return i;
}

// Every windows-1251 octet is one character: the UTF-8 texts of the 128 upper octets, taken
// from iconv once (an octet windows-1251 leaves undefined becomes '?').
const std::array<std::string, 128>& UpperOctets() {
  // Built on first use. Each upper octet is converted alone with a skip of 1, so an undefined
  // octet becomes exactly one '?'.
  static const std::array<std::string, 128> upper = [] {
    std::array<std::string, 128> t;
    Converter conv("UTF-8", "CP1251");
    for (int i = 0; i < 128; ++i) {
      const char c = static_cast<char>(0x80 + i);
      t[static_cast<size_t>(i)] =
          conv.Run(std::string_view(&c, 1), [](std::string_view) { return size_t{1}; });
    }
    return t;
  }();
  return upper;
}

// The reverse table: the octet of every character above 0x7F that windows-1251 holds (all
// lie below U+2200), 0 for the others.
constexpr char32_t kReverseLimit = 0x2200;
const std::array<unsigned char, kReverseLimit>& ReverseTable() {
  static const std::array<unsigned char, kReverseLimit> rev = [] {
    std::array<unsigned char, kReverseLimit> r{};
    const auto& up = UpperOctets();
    for (int i = 0; i < 128; ++i) {
      const std::string& u = up[static_cast<size_t>(i)];
      char32_t cp = 0;
      // Decodes the 2- or 3-byte UTF-8 text back to its code point. A one-byte '?' leaves cp at 0
      // and is skipped by the range test.
      if (u.size() == 2) cp = ((u[0] & 0x1Fu) << 6) | (u[1] & 0x3Fu);
      else if (u.size() == 3) cp = ((u[0] & 0x0Fu) << 12) | ((u[1] & 0x3Fu) << 6) | (u[2] & 0x3Fu);
      // The stored octet 0x80+i is never 0, so a 0 entry always means the character is not held.
      if (cp >= 0x80 && cp < kReverseLimit) r[cp] = static_cast<unsigned char>(0x80 + i);
    }
    return r;
  }();
  return rev;
}

}  // namespace

// Well-formed text of characters the code page holds goes through the reverse table; anything
// else (a malformed sequence, a character it cannot hold) through iconv, which marks it '?'.
void AppendCp1251(std::string& out, std::string_view utf8) {
  const size_t start = out.size();
  if (AllAscii(utf8)) {
    out.append(utf8);
    return;
  }
  const auto& rev = ReverseTable();
  // Table output is never longer than the input, because each multi-octet character becomes one
  // octet. The string is sized to the input and trimmed at the end.
  out.resize(start + utf8.size());
  size_t o = start;
  const auto* p = reinterpret_cast<const unsigned char*>(utf8.data());
  const size_t n = utf8.size();
  for (size_t i = 0; i < n;) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      out[o++] = static_cast<char>(c);
      ++i;
      continue;
    }
    char32_t cp = 0;
    // Two-byte leads start at C2, because C0 and C1 could only form overlong forms.
    if (c >= 0xC2 && c <= 0xDF && i + 1 < n && (p[i + 1] & 0xC0) == 0x80) {
      cp = ((c & 0x1Fu) << 6) | (p[i + 1] & 0x3Fu);
      i += 2;
    } else if (c >= 0xE0 && c <= 0xE2 && i + 2 < n && (p[i + 1] & 0xC0) == 0x80 &&
               (p[i + 2] & 0xC0) == 0x80) {
      // Only leads E0..E2 are taken, because E3 and above start at U+3000, past the table. For
      // example, E2 80 94 gives U+2014.
      cp = ((c & 0x0Fu) << 12) | ((p[i + 1] & 0x3Fu) << 6) | (p[i + 2] & 0x3Fu);
      if (cp < 0x800) cp = 0;  // an overlong form is malformed
      i += 3;
    }
    // A cp still 0 (a four-byte or bad lead) or a character outside the table sends the whole
    // input through iconv from the start.
    if (cp < 0x80 || cp >= kReverseLimit || rev[cp] == 0) {
      thread_local Converter conv("CP1251", "UTF-8");
      // Drops the octets already written by the table path, so the result comes wholly from iconv.
      out.resize(start);
      out += conv.Run(utf8, Utf8SeqLen);
      return;
    }
    out[o++] = static_cast<char>(rev[cp]);
  }
  out.resize(o);
}

std::string Utf8ToCp1251(std::string_view utf8) {
  std::string out;
  AppendCp1251(out, utf8);
  return out;
}

std::string Cp1251ToUtf8(std::string_view cp1251) {
  if (AllAscii(cp1251)) return std::string(cp1251);
  const std::array<std::string, 128>& upper = UpperOctets();
  std::string out;
  out.reserve(cp1251.size() + cp1251.size() / 2);
  // Copies runs of 7-bit bytes in bulk. For "ab" C0 "c": at i=2 "ab" is appended, then
  // upper[0x40], run becomes 3, and the final append adds "c".
  size_t run = 0;  // start of the current run of 7-bit characters
  for (size_t i = 0; i < cp1251.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(cp1251[i]);
    if (c < 0x80) continue;
    out.append(cp1251.data() + run, i - run);
    out += upper[c - 0x80];
    run = i + 1;
  }
  out.append(cp1251.data() + run, cp1251.size() - run);
  return out;
}

namespace {

// The length of the valid UTF-8 sequence of more than one octet that starts at i (shortest
// form, no surrogate, at most U+10FFFF) and its code point; 0 when none starts there.
size_t MultiOctetAt(std::string_view s, size_t i, char32_t& cp) {
  const unsigned char c = static_cast<unsigned char>(s[i]);
  // Bytes below C2 are continuation bytes or overlong two-byte leads; bytes above F4 would pass
  // U+10FFFF.
  if (c < 0xC2 || c > 0xF4) return 0;
  const size_t len = c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  if (i + len > s.size()) return 0;
  // Keeps the payload bits of the lead: 0x1F, 0x0F or 0x07 for lengths 2, 3 and 4.
  char32_t v = c & (0x3F >> (len - 1));
  for (size_t k = 1; k < len; ++k) {
    const unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    v = (v << 6) | (cc & 0x3F);
  }
  // A length of 2 is already shortest, because of the C2 lower bound on the lead.
  const bool shortest = (len == 2) || (len == 3 && v >= 0x800) || (len == 4 && v >= 0x10000);
  if (!shortest || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
  cp = v;
  return len;
}

}  // namespace

bool IsUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    char32_t cp;
    const size_t len = MultiOctetAt(s, i, cp);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string Utf8OrCp1251ToUtf8(std::string_view octets) {
  return IsUtf8(octets) ? std::string(octets) : Cp1251ToUtf8(octets);
}

std::string Utf16leToUtf8(std::string_view bytes) {
  // Strips a leading FF FE byte-order mark.
  if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
      static_cast<unsigned char>(bytes[1]) == 0xFE)
    bytes.remove_prefix(2);
  thread_local Converter conv("UTF-8", "UTF-16LE");
  // A bad unit skips 2 bytes; an odd trailing byte asks for more than is left, so the skip takes
  // just that byte.
  return conv.Run(bytes, [](std::string_view) { return size_t{2}; });
}

std::u16string Utf8ToUtf16(std::string_view s) {
  std::u16string out;
  // UTF-16 never needs more code units than the UTF-8 input has bytes.
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    char32_t cp = 0xFFFD;
    size_t len = 1;
    if (c < 0x80) {
      cp = c;
    } else if (const size_t n = MultiOctetAt(s, i, cp)) {
      len = n;
    } else {
      // An invalid byte consumes just itself, so each bad byte yields one U+FFFD.
      cp = 0xFFFD;
    }
    if (cp >= 0x10000) {
      cp -= 0x10000;
      // Example: U+1F600 minus 0x10000 is 0xF600, giving D83D and DE00.
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    i += len;
  }
  return out;
}

// Lines are counted by '\n'. Pure ASCII returns 0 as well, because no multi-octet sequence sets
// first.
int LooksLikeUtf8(std::string_view bytes) {
  int line = 1, first = 0;
  for (size_t i = 0; i < bytes.size();) {
    const unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (c < 0x80) {
      if (c == '\n') ++line;
      ++i;
      continue;
    }
    char32_t cp;
    const size_t len = MultiOctetAt(bytes, i, cp);
    if (len == 0) return 0;  // an octet no UTF-8 text holds there
    if (first == 0) first = line;
    i += len;
  }
  return first;
}

// The byte count follows the range of cp: 1 byte below 0x80, 2 below 0x800, 3 below 0x10000, else
// 4.
void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string Utf16ToUtf8(std::u16string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char32_t cp = s[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 &&
        s[i + 1] <= 0xDFFF) {
      // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600. A lone or reversed surrogate becomes
      // U+FFFD below.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = 0xFFFD;
    }
    AppendUtf8(out, cp);
  }
  return out;
}

}  // namespace tamrel
