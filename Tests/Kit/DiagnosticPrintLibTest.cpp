// Tests of the diagnostic print instance (Kit/Library/DiagnosticPrintLib):
// the directives it formats (%a, %d, %r, %%) print exactly what the general
// instance prints, every status text included; any other directive prints
// as written and takes no argument; the output is cut at the end of the
// buffer as the general instance cuts it. Both instances are linked here:
// the diagnostic one under the names DiagnosticAsciiSPrint and
// DiagnosticAsciiVSPrint.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <Uefi.h>
#include <Library/PrintLib.h>

UINTN EFIAPI DiagnosticAsciiSPrint(OUT CHAR8 *StartOfBuffer, IN UINTN BufferSize, IN CONST CHAR8 *FormatString, ...);
UINTN EFIAPI DiagnosticAsciiVSPrint(OUT CHAR8 *StartOfBuffer, IN UINTN BufferSize, IN CONST CHAR8 *FormatString,
                                    IN VA_LIST Marker);

namespace {

// One call of the diagnostic instance and, for the directives both
// instances share, the same call of the general instance.
struct DiagnosticCase {
  const char *Call;
  std::string Expected;
  std::function<UINTN(CHAR8 *, UINTN)> Diagnostic;
  std::function<UINTN(CHAR8 *, UINTN)> General;
};

std::ostream &operator<<(std::ostream &Stream, const DiagnosticCase &Case) {
  return Stream << "AsciiSPrint(" << Case.Call << ")";
}

#define CASE_OF(ExpectedText, ...)                                                                     \
  DiagnosticCase {                                                                                     \
    #__VA_ARGS__, std::string(ExpectedText),                                                           \
        [](CHAR8 *Buffer, UINTN Size) { return DiagnosticAsciiSPrint(Buffer, Size, __VA_ARGS__); },    \
        [](CHAR8 *Buffer, UINTN Size) { return AsciiSPrint(Buffer, Size, __VA_ARGS__); }               \
  }

// Directives both instances format the same way.
#define SHARED_CASE(ExpectedText, ...) CASE_OF(ExpectedText, __VA_ARGS__)
// Directives the diagnostic instance prints as written (the general
// instance formats them).
#define OWN_CASE(ExpectedText, ...) CASE_OF(ExpectedText, __VA_ARGS__)

constexpr const CHAR8 *kNullAscii = nullptr;

const std::vector<DiagnosticCase> &SharedCases() {
  static const std::vector<DiagnosticCase> All = {
      // Plain text and %%.
      SHARED_CASE("plain text", "plain text"),
      SHARED_CASE("", ""),
      SHARED_CASE("100%", "100%%"),
      SHARED_CASE("a%b", "a%%b"),
      SHARED_CASE("%", "%"),
      SHARED_CASE("abc%", "abc%"),

      // %a.
      SHARED_CASE("abc", "%a", "abc"),
      SHARED_CASE("[]", "[%a]", ""),
      SHARED_CASE("<null string>", "%a", kNullAscii),
      SHARED_CASE("x<null string>y", "x%ay", kNullAscii),

      // %d: the low half of the slot, signed.
      SHARED_CASE("0", "%d", 0),
      SHARED_CASE("7", "%d", 7),
      SHARED_CASE("-42", "%d", -42),
      SHARED_CASE("2147483647", "%d", INT32_MAX),
      SHARED_CASE("-2147483648", "%d", INT32_MIN),
      SHARED_CASE("-1", "%d", static_cast<UINT64>(0x00000001FFFFFFFFULL)),
      SHARED_CASE("5", "%d", static_cast<UINT64>(0xFFFFFFFF00000005ULL)),
      SHARED_CASE("-5", "%d", static_cast<UINTN>(static_cast<UINT32>(-5))),
      SHARED_CASE("4294967", "%d", 4294967),

      // %r: a whole 64-bit slot.
      SHARED_CASE("Success", "%r", EFI_SUCCESS),
      SHARED_CASE("Not Found|-9|8000000000000063", "%r|%d|%r", EFI_NOT_FOUND, -9, ENCODE_ERROR(0x63)),

      // The messages of the image.
      SHARED_CASE("\nASSERT_EFI_ERROR (Status = Security Violation)\n", "\nASSERT_EFI_ERROR (Status = %r)\n",
                  EFI_SECURITY_VIOLATION),
      SHARED_CASE("ASSERT Feature/QorCpuVrDxe/AutoGen.cpp(70): !EFI_ERROR (Status)\n", "ASSERT %a(%d): %a\n",
                  "Feature/QorCpuVrDxe/AutoGen.cpp", static_cast<INT32>(70), "!EFI_ERROR (Status)"),

      // Arguments past the four register slots.
      SHARED_CASE("1 2 3 4 5 6 7 8 9 10", "%d %d %d %d %d %d %d %d %d %d", 1, 2, 3, 4, 5, 6, 7, 8, 9, 10),
      SHARED_CASE("a -2 Aborted b -2147483648 Compromised Data", "%a %d %r %a %d %r", "a", -2, EFI_ABORTED, "b",
                  INT32_MIN, EFI_COMPROMISED_DATA),
  };
  return All;
}

const std::vector<DiagnosticCase> &OwnCases() {
  static const std::vector<DiagnosticCase> All = {
      // Every other directive prints as written and takes no argument, so
      // the arguments that follow go to the next directives of this set.
      OWN_CASE("%x", "%x"),
      OWN_CASE("%x 5", "%x %d", 5),
      OWN_CASE("%u%s%c%g%p%X", "%u%s%c%g%p%X"),
      OWN_CASE("%5d 5", "%5d %d", 5),
      OWN_CASE("%-5a abc", "%-5a %a", "abc"),
      OWN_CASE("%ld -1", "%ld %d", -1),
      OWN_CASE("%.3a%*d", "%.3a%*d"),
      OWN_CASE("%q", "%q"),
  };
  return All;
}

class DiagnosticPrintTest : public ::testing::TestWithParam<DiagnosticCase> {};

TEST_P(DiagnosticPrintTest, PrintsTheExpectedText) {
  const DiagnosticCase &Case = GetParam();
  std::vector<CHAR8> Buffer(512, '\x5A');

  const UINTN Count = Case.Diagnostic(Buffer.data(), Buffer.size());

  EXPECT_EQ(std::string(Buffer.data()), Case.Expected);
  EXPECT_EQ(Count, Case.Expected.size());
}

class SharedDirectiveTest : public ::testing::TestWithParam<DiagnosticCase> {};

// The directives both instances format print the same text in the general
// instance, so the image prints what the general instance would print.
TEST_P(SharedDirectiveTest, GeneralInstancePrintsTheSameText) {
  const DiagnosticCase &Case = GetParam();
  std::vector<CHAR8> Buffer(512, '\x5A');

  const UINTN Count = Case.General(Buffer.data(), Buffer.size());

  EXPECT_EQ(std::string(Buffer.data()), Case.Expected);
  EXPECT_EQ(Count, Case.Expected.size());
}

// Every buffer size from 0 to two past the text: the text is cut at
// BufferSize - 1, NUL-terminated, the count matches what was written, and
// not one byte past the buffer changes.
TEST_P(DiagnosticPrintTest, NeverWritesPastTheBuffer) {
  const DiagnosticCase &Case = GetParam();
  constexpr std::size_t kCanaryLength = 16;
  constexpr CHAR8 kCanary = '\xA5';

  for (std::size_t Size = 0; Size <= Case.Expected.size() + 2; ++Size) {
    SCOPED_TRACE(::testing::Message() << "BufferSize " << Size);
    std::vector<CHAR8> Memory(Size + kCanaryLength, kCanary);

    const UINTN Count = Case.Diagnostic(Memory.data(), Size);

    if (Size == 0) {
      EXPECT_EQ(Count, 0U);
    } else {
      const std::size_t Kept = std::min(Case.Expected.size(), Size - 1);
      ASSERT_EQ(Count, Kept);
      EXPECT_EQ(std::string(Memory.data(), Kept), Case.Expected.substr(0, Kept));
      EXPECT_EQ(Memory[Kept], '\0');
    }

    for (std::size_t Index = Size; Index < Memory.size(); ++Index) {
      ASSERT_EQ(Memory[Index], kCanary) << "byte " << Index - Size << " past the buffer was written";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Shared, DiagnosticPrintTest, ::testing::ValuesIn(SharedCases()));
INSTANTIATE_TEST_SUITE_P(Own, DiagnosticPrintTest, ::testing::ValuesIn(OwnCases()));
INSTANTIATE_TEST_SUITE_P(Shared, SharedDirectiveTest, ::testing::ValuesIn(SharedCases()));

// Every error code from 0 past the last assigned one, every warning code
// past the last assigned one, and values far outside both ranges: the
// packed status texts give the general instance's text (or its
// hexadecimal value) for each.
TEST(DiagnosticPrintStatusTest, EveryStatusPrintsWhatTheGeneralInstancePrints) {
  std::vector<RETURN_STATUS> Statuses;
  for (UINT64 Code = 0; Code <= 40; ++Code) {
    Statuses.push_back(ENCODE_ERROR(Code));
  }
  for (UINT64 Code = 0; Code <= 10; ++Code) {
    Statuses.push_back(ENCODE_WARNING(Code));
  }
  for (const UINT64 Value : {0x63ULL, 0x1234ULL, 0x123456789ULL, 0x7FFFFFFFFFFFFFFFULL, 0xFFFFFFFFFFFFFFFFULL,
                             0x8000000100000002ULL, 0x0000000100000002ULL}) {
    Statuses.push_back(Value);
  }

  for (const RETURN_STATUS Status : Statuses) {
    CHAR8 Diagnostic[64];
    CHAR8 General[64];
    const UINTN Count = DiagnosticAsciiSPrint(Diagnostic, sizeof(Diagnostic), "%r", Status);
    AsciiSPrint(General, sizeof(General), "%r", Status);
    EXPECT_STREQ(Diagnostic, General) << "status 0x" << std::hex << Status;
    EXPECT_EQ(Count, std::strlen(General));
  }
}

// A few texts pinned on their own, at both ends of the packed string and
// around its empty entries.
TEST(DiagnosticPrintStatusTest, TextsAtTheEndsOfThePackedString) {
  const struct {
    RETURN_STATUS Status;
    const char *Text;
  } Pinned[] = {
      {EFI_SUCCESS, "Success"},
      {EFI_WARN_STALE_DATA, "Warning Stale Data"},
      {ENCODE_WARNING(6), "00000006"},
      {ENCODE_ERROR(0), "8000000000000000"},
      {EFI_LOAD_ERROR, "Load Error"},
      {EFI_END_OF_MEDIA, "End of Media"},
      {ENCODE_ERROR(29), "800000000000001D"},
      {ENCODE_ERROR(30), "800000000000001E"},
      {EFI_END_OF_FILE, "End of File"},
      {EFI_COMPROMISED_DATA, "Compromised Data"},
      {ENCODE_ERROR(34), "8000000000000022"},
  };
  for (const auto &Case : Pinned) {
    CHAR8 Buffer[64];
    DiagnosticAsciiSPrint(Buffer, sizeof(Buffer), "%r", Case.Status);
    EXPECT_STREQ(Buffer, Case.Text) << "status 0x" << std::hex << Case.Status;
  }
}

UINTN EFIAPI ForwardToDiagnosticAsciiVSPrint(CHAR8 *Buffer, UINTN Size, const CHAR8 *Format, ...) {
  VA_LIST Marker;
  VA_START(Marker, Format);
  const UINTN Count = DiagnosticAsciiVSPrint(Buffer, Size, Format, Marker);
  VA_END(Marker);
  return Count;
}

// The list form takes a list started by another EFIAPI variadic function,
// as the debug library hands over its own arguments.
TEST(DiagnosticPrintListTest, FormatsAListStartedByTheCaller) {
  CHAR8 Buffer[64];
  const UINTN Count = ForwardToDiagnosticAsciiVSPrint(Buffer, sizeof(Buffer), "%a=%d/%r", "level", -3, EFI_ABORTED);
  EXPECT_STREQ(Buffer, "level=-3/Aborted");
  EXPECT_EQ(Count, std::strlen(Buffer));
}

TEST(DiagnosticPrintBufferTest, ZeroSizeOrNullBufferWritesNothing) {
  CHAR8 Byte = '\x77';
  EXPECT_EQ(DiagnosticAsciiSPrint(&Byte, 0, "text"), 0U);
  EXPECT_EQ(Byte, '\x77');
  EXPECT_EQ(DiagnosticAsciiSPrint(nullptr, 16, "text"), 0U);
  EXPECT_EQ(DiagnosticAsciiSPrint(nullptr, 0, "text"), 0U);
}

TEST(DiagnosticPrintBufferTest, NullFormatPrintsNothing) {
  CHAR8 Buffer[4] = {'x', 'x', 'x', 'x'};
  EXPECT_EQ(DiagnosticAsciiSPrint(Buffer, sizeof(Buffer), nullptr), 0U);
  EXPECT_EQ(Buffer[0], '\0');
}

// The size of the debug library's message buffer: a long message keeps its
// first 255 characters, a long argument included.
TEST(DiagnosticPrintBufferTest, DebugMessageBufferKeepsTheFirst255Characters) {
  const std::string Long(400, 'm');
  CHAR8 Buffer[256 + 4];
  std::memset(Buffer, '\xA5', sizeof(Buffer));
  EXPECT_EQ(DiagnosticAsciiSPrint(Buffer, 256, "ASSERT %a(%d)", Long.c_str(), 12), 255U);
  EXPECT_EQ(std::string(Buffer), ("ASSERT " + Long).substr(0, 255));
  for (std::size_t Index = 256; Index < sizeof(Buffer); ++Index) {
    EXPECT_EQ(Buffer[Index], '\xA5');
  }
}

}  // namespace
