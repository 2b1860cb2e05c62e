// Looking up the entries of a run-time library by name: an entry the bridge calls
// unconditionally must be there (a missing one is logged in one line and the library counts
// as not loaded); one that is only looked up may be missing.
#pragma once
#include <initializer_list>
#include <string>

#include "platform/dynlib.h"

namespace tamrel {

struct LibEntry {
  const char* name;
  void** slot;
  bool required = true;
};

// Opens the library and resolves every entry. A missing library or required entry is logged
// in one line to "log_service.txt", the library is closed again and the result is false.
bool OpenLibraryWithEntries(platform::DynLib& lib, const std::string& library_name,
                            std::initializer_list<LibEntry> entries);

template <class F>
LibEntry Entry(const char* name, F*& fn, bool required = true) {
  return LibEntry{name, reinterpret_cast<void**>(&fn), required};
}

}  // namespace tamrel
