// Internals shared by the value entry, the fan-out and the saved-state restore.
#pragma once

namespace tamrel {

// True on a thread that is restoring saved values: the fan-out then does not apply the
// tag's formula a second time to its saved result.
bool RestoringSavedValue();

class RestoreScope {
 public:
  RestoreScope();
  ~RestoreScope();
  RestoreScope(const RestoreScope&) = delete;
  RestoreScope& operator=(const RestoreScope&) = delete;

 private:
  bool prev_;
};

}  // namespace tamrel
