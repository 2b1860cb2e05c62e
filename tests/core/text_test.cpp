// windows-1251 conversion, INI files, the comma-text list form and JSON string escaping.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include "core/codepage.h"
#include "core/commatext.h"
#include "core/ini.h"
#include "core/json_text.h"
#include "tests/support/tempdir.h"

namespace tamrel {
namespace {

// Each row must convert correctly in both directions, including the empty string.
TEST(Codepage, Cp1251RoundTrip) {
  const struct {
    const char* utf8;
    const char* cp1251;
  } rows[] = {
      {"abc", "abc"},
      {"Cтарт сервиса", "C\xF2\xE0\xF0\xF2 \xF1\xE5\xF0\xE2\xE8\xF1\xE0"},
      {"Ёё№", "\xA8\xB8\xB9"},
      {"АЯая", "\xC0\xDF\xE0\xFF"},
      {"", ""},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(Utf8ToCp1251(r.utf8), r.cp1251) << r.utf8;
    EXPECT_EQ(Cp1251ToUtf8(r.cp1251), r.utf8) << r.utf8;
  }
}

// Anything with no windows-1251 form turns into a single '?' per character or bad sequence, not
// per byte; the three-byte character in the first line, for example, gives one '?'.
TEST(Codepage, UnmappableBecomesQuestionMark) {
  EXPECT_EQ(Utf8ToCp1251("a\xE4\xB8\xAD" "b"), "a?b");          // a CJK character
  EXPECT_EQ(Utf8ToCp1251("x\xF0\x9F\x98\x80y"), "x?y");          // an emoji
  EXPECT_EQ(Utf8ToCp1251("bad\xFFseq"), "bad?seq");               // invalid UTF-8
  EXPECT_EQ(Utf8ToCp1251("cut\xD0"), "cut?");                     // truncated sequence
  EXPECT_EQ(Cp1251ToUtf8("\x98"), "?");                           // hole in windows-1251
}

// The six-byte view includes the leading FF FE mark, which is dropped from the result; the second
// call shows that text without a mark is also read as little-endian.
TEST(Codepage, Utf16ToUtf8) {
  const char bom_text[] = "\xFF\xFE" "A\0\x10\x04";  // "AА"
  EXPECT_EQ(Utf16leToUtf8(std::string_view(bom_text, 6)), "AА");
  EXPECT_EQ(Utf16leToUtf8(std::string_view("h\0i\0", 4)), "hi");
}

// The reads show the profile rules: section and key names match regardless of case, Cyrillic ones
// included; blanks around a value are trimmed; surrounding double quotes are removed; an empty
// value returns "" rather than the default; and a missing section or key returns the default.
TEST(Ini, WindowsProfileReadSemantics) {
  IniFile f = IniFile::FromText(
      "; comment\r\n"
      "[SaveLog]\r\n"
      "  SaveLog = 1  \r\n"
      "Name=\"quoted value\"\r\n"
      "hex=$10\r\n"
      "float=2.5\r\n"
      "empty=\r\n"
      "[Other]\r\n"
      "savelog=0\r\n"
      "[\xD0\xE0\xE7\xE4\xE5\xEB]\r\n"  // [Раздел]
      "\xCA\xEB\xFE\xF7=\xE7\xED\xE0\xF7\xE5\xED\xE8\xE5\r\n");  // Ключ=значение
  EXPECT_EQ(f.ReadString("savelog", "SAVELOG", "x"), "1");
  EXPECT_TRUE(f.ReadBool("SAVELOG", "savelog", false));
  EXPECT_FALSE(f.ReadBool("other", "savelog", true));
  EXPECT_EQ(f.ReadString("savelog", "name", ""), "quoted value");
  EXPECT_EQ(f.ReadInteger("savelog", "hex", 0), 0);  // integers are decimal only
  EXPECT_DOUBLE_EQ(f.ReadFloat("savelog", "float", 0), 2.5);
  EXPECT_EQ(f.ReadString("savelog", "empty", "d"), "");
  EXPECT_EQ(f.ReadString("savelog", "missing", "d"), "d");
  // A value that is not a decimal integer, such as the quoted text, gives back the default, here
  // 7.
  EXPECT_EQ(f.ReadInteger("savelog", "name", 7), 7);
  EXPECT_EQ(f.ReadString("missing", "savelog", "d"), "d");
  EXPECT_EQ(f.ReadString("раздел", "КЛЮЧ", ""), "значение");
  // Three sections are counted, so the comment line above the first header does not start one.
  EXPECT_EQ(f.Sections().size(), 3u);
}

TEST(Ini, WriteKeepsUnrelatedLinesAndUsesCrLf) {
  test::TempProgramDir dir;
  const std::string path = dir.file("tags.ini");
  dir.Write("tags.ini", "; header\r\n[A]\r\nx=1\r\n\r\n[B]\r\ny=2\r\n");
  ASSERT_TRUE(IniWriteString(path, "a", "X", "5"));       // replace, key case kept from caller
  ASSERT_TRUE(IniWriteString(path, "A", "z", "текст"));   // new key appended to the section
  ASSERT_TRUE(IniWriteString(path, "C", "k", "v\r\nw"));  // new section; CR LF become blanks
  // The expected file shows the write rules: key x in section A is replaced in place by X=5, z is
  // inserted after A's last key and before the blank line, section C is appended after a blank
  // line, the Cyrillic value is stored in windows-1251, and the CR and LF each become one blank.
  EXPECT_EQ(dir.Read("tags.ini"),
            "; header\r\n[A]\r\nX=5\r\nz=\xF2\xE5\xEA\xF1\xF2\r\n\r\n[B]\r\ny=2\r\n\r\n[C]\r\nk=v  w\r\n");
  EXPECT_EQ(IniReadString(path, "a", "z", ""), "текст");
  EXPECT_FALSE(dir.Exists("tags.ini.tmp~"));
}

TEST(Ini, WriteCreatesMissingFileAndFailsCleanlyInMissingFolder) {
  test::TempProgramDir dir;
  // A new file holds only the section header and the key, each line ended with CR LF.
  ASSERT_TRUE(IniWriteString(dir.file("new.ini"), "S", "k", "1"));
  EXPECT_EQ(dir.Read("new.ini"), "[S]\r\nk=1\r\n");
  // A path whose folder does not exist makes the write return false, and reading a file that is
  // absent returns the default.
  EXPECT_FALSE(IniWriteString(dir.file("no/such/folder/x.ini"), "S", "k", "1"));
  EXPECT_EQ(IniReadString(dir.file("absent.ini"), "S", "k", "def"), "def");
}

// A file that is there but cannot be read is never replaced by one holding only the new key.
TEST(Ini, WriteRefusesAFileThatExistsButCannotBeRead) {
  test::TempProgramDir dir;
  const std::string path = dir.file("busy.ini");
  // A socket where the file should be: it exists, and opening it for reading fails (also
  // for root, who passes every permission check).
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof a.sun_path);
  std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
  // Binding a Unix socket to the path puts a socket file where the INI file would be.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
  // The write must return false, leave the socket in place and log a line that names the path.
  EXPECT_FALSE(IniWriteString(path, "S", "k", "1"));
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode)) << "replaced";
  EXPECT_NE(Cp1251ToUtf8(dir.Read("log_service.txt")).find(path), std::string::npos);
  ::close(fd);
}

// Eight threads each write 20 distinct keys into one section of one file; all 160 keys must be
// there afterwards, so no thread's write may drop a key written by another.
TEST(Ini, ConcurrentWritesToOneFileLoseNothing) {
  test::TempProgramDir dir;
  const std::string path = dir.file("c.ini");
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        std::string key = "k";
        key += std::to_string(t);
        key += '_';
        key += std::to_string(i);
        IniWriteString(path, "S", key, std::to_string(i));
      }
    });
  for (auto& th : threads) th.join();
  IniFile f = IniFile::Load(path);
  EXPECT_EQ(f.Keys("S").size(), 160u);
}

TEST(JsonText, EscapeTable) {
  const struct {
    std::string in;
    const char* out;
  } rows[] = {
      {"plain 21.5", "plain 21.5"},
      {"Насос \"А\"", "Насос \\\"А\\\""},
      {"a\\b", "a\\\\b"},
      {"\r\n\t\b\f", "\\r\\n\\t\\b\\f"},
      {std::string("\x00\x01\x1f\x7f", 4), "\\u0000\\u0001\\u001f\\u007f"},
      // Safe inside a page served as text/html.
      {"<img src=x onerror=alert(1)>&", "\\u003cimg src=x onerror=alert(1)\\u003e\\u0026"},
      {"", ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.in);
    EXPECT_EQ(JsonEscape(r.in), r.out);
    EXPECT_EQ(JsonQuoted(r.in), std::string("\"") + r.out + "\"");
  }
}

// The rows show the parsing rules: a comma or a blank separates items; double quotes group text
// that has blanks; "" inside quotes is one quote; empty items between or after commas are kept;
// outer blanks are dropped; an unterminated quote runs to the end; and text right after a closing
// quote starts a new item.
TEST(CommaText, Table) {
  const struct {
    const char* text;
    std::vector<std::string> items;
  } rows[] = {
      {"a,b,c", {"a", "b", "c"}},
      {"a b", {"a", "b"}},
      {"\"a b\",c", {"a b", "c"}},
      {"\"say \"\"hi\"\"\",x", {"say \"hi\"", "x"}},
      {"a,,b", {"a", "", "b"}},
      {"a,", {"a", ""}},
      {"  a , b  ", {"a", "b"}},
      {"", {}},
      {"\"\"", {""}},
      {"\"unterminated", {"unterminated"}},
      {"\"ab\"cd", {"ab", "cd"}},
      {"Имя,\"Два слова\"", {"Имя", "Два слова"}},
  };
  for (const auto& r : rows) EXPECT_EQ(ParseCommaText(r.text), r.items) << r.text;
}

// ToCommaText has to write these five items, among them an empty one, one holding a quote and one
// holding a comma, so that ParseCommaText gives back exactly the same list.
TEST(CommaText, InverseRoundTrips) {
  const std::vector<std::string> items = {"plain", "two words", "", "q\"uote", "a,b"};
  EXPECT_EQ(ParseCommaText(ToCommaText(items)), items);
}

}  // namespace
}  // namespace tamrel
