// The debug mask protocol as other firmware uses it after the driver's
// start-up: its revision, GetDebugMask with a NULL pointer, and
// SetDebugMask after the level settled.
#include "BootSupport.h"

namespace qor::test {
namespace {

class DebugMaskConsumerTest : public ::testing::TestWithParam<std::string> {};

TEST_P(DebugMaskConsumerTest, RevisionAndNullPointer) {
  const auto r = bootOn(GetParam(), emu::defaultScenario());
  ASSERT_TRUE(r.record.consumer.debugMaskProtocol);
  EXPECT_EQ(r.record.consumer.debugMaskRevision, 0x00010000u);
  EXPECT_EQ(debugMaskStatus(r.record, DebugMaskCall::GetNull), EFI_INVALID_PARAMETER);
  EXPECT_EQ(r.record.consumer.debugMask, 0x80000000u);
}

// Settled from CMOS at start-up; the value set afterwards is what the
// protocol then reports.
TEST_P(DebugMaskConsumerTest, SetAfterSettlingLasts) {
  const auto r = bootOn(GetParam(), scenario("[consumer]\nset_debug_mask = 0x2"));
  ASSERT_TRUE(r.record.consumer.debugMaskProtocol);
  EXPECT_EQ(debugMaskStatus(r.record, DebugMaskCall::Set), EFI_SUCCESS);
  EXPECT_EQ(r.record.consumer.debugMask, 0x2u);
}

// Only the low 32 bits are kept.
TEST_P(DebugMaskConsumerTest, SetKeepsTheLow32Bits) {
  const auto r = bootOn(GetParam(), scenario("[consumer]\nset_debug_mask = 0x1234567800000040"));
  EXPECT_EQ(r.record.consumer.debugMask, 0x40u);
}

INSTANTIATE_TEST_SUITE_P(Images, DebugMaskConsumerTest, ::testing::ValuesIn(images()), imageName);

}  // namespace
}  // namespace qor::test
