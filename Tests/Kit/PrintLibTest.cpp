// Tests of the kit's PrintLib: every conversion, flag, width and precision,
// 32-bit against 64-bit arguments and the status texts, each call also cut
// at every buffer size around the length of its output (the bodies in
// PrintCaseTest.cpp, which both print instances run).
#include "PrintCase.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <Uefi.h>
#include <Library/PrintLib.h>

namespace {

using kit_test::PrintCase;
using kit_test::PrintCaseTest;

#define PRINT_CASE(ExpectedText, ...)                                                               \
  PrintCase {                                                                                       \
    #__VA_ARGS__, std::string(ExpectedText), [](CHAR8 *Buffer, UINTN Size) {                        \
      return AsciiSPrint(Buffer, Size, __VA_ARGS__);                                                \
    }                                                                                               \
  }

constexpr GUID kProtocolGuid = {0x78260A2A, 0x3C55, 0x4ABF, {0x9A, 0xEE, 0x0E, 0xB5, 0xCD, 0x8C, 0x0B, 0x61}};
constexpr GUID kSmallGuid = {0x00000001, 0x0002, 0x0003, {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07}};
constexpr CHAR8 kUnterminated[3] = {'x', 'y', 'z'};
constexpr const CHAR8 *kNullAscii = nullptr;
constexpr const CHAR16 *kNullWide = nullptr;
constexpr const GUID *kNullGuid = nullptr;

const std::vector<PrintCase> &PrintCases() {
  static const std::vector<PrintCase> Cases = {
      // Plain text and %%.
      PRINT_CASE("plain text", "plain text"),
      PRINT_CASE("", ""),
      PRINT_CASE("100%", "100%%"),
      PRINT_CASE("%", "%5%"),
      PRINT_CASE("a%b", "a%%b"),

      // %a: ASCII strings, width, precision, '*', NULL.
      PRINT_CASE("abc", "%a", "abc"),
      PRINT_CASE("[  abc]", "[%5a]", "abc"),
      PRINT_CASE("[abc  ]", "[%-5a]", "abc"),
      PRINT_CASE("[abc]", "[%2a]", "abc"),
      PRINT_CASE("[ab]", "[%.2a]", "abc"),
      PRINT_CASE("[   ab]", "[%5.2a]", "abc"),
      PRINT_CASE("[]", "[%.0a]", "abc"),
      PRINT_CASE("[   abc]", "[%*a]", 6, "abc"),
      PRINT_CASE("[abc   ]", "[%*a]", -6, "abc"),
      PRINT_CASE("[a]", "[%.*a]", 1, "abc"),
      PRINT_CASE("[abc]", "[%.*a]", -1, "abc"),
      PRINT_CASE("xyz", "%.3a", kUnterminated),
      PRINT_CASE("<null string>", "%a", kNullAscii),
      PRINT_CASE("[<nu]", "[%.3a]", kNullAscii),

      // %s and %S: UTF-16 strings, printed by their low bytes.
      PRINT_CASE("wide", "%s", u"wide"),
      PRINT_CASE("Wide", "%S", u"Wide"),
      PRINT_CASE("[ab    ]", "[%-6s]", u"ab"),
      PRINT_CASE("[    ab]", "[%6S]", u"ab"),
      PRINT_CASE("Max", "%.3s", u"MaxPerf"),
      PRINT_CASE("<null string>", "%s", kNullWide),
      PRINT_CASE("<null string>", "%S", kNullWide),
      PRINT_CASE("\xE9t\xE9", "%s", u"\u00E9t\u00E9"),

      // %c.
      PRINT_CASE("A", "%c", 'A'),
      PRINT_CASE("[  B]", "[%3c]", 'B'),
      PRINT_CASE("[C  ]", "[%-3c]", 'C'),
      PRINT_CASE("A", "%c", 0x141),

      // %d and %i: 32-bit signed unless 'l'.
      PRINT_CASE("0", "%d", 0),
      PRINT_CASE("42", "%d", 42),
      PRINT_CASE("-42", "%d", -42),
      PRINT_CASE("-7", "%i", -7),
      PRINT_CASE("2147483647", "%d", INT32_MAX),
      PRINT_CASE("-2147483648", "%d", INT32_MIN),
      PRINT_CASE("-5", "%d", static_cast<INT32>(-5)),
      PRINT_CASE("-5", "%d", static_cast<UINTN>(static_cast<UINT32>(-5))),
      PRINT_CASE("-1", "%d", static_cast<UINT64>(0x00000001FFFFFFFFULL)),
      PRINT_CASE("5", "%d", static_cast<UINT64>(0xFFFFFFFF00000005ULL)),
      PRINT_CASE("-1", "%ld", static_cast<INT64>(-1)),
      PRINT_CASE("4294967295", "%ld", static_cast<INT64>(0xFFFFFFFFLL)),
      PRINT_CASE("-9223372036854775808", "%ld", INT64_MIN),
      PRINT_CASE("9223372036854775807", "%Ld", INT64_MAX),
      PRINT_CASE("1234567890123", "%Li", static_cast<INT64>(1234567890123LL)),

      // %u: 32-bit unsigned unless 'l'.
      PRINT_CASE("4294967295", "%u", 4294967295U),
      PRINT_CASE("4294967295", "%u", -1),
      PRINT_CASE("0", "%u", static_cast<UINT64>(0x100000000ULL)),
      PRINT_CASE("4294967296", "%lu", static_cast<UINT64>(0x100000000ULL)),
      PRINT_CASE("18446744073709551615", "%lu", UINT64_MAX),

      // %x and %X.
      PRINT_CASE("abcdef", "%x", 0xABCDEF),
      PRINT_CASE("ABCDEF", "%X", 0xABCDEF),
      PRINT_CASE("0", "%x", 0),
      PRINT_CASE("ffffffff", "%x", -1),
      PRINT_CASE("12", "%x", static_cast<UINT64>(0xAB00000012ULL)),
      PRINT_CASE("ab00000012", "%lx", static_cast<UINT64>(0xAB00000012ULL)),
      PRINT_CASE("deadbeefcafef00d", "%lx", static_cast<UINT64>(0xDEADBEEFCAFEF00DULL)),
      PRINT_CASE("DEADBEEFCAFEF00D", "%LX", static_cast<UINT64>(0xDEADBEEFCAFEF00DULL)),
      PRINT_CASE("0000001F", "%08X", 0x1F),
      PRINT_CASE("[      1f]", "[%8x]", 0x1F),
      PRINT_CASE("[1f      ]", "[%-8x]", 0x1F),
      PRINT_CASE("00a", "%.3x", 0xA),
      PRINT_CASE("123456", "%,x", 0x123456),
      PRINT_CASE("80000000", "%+x", 0x80000000U),

      // Width, '-' and '0' on decimal numbers.
      PRINT_CASE("[   42]", "[%5d]", 42),
      PRINT_CASE("[42   ]", "[%-5d]", 42),
      PRINT_CASE("[00042]", "[%05d]", 42),
      PRINT_CASE("[-0042]", "[%05d]", -42),
      PRINT_CASE("[42   ]", "[%-05d]", 42),
      PRINT_CASE("[  -42]", "[%5d]", -42),
      PRINT_CASE("[12345]", "[%3d]", 12345),
      PRINT_CASE("[   42]", "[%*d]", 5, 42),
      PRINT_CASE("[42   ]", "[%*d]", -5, 42),
      PRINT_CASE("[42   ]", "[%-*d]", 5, 42),
      PRINT_CASE("[   7]", "[%*d]", static_cast<UINT64>(0xFFFFFFFF00000004ULL), 7),

      // '+' and ' ': signed conversions only.
      PRINT_CASE("+42", "%+d", 42),
      PRINT_CASE("-42", "%+d", -42),
      PRINT_CASE("+0", "%+d", 0),
      PRINT_CASE(" 42", "% d", 42),
      PRINT_CASE("-42", "% d", -42),
      PRINT_CASE("+42", "%+ d", 42),
      PRINT_CASE("+42", "% +d", 42),
      PRINT_CASE("+0042", "%+05d", 42),
      PRINT_CASE("[  +42]", "[%+5d]", 42),
      PRINT_CASE("42", "%+u", 42),
      PRINT_CASE("42", "% u", 42),
      PRINT_CASE("+9223372036854775807", "%+ld", INT64_MAX),

      // ',': thousands separators on decimal numbers.
      PRINT_CASE("1,234,567", "%,d", 1234567),
      PRINT_CASE("-1,234,567", "%,d", -1234567),
      PRINT_CASE("123", "%,d", 123),
      PRINT_CASE("1,000", "%,u", 1000),
      PRINT_CASE("0", "%,d", 0),
      PRINT_CASE("-2,147,483,648", "%,d", INT32_MIN),
      PRINT_CASE("18,446,744,073,709,551,615", "%,lu", UINT64_MAX),
      PRINT_CASE("[   1,234,567]", "[%,12d]", 1234567),
      PRINT_CASE("[1,234,567   ]", "[%-,12d]", 1234567),

      // Precision on integers: the least number of digits.
      PRINT_CASE("00042", "%.5d", 42),
      PRINT_CASE("-00042", "%.5d", -42),
      PRINT_CASE("[   00042]", "[%8.5d]", 42),
      PRINT_CASE("[   00042]", "[%08.5d]", 42),
      PRINT_CASE("[00042   ]", "[%-8.5d]", 42),
      PRINT_CASE("12345", "%.2d", 12345),
      PRINT_CASE("", "%.0d", 0),
      PRINT_CASE("[   ]", "[%3.0d]", 0),
      PRINT_CASE("0042", "%.*d", 4, 42),
      PRINT_CASE("42", "%.*d", -4, 42),

      // %p: the pointer as 16 upper-case hexadecimal digits.
      PRINT_CASE("0000000000001234", "%p", reinterpret_cast<VOID *>(0x1234)),
      PRINT_CASE("FFFF800012345678", "%p", reinterpret_cast<VOID *>(0xFFFF800012345678ULL)),
      PRINT_CASE("0000000000000000", "%p", static_cast<VOID *>(nullptr)),
      PRINT_CASE("[    00000000000000AB]", "[%20p]", reinterpret_cast<VOID *>(0xAB)),
      PRINT_CASE("[00000000000000AB    ]", "[%-20p]", reinterpret_cast<VOID *>(0xAB)),

      // %r with width, and the assertion message of the debug library.
      PRINT_CASE("Success", "%r", EFI_SUCCESS),
      PRINT_CASE("[           Not Found]", "[%20r]", EFI_NOT_FOUND),
      PRINT_CASE("[Success     ]", "[%-12r]", EFI_SUCCESS),
      PRINT_CASE("\nASSERT_EFI_ERROR (Status = Out of Resources)\n", "\nASSERT_EFI_ERROR (Status = %r)\n",
                 EFI_OUT_OF_RESOURCES),

      // %g.
      PRINT_CASE("78260A2A-3C55-4ABF-9AEE-0EB5CD8C0B61", "%g", &kProtocolGuid),
      PRINT_CASE("00000001-0002-0003-0001-020304050607", "%g", &kSmallGuid),
      PRINT_CASE("<null guid>", "%g", kNullGuid),
      PRINT_CASE("[    78260A2A-3C55-4ABF-9AEE-0EB5CD8C0B61]", "[%40g]", &kProtocolGuid),

      // Unknown conversions print as written and take no argument; a format
      // that ends inside a directive prints what there is of it.
      PRINT_CASE("%q", "%q"),
      PRINT_CASE("%-5q", "%-5q"),
      PRINT_CASE("%lq", "%lq"),
      PRINT_CASE("%q 5", "%q %d", 5),
      PRINT_CASE("%", "%"),
      PRINT_CASE("abc%-5", "abc%-5"),
      PRINT_CASE("x%l", "x%l"),

      // Several arguments: 32- and 64-bit slots in order, registers and stack.
      PRINT_CASE("-1 -2 3 x", "%d %ld %d %a", -1, static_cast<INT64>(-2), 3, "x"),
      PRINT_CASE("1 2 3 4 5 6 7 8 9 10", "%d %d %d %d %d %d %d %d %d %d", 1, 2, 3, 4, 5, 6, 7, 8, 9, 10),
      PRINT_CASE("a=1 b=FFFFFFFFFFFFFFFF c=Device Error d=wide e=-3", "a=%u b=%lX c=%r d=%s e=%d", 1U,
                 UINT64_MAX, EFI_DEVICE_ERROR, u"wide", -3),
      PRINT_CASE("ASSERT Feature/QorCpuVrDxe/QorCpuVrDxe.cpp(123): !EFI_ERROR (Status)\n", "ASSERT %a(%d): %a\n",
                 "Feature/QorCpuVrDxe/QorCpuVrDxe.cpp", static_cast<INT32>(123), "!EFI_ERROR (Status)"),
  };
  return Cases;
}

// The bodies are those every print instance runs (PrintCaseTest.cpp).
INSTANTIATE_TEST_SUITE_P(Formats, PrintCaseTest, ::testing::ValuesIn(PrintCases()));

struct StatusCase {
  EFI_STATUS Status;
  const char *Text;
};

// Every assigned error and warning code, the unassigned ones on either side,
// and values outside both ranges, which print as their hexadecimal value.
const StatusCase kStatusCases[] = {
    {EFI_SUCCESS, "Success"},
    {EFI_LOAD_ERROR, "Load Error"},
    {EFI_INVALID_PARAMETER, "Invalid Parameter"},
    {EFI_UNSUPPORTED, "Unsupported"},
    {EFI_BAD_BUFFER_SIZE, "Bad Buffer Size"},
    {EFI_BUFFER_TOO_SMALL, "Buffer Too Small"},
    {EFI_NOT_READY, "Not Ready"},
    {EFI_DEVICE_ERROR, "Device Error"},
    {EFI_WRITE_PROTECTED, "Write Protected"},
    {EFI_OUT_OF_RESOURCES, "Out of Resources"},
    {EFI_VOLUME_CORRUPTED, "Volume Corrupt"},
    {EFI_VOLUME_FULL, "Volume Full"},
    {EFI_NO_MEDIA, "No Media"},
    {EFI_MEDIA_CHANGED, "Media changed"},
    {EFI_NOT_FOUND, "Not Found"},
    {EFI_ACCESS_DENIED, "Access Denied"},
    {EFI_NO_RESPONSE, "No Response"},
    {EFI_NO_MAPPING, "No mapping"},
    {EFI_TIMEOUT, "Time out"},
    {EFI_NOT_STARTED, "Not started"},
    {EFI_ALREADY_STARTED, "Already started"},
    {EFI_ABORTED, "Aborted"},
    {EFI_ICMP_ERROR, "ICMP Error"},
    {EFI_TFTP_ERROR, "TFTP Error"},
    {EFI_PROTOCOL_ERROR, "Protocol Error"},
    {EFI_INCOMPATIBLE_VERSION, "Incompatible Version"},
    {EFI_SECURITY_VIOLATION, "Security Violation"},
    {EFI_CRC_ERROR, "CRC Error"},
    {EFI_END_OF_MEDIA, "End of Media"},
    {ENCODE_ERROR(29), "800000000000001D"},
    {ENCODE_ERROR(30), "800000000000001E"},
    {EFI_END_OF_FILE, "End of File"},
    {EFI_INVALID_LANGUAGE, "Invalid Language"},
    {EFI_COMPROMISED_DATA, "Compromised Data"},
    {ENCODE_ERROR(34), "8000000000000022"},
    {ENCODE_ERROR(0x63), "8000000000000063"},
    {ENCODE_ERROR(0), "8000000000000000"},
    {MAX_UINT64, "FFFFFFFFFFFFFFFF"},
    {EFI_WARN_UNKNOWN_GLYPH, "Warning Unknown Glyph"},
    {EFI_WARN_DELETE_FAILURE, "Warning Delete Failure"},
    {EFI_WARN_WRITE_FAILURE, "Warning Write Failure"},
    {EFI_WARN_BUFFER_TOO_SMALL, "Warning Buffer Too Small"},
    {EFI_WARN_STALE_DATA, "Warning Stale Data"},
    {ENCODE_WARNING(6), "00000006"},
    {ENCODE_WARNING(0x1234), "00001234"},
    {ENCODE_WARNING(0x123456789ULL), "123456789"},
    {0x7FFFFFFFFFFFFFFFULL, "7FFFFFFFFFFFFFFF"},
};

TEST(PrintStatusTest, EveryStatusPrintsItsTextOrItsValue) {
  for (const StatusCase &Case : kStatusCases) {
    CHAR8 Buffer[64];
    const UINTN Count = AsciiSPrint(Buffer, sizeof(Buffer), "%r", Case.Status);
    EXPECT_STREQ(Buffer, Case.Text) << "status 0x" << std::hex << Case.Status;
    EXPECT_EQ(Count, std::strlen(Case.Text));
  }
}

// A status is a whole 64-bit argument even without 'l'.
TEST(PrintStatusTest, StatusIsReadAsAWholeSlotBeforeTheNextArgument) {
  CHAR8 Buffer[64];
  AsciiSPrint(Buffer, sizeof(Buffer), "%r|%d|%r", EFI_NOT_FOUND, -9, ENCODE_ERROR(0x63));
  EXPECT_STREQ(Buffer, "Not Found|-9|8000000000000063");
}

// The list form reads a 64-bit slot of a list started by the caller whole
// (what both instances do with a list is in PrintCaseTest.cpp).
TEST(PrintListTest, ReadsA64BitSlotOfAListStartedByTheCaller) {
  CHAR8 Buffer[64];
  const UINTN Count = kit_test::ForwardToList<AsciiVSPrint>(Buffer, sizeof(Buffer), "%a=%d/%lx/%r", "level", -3,
                                            static_cast<UINT64>(0x1122334455ULL), EFI_ABORTED);
  EXPECT_STREQ(Buffer, "level=-3/1122334455/Aborted");
  EXPECT_EQ(Count, std::strlen(Buffer));
}

// A field wider than the buffer is cut like any other text, and the call
// stops at the end of the buffer.
TEST(PrintBufferTest, HugeWidthIsCutAtTheBuffer) {
  CHAR8 Buffer[17];
  std::memset(Buffer, 'z', sizeof(Buffer));
  EXPECT_EQ(AsciiSPrint(Buffer, 16, "%2147483647d", 1), 15U);
  EXPECT_EQ(std::string(Buffer), std::string(15, ' '));
  EXPECT_EQ(Buffer[16], 'z');

  EXPECT_EQ(AsciiSPrint(Buffer, 16, "%0*d", 0x7FFFFFFF, 1), 15U);
  EXPECT_EQ(std::string(Buffer), std::string(15, '0'));

  EXPECT_EQ(AsciiSPrint(Buffer, 16, "%.*d", 0x7FFFFFFF, 1), 15U);
  EXPECT_EQ(std::string(Buffer), std::string(15, '0'));
}

}  // namespace
