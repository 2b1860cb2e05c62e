/*
 * Cuts the converted project text into line items and number tokens with one cursor and a line
 * counter that every read advances. Each failure carries the label given by SetStep, so the caller
 * sets the step before its reads. Reading past the end gives empty views and zeros and records,
 * once, where that first happened. A token that is present but malformed throws TGprReadError.
 */
#include "core/gpr_lines.h"

#include <cstring>
#include <limits>

#include "core/codepage.h"
#include "core/numfmt.h"

namespace tamrel {

std::string TGprError::Describe() const {
  return "шаг " + step + ", строка " + std::to_string(line) + ", ожидалось " + expected;
}

TGprReadError::TGprReadError(TGprError e)
    : std::runtime_error(e.Describe()), err_(std::move(e)) {}

TGprLines::TGprLines(std::string utf8) : text_(std::move(utf8)) {}

std::string Utf8FileNote(std::string_view bytes) {
  const int line = LooksLikeUtf8(bytes);
  if (line == 0) return {};
  return "файл похож на UTF-8 (строка " + std::to_string(line) +
         "), а читается как windows-1251: русские буквы в именах искажены";
}

std::string TGprLines::StepName() const {
  std::string s = step_;
  if (step_what_ && step_index_ > 0) {
    s += ", ";
    s += step_what_;
    s += ' ';
    s += std::to_string(step_index_);
  }
  return s;
}

void TGprLines::Fail(std::string_view expected, int line) const {
  throw TGprReadError(TGprError{StepName(), line, std::string(expected)});
}

void TGprLines::NoteRanOut() {
  // Only the first read past the end is kept; later ones leave it as it was.
  if (!ran_out_) ran_out_ = TGprError{StepName(), line_, "продолжение файла"};
}

std::string_view TGprLines::Line() {
  if (AtEnd()) {
    NoteRanOut();
    return {};
  }
  const size_t start = pos_;
  const void* nl = std::memchr(text_.data() + start, '\n', text_.size() - start);
  size_t end;
  if (nl) {
    end = static_cast<size_t>(static_cast<const char*>(nl) - text_.data());
    pos_ = end + 1;
    // The counter moves only on a real newline, so a last line without one keeps its number.
    ++line_;
  } else {
    end = text_.size();
    pos_ = end;
  }
  // In CR LF files the CR before the newline is dropped; a CR elsewhere in the line stays in the
  // item.
  if (end > start && text_[end - 1] == '\r') --end;
  return std::string_view(text_.data() + start, end - start);
}

void TGprLines::SkipLines(int64_t n) {
  for (int64_t i = 0; i < n && !AtEnd(); ++i) Line();
}

void TGprLines::EndLine() {
  if (AtEnd()) return;
  const void* nl = std::memchr(text_.data() + pos_, '\n', text_.size() - pos_);
  if (nl) {
    pos_ = static_cast<size_t>(static_cast<const char*>(nl) - text_.data()) + 1;
    ++line_;
  } else {
    pos_ = text_.size();
  }
}

// Blanks, control characters and line ends before a number are skipped; the token runs to
// the next such character. At the end of the text the token is empty.
std::string_view TGprLines::Token() {
  while (pos_ < text_.size() && static_cast<unsigned char>(text_[pos_]) <= ' ') {
    // Line ends skipped here are still counted, so TokenLine names the line the number actually
    // stands on.
    if (text_[pos_] == '\n') ++line_;
    ++pos_;
  }
  const size_t start = pos_;
  token_line_ = line_;
  while (pos_ < text_.size() && static_cast<unsigned char>(text_[pos_]) > ' ') ++pos_;
  if (pos_ == start) NoteRanOut();
  return std::string_view(text_.data() + start, pos_ - start);
}

int32_t TGprLines::IntInLine() {
  const std::string_view t = Token();
  // Past the end this gives 0 and leaves the failure to RanOut instead of raising.
  if (t.empty()) return 0;  // past the end
  long long v = 0;
  if (!ParseInteger(t, v) || v < std::numeric_limits<int32_t>::min() ||
      v > std::numeric_limits<int32_t>::max())
    Fail("целое число", line_);
  return static_cast<int32_t>(v);
}

double TGprLines::FloatInLine() {
  const std::string_view t = Token();
  if (t.empty()) return 0;
  double v = 0;
  if (!ParseNumber(t, v)) Fail("число", line_);
  return v;
}

}  // namespace tamrel
