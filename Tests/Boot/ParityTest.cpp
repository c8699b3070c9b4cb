// Host image and firmware image booted on the same scenario must be
// indistinguishable to the platform: entry status, protocol database, node
// bytes, serial text of each UART, pool use and the port I/O trace.
#include "BootSupport.h"
#include "Report/Compare.h"

#include <fmt/format.h>

namespace qor::test {
namespace {

// `name` becomes the suffix of the test name as it stands, so it must be unique and hold only
// letters, digits and underscores. `toml` is parsed by the test itself, so a bad scenario fails
// its own case and not the building of the list.
struct ParityCase {
  std::string name;
  std::string toml;
};

// Keeps failure output to the case name; the scenario text can run over many lines.
void PrintTo(const ParityCase& c, std::ostream* os) { *os << c.name; }

// Builds a grid of platform ids and power ratings first, then appends the hand-written scenarios.
// The grid alone gives 3 ids times 13 ratings, plus one boot without sockets for each id: 42
// cases.
std::vector<ParityCase> parityCases() {
  std::vector<ParityCase> cases;
  // Every rung boundary of both ladders, and a platform of neither.
  for (unsigned id : {0x0A21u, 0x0A2Cu, 0x0A23u}) {
    // The ratings come in pairs on either side of a boundary, such as 205001 and 205000; the
    // single 1 at the end is the smallest rating that is not zero.
    for (std::uint64_t p : {205001u, 205000u, 165001u, 165000u, 145001u, 145000u, 120001u, 120000u, 85001u, 85000u,
                            75001u, 75000u, 1u}) {
      // The four sockets differ, so one boot covers several ratings: for p = 205000 they are
      // 205000, 205001, 0 and 205002, which puts both sides of the boundary and a zero rating in
      // the same boot.
      cases.push_back({fmt::format("id{:04X}_P{}", id, p), platformToml(id, {p, p + 1, 0, p + 2})});
    }
    // Outside the inner loop, since a boot without sockets has no rating to vary.
    cases.push_back({fmt::format("id{:04X}_NoSockets", id), platformToml(id, {})});
  }
  // Each entry sets only the keys it is about. A new entry needs a name used neither here nor in
  // the grid, because the test framework rejects duplicate parameter names.
  const std::vector<ParityCase> others = {
      {"Default", ""},
      {"FeatureOff", "[platform]\nvr_feature = 0"},
      {"NoPlatformInfo", "[platform]\npresent = false"},
      {"NoDataBlock", "[platform]\ndata_block = false"},
      {"OtherProfile", "[setup]\nProcPwrPerf = \"Balanced\""},
      {"NoSetting", "[setup]\npresent = true"},
      {"LongSetting", "[setup]\nProcPwrPerf = \"MaxPerf-with-a-value-longer-than-thirty-two-bytes\""},
      {"NullSummary", "[cpu]\nsummary = false"},
      {"NullRecord", "[cpu]\n[[cpu.socket]]\npower = 1\n[[cpu.socket]]\nrecord = false"},
      {"SixSockets", platformToml(0x0A21, {150000, 150000, 150000, 150000, 150000, 150000})},
      {"TwoListCalls", "[consumer]\nlist_calls = 2\nsocket_count_after_first_list = 1"},
      {"InstallFails", "[[faults.status]]\ntarget = \"BootServices.InstallMultipleProtocolInterfaces\"\n"
                       "status = \"EFI_OUT_OF_RESOURCES\""},
      {"PoolFails", "[faults]\npool_fail_at = 1"},
      {"AlreadyInstalled", "[firmware]\ninstalled = [\"gQorCpuVrDxeProtocolGuid\"]"},
      // Debug-mask sources.
      {"MaskFromHob", "[hob]\ndebug_level = 0x80000040"},
      {"MaskHobAfterForeign", "[hob]\ndebug_level = 0x80000000\nforeign_guid_before = true"},
      {"MaskHobShort", "[hob]\ndebug_level = 0x80000000\ndebug_level_hob_length = 24"},
      {"MaskZeroLengthHob", "[hob]\ndebug_level = 0x80000000\nzero_length_before = true"},
      {"MaskCmosLowByte", "[cmos]\n0x7A = 0x80\n0x7D = 0x00"},
      {"MaskAllLevels", "[cmos]\n0x7A = 0xFF\n0x7B = 0xFF\n0x7C = 0xFF\n0x7D = 0xFF\n"
                        "[[faults.status]]\ntarget = \"BootServices.InstallMultipleProtocolInterfaces\"\n"
                        "status = \"EFI_DEVICE_ERROR\""},
      {"NoConfigurationTables", "[firmware]\nconfiguration_tables = false"},
      {"HighTpl", "[firmware]\ntpl = 16"},
      {"CallbackTpl", "[firmware]\ntpl = 8"},
      // UART states left by earlier firmware, and the baud rate from CMOS.
      {"UartsSetUp", "[uart.0x3F8]\nlcr = 0x03\ndivisor = 1\nfcr = 0x07\n[uart.0x2F8]\nlcr = 0x03\ndivisor = 1"},
      {"UartDlabSet", "[uart.0x3F8]\nlcr = 0x83\ndivisor = 1"},
      {"UartOtherFrame", "[uart.0x3F8]\nlcr = 0x1B\ndivisor = 1"},
      {"Baud57600", "[cmos]\n0x6F = 0x02\n0x7D = 0x80"},
      {"Baud9600", "[cmos]\n0x6F = 0x06\n0x7D = 0x80"},
      {"FifosLeftOff", "[uart.0x3F8]\nlcr = 0x03\ndivisor = 1\nfcr = 0x00\n[cmos]\n0x7D = 0x80\n"
                       "[firmware]\ninstalled = [\"gQorCpuVrDxeProtocolGuid\"]"},
      {"OneUartAbsent", "[uart.0x2F8]\npresent = false"},
      {"BothUartsAbsent", "[uart.0x3F8]\npresent = false\n[uart.0x2F8]\npresent = false"},
      // Strict mode, chipset window and super-I/O.
      {"Strict", "[chipset]\nstrict = true\n[firmware]\ninstalled = [\"gQorCpuVrDxeProtocolGuid\"]"},
      {"NoWindow", "[chipset]\nwindow_base = 0"},
      {"WindowAllOnes", "[chipset]\nwindow_base = 0xFFFFFFFF"},
      {"WindowBitsKept", "[chipset]\nreg_2770 = 0x8008\nreg_2774 = 0xFFFFFFF0"},
      {"Ldn3Active", "[superio]\nldn3_active = 1"},
      {"Ldn2ActiveHighBit", "[superio]\nldn2_active = 0x81"},
      {"SuperIoAbsent", "[superio]\npresent = false"},
      // Assertions: the already-installed protocol, printed on both UARTs.
      {"AssertionPrinted", "[firmware]\ninstalled = [\"gQorCpuVrDxeProtocolGuid\"]\n[cmos]\n0x7D = 0x80"},
  };
  cases.insert(cases.end(), others.begin(), others.end());
  return cases;
}

class ParityTest : public ::testing::TestWithParam<ParityCase> {};

// One parsed scenario feeds both boots, so a difference can come only from the images or the way
// they are run. The comparison text is attached to each check and names what differed.
TEST_P(ParityTest, BothImagesBootAlike) {
  const auto s = scenario(GetParam().toml);
  const auto result = compareImages(s);
  EXPECT_TRUE(result.identical()) << emu::comparisonText(result);
  // Two boots that hung or crashed alike are no parity of the driver.
  EXPECT_EQ(result.first.outcome, emu::OutcomeKind::Ran) << emu::comparisonText(result);
  EXPECT_EQ(result.second.outcome, emu::OutcomeKind::Ran) << emu::comparisonText(result);
}

INSTANTIATE_TEST_SUITE_P(Scenarios, ParityTest, ::testing::ValuesIn(parityCases()),
                         [](const auto& info) { return info.param.name; });

// The comparison does see a difference when there is one.
TEST(ParityCompare, DifferentBootsDiffer) {
  // Both boots use the host image, so the scenario is the only thing changed between them.
  const auto a = bootOn("host", emu::defaultScenario());
  const auto b = bootOn("host", scenario("[platform]\ndata_block = false"));
  const auto differences = emu::compareRecords(a.record, b.record).differences;
  ASSERT_FALSE(differences.empty());
  // Other differences may be listed as well; the test asks only that one of them is located at the
  // first node of the first list call.
  EXPECT_TRUE(std::any_of(differences.begin(), differences.end(),
                          [](const std::string& d) { return d.starts_with("boot.lists[0].nodes[0]"); }))
      << testing::PrintToString(differences);
}

}  // namespace
}  // namespace qor::test
