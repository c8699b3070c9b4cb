// Tests of the kit's BaseMemoryLib: overlapping copies against a reference
// move, fills, comparisons and GUID comparison.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <numeric>

#include <Uefi.h>
#include <Library/BaseMemoryLib.h>

namespace {

// Room for the largest region in kCopyCases: offset plus length must not exceed 48 for either
// side. The case {31, 0, 17} ends exactly at 31 + 17 = 48, so a smaller arena would make the
// copies run past the arrays.
constexpr std::size_t kArena = 48;

struct CopyCase {
  std::size_t Destination;
  std::size_t Source;
  std::size_t Length;
};

// Disjoint, adjacent, overlapping either way by one byte and by most of the
// length, the same region, and empty copies.
const CopyCase kCopyCases[] = {
    {0, 24, 16},  {24, 0, 16},  {0, 16, 16}, {16, 0, 16}, {1, 0, 31},  {0, 1, 31}, {5, 3, 20},
    {3, 5, 20},   {8, 8, 16},   {0, 0, 48},  {10, 20, 0}, {20, 10, 0}, {47, 0, 1}, {0, 47, 1},
    {2, 1, 46},   {1, 2, 46},   {17, 16, 1}, {16, 17, 1}, {0, 31, 17}, {31, 0, 17},
};

std::array<UINT8, kArena> Pattern() {
  std::array<UINT8, kArena> Bytes{};
  for (std::size_t Index = 0; Index < Bytes.size(); ++Index) {
    // The factor 7 is odd, so Index * 7 does not repeat modulo 256 and the 48 bytes all differ:
    // 0xA0, 0xA7, 0xAE and so on. A byte copied from the wrong offset therefore shows.
    Bytes[Index] = static_cast<UINT8>(0xA0 ^ (Index * 7));
  }
  return Bytes;
}

TEST(CopyMemTest, CopiesLikeAMoveWhateverTheOverlap) {
  for (const CopyCase &Case : kCopyCases) {
    SCOPED_TRACE(::testing::Message() << "dst +" << Case.Destination << ", src +" << Case.Source << ", length "
                                      << Case.Length);
    std::array<UINT8, kArena> Actual = Pattern();
    std::array<UINT8, kArena> Expected = Pattern();
    // memmove serves as the reference because it is defined for overlapping regions, which memcpy
    // is not.
    std::memmove(Expected.data() + Case.Destination, Expected.data() + Case.Source, Case.Length);

    VOID *Result = CopyMem(Actual.data() + Case.Destination, Actual.data() + Case.Source, Case.Length);

    EXPECT_EQ(Result, Actual.data() + Case.Destination);
    // Comparing the whole arena also catches a write outside the destination range.
    EXPECT_EQ(Actual, Expected);
  }
}

TEST(SetMemTest, FillsOnlyTheGivenBytes) {
  std::array<UINT8, 16> Bytes{};
  Bytes.fill(0x11);

  EXPECT_EQ(SetMem(Bytes.data() + 3, 9, 0xEE), Bytes.data() + 3);
  for (std::size_t Index = 0; Index < Bytes.size(); ++Index) {
    // Nine bytes from offset 3 end before 12, so bytes 2 and 12 are the nearest ones that must
    // keep 0x11.
    EXPECT_EQ(Bytes[Index], (Index >= 3 && Index < 12) ? 0xEE : 0x11) << "byte " << Index;
  }

  // A zero length writes nothing but still returns the buffer. Byte 0 lay outside the first fill,
  // so it must still hold 0x11.
  EXPECT_EQ(SetMem(Bytes.data(), 0, 0x55), Bytes.data());
  EXPECT_EQ(Bytes[0], 0x11);
}

TEST(ZeroMemTest, ClearsOnlyTheGivenBytes) {
  std::array<UINT8, 16> Bytes{};
  Bytes.fill(0xFF);

  // Fourteen bytes from offset 1 leave bytes 0 and 15 as guards on either side.
  EXPECT_EQ(ZeroMem(Bytes.data() + 1, 14), Bytes.data() + 1);
  for (std::size_t Index = 0; Index < Bytes.size(); ++Index) {
    EXPECT_EQ(Bytes[Index], (Index >= 1 && Index < 15) ? 0x00 : 0xFF) << "byte " << Index;
  }
}

TEST(CompareMemTest, GivesTheDifferenceOfTheFirstUnequalBytes) {
  struct {
    std::array<UINT8, 4> First;
    std::array<UINT8, 4> Second;
    UINTN Length;
    // First minus Second at the first unequal byte: in the third row 9 - 3 gives 6, and the later
    // pair 4 and 0 has no say.
    INTN Difference;
  } const Cases[] = {
      {{1, 2, 3, 4}, {1, 2, 3, 4}, 4, 0},
      {{1, 2, 3, 4}, {1, 2, 3, 5}, 4, -1},
      {{1, 2, 9, 4}, {1, 2, 3, 0}, 4, 6},
      // Bytes compare as unsigned values.
      {{0x00, 0, 0, 0}, {0xFF, 0, 0, 0}, 4, -255},
      {{0x80, 0, 0, 0}, {0x7F, 0, 0, 0}, 4, 1},
      // Only Length bytes count.
      {{1, 2, 3, 4}, {1, 2, 7, 7}, 2, 0},
      {{9, 9, 9, 9}, {1, 1, 1, 1}, 0, 0},
  };
  for (const auto &Case : Cases) {
    EXPECT_EQ(CompareMem(Case.First.data(), Case.Second.data(), Case.Length), Case.Difference);
  }
}

constexpr GUID kGuid = {0x78260A2A, 0x3C55, 0x4ABF, {0x9A, 0xEE, 0x0E, 0xB5, 0xCD, 0x8C, 0x0B, 0x61}};

TEST(CompareGuidTest, EqualGuidsAtDifferentAddressesMatch) {
  const GUID Copy = kGuid;
  EXPECT_TRUE(CompareGuid(&kGuid, &Copy));
  EXPECT_TRUE(CompareGuid(&kGuid, &kGuid));
}

TEST(CompareGuidTest, AnyDifferingByteOrBitIsADifferentGuid) {
  for (std::size_t Byte = 0; Byte < sizeof(GUID); ++Byte) {
    for (unsigned Bit = 0; Bit < 8; ++Bit) {
      GUID Other = kGuid;
      // Flips a single bit per round, 16 bytes times 8 bits or 128 variants, so a comparison that
      // skips part of the structure fails for some of them.
      reinterpret_cast<UINT8 *>(&Other)[Byte] ^= static_cast<UINT8>(1U << Bit);
      EXPECT_FALSE(CompareGuid(&kGuid, &Other)) << "byte " << Byte << " bit " << Bit;
      EXPECT_FALSE(CompareGuid(&Other, &kGuid)) << "byte " << Byte << " bit " << Bit;
    }
  }
}

}  // namespace
