// The positional line reader of the project file. The whole file is converted once from
// windows-1251; lines end with CR LF or LF. A text item is one whole line as it stands; a
// number item skips blanks and line ends before it and reads one token; reading past the end
// gives empty texts and zero numbers (the first such read is noted). A malformed number raises TGprReadError with the step,
// the line and what was expected.
#pragma once
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tamrel {

// Where the reader stopped and why.
struct TGprError {
  std::string step;      // e.g. "settings 13" or "section 6, tag 17"
  int line = 0;          // 1-based line number in the file
  std::string expected;  // what the line should have held
  // "шаг <step>, строка <line>, ожидалось <expected>"
  std::string Describe() const;
  bool operator==(const TGprError&) const = default;
};

class TGprReadError : public std::runtime_error {
 public:
  explicit TGprReadError(TGprError e);
  const TGprError& error() const { return err_; }

 private:
  TGprError err_;
};

class TGprLines {
 public:
  // `utf8` is the converted text of the whole file.
  explicit TGprLines(std::string utf8);

  // The step named in errors: a fixed label and, when index > 0, ", <what> <index>".
  void SetStep(const char* label, const char* what = nullptr, int64_t index = 0) {
    step_ = label;
    step_what_ = what;
    step_index_ = index;
  }
  std::string StepName() const;

  // A text item: the rest of the current line (the whole line at a line start).
  std::string_view Line();
  void SkipLines(int64_t n);
  // A number alone on its line: the rest of the line is skipped after it.
  int32_t Int() {
    int32_t v = IntInLine();
    EndLine();
    return v;
  }
  double Float() {
    double v = FloatInLine();
    EndLine();
    return v;
  }
  // A switch: 1 is on, any other number off.
  bool Switch() { return Int() == 1; }
  // A number of a line of several: the line end is not consumed.
  int32_t IntInLine();
  double FloatInLine();
  // Skips the rest of the current line.
  void EndLine();

  bool AtEnd() const { return pos_ >= text_.size(); }
  // Where an item was first read past the end of the file (its step and line), if one was.
  const std::optional<TGprError>& RanOut() const { return ran_out_; }
  // The 1-based number of the line the cursor is on.
  int LineNo() const { return line_; }
  // The line of the last number token read.
  int TokenLine() const { return token_line_; }
  [[noreturn]] void Fail(std::string_view expected, int line) const;

 private:
  std::string_view Token();
  void NoteRanOut();

  std::string text_;
  size_t pos_ = 0;
  int line_ = 1;
  int token_line_ = 1;
  const char* step_ = "";
  const char* step_what_ = nullptr;
  int64_t step_index_ = 0;
  std::optional<TGprError> ran_out_;
};

// The note for the bytes of a file read as windows-1251 that look like UTF-8 (the names of
// the project editor garbled), or "" when they do not.
std::string Utf8FileNote(std::string_view bytes);

}  // namespace tamrel
