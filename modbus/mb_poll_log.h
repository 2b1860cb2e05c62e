// The exchange log of a polling line: while the switch Save_Obmen_v_File_flag is on, each
// step of the line's thread and transport appends one line, the time ("hh:nn:ss") followed
// directly by the message, to "Thread" + thread number + ".txt" in the program folder.
#pragma once
#include <string>
#include <string_view>

namespace tamrel {

class TPollLog {
 public:
  explicit TPollLog(int thread_number = 0) : number_(thread_number) {}
  // WriteThreadLog: swallows every error.
  void operator()(std::string_view message) const;
  // A line written as it is, without the time.
  void Plain(std::string_view message) const;
  int number() const { return number_; }

 private:
  int number_;
};

}  // namespace tamrel
