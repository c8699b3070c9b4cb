// The assertion texts of the image on both UARTs, the breakpoint after
// each, and the boot going on past them: the already-installed check of
// the driver's protocol, the EFI-error assertion of a failing entry, and
// the glue's assertion on a failing library constructor.
#include "DiagnosticSupport.h"

namespace qor::test {
namespace {

constexpr const char* kDriverSource = "Feature/QorCpuVrDxe/QorCpuVrDxe.cpp";
constexpr const char* kGlueSource = "Feature/QorCpuVrDxe/AutoGen.cpp";

class AssertTextTest : public ::testing::TestWithParam<std::string> {};

TEST_P(AssertTextTest, AlreadyInstalledProtocolAssertsAndTheBootGoesOn) {
  const auto r = bootOn(GetParam(), scenario(fixtureText("diag-already-installed.toml")));
  ASSERT_EQ(r.record.outcome.kind, emu::OutcomeKind::Ran) << r.record.outcome.reason.value_or("");
  const int line = sourceLine(kDriverSource, "ASSERT_PROTOCOL_ALREADY_INSTALLED (NULL, &gQorCpuVrDxeProtocolGuid);");
  const std::string expected = fmt::format(
      "ASSERT Feature/QorCpuVrDxe/QorCpuVrDxe.cpp({}): &gQorCpuVrDxeProtocolGuid already installed in database\n",
      line);
  EXPECT_EQ(serialText(r, 0x3F8), expected);
  EXPECT_EQ(serialText(r, 0x2F8), expected);
  EXPECT_EQ(r.machine->breakpoints(), 1u);
  // The boot went on: the entry succeeded and the consumer reads the list.
  EXPECT_EQ(r.record.entryStatus, EFI_SUCCESS);
  EXPECT_TRUE(r.record.consumer.protocolInstalled);
  ASSERT_EQ(r.record.consumer.listCalls.size(), 1u);
  EXPECT_EQ(r.record.consumer.listCalls.front().status, EFI_SUCCESS);
  EXPECT_TRUE(r.record.consumer.debugMaskProtocol);
  expectBothLinesWhole(r);
}

TEST_P(AssertTextTest, FailingEntryPrintsTheEfiErrorAssertion) {
  const auto r = bootOn(GetParam(), scenario(fixtureText("diag-driver-install-fails.toml")));
  ASSERT_EQ(r.record.outcome.kind, emu::OutcomeKind::Ran) << r.record.outcome.reason.value_or("");
  const int line = sourceLine(kDriverSource, "ASSERT_EFI_ERROR (Status);");
  const std::string expected = fmt::format(
      "\nASSERT_EFI_ERROR (Status = Load Error)\n"
      "ASSERT Feature/QorCpuVrDxe/QorCpuVrDxe.cpp({}): !EFI_ERROR (Status)\n",
      line);
  EXPECT_EQ(serialText(r, 0x3F8), expected);
  EXPECT_EQ(serialText(r, 0x2F8), expected);
  EXPECT_EQ(r.machine->breakpoints(), 1u);
  EXPECT_EQ(r.record.entryStatus, EFI_LOAD_ERROR);
  expectBothLinesWhole(r);
}

TEST_P(AssertTextTest, BothAssertionsOfOneBootInOrder) {
  const auto r = bootOn(GetParam(), scenario(fixtureText("diag-already-installed.toml") +
                                             fixtureText("diag-driver-install-fails.toml")));
  ASSERT_EQ(r.record.outcome.kind, emu::OutcomeKind::Ran) << r.record.outcome.reason.value_or("");
  const std::string expected = fmt::format(
      "ASSERT Feature/QorCpuVrDxe/QorCpuVrDxe.cpp({}): &gQorCpuVrDxeProtocolGuid already installed in database\n"
      "\nASSERT_EFI_ERROR (Status = Load Error)\n"
      "ASSERT Feature/QorCpuVrDxe/QorCpuVrDxe.cpp({}): !EFI_ERROR (Status)\n",
      sourceLine(kDriverSource, "ASSERT_PROTOCOL_ALREADY_INSTALLED"), sourceLine(kDriverSource, "ASSERT_EFI_ERROR"));
  EXPECT_EQ(serialText(r, 0x3F8), expected);
  EXPECT_EQ(r.machine->breakpoints(), 2u);
  expectBothLinesWhole(r);
}

// The first library constructor fails to install the debug mask protocol:
// the glue asserts on its status and the sequence goes on, the console is
// prepared and the driver's entry runs. The UARTs are already set up by
// earlier firmware, so the text written before the console's own
// initialisation goes out.
TEST_P(AssertTextTest, FailingConstructorAssertsAndTheSequenceGoesOn) {
  const auto r = bootOn(GetParam(), scenario("[[faults.status]]\n"
                                             "target = \"BootServices.InstallMultipleProtocolInterfaces\"\n"
                                             "call = 1\nstatus = \"EFI_LOAD_ERROR\"\n"
                                             "[cmos]\n0x6F = 0\n0x7D = 0x80\n"
                                             "[uart.0x3F8]\nlcr = 3\ndivisor = 1\nfcr = 1\n"
                                             "[uart.0x2F8]\nlcr = 3\ndivisor = 1\nfcr = 1\n"));
  ASSERT_EQ(r.record.outcome.kind, emu::OutcomeKind::Ran) << r.record.outcome.reason.value_or("");
  const int line = sourceLine(kGlueSource, "ASSERT_EFI_ERROR (Status);", "DebugPrintLevelLibConstructor (ImageHandle");
  const std::string expected = fmt::format(
      "\nASSERT_EFI_ERROR (Status = Load Error)\n"
      "ASSERT Feature/QorCpuVrDxe/AutoGen.cpp({}): !EFI_ERROR (Status)\n",
      line);
  EXPECT_EQ(serialText(r, 0x3F8), expected);
  EXPECT_EQ(r.machine->breakpoints(), 1u);
  // The mask was settled by the constructor's own query before it
  // returned (the message above passed it).
  EXPECT_EQ(cmosReads(r, 0x7D), 1u);
  // The rest of the sequence ran: the platform hook, and the driver's entry.
  EXPECT_EQ(r.machine->pci().lpcRegister80(), 0x340B1010u);
  EXPECT_EQ(r.record.entryStatus, EFI_SUCCESS);
  EXPECT_TRUE(r.record.consumer.protocolInstalled);
  EXPECT_FALSE(r.record.consumer.debugMaskProtocol);
  expectBothLinesWhole(r);
}

INSTANTIATE_TEST_SUITE_P(Images, AssertTextTest, ::testing::ValuesIn(images()), imageName);

}  // namespace
}  // namespace qor::test
