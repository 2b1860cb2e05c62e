// INI files with Windows profile semantics: sections and keys case-insensitive, blanks
// around keys and values trimmed, one pair of enclosing quotes removed from a value,
// unrelated lines kept on write, CR LF, windows-1251 on disk. Every access goes through one
// process-wide lock; a write goes to a temporary file that is then renamed.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamrel {

class IniFile {
 public:
  // A missing or unreadable file gives an empty one.
  static IniFile Load(const std::string& path);
  static IniFile FromText(std::string_view cp1251_text);

  std::optional<std::string> Get(std::string_view section, std::string_view key) const;
  std::string ReadString(std::string_view section, std::string_view key, std::string_view def) const;
  long long ReadInteger(std::string_view section, std::string_view key, long long def) const;
  bool ReadBool(std::string_view section, std::string_view key, bool def) const;
  double ReadFloat(std::string_view section, std::string_view key, double def) const;
  std::vector<std::string> Sections() const;
  std::vector<std::string> Keys(std::string_view section) const;

  void Set(std::string_view section, std::string_view key, std::string_view value);
  std::string ToText() const;  // windows-1251, CR LF
  // Temporary file + rename. False on failure.
  bool Save(const std::string& path) const;

 private:
  std::vector<std::string> lines_;  // windows-1251, without line ends
};

std::string IniReadString(const std::string& path, std::string_view section, std::string_view key,
                          std::string_view def);
long long IniReadInteger(const std::string& path, std::string_view section, std::string_view key,
                         long long def);
bool IniReadBool(const std::string& path, std::string_view section, std::string_view key, bool def);
double IniReadFloat(const std::string& path, std::string_view section, std::string_view key,
                    double def);
// Read, modify and write back under the process-wide INI lock. False on failure. A missing
// file is created; a file that exists but cannot be read is left as it is and the write is
// refused with a line in "log_service.txt".
bool IniWriteString(const std::string& path, std::string_view section, std::string_view key,
                    std::string_view value);

// Writes a whole file through a temporary file in the same folder and a rename.
bool WriteFileAtomic(const std::string& path, std::string_view bytes);
// Reads a whole file; false when it cannot be opened.
bool ReadWholeFile(const std::string& path, std::string& bytes);

}  // namespace tamrel
