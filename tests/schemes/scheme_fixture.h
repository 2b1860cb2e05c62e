// Fixture of the mimic scheme tests: a tag table with measurements, discrete states with
// and without acknowledgement, controllable tags and two objects with subgroups; three
// schemes read from tests/schemes/fixtures (a main scheme, an alarm scheme, a common scheme
// for the user schemes) and five user schemes. Also a well-formedness check of prepared
// files through xmllint.
#pragma once
#include <string>
#include <vector>

#include "tests/support/tag_fixture.h"
#include "web_interface/svg_scheme.h"

namespace tamrel::test {

// Source folder of the fixture drawings and the golden prepared files.
std::string SchemeSourceDir();
// The lines of a fixture drawing (tests/schemes/fixtures/<name>.svg).
std::vector<std::string> FixtureLines(const std::string& name);
// xmllint's complaints about a prepared (windows-1251) file, "" when it is well-formed XML.
std::string XmlProblems(const std::string& cp1251_bytes);

// A user scheme built from the common scheme "common" (when `common`).
TUserScheme UserScheme(const char* name, const char* comment, const char* group, const char* sub,
                       const char* text, bool common = true);

// The scheme fields of one tag.
struct FixtureTag {
  const char* perem;
  const char* rus;
  const char* obj = "";
  const char* sub = "";
  const char* name_in_group = "";
  const char* format = "";
  const char* unit = "";
  bool discrete = false;
  int upravlenie = 0;
  bool kvitir0 = false;
  bool kvitir1 = false;
};

class SchemeTest : public TagTableTest {
 protected:
  SchemeTest();
  // Appends a tag (call Load() and PrepareTagGroups() when done); its number.
  int AddSchemeTag(const FixtureTag& f);
  // Tag number by name (0 when none).
  int Num(const std::string& name) const;
  // The fixture's scheme tables, as the project file gives them.
  TSvgSchemeTable Tables() const;
};

}  // namespace tamrel::test
