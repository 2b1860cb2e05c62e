// Live values across restarts: "tmp.val2" (value and source time of every tag) and
// "tmp.kvt" (pending acknowledgements of discrete tags) in the program folder.
#pragma once

namespace tamrel {

// Writes both files (each through a temporary file and a rename). Raises std::runtime_error
// when a file cannot be written.
void Save_tmp_values();
// Restores from both files when they exist, then deletes them.
void Load_tmp_values();

}  // namespace tamrel
