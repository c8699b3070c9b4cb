// The bodies every print instance's table of calls runs (see PrintCase.h),
// and what every instance does with the buffer and the format.
#include "PrintCase.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <vector>

#include <Library/PrintLib.h>

UINTN EFIAPI DiagnosticAsciiSPrint(OUT CHAR8 *StartOfBuffer, IN UINTN BufferSize, IN CONST CHAR8 *FormatString, ...);
UINTN EFIAPI DiagnosticAsciiVSPrint(OUT CHAR8 *StartOfBuffer, IN UINTN BufferSize, IN CONST CHAR8 *FormatString,
                                    IN VA_LIST Marker);

namespace kit_test {
namespace {

TEST_P(PrintCaseTest, PrintsTheExpectedText) {
  const PrintCase &Case = GetParam();
  std::vector<CHAR8> Buffer(512, '\x5A');

  const UINTN Count = Case.Print(Buffer.data(), Buffer.size());

  EXPECT_EQ(std::string(Buffer.data()), Case.Expected);
  EXPECT_EQ(Count, Case.Expected.size());
}

// Every buffer size from 0 to two past the text: the text is cut at
// BufferSize - 1, NUL-terminated, the count matches what was written, and
// not one byte past the buffer changes.
TEST_P(PrintCaseTest, NeverWritesPastTheBuffer) {
  const PrintCase &Case = GetParam();
  constexpr std::size_t kCanaryLength = 16;
  constexpr CHAR8 kCanary = '\xA5';

  for (std::size_t Size = 0; Size <= Case.Expected.size() + 2; ++Size) {
    SCOPED_TRACE(::testing::Message() << "BufferSize " << Size);
    std::vector<CHAR8> Memory(Size + kCanaryLength, kCanary);

    const UINTN Count = Case.Print(Memory.data(), Size);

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

TEST_P(PrintInstanceTest, ListFormTakesAListStartedByTheCaller) {
  const PrintInstance &Instance = GetParam();
  CHAR8 Buffer[64];
  const UINTN Count = Instance.ListPrint(Buffer, sizeof(Buffer), "%a=%d/%r", "level", -3, EFI_ABORTED);
  EXPECT_STREQ(Buffer, "level=-3/Aborted");
  EXPECT_EQ(Count, std::strlen(Buffer));
}

TEST_P(PrintInstanceTest, ZeroSizeOrNullBufferWritesNothing) {
  const PrintInstance &Instance = GetParam();
  CHAR8 Byte = '\x77';
  EXPECT_EQ(Instance.SPrint(&Byte, 0, "text"), 0U);
  EXPECT_EQ(Byte, '\x77');
  EXPECT_EQ(Instance.SPrint(nullptr, 16, "text"), 0U);
  EXPECT_EQ(Instance.SPrint(nullptr, 0, "text"), 0U);
}

TEST_P(PrintInstanceTest, OneByteBufferHoldsOnlyTheNul) {
  const PrintInstance &Instance = GetParam();
  CHAR8 Buffer[2] = {'\x77', '\x77'};
  EXPECT_EQ(Instance.SPrint(Buffer, 1, "%d", 12345), 0U);
  EXPECT_EQ(Buffer[0], '\0');
  EXPECT_EQ(Buffer[1], '\x77');
}

TEST_P(PrintInstanceTest, NullFormatPrintsNothing) {
  const PrintInstance &Instance = GetParam();
  CHAR8 Buffer[4] = {'x', 'x', 'x', 'x'};
  EXPECT_EQ(Instance.SPrint(Buffer, sizeof(Buffer), nullptr), 0U);
  EXPECT_EQ(Buffer[0], '\0');
  EXPECT_EQ(Buffer[1], 'x');
}

// The size of the debug library's message buffer: a long message keeps its
// first 255 characters, a long argument included.
TEST_P(PrintInstanceTest, DebugMessageBufferKeepsTheFirst255Characters) {
  const PrintInstance &Instance = GetParam();
  const std::string Long(400, 'm');
  CHAR8 Buffer[256 + 4];
  std::memset(Buffer, '\xA5', sizeof(Buffer));
  EXPECT_EQ(Instance.SPrint(Buffer, 256, "ASSERT %a(%d)", Long.c_str(), 12), 255U);
  EXPECT_EQ(std::string(Buffer), ("ASSERT " + Long).substr(0, 255));
  for (std::size_t Index = 256; Index < sizeof(Buffer); ++Index) {
    EXPECT_EQ(Buffer[Index], '\xA5');
  }
}

const PrintInstance kInstances[] = {
    {"General", AsciiSPrint, ForwardToList<AsciiVSPrint>},
    {"Diagnostic", DiagnosticAsciiSPrint, ForwardToList<DiagnosticAsciiVSPrint>},
};

INSTANTIATE_TEST_SUITE_P(Instances, PrintInstanceTest, ::testing::ValuesIn(kInstances),
                         [](const ::testing::TestParamInfo<PrintInstance> &Info) { return std::string(Info.param.Name); });

}  // namespace
}  // namespace kit_test
