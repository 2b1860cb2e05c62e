/*
 * Opens a run-time library and fills the caller's function-pointer slots. It fails as a whole,
 * with one log line, when the library or a required entry is missing; optional entries just stay
 * null.
 */
#include "bridges/lib_entries.h"

#include "core/log.h"

namespace tamrel {

bool OpenLibraryWithEntries(platform::DynLib& lib, const std::string& library_name,
                            std::initializer_list<LibEntry> entries) {
  std::string why;
  if (!lib.Open(library_name, &why)) {
    Write_log("Не загружена библиотека " + library_name + ": " + why, "log_service.txt");
    return false;
  }
  for (const LibEntry& e : entries) {
    *e.slot = lib.Symbol(e.name);
    if (!*e.slot && e.required) {
      Write_log("Не загружена библиотека " + library_name + ": нет функции " + e.name + " в " +
                    lib.Path(),
                "log_service.txt");
      lib.Close();
      // Every slot is reset, including those already resolved, so no pointer into the closed
      // library remains.
      for (const LibEntry& x : entries) *x.slot = nullptr;
      return false;
    }
  }
  return true;
}

}  // namespace tamrel
