// Tests of the diagnostic print instance (Kit/Library/DiagnosticPrintLib):
// the directives it formats (%a, %d, %r, %%) print exactly what the general
// instance prints, every status text included; any other directive prints
// as written and takes no argument; the output is cut at the end of the
// buffer as the general instance cuts it. Both instances are linked here:
// the diagnostic one under the names DiagnosticAsciiSPrint and
// DiagnosticAsciiVSPrint.
#include "PrintCase.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <Uefi.h>
#include <Library/PrintLib.h>

UINTN EFIAPI DiagnosticAsciiSPrint(OUT CHAR8 *StartOfBuffer, IN UINTN BufferSize, IN CONST CHAR8 *FormatString, ...);

namespace {

// One call of the diagnostic instance and, for the directives both
// instances share, the same call of the general instance.
struct DiagnosticCase {
  const char *Call;
  std::string Expected;
  std::function<UINTN(CHAR8 *, UINTN)> Diagnostic;
  std::function<UINTN(CHAR8 *, UINTN)> General;
};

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

// The calls of the diagnostic instance: the shared directives and its own.
std::vector<kit_test::PrintCase> DiagnosticCalls() {
  std::vector<kit_test::PrintCase> Calls;
  for (const auto *Table : {&SharedCases(), &OwnCases()}) {
    for (const DiagnosticCase &Case : *Table) {
      Calls.push_back({Case.Call, Case.Expected, Case.Diagnostic});
    }
  }
  return Calls;
}

// The same calls of the shared directives in the general instance: they
// print the same text there, so the image prints what the general instance
// would print.
std::vector<kit_test::PrintCase> GeneralCallsOfSharedDirectives() {
  std::vector<kit_test::PrintCase> Calls;
  for (const DiagnosticCase &Case : SharedCases()) {
    Calls.push_back({Case.Call, Case.Expected, Case.General});
  }
  return Calls;
}

// The bodies are those every print instance runs (PrintCaseTest.cpp).
using kit_test::PrintCaseTest;
INSTANTIATE_TEST_SUITE_P(Diagnostic, PrintCaseTest, ::testing::ValuesIn(DiagnosticCalls()));
INSTANTIATE_TEST_SUITE_P(GeneralOnShared, PrintCaseTest, ::testing::ValuesIn(GeneralCallsOfSharedDirectives()));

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

}  // namespace
