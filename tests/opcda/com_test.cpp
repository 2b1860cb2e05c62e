// The COM layer's own pieces: GUID texts, result-code messages, clipboard formats, the client
// options of "load.ini".
#include <gtest/gtest.h>

#include "opcda/com/guid.h"
#include "opcda/com/hresult.h"
#include "opcda/com/opc_interfaces.h"
#include "opcda/opc_options.h"
#include "tests/support/tempdir.h"

namespace tamrel {
namespace {

using namespace com;

// GuidToString writes uppercase hex in braces, with hyphens after the 8-, 4-, 4- and 4-digit
// groups. TryStringToGuid is expected to accept the same text in lowercase and give back an equal
// Guid.
TEST(ComGuid, TextRoundTripAndMalformedTexts) {
  const Guid g{0x0A1B2C3D, 0x4E5F, 0x6071, {0x82, 0x93, 0xA4, 0xB5, 0xC6, 0xD7, 0xE8, 0xF9}};
  EXPECT_EQ(GuidToString(g), "{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9}");
  Guid back;
  ASSERT_TRUE(TryStringToGuid("{0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9}", back));
  EXPECT_EQ(back, g);
  EXPECT_EQ(GuidToString(CATID_OPCDAServer20), "{63D5F432-CFE4-11D1-B2C8-0060083BA1FB}");
  EXPECT_EQ(GuidToString(IID_IOPCDataCallback), "{39C13A70-011E-11D0-9675-0020AFD8ADB3}");
  // The bad texts are: empty, empty braces, no braces, one digit short, a non-hex digit, an
  // underscore in place of a hyphen, and a trailing character. Each must fail in both forms: Try
  // returns false, and StringToGuid throws ComError with CO_E_CLASSSTRING.
  for (const char* bad : {"", "{}", "0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9", "{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F}",
                          "{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8FG}", "{0A1B2C3D_4E5F-6071-8293-A4B5C6D7E8F9}",
                          "{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9}x"}) {
    EXPECT_FALSE(TryStringToGuid(bad, back)) << bad;
    try {
      StringToGuid(bad);
      // This is reached only if StringToGuid returned instead of throwing.
      ADD_FAILURE() << bad;
    } catch (const ComError& e) {
      EXPECT_EQ(e.code(), CO_E_CLASSSTRING);
      EXPECT_STREQ(e.what(), "Invalid class string");
    }
  }
  // A default-built Guid is the null one.
  EXPECT_TRUE(Guid{}.IsNull());
  EXPECT_FALSE(g.IsNull());
}

TEST(ComResult, MessagesAndChecks) {
  EXPECT_EQ(HResultMessage(REGDB_E_CLASSNOTREG), "Class not registered");
  EXPECT_EQ(HResultMessage(RPC_S_SERVER_UNAVAILABLE), "The RPC server is unavailable");
  // A code with no known message falls back to "OLE error" followed by its eight uppercase hex
  // digits.
  EXPECT_EQ(HResultMessage(Hr(0x80041234)), "OLE error 80041234");
  EXPECT_EQ(HrHex(OPC_E_UNKNOWNITEMID), "C0040007");
  // Under the HRESULT rule, a code with the top bit clear is a success, so S_FALSE and the OPC
  // informational code count as succeeded. OleCheck passes such a code through unchanged.
  EXPECT_TRUE(Succeeded(S_FALSE));
  EXPECT_TRUE(Succeeded(OPC_S_INUSE));
  EXPECT_TRUE(Failed(OPC_E_BADRIGHTS));
  EXPECT_EQ(OleCheck(S_FALSE), S_FALSE);
  EXPECT_THROW(OleCheck(E_FAIL), ComError);
}

TEST(ComClipboard, OneIdPerName) {
  const uint16_t a = RegisterClipboardFormat("OPCSTMFORMATDATA");
  const uint16_t b = RegisterClipboardFormat("OPCSTMFORMATDATATIME");
  // Registered formats are numbered from 0xC000 upward, as Windows does. Registering the same name
  // again returns the id it already has.
  EXPECT_GE(a, 0xC000);
  EXPECT_NE(a, b);
  EXPECT_EQ(RegisterClipboardFormat("OPCSTMFORMATDATA"), a);
}

// If ini is empty, no load.ini is written at all (see the test body).
struct OptionsCase {
  const char* ini;
  TOpcOptions want;
};

class OptionsTest : public ::testing::TestWithParam<OptionsCase> {};

TEST_P(OptionsTest, LoadIni) {
  test::TempProgramDir dir;
  if (*GetParam().ini) dir.Write("load.ini", GetParam().ini);
  EXPECT_EQ(Read_load_ini(dir.file("load.ini")), GetParam().want) << GetParam().ini;
}

// The field order is AdviceCallback, DataCallback, ReadSynchronously, OPCUpdateRate, RashirenLog.
// The second case checks this order key by key.
TOpcOptions Opts(bool advice, bool data, bool sync, int rate, bool rashiren) { return {advice, data, sync, rate, rashiren}; }

// Section and key names match in any case. Keys outside the [OPC] section are ignored. A rate too
// large to fit keeps the default of 500.
INSTANTIATE_TEST_SUITE_P(
    Section, OptionsTest,
    ::testing::Values(
        OptionsCase{"", Opts(false, true, false, 500, false)},  // no file: the defaults
        OptionsCase{"[OPC]\r\nAdviceCallback=1\r\nDataCallback=0\r\nReadSynchronously=1\r\nOPCUpdateRate=250\r\nRashirenLog=1\r\n",
                    Opts(true, false, true, 250, true)},
        // Any non-zero number is true; a value that is not a number keeps the default.
        OptionsCase{"[opc]\r\nadvicecallback=-3\r\nDataCallback=yes\r\nReadSynchronously=2\r\nOPCUpdateRate=fast\r\n",
                    Opts(true, true, true, 500, false)},
        OptionsCase{"[savelog]\r\nsavelog=1\r\nAdviceCallback=1\r\n", Opts(false, true, false, 500, false)},
        OptionsCase{"[OPC]\r\nOPCUpdateRate=99999999999\r\n", Opts(false, true, false, 500, false)}));

}  // namespace
}  // namespace tamrel
