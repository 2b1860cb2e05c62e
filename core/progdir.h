// The program folder: every fixed file name of the system resolves against it.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace tamrel {

// Set once at start (from --dir, else the executable's folder); tests set a temporary one.
void SetProgramDir(const std::string& dir);
// The folder without a trailing '/'.
std::string ProgramDir();
// Changes with every SetProgramDir: lets a cache of paths below the folder see it move.
uint64_t ProgramDirGeneration();
// The folder of the running executable (from /proc/self/exe).
std::string ExecutableDir();
std::string ExecutablePath();
// Program folder + fixed relative name; '\' in the fixed name becomes '/'.
std::string ProgPath(std::string_view fixed_name);
// A name component that comes from a tag or the configuration is safe as a file name when it
// holds no '/', '\', NUL or "..".
bool IsSafeNameComponent(std::string_view name);
// A relative path below the program folder: not empty, no NUL, no ".." step, not absolute
// ("/…", "\…" or a drive letter); '\' and '/' both separate folders.
bool IsInsideProgramDir(std::string_view rel);

}  // namespace tamrel
