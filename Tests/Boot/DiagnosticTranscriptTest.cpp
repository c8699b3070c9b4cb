// The busiest diagnostic boot, text for text on both images: the full debug
// level mask from a HOB, the driver's protocol already installed, every
// protocol install and every FreePool failing. Every assertion the image
// can print in one boot prints: two EFI-error assertions of the memory
// allocation library, the already-installed check and the EFI-error
// assertion of the driver, and the glue's assertion on the failing
// destructor. The text of each UART is pinned whole, so a change of the
// print library, of the status texts or of an assertion's file and line
// shows here, and the two images must print the same bytes.
#include "DiagnosticSupport.h"
#include "Report/Compare.h"

namespace qor::test {
namespace {

constexpr const char* kEveryAssertion =
    "[hob]\nlist = true\ndebug_level = 0xFFFFFFFF\n"
    "[firmware]\ninstalled = [\"gQorCpuVrDxeProtocolGuid\"]\n"
    "[[faults.status]]\ntarget = \"BootServices.InstallMultipleProtocolInterfaces\"\n"
    "status = \"EFI_INCOMPATIBLE_VERSION\"\n"
    "[[faults.status]]\ntarget = \"BootServices.FreePool\"\nstatus = \"EFI_SECURITY_VIOLATION\"\n";

std::string expectedText() {
  const int freePool = sourceLine("Kit/Library/MemoryAllocationLib/MemoryAllocationLib.cpp", "ASSERT_EFI_ERROR (Status);");
  const int installed =
      sourceLine("Feature/QorCpuVrDxe/QorCpuVrDxe.cpp", "ASSERT_PROTOCOL_ALREADY_INSTALLED (NULL, &gQorCpuVrDxeProtocolGuid);");
  const int install = sourceLine("Feature/QorCpuVrDxe/QorCpuVrDxe.cpp", "ASSERT_EFI_ERROR (Status);");
  // The destructor's assertion: the last one of the glue.
  const int destructor = sourceLine("Feature/QorCpuVrDxe/AutoGen.cpp", "Status = DebugPrintLevelLibDestructor") + 1;
  const std::string freePoolText = fmt::format(
      "\nASSERT_EFI_ERROR (Status = Security Violation)\n"
      "ASSERT Kit/Library/MemoryAllocationLib/MemoryAllocationLib.cpp({}): !EFI_ERROR (Status)\n",
      freePool);
  return freePoolText + freePoolText +
         fmt::format("ASSERT Feature/QorCpuVrDxe/QorCpuVrDxe.cpp({}): &gQorCpuVrDxeProtocolGuid already installed in "
                     "database\n"
                     "\nASSERT_EFI_ERROR (Status = Incompatible Version)\n"
                     "ASSERT Feature/QorCpuVrDxe/QorCpuVrDxe.cpp({}): !EFI_ERROR (Status)\n"
                     "\nASSERT_EFI_ERROR (Status = Invalid Parameter)\n"
                     "ASSERT Feature/QorCpuVrDxe/AutoGen.cpp({}): !EFI_ERROR (Status)\n",
                     installed, install, destructor);
}

class EveryAssertionTest : public ::testing::TestWithParam<std::string> {};

TEST_P(EveryAssertionTest, BothUartsCarryEveryAssertionText) {
  const auto r = bootOn(GetParam(), scenario(kEveryAssertion));
  ASSERT_EQ(r.record.outcome.kind, emu::OutcomeKind::Ran) << r.record.outcome.reason.value_or("");
  const std::string expected = expectedText();
  EXPECT_EQ(expected.size(), 607u);
  EXPECT_EQ(serialText(r, 0x3F8), expected);
  EXPECT_EQ(serialText(r, 0x2F8), expected);
  // Six reports: the five above and the debug level constructor's, whose
  // install fails before the console's constructor has run, so its text
  // reaches neither line.
  EXPECT_EQ(r.machine->breakpoints(), 6u);
  EXPECT_EQ(r.record.entryStatus, EFI_INCOMPATIBLE_VERSION);
  expectBothLinesWhole(r);
}

INSTANTIATE_TEST_SUITE_P(Images, EveryAssertionTest, ::testing::ValuesIn(images()), imageName);

// The same boot on both images, compared as a whole: serial text of each
// UART, the port trace with its virtual timestamps, the calls and the pool.
TEST(EveryAssertionParity, BothImagesPrintTheSameBytes) {
  const auto result = compareImages(scenario(kEveryAssertion));
  EXPECT_TRUE(result.identical()) << emu::comparisonText(result);
}

}  // namespace
}  // namespace qor::test
