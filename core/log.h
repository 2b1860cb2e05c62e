// Plain-text log writers of the program folder. Every line is one write under the file's
// own lock, so concurrent writers lose nothing; texts are written in windows-1251. Every log
// file is bounded: one that has reached kLogFileBound is renamed to "<name>.old" (replacing
// an older one) before the next line, which starts it anew, so no peer and no exchange log
// left on fills the disk. The size is counted in the process and read from the file only
// now and then (lines of other writers are seen within 64 KB of its own).
#pragma once
#include <atomic>
#include <cstddef>
#include <string>
#include <string_view>

namespace tamrel {

constexpr size_t kLogFileBound = size_t{10} * 1024 * 1024;

// Appends one already formatted line (CR LF added; CR/LF inside become blanks) to a file
// given by its full path. Returns false on failure; never raises.
bool AppendLogLine(const std::string& path, std::string_view line);

// Appends `now + " " + text` ("dd.mm.yyyy hh:nn:ss") to a file relative to the program
// folder. Never raises.
void Write_log(std::string_view text, std::string_view file_name);
// The same with the stamp "dd-mm-yyyy hh:nn:ss.zzz", serialised through the one log lock;
// an I/O failure raises std::runtime_error to the caller.
void Log_to_file_cs(std::string_view text, std::string_view file_name);
// As Log_to_file_cs, without raising.
void Log_to_file_nocs(std::string_view text, std::string_view file_name);

// The switch of the device-polling exchange logs.
extern std::atomic<bool> Save_Obmen_v_File_flag;
// The switch of the IEC 101 channels' exchange logs (set by the web log page, cleared by
// every channel start).
extern std::atomic<bool> Save_obmen_101_flag;
// Sets Save_Obmen_v_File_flag from "cnf.ini" [Save_Obmen_v_File] Save_Obmen_v_File.
void ReadCnfIni();

}  // namespace tamrel
