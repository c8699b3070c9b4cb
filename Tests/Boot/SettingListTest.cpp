// The setting list as a consumer built separately reads it: node bytes at
// their fixed offsets, one node per populated socket, the device row chosen
// by socket index, and the chain rebuilt behind the static head on every call.
#include "BootSupport.h"

#include <fmt/format.h>

namespace qor::test {
namespace {

struct ListCase {
  const char* name;
  std::vector<std::uint64_t> power;  // 0: empty socket
  std::vector<std::pair<std::uint8_t, std::uint8_t>> devices;  // address, group of each node
};

void PrintTo(const ListCase& c, std::ostream* os) { *os << c.name; }

class SettingListTest : public ::testing::TestWithParam<std::tuple<std::string, ListCase>> {};

TEST_P(SettingListTest, OneNodePerPopulatedSocketByIndex) {
  const auto& [image, c] = GetParam();
  const auto r = bootOn(image, scenario(platformToml(0x0A21, c.power)));
  ASSERT_EQ(r.record.outcome.kind, emu::OutcomeKind::Ran) << r.record.outcome.reason.value_or("");
  ASSERT_EQ(r.record.consumer.listCalls.size(), 1u);
  const auto& call = r.record.consumer.listCalls.front();
  EXPECT_EQ(call.status, EFI_SUCCESS);
  EXPECT_TRUE(call.walkError.empty()) << call.walkError;
  std::vector<std::pair<std::uint8_t, std::uint8_t>> devices;
  for (const auto& n : call.nodes) {
    devices.emplace_back(n.deviceAddress(), n.deviceGroup());
    EXPECT_EQ(n.settingCount(), 1);
    EXPECT_EQ(n.reserved(), 0);
    EXPECT_EQ(n.setting(), head(r).setting());
  }
  EXPECT_EQ(devices, c.devices);
  ASSERT_FALSE(call.nodes.empty());
  EXPECT_TRUE(call.nodes.front().inImage) << "the head is the driver's static node";
  EXPECT_EQ(call.nodes.back().next(), 0u);
  // Nodes for sockets 1 and up are the only pool the driver keeps.
  EXPECT_EQ(livePool(r).size(), c.devices.size() - 1);
  for (const auto& b : livePool(r)) {
    EXPECT_EQ(b.size, 16u);
    EXPECT_EQ(b.type, EfiBootServicesData);
    EXPECT_EQ(b.phase, "consumer");
  }
}

const ListCase kListCases[] = {
    {"FourSockets", {150000, 150000, 150000, 150000}, {{0xC0, 0x04}, {0xC4, 0x04}, {0xC8, 0x1C}, {0xCC, 0x1C}}},
    {"SocketTwoEmpty", {150000, 150000, 0, 150000}, {{0xC0, 0x04}, {0xC4, 0x04}, {0xCC, 0x1C}}},
    {"SocketZeroEmpty", {0, 150000}, {{0xC0, 0x04}, {0xC4, 0x04}}},
    {"OneSocket", {150000}, {{0xC0, 0x04}}},
    {"NoSockets", {}, {{0xC0, 0x04}}},
    {"AllEmpty", {0, 0, 0}, {{0xC0, 0x04}}},
    // Socket indexes past the four-row device table get no node.
    {"SixSockets", {150000, 150000, 150000, 150000, 150000, 150000},
     {{0xC0, 0x04}, {0xC4, 0x04}, {0xC8, 0x1C}, {0xCC, 0x1C}}},
};

std::string listName(const ::testing::TestParamInfo<SettingListTest::ParamType>& info) {
  return std::get<0>(info.param) + "_" + std::get<1>(info.param).name;
}

INSTANTIATE_TEST_SUITE_P(Sockets, SettingListTest,
                         ::testing::Combine(::testing::ValuesIn(images()), ::testing::ValuesIn(kListCases)), listName);

// ---------------------------------------------------------------------------

class ListLayoutTest : public ::testing::TestWithParam<std::string> {};

// The raw bytes at the fixed offsets: Enabled, SettingCount, Setting low
// byte first, reserved, DeviceAddress, DeviceGroup, then the Next pointer.
TEST_P(ListLayoutTest, NodeBytesAtFixedOffsets) {
  const auto r = bootOn(GetParam(), emu::defaultScenario());
  ASSERT_EQ(r.record.outcome.kind, emu::OutcomeKind::Ran) << r.record.outcome.reason.value_or("");
  const auto& nodes = r.record.consumer.listCalls.front().nodes;
  ASSERT_EQ(nodes.size(), 4u);
  const std::array<std::array<std::uint8_t, 8>, 4> expected = {{
      {0x01, 0x01, 0xF9, 0xFA, 0x00, 0x00, 0xC0, 0x04},
      {0x01, 0x01, 0xF9, 0xFA, 0x00, 0x00, 0xC4, 0x04},
      {0x01, 0x01, 0xF9, 0xFA, 0x00, 0x00, 0xC8, 0x1C},
      {0x01, 0x01, 0xF9, 0xFA, 0x00, 0x00, 0xCC, 0x1C},
  }};
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    EXPECT_TRUE(std::equal(expected[i].begin(), expected[i].end(), nodes[i].bytes.begin())) << "node " << i;
    const std::uint64_t next = i + 1 < nodes.size() ? nodes[i + 1].address : 0;
    EXPECT_EQ(nodes[i].next(), next) << "node " << i;
  }
}

// Not in force: every node carries Enabled 0 and the word 0x0000.
TEST_P(ListLayoutTest, NotInForceNodes) {
  const auto r = bootOn(GetParam(), scenario("[platform]\ndata_block = false"));
  ASSERT_EQ(r.record.outcome.kind, emu::OutcomeKind::Ran) << r.record.outcome.reason.value_or("");
  const auto& nodes = r.record.consumer.listCalls.front().nodes;
  ASSERT_EQ(nodes.size(), 4u);
  for (const auto& n : nodes) {
    EXPECT_EQ(hexBytes(n, 6), "00 01 00 00 00 00");
  }
}

// Two calls in a row: the same head with a new chain; the first chain's
// nodes stay allocated and unchanged.
TEST_P(ListLayoutTest, EachCallBuildsAFreshChainBehindTheSameHead) {
  const auto r = bootOn(GetParam(), scenario("[consumer]\nlist_calls = 2"));
  ASSERT_EQ(r.record.outcome.kind, emu::OutcomeKind::Ran) << r.record.outcome.reason.value_or("");
  ASSERT_EQ(r.record.consumer.listCalls.size(), 2u);
  const auto& a = r.record.consumer.listCalls[0];
  const auto& b = r.record.consumer.listCalls[1];
  EXPECT_EQ(a.head, b.head);
  ASSERT_EQ(a.nodes.size(), 4u);
  ASSERT_EQ(b.nodes.size(), 4u);
  for (std::size_t i = 1; i < 4; ++i) {
    EXPECT_NE(a.nodes[i].address, b.nodes[i].address) << "node " << i << " is new";
  }
  EXPECT_EQ(livePool(r).size(), 6u);
}

// A call that links no node leaves the head alone, not leading to the
// chain of an earlier call.
TEST_P(ListLayoutTest, CallLinkingNoNodeCutsTheEarlierChain) {
  const auto r = bootOn(GetParam(), scenario("[consumer]\nlist_calls = 2\nsocket_count_after_first_list = 1"));
  ASSERT_EQ(r.record.outcome.kind, emu::OutcomeKind::Ran) << r.record.outcome.reason.value_or("");
  ASSERT_EQ(r.record.consumer.listCalls.size(), 2u);
  EXPECT_EQ(r.record.consumer.listCalls[0].nodes.size(), 4u);
  ASSERT_EQ(r.record.consumer.listCalls[1].nodes.size(), 1u);
  EXPECT_EQ(r.record.consumer.listCalls[1].nodes[0].next(), 0u);
  // The first call's nodes are still allocated.
  EXPECT_EQ(livePool(r).size(), 3u);
}

// GetVersion answers 0x10 whatever the driver decided.
TEST_P(ListLayoutTest, VersionInEveryState) {
  for (const char* toml : {"", "[platform]\ndata_block = false", "[setup]\nProcPwrPerf = \"Eco\"", "[cpu]\nsummary = false"}) {
    const auto r = bootOn(GetParam(), scenario(toml));
    EXPECT_EQ(r.record.consumer.version, 0x10u) << toml;
  }
}

INSTANTIATE_TEST_SUITE_P(Images, ListLayoutTest, ::testing::ValuesIn(images()), imageName);

// ---------------------------------------------------------------------------

struct ListFailureCase {
  const char* name;
  std::string toml;
  EFI_STATUS status;
  std::size_t poolNodes;  // nodes left allocated by the failed call
};

void PrintTo(const ListFailureCase& c, std::ostream* os) { *os << c.name; }

class ListFailureTest : public ::testing::TestWithParam<std::tuple<std::string, ListFailureCase>> {};

TEST_P(ListFailureTest, StatusOfTheFailedCall) {
  const auto& [image, c] = GetParam();
  const auto r = bootOn(image, scenario(c.toml));
  ASSERT_EQ(r.record.outcome.kind, emu::OutcomeKind::Ran) << r.record.outcome.reason.value_or("");
  ASSERT_EQ(r.record.consumer.listCalls.size(), 1u);
  EXPECT_EQ(r.record.consumer.listCalls.front().status, c.status);
  EXPECT_EQ(r.record.consumer.listCalls.front().head, 0u) << "the out pointer is not written";
  EXPECT_EQ(livePool(r).size(), c.poolNodes);
}

const ListFailureCase kListFailures[] = {
    {"NoCpuInfo", "[[faults.status]]\ntarget = \"BootServices.LocateProtocol\"\nguid = \"gCpuInfoProtocolGuid\"\n"
                  "call = 2\nstatus = \"EFI_NOT_FOUND\"",
     EFI_NOT_FOUND, 0},
    {"SummaryFails", "[[faults.status]]\ntarget = \"CpuInfo.GetCpuSummary\"\ncall = 2\nstatus = \"EFI_ABORTED\"",
     EFI_DEVICE_ERROR, 0},
    // Records of indexes 1 and 2 read, index 3 fails: two nodes stay linked.
    {"RecordFails", "[[faults.status]]\ntarget = \"CpuInfo.GetSocketRecord\"\ncall = 7\nstatus = \"EFI_NOT_READY\"",
     EFI_DEVICE_ERROR, 2},
    {"NodeAllocationFails", "[faults]\npool_fail_at = 4", EFI_OUT_OF_RESOURCES, 1},
};

std::string listFailureName(const ::testing::TestParamInfo<ListFailureTest::ParamType>& info) {
  return std::get<0>(info.param) + "_" + std::get<1>(info.param).name;
}

INSTANTIATE_TEST_SUITE_P(Failures, ListFailureTest,
                         ::testing::Combine(::testing::ValuesIn(images()), ::testing::ValuesIn(kListFailures)),
                         listFailureName);

}  // namespace
}  // namespace qor::test
