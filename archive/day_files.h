// The day folders of the archives, below "history" in the program folder (the folder of the
// project file): history/yyyy/mm/dd by the local date of the write; and the appending write
// of their files, one write() per record or line, undone when it is cut short, so that a file
// never holds half a line or record.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

#include "core/datetime.h"

namespace tamrel {

// The day folder of a local date-time (no trailing '/').
std::string DayFolder(TDateTime date);
std::string DayFolder(int year, int month, int day);
// The same, kept by the calling thread until the day or the program folder changes.
const std::string& CachedDayFolder(TDateTime date);
// A file of that day folder.
std::string DayFilePath(TDateTime date, std::string_view file_name);

// Creates the levels of a day folder below the program folder, each on its own (a failure is
// ignored and the next level is still tried).
void CreateDayFolders(const std::string& folder);

// Cuts a cut record (a crash's) off the end of a file of fixed-size records, so that records
// appended go after its last whole record. False on failure, with errno in *err.
bool CutPartialRecord(int fd, size_t record_size, int* err);

// Whether a text file open for reading ends in a line without its line end (`cut`); an empty
// file does not. False on failure, with errno in *err.
bool EndsInCutLine(int fd, bool& cut, int* err);

// Appends bytes to a file open for appending, with one write. A write cut short is undone:
// what went out of it is cut off again. False on failure, with errno in *err.
bool AppendWhole(int fd, std::string_view bytes, int* err);

// Appends bytes to a day file (its full path), opening and closing it and creating the
// folders when needed; with record_size > 0 after its last whole record. A file that did not
// exist, or was empty, gets `header_if_new` in front of the bytes.
bool AppendDayFile(const std::string& path, std::string_view bytes, size_t record_size,
                   std::string_view header_if_new, int* err);

}  // namespace tamrel
