// One call of a print instance and the text it must print, and the
// parameterised test that runs such calls (PrintCaseTest.cpp): each kit
// print instance instantiates it with its own table, so both instances are
// held to one body, the cut at every buffer size included.
//
// Host headers come first: the kit's macros (IN, OUT, CONST, ...) must not
// reach the standard library.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>

#include <Uefi.h>

namespace kit_test {

// One formatting call: what it prints into a buffer of any size.
struct PrintCase {
  const char *Call;  // the arguments as written, for the test's name and messages
  std::string Expected;
  std::function<UINTN(CHAR8 *, UINTN)> Print;
};

inline std::ostream &operator<<(std::ostream &Stream, const PrintCase &Case) {
  return Stream << "AsciiSPrint(" << Case.Call << ")";
}

// The test of a table of calls; its bodies are in PrintCaseTest.cpp.
class PrintCaseTest : public ::testing::TestWithParam<PrintCase> {};

// One print instance's two entry points, for the tests of what every
// instance does with the buffer and the format whatever the directives.
struct PrintInstance {
  const char *Name;
  UINTN(EFIAPI *SPrint)(OUT CHAR8 *StartOfBuffer, IN UINTN BufferSize, IN CONST CHAR8 *FormatString, ...);
  // The instance's list form, handed a list started by another EFIAPI
  // variadic function (ForwardToList), as the debug library hands over its
  // own arguments.
  UINTN(EFIAPI *ListPrint)(OUT CHAR8 *StartOfBuffer, IN UINTN BufferSize, IN CONST CHAR8 *FormatString, ...);
};

template <UINTN(EFIAPI *VSPrint)(OUT CHAR8 *, IN UINTN, IN CONST CHAR8 *, IN VA_LIST)>
UINTN EFIAPI ForwardToList(OUT CHAR8 *Buffer, IN UINTN Size, IN CONST CHAR8 *Format, ...) {
  VA_LIST Marker;
  VA_START(Marker, Format);
  const UINTN Count = VSPrint(Buffer, Size, Format, Marker);
  VA_END(Marker);
  return Count;
}

inline std::ostream &operator<<(std::ostream &Stream, const PrintInstance &Instance) { return Stream << Instance.Name; }

class PrintInstanceTest : public ::testing::TestWithParam<PrintInstance> {};

}  // namespace kit_test
