// Fault injection: every pool allocation of a boot failing in turn, and
// every protocol member and boot service the driver calls answering each
// error status it can meet. Every case ends in the status the driver gives
// for it, with every scratch buffer released: only list nodes stay.
#include "BootSupport.h"
#include "Report/Compare.h"

#include <fmt/format.h>

#include <functional>

namespace qor::test {
namespace {

// What a case must end in.
struct Expect {
  bool protocol = true;             // the setting-list protocol is installed
  EFI_STATUS entry = EFI_SUCCESS;   // the entry's status
  std::uint8_t enabled = 1;         // Enabled of the nodes
  std::uint16_t word = 0xFAF9;      // Setting of the nodes
  EFI_STATUS list = EFI_SUCCESS;    // status of the consumer's GetVrSettingList
  std::size_t liveNodes = 3;        // pool nodes left allocated
  bool maskProtocol = true;         // the debug mask protocol on the image handle
  bool assertion = false;           // an assertion was raised (its breakpoint recorded)
  bool assertionText = true;        // ... and its text reached the UARTs
};

struct SweepCase {
  std::string name;
  std::string toml;
  Expect expect;
};

void PrintTo(const SweepCase& c, std::ostream* os) { *os << c.name; }

const std::vector<EFI_STATUS> kErrors = {
    EFI_LOAD_ERROR,    EFI_INVALID_PARAMETER, EFI_UNSUPPORTED, EFI_BAD_BUFFER_SIZE, EFI_NOT_READY,
    EFI_DEVICE_ERROR,  EFI_OUT_OF_RESOURCES,  EFI_NOT_FOUND,   EFI_ACCESS_DENIED,   EFI_TIMEOUT,
    EFI_ALREADY_STARTED, EFI_ABORTED,
};

std::string statusFault(const std::string& target, EFI_STATUS status, std::uint64_t call,
                        const std::string& guid = "") {
  std::string t = fmt::format("[[faults.status]]\ntarget = \"{}\"\nstatus = \"{}\"\ncall = {}\n", target,
                              emu::statusName(status), call);
  if (!guid.empty()) {
    t += fmt::format("guid = \"{}\"\n", guid);
  }
  return t;
}

std::string shortName(EFI_STATUS status) {
  std::string n = emu::statusName(status);
  return n.substr(4);
}

std::vector<SweepCase> sweepCases() {
  std::vector<SweepCase> cases;
  // The default boot takes five allocations: the setup string's scratch and
  // result at start-up, then three list nodes. Every one fails in turn.
  for (std::uint64_t n = 1; n <= 6; ++n) {
    Expect e;
    if (n <= 2) {
      e.word = 0x00F9;  // the profile cannot be read: not "MaxPerf"
    } else if (n <= 5) {
      e.list = EFI_OUT_OF_RESOURCES;
      e.liveNodes = n - 3;
    }
    cases.push_back({fmt::format("Pool{}", n), fmt::format("[faults]\npool_fail_at = {}\n", n), e});
  }
  // The 40-byte profile takes a second scratch buffer.
  {
    const std::string forty = "[setup]\nProcPwrPerf = \"MaxPerf\\u0000-and-more-than-32-bytes!\"\n";
    for (std::uint64_t n = 1; n <= 3; ++n) {
      Expect e;
      e.word = n <= 3 ? 0x00F9 : 0xFAF9;
      cases.push_back({fmt::format("LongProfilePool{}", n), forty + fmt::format("[faults]\npool_fail_at = {}\n", n), e});
    }
    Expect e;
    cases.push_back({"LongProfileNoFailure", forty, e});
  }
  for (EFI_STATUS s : kErrors) {
    const std::string sn = shortName(s);
    {  // IsVrFeatureSupported cannot find the platform: no protocol.
      Expect e;
      e.protocol = false;
      e.liveNodes = 0;
      cases.push_back({"LocatePlatform1_" + sn, statusFault("BootServices.LocateProtocol", s, 1, "gPlatformInfoProtocolGuid"), e});
    }
    {  // GetPlatformId cannot find it: not in force.
      Expect e;
      e.enabled = 0;
      e.word = 0x0000;
      cases.push_back({"LocatePlatform2_" + sn, statusFault("BootServices.LocateProtocol", s, 2, "gPlatformInfoProtocolGuid"), e});
    }
    {  // The setup store cannot be found: not "MaxPerf".
      Expect e;
      e.word = 0x00F9;
      cases.push_back({"LocateSetup_" + sn, statusFault("BootServices.LocateProtocol", s, 1, "gSetupStringProtocolGuid"), e});
    }
    {  // GetMinSocketPower cannot find the CPU protocol.
      Expect e;
      e.enabled = 0;
      e.word = 0x0000;
      cases.push_back({"LocateCpu1_" + sn, statusFault("BootServices.LocateProtocol", s, 1, "gCpuInfoProtocolGuid"), e});
    }
    {  // GetVrSettingList cannot: its status is the lookup's.
      Expect e;
      e.list = s;
      e.liveNodes = 0;
      cases.push_back({"LocateCpu2_" + sn, statusFault("BootServices.LocateProtocol", s, 2, "gCpuInfoProtocolGuid"), e});
    }
    {  // The already-installed check fails to look: nothing to assert.
      Expect e;
      cases.push_back({"LocateOwn_" + sn, statusFault("BootServices.LocateProtocol", s, 1, "gQorCpuVrDxeProtocolGuid"), e});
    }
    if (s != EFI_BUFFER_TOO_SMALL) {  // GetString fails: not "MaxPerf".
      Expect e;
      e.word = 0x00F9;
      cases.push_back({"GetString_" + sn, statusFault("SetupString.GetString", s, 1), e});
    }
    {  // GetCpuSummary at start-up, then in the list.
      Expect e;
      e.enabled = 0;
      e.word = 0x0000;
      cases.push_back({"Summary1_" + sn, statusFault("CpuInfo.GetCpuSummary", s, 1), e});
      Expect l;
      l.list = EFI_DEVICE_ERROR;
      l.liveNodes = 0;
      cases.push_back({"Summary2_" + sn, statusFault("CpuInfo.GetCpuSummary", s, 2), l});
    }
    for (std::uint64_t call = 1; call <= 7; ++call) {  // every GetSocketRecord call
      Expect e;
      if (call <= 4) {
        e.enabled = 0;
        e.word = 0x0000;
      } else {
        e.list = EFI_DEVICE_ERROR;
        e.liveNodes = call - 5;
      }
      cases.push_back({fmt::format("Record{}_{}", call, sn), statusFault("CpuInfo.GetSocketRecord", s, call), e});
    }
    {  // The status of GetPlatformData is not looked at, but a failing call
       // hands back no data block: no identifier, not in force.
      Expect e;
      e.enabled = 0;
      e.word = 0x0000;
      cases.push_back({"PlatformData_" + sn, statusFault("PlatformInfo.GetPlatformData", s, 1), e});
    }
    {  // The debug mask protocol cannot be installed: asserted before the
       // serial port is initialised (so the text goes nowhere), the boot goes on.
      Expect e;
      e.maskProtocol = false;
      e.assertion = true;
      e.assertionText = false;
      cases.push_back({"InstallMask_" + sn, statusFault("BootServices.InstallMultipleProtocolInterfaces", s, 1), e});
    }
    {  // The driver's protocol cannot be installed: the entry fails and the
       // destructor removes the debug mask protocol again.
      Expect e;
      e.protocol = false;
      e.entry = s;
      e.maskProtocol = false;
      e.assertion = true;
      e.liveNodes = 0;
      cases.push_back({"InstallOwn_" + sn, statusFault("BootServices.InstallMultipleProtocolInterfaces", s, 2), e});
      // ... and the destructor's uninstall fails too: asserted, the mask stays.
      Expect u = e;
      u.maskProtocol = true;
      cases.push_back({"InstallOwnUninstall_" + sn,
                       statusFault("BootServices.InstallMultipleProtocolInterfaces", s, 2) +
                           statusFault("BootServices.UninstallMultipleProtocolInterfaces", s, 1),
                       u});
    }
  }
  return cases;
}

class FaultSweepTest : public ::testing::TestWithParam<std::tuple<std::string, SweepCase>> {};

TEST_P(FaultSweepTest, EndsInTheDriversStatusAndReleasesItsScratch) {
  const auto& [image, c] = GetParam();
  // Assertions print only at the mask's levels: let every level through.
  const auto r = bootOn(image, scenario(c.toml + "\n[cmos]\n0x7A = 0xFF\n0x7B = 0xFF\n0x7C = 0xFF\n0x7D = 0xFF\n"));
  ASSERT_EQ(r.record.outcome.kind, emu::OutcomeKind::Ran) << r.record.outcome.reason.value_or("");
  const auto& e = c.expect;
  EXPECT_EQ(r.record.entryStatus, e.entry);
  ASSERT_EQ(r.record.consumer.protocolInstalled, e.protocol);
  if (e.protocol) {
    ASSERT_EQ(r.record.consumer.listCalls.size(), 1u);
    EXPECT_EQ(emu::statusName(r.record.consumer.listCalls.front().status), emu::statusName(e.list));
    if (e.list == EFI_SUCCESS) {
      EXPECT_EQ(head(r).enabled(), e.enabled);
      EXPECT_EQ(head(r).setting(), e.word);
    }
  }
  EXPECT_EQ(r.record.consumer.debugMaskProtocol, e.maskProtocol);
  const std::string text = r.machine->uart(0x3F8).text();
  EXPECT_EQ(r.machine->breakpoints() > 0, e.assertion);
  EXPECT_EQ(text.find("ASSERT") != std::string::npos, e.assertion && e.assertionText) << text;
  EXPECT_EQ(text, r.machine->uart(0x2F8).text());
  // Only list nodes stay allocated: the setup string's buffers are released.
  const auto live = livePool(r);
  EXPECT_EQ(live.size(), e.liveNodes);
  for (const auto& b : live) {
    EXPECT_EQ(b.size, 16u);
    EXPECT_EQ(b.phase, "consumer");
  }
  EXPECT_TRUE(r.record.faults.empty()) << r.record.faults.front();
}

// Every case on both images at once, with every debug level let through
// from a HOB: the two images print the same bytes on each UART (every
// assertion text included) and agree on everything else a platform sees.
class FaultSweepParityTest : public ::testing::TestWithParam<SweepCase> {};

TEST_P(FaultSweepParityTest, BothImagesPrintTheSameText) {
  const auto result = compareImages(scenario(GetParam().toml + "\n[hob]\nlist = true\ndebug_level = 0xFFFFFFFF\n"));
  EXPECT_TRUE(result.identical()) << emu::comparisonText(result);
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultSweepParityTest, ::testing::ValuesIn(sweepCases()),
                         [](const auto& info) { return info.param.name; });

INSTANTIATE_TEST_SUITE_P(Faults, FaultSweepTest,
                         ::testing::Combine(::testing::ValuesIn(images()), ::testing::ValuesIn(sweepCases())),
                         [](const auto& info) { return std::get<0>(info.param) + "_" + std::get<1>(info.param).name; });

}  // namespace
}  // namespace qor::test
