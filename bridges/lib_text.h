// Texts handed to the closed run-time libraries: buffers the caller owns and sizes, holding
// the low 8 bits of each 16-bit character unit, without terminator; the full length in
// character units travels beside the buffer.
#pragma once
#include <string_view>
#include <vector>

namespace tamrel {

// A zero-filled buffer of `size` bytes holding at most the first size - 1 characters of the
// text; Length() is the text's full length in 16-bit units.
class LibText {
 public:
  LibText(std::string_view text, int size);
  // Two texts packed one after the other: each contributes at most size - 1 characters and
  // together they stop at the buffer's end. Length() is the first text's length, Length2()
  // the second's.
  LibText(std::string_view first, std::string_view second, int size);

  const char* data() const { return buf_.data(); }
  int size() const { return static_cast<int>(buf_.size()); }
  int Length() const { return len1_; }
  int Length2() const { return len2_; }

 private:
  // Appends at most `max` units of the text from position `at`; returns the next position.
  int Put(std::string_view text, int at, int max, int& length);
  std::vector<char> buf_;
  int len1_ = 0;
  int len2_ = 0;
};

}  // namespace tamrel
