// Tests of the kit's BaseLib string primitives.
#include <gtest/gtest.h>

#include <Uefi.h>
#include <Library/BaseLib.h>

namespace {

struct StrCmpCase {
  const char16_t *First;
  const char16_t *Second;
  INTN Difference;  // first minus second at the first difference, 0 when equal
};

const StrCmpCase kStrCmpCases[] = {
    {u"", u"", 0},
    {u"MaxPerf", u"MaxPerf", 0},
    {u"ProcPwrPerf", u"ProcPwrPerf", 0},
    // A prefix is smaller by the next character of the longer string.
    {u"Max", u"MaxPerf", -static_cast<INTN>(u'P')},
    {u"MaxPerf", u"Max", static_cast<INTN>(u'P')},
    {u"", u"a", -static_cast<INTN>(u'a')},
    {u"a", u"", static_cast<INTN>(u'a')},
    // Case matters.
    {u"MaxPerf", u"maxperf", static_cast<INTN>(u'M') - static_cast<INTN>(u'm')},
    {u"maxPerf", u"MaxPerf", static_cast<INTN>(u'm') - static_cast<INTN>(u'M')},
    {u"MaxPerF", u"MaxPerf", static_cast<INTN>(u'F') - static_cast<INTN>(u'f')},
    // The sign follows the first difference only.
    {u"abz", u"aca", static_cast<INTN>(u'b') - static_cast<INTN>(u'c')},
    {u"b", u"azzz", static_cast<INTN>(u'b') - static_cast<INTN>(u'a')},
    // UTF-16 units compare as unsigned 16-bit values.
    {u"\xFFFF", u"a", 0xFFFF - static_cast<INTN>(u'a')},
    {u"a", u"\x8000", static_cast<INTN>(u'a') - 0x8000},
    {u"\x00E9", u"e", 0xE9 - static_cast<INTN>(u'e')},
};

TEST(StrCmpTest, GivesTheDifferenceOfTheFirstUnequalCharacters) {
  for (const StrCmpCase &Case : kStrCmpCases) {
    EXPECT_EQ(StrCmp(Case.First, Case.Second), Case.Difference)
        << "first length " << StrLen(Case.First) << ", second length " << StrLen(Case.Second);
  }
}

TEST(StrCmpTest, StopsAtTheTerminatorOfEqualStrings) {
  // Equal up to and including the NUL: what follows is never compared.
  const char16_t First[] = u"ab\0x";
  const char16_t Second[] = u"ab\0y";
  EXPECT_EQ(StrCmp(First, Second), 0);
}

TEST(StrLenTest, CountsUnitsBeforeTheNul) {
  struct {
    const char16_t *String;
    UINTN Length;
  } const Cases[] = {{u"", 0}, {u"x", 1}, {u"MaxPerf", 7}, {u"ab\0cd", 2}, {u"\u00E9\uFFFF", 2}};
  for (const auto &Case : Cases) {
    EXPECT_EQ(StrLen(Case.String), Case.Length);
  }
}

TEST(AsciiStrLenTest, CountsCharactersBeforeTheNul) {
  struct {
    const CHAR8 *String;
    UINTN Length;
  } const Cases[] = {{"", 0}, {"x", 1}, {"ASSERT file(1): x\n", 18}, {"ab\0cd", 2}, {"\xFF\x80", 2}};
  for (const auto &Case : Cases) {
    EXPECT_EQ(AsciiStrLen(Case.String), Case.Length);
  }
}

}  // namespace
