// Texts handed to the closed run-time libraries: buffers the caller owns and sizes, holding
// the low 8 bits of each 16-bit character unit, without terminator; the full length in
// character units travels beside the buffer.
#pragma once
#include <initializer_list>
#include <set>
#include <string>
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
  // Any number of texts packed the same way; LengthOf(i) is text i's length.
  LibText(std::initializer_list<std::string_view> texts, int size);

  const char* data() const { return buf_.data(); }
  int size() const { return static_cast<int>(buf_.size()); }
  int Length() const { return LengthOf(0); }
  int Length2() const { return LengthOf(1); }
  int LengthOf(size_t i) const { return i < lengths_.size() ? lengths_[i] : 0; }

 private:
  // Appends at most `max` units of the text from position `at`; returns the next position.
  int Put(std::string_view text, int at, int max, int& length);
  std::vector<char> buf_;
  std::vector<int> lengths_;
};

// The bytes a library receives for a text in a buffer of `size` bytes, as a log shows them:
// printable ASCII as it is ('"' and '\' escaped), every other byte as \xNN.
std::string LibTextAsReceived(std::string_view text, int size);

// The names a bridge hands to a library at start that are not ASCII (the library takes the
// low 8 bits of each character, so "Ток" arrives as "\">:"): each distinct one is logged
// once to "log_service.txt" with the form the library receives.
class NonAsciiNames {
 public:
  NonAsciiNames(std::string library, int size) : library_(std::move(library)), size_(size) {}
  void Note(std::string_view name);

 private:
  std::string library_;
  int size_;
  std::set<std::string, std::less<>> seen_;
};

}  // namespace tamrel
