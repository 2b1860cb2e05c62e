// The scheme thread: started once per service start, right after the project file has been
// read, it prepares every mimic scheme (web_interface/svg_scheme.h) at lower priority and
// ends. The service stop joins it; a stop that comes while it still works makes it end
// after the line at hand (the schemes not reached get no file).
#pragma once
#include <atomic>
#include <memory>
#include <thread>

#include "web_interface/svg_scheme.h"

namespace tamrel {

class Tsvg_create_thread {
 public:
  // Takes the scheme tables to prepare and starts at once.
  explicit Tsvg_create_thread(TSvgSchemeTable table);
  ~Tsvg_create_thread();  // Terminate and join
  Tsvg_create_thread(const Tsvg_create_thread&) = delete;
  Tsvg_create_thread& operator=(const Tsvg_create_thread&) = delete;

  // Asks the preparation to end early and waits for the thread. Safe to call again.
  void TerminateAndJoin();
  // The prepared tables once the thread has ended, null before.
  const TSvgSchemeTable* Result() const;

 private:
  void Execute();

  TSvgSchemeTable table_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// Prepares the tag groups, then starts the scheme thread on the project's schemes. A thread
// of an earlier start is joined first.
void StartSvgCreateThread();
// Joins the scheme thread; safe whether it was started or not.
void StopSvgCreateThread();
// The prepared schemes once the scheme thread has ended, null before (and when it never ran).
const TSvgSchemeTable* PreparedSchemes();

}  // namespace tamrel
