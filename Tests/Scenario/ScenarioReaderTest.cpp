// The scenario reader's own refusals, each with file:line:column, and what
// it makes of the text it accepts (UTF-8 to UTF-16).
#include "BootSupport.h"

#include <fmt/format.h>

#include <ostream>
#include <string>

namespace qor::test {
namespace {

// Checks the scenario reader from two sides: text it must refuse, and text it must accept with the
// right values. Refusals are rows of a table run through one parameterized test, which calls the
// parser itself and compares the start of the exception's message. Accepted text goes through the
// scenario() helper, and the tests then look at fields of the returned scenario. The UTF-16 cases
// form a second table, comparing the stored profile string byte for byte. Nothing is booted, and
// the cases share no state.
struct ReaderError {
  // Becomes the last part of the test's name, so it must be unique in the table and hold only
  // letters, digits and underscores.
  const char* name;
  std::string toml;
  std::string message;  // the whole message after "test.toml:", or its start
};

// GoogleTest picks this up by overload when it describes a parameter. Printing the name alone
// keeps megabyte-long TOML texts out of the test log.
void PrintTo(const ReaderError& c, std::ostream* os) { *os << c.name; }

class ScenarioReaderErrorTest : public ::testing::TestWithParam<ReaderError> {};

// A row passes only if the parser throws ScenarioError; a normal return is a failure.
TEST_P(ScenarioReaderErrorTest, RefusedWithFileLineAndColumn) {
  const auto& c = GetParam();
  try {
    (void)emu::parseScenario(c.toml, "test.toml");
    // Reached only when the parser returned. The text is cut because some rows are more than a
    // megabyte long.
    FAIL() << "accepted: " << c.toml.substr(0, 200);
  } catch (const emu::ScenarioError& error) {
    const std::string what = error.what();
    // rfind() with position 0 can match only at the start, so this is a prefix test: a row may
    // leave off the end of a long message.
    EXPECT_EQ(what.rfind("test.toml:" + c.message, 0), 0u) << what;
    // A message stays on one line even when the key it quotes contains a newline, as in the row
    // ControlCharactersEscaped.
    EXPECT_EQ(what.find('\n'), std::string::npos) << what;
    // Bounds messages that quote the input: HugeKeyCut has a key of 1 MiB, of which only 64
    // characters may appear.
    EXPECT_LT(what.size(), 600u) << what.substr(0, 200);
  }
}

std::string repeated(const std::string& piece, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    out += piece;
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(
    Reader, ScenarioReaderErrorTest,
    ::testing::Values(
        ReaderError{"WrongType", "[platform]\nid = \"0x0A21\"\n", "2:6: 'platform.id' must be an integer"},
        ReaderError{"WrongTypeBool", "[cpu]\npresent = 1\n", "2:11: 'cpu.present' must be true or false"},
        ReaderError{"OutOfRange", "[platform]\nvr_feature = 256\n", "2:14: 'platform.vr_feature' must be between 0 and 0xff"},
        ReaderError{"Negative", "[[cpu.socket]]\npower = -1\n", "2:9: 'cpu.socket[0].power' must be between 0 and"},
        ReaderError{"UnknownKey", "[hob]\nlevel = 1\n", "2:1: unknown key 'hob.level'"},
        ReaderError{"UnknownTable", "[frob]\n", "1:2: unknown key 'frob'"},
        ReaderError{"BadGuid", "[firmware]\ninstalled = [\"{1234}\"]\n",
                    "2:14: 'firmware.installed': '{1234}' is not a GUID or a known GUID name"},
        ReaderError{"BadStatusName", "[[faults.status]]\ntarget = \"CpuInfo.GetCpuSummary\"\nstatus = \"EFI_FROB\"\n",
                    "3:10: 'faults.status[0].status': unknown status 'EFI_FROB'"},
        ReaderError{"StatusNotAName", "[faults]\nsetup_success_status = true\n",
                    "2:24: 'faults.setup_success_status' must be a status name or an integer"},
        ReaderError{"ErrorAsSetupSuccess", "[faults]\nsetup_success_status = \"EFI_NOT_FOUND\"\n",
                    "2:24: 'faults.setup_success_status' must be a success or warning status, not EFI_NOT_FOUND"},
        ReaderError{"UnknownFaultTarget", "[[faults.status]]\ntarget = \"CpuInfo.GetCpuSumary\"\n",
                    "2:10: 'faults.status[0].target': unknown target 'CpuInfo.GetCpuSumary' (one of"},
        ReaderError{"FaultCallZero",
                    "[[faults.status]]\ntarget = \"BootServices.AllocatePool\"\nstatus = 5\ncall = 0\n",
                    "4:8: 'faults.status[0].call' counts calls from 1 (leave it out for every call)"},
        ReaderError{"FaultTargetMissing", "[[faults.status]]\nstatus = 5\n", "1:1: 'faults.status[0].target' is required"},
        ReaderError{"GuidOnAnotherTarget",
                    "[[faults.status]]\ntarget = \"CpuInfo.GetSocketRecord\"\nguid = \"gCpuInfoProtocolGuid\"\n",
                    "3:8: 'faults.status[0].guid' applies only to the target 'BootServices.LocateProtocol'"},
        ReaderError{"SameUartTwice", "[uart.0x3F8]\nlcr = 3\n[uart.0x3f8]\nlcr = 3\n",
                    "3:7: 'uart.0x3f8' names the UART at 0x3F8 again (set by 'uart.0x3F8')"},
        ReaderError{"SameUartDecimal", "[uart.0x2F8]\nlcr = 3\n[uart.760]\nfcr = 1\n",
                    "3:7: 'uart.760' names the UART at 0x2F8 again"},
        ReaderError{"UnknownUart", "[uart.0x3E8]\nlcr = 3\n", "1:7: unknown key 'uart.0x3E8' (the UARTs are 0x3F8 and 0x2F8)"},
        ReaderError{"SameCmosByteTwice", "[cmos]\n0x7D = 0x80\n125 = 0\n",
                    "3:1: 'cmos.125' names CMOS byte 0x7d again (set by 'cmos.0x7D')"},
        ReaderError{"CmosIndexOutOfRange", "[cmos]\n0x80 = 1\n", "2:1: 'cmos.0x80' is not a CMOS index 0x00..0x7F"},
        ReaderError{"WindowWrapsBelowMappable", "[chipset]\nwindow_base = 0xFF10E000\n",
                    "2:15: 'chipset.window_base' 0xff10e000: the window registers W+0xef2770 wrap past 4 GiB to 0x770"},
        ReaderError{"ProfileAndBytes", "[setup]\nProcPwrPerf = \"MaxPerf\"\nProcPwrPerf_bytes = [77, 0]\n",
                    "3:21: 'setup.ProcPwrPerf' and 'setup.ProcPwrPerf_bytes' exclude each other"},
        ReaderError{"ByteOutOfRange", "[setup]\nProcPwrPerf_bytes = [77, 256]\n",
                    "2:26: 'setup.ProcPwrPerf_bytes' must be between 0 and 0xff"},
        ReaderError{"ProfileTooLongInUtf16", "[setup]\nProcPwrPerf = \"" + repeated("M", 32768) + "\"\n",
                    "2:15: 'setup.ProcPwrPerf' takes 65536 bytes in UTF-16, more than 65535"},
        ReaderError{"InvalidUtf8", "[setup]\nProcPwrPerf = \"Max\xFF\"\n", "2:"},
        ReaderError{"Syntax", "[platform\n", "1:"},
        // Lines counted through a multi-line string with a line continuation
        // and an escaped quote.
        ReaderError{"DeepAfterMultiLineString",
                    "[setup]\nProcPwrPerf = \"\"\"a\\\n \\\" [[[\nb\"\"\"\nx = " + repeated("[", 40) + "\n",
                    "5:37: nested more than 32 levels deep"},
        ReaderError{"DeepTableHeader", "[" + repeated("a.", 100000) + "a]\n",
                    "1:65: nested more than 32 levels deep"},
        ReaderError{"DeepDottedKey", repeated("a.", 100000) + "a = 1\n", "1:66: nested more than 32 levels deep"},
        ReaderError{"DeepArrays", "x = " + repeated("[", 100000) + repeated("]", 100000) + "\n",
                    "1:37: nested more than 32 levels deep"},
        ReaderError{"DeepInlineTables", "x = " + repeated("{a=", 100000) + "1" + repeated("}", 100000) + "\n",
                    "1:101: nested more than 32 levels deep"},
        ReaderError{"LongArray", "[setup]\nProcPwrPerf_bytes = [" + repeated("0,", 70000) + "0]\n",
                    "2:21: an array of more than 65535 elements"},
        ReaderError{"ManyTableArrays", repeated("[[cpu.socket]]\n", 70000), "65536:1: more than 65535 [[...]] tables"},
        // Keys, dotted levels and elements together: the parser's nodes of a
        // 16 MiB file of tiny keys would take hundreds of megabytes.
        ReaderError{"ManyKeys", repeated("a = 1\n", 300000), "262145:3: more than 262144 keys, tables and array elements"},
        ReaderError{"ManyDottedLevels", repeated("a.b.c.d = 1\n", 70000),
                    "65537:2: more than 262144 keys, tables and array elements"},
        ReaderError{"TooManySockets", repeated("[[cpu.socket]]\n", 256), "1:1: at most 255 sockets"},
        ReaderError{"HugeKeyCut", "[platform]\n" + repeated("k", 1 << 20) + " = 1\n",
                    "2:1: unknown key 'platform." + repeated("k", 64) + "... (1048576 bytes)'"},
        ReaderError{"ControlCharactersEscaped", "[platform]\n\"a\\nb\\u001b[2J\" = 1\n",
                    "2:1: unknown key 'platform.a\\x0Ab\\x1B[2J'"}),
    [](const auto& info) { return std::string(info.param.name); });

// Nesting as deep as a scenario goes is read, including a float's dot and
// dots inside quoted keys and strings.
TEST(ScenarioReaderTest, ScenarioDepthsAreRead) {
  // The inline faults table comes before the first header, since after [setup] TOML would read it
  // as a key of setup. The profile string has 33 dots, more than the 32 levels allowed, so
  // counting dots inside strings would refuse this text.
  const auto s = scenario(
      "faults = { status = [ { target = \"CpuInfo.GetCpuSummary\", status = \"EFI_NOT_READY\", call = 2 } ] }\n"
      "[setup]\nProcPwrPerf = \"a.b.c.d.e.f.g.h.i.j.k.l.m.n.o.p.q.r.s.t.u.v.w.x.y.z.a.b.c.d.e.f.g.h\"\n"
      "[[cpu.socket]]\npower = 1\n");
  ASSERT_TRUE(s.firmware.cpuInfo);
  // An assertion rather than an expectation, because the next line indexes element 0.
  ASSERT_EQ(s.firmware.cpuInfo->faults.size(), 1u);
  EXPECT_EQ(s.firmware.cpuInfo->faults[0].status, EFI_NOT_READY);
  EXPECT_EQ(s.firmware.cpuInfo->sockets.size(), 1u);
}

// The accepted counterpart of the row ErrorAsSetupSuccess: UEFI warnings have the top bit clear,
// while errors have it set.
TEST(ScenarioReaderTest, WarningIsASetupSuccessStatus) {
  const auto s = scenario("[faults]\nsetup_success_status = \"EFI_WARN_STALE_DATA\"\n");
  ASSERT_TRUE(s.firmware.setupString);
  EXPECT_EQ(s.firmware.setupString->successStatus, EFI_WARN_STALE_DATA);
}

// 0xFF10D800 + 0xEF2770 is 0xFFFFFF70, just below 4 GiB; the refused base in the table lies only
// 0x800 higher.
TEST(ScenarioReaderTest, WindowBasesThatStayMappableAreRead) {
  // The highest base whose registers end below 4 GiB, and one whose sums
  // wrap to 0x000F2770, still above the lowest mappable page.
  EXPECT_EQ(scenario("[chipset]\nwindow_base = 0xFF10D800\n").machine.chipset.windowBase, 0xFF10D800u);
  // This base is above the refused 0xFF10E000, so the accepted bases are not one unbroken range
  // and a plain upper limit would be wrong.
  EXPECT_EQ(scenario("[chipset]\nwindow_base = 0xFF200000\n").machine.chipset.windowBase, 0xFF200000u);
}

// The key's spelling varies in both the hex digits and the prefix, while the lookup is by port
// number.
TEST(ScenarioReaderTest, UartKeysInEitherCase) {
  EXPECT_EQ(scenario("[uart.0x3f8]\nlcr = 3\n[uart.0X2F8]\nlcr = 7\n").machine.uart(0x3F8).lcr, 3);
  EXPECT_EQ(scenario("[uart.0x2f8]\nlcr = 7\n").machine.uart(0x2F8).lcr, 7);
}

struct Utf16Case {
  const char* name;
  std::string utf8;
  // Low byte of each unit first, with no byte order mark and no terminator.
  std::vector<std::uint8_t> utf16;
};

void PrintTo(const Utf16Case& c, std::ostream* os) { *os << c.name; }

class Utf16Test : public ::testing::TestWithParam<Utf16Case> {};

TEST_P(Utf16Test, ProfileStringIsStoredAsUtf16) {
  const auto s = scenario("[setup]\nProcPwrPerf = \"" + GetParam().utf8 + "\"\n");
  // Tests the outer pointer-like value before the inner one, since the next line dereferences
  // both.
  ASSERT_TRUE(s.firmware.setupString && s.firmware.setupString->procPwrPerf);
  EXPECT_EQ(*s.firmware.setupString->procPwrPerf, GetParam().utf16);
}

// For U+1F600, taking away 0x10000 leaves 0xF600; its upper ten bits, 0x3D, give D83D and its
// lower ten, 0x200, give DE00, stored as 3D D8 00 DE.
INSTANTIATE_TEST_SUITE_P(
    Reader, Utf16Test,
    ::testing::Values(Utf16Case{"Ascii", "Max", {'M', 0, 'a', 0, 'x', 0}},
                      // U+00E9: one unit, not two widened bytes.
                      Utf16Case{"TwoByteSequence", "Max\\u00e9", {'M', 0, 'a', 0, 'x', 0, 0xE9, 0}},
                      Utf16Case{"ThreeByteSequence", "\\u20AC", {0xAC, 0x20}},
                      // U+1F600 outside the basic plane: the pair D83D DE00.
                      Utf16Case{"SurrogatePair", "\\U0001F600", {0x3D, 0xD8, 0x00, 0xDE}},
                      Utf16Case{"LastCodePoint", "\\U0010FFFF", {0xFF, 0xDB, 0xFF, 0xDF}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qor::test
