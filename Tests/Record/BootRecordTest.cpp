// The boot record as plain data: a record read back from its JSON form is
// the record written, for boots that ran, hung or made the consumer fail,
// and for records with every optional section present or absent; and a
// section a record lacks renders as absent, never as zero.
#include "BootSupport.h"
#include "Record/BootRecord.h"
#include "Report/Compare.h"

#include <nlohmann/json.hpp>

#include <stdexcept>

namespace qor::test {
namespace {

// Through text, as a child process hands a record to its parent.
emu::BootRecord throughText(const emu::BootRecord& record) {
  return emu::fromJson(nlohmann::json::parse(emu::toJson(record).dump()));
}

struct RecordCase {
  std::string name;
  std::string toml;
};

void PrintTo(const RecordCase& c, std::ostream* os) { *os << c.name; }

const RecordCase kRecordCases[] = {
    {"Default", ""},
    {"Balanced", "[setup]\nProcPwrPerf = \"Balanced\""},
    {"NullSummary", "[setup]\nProcPwrPerf = \"Balanced\"\n[cpu]\nsummary = false"},
    {"SocketRecordFails", "[[faults.status]]\ntarget = \"CpuInfo.GetSocketRecord\"\nstatus = \"EFI_DEVICE_ERROR\"\n"
                          "call = 2"},
    {"MaskSet", "[consumer]\nset_debug_mask = 0x1234"},
    {"PoolFails", "[faults]\npool_fail_at = 1"},
    {"Hung", "[uart.0x3F8]\nstuck_lsr = true\n[machine]\nbudget_ms = 20"},
    {"NoTables", "[firmware]\nconfiguration_tables = false\ninstalled = [\"gQorCpuVrDxeProtocolGuid\"]"},
};

class BootRecordRoundTrip : public ::testing::TestWithParam<std::tuple<std::string, RecordCase>> {};

TEST_P(BootRecordRoundTrip, ReadsBackAsWritten) {
  const auto& [image, c] = GetParam();
  const auto r = bootOn(image, scenario(c.toml));
  ASSERT_FALSE(r.record.events.empty());
  const emu::BootRecord back = throughText(r.record);
  EXPECT_TRUE(back == r.record);
  EXPECT_EQ(emu::toJson(back).dump(), emu::toJson(r.record).dump());
  // The report of the record read back is the report of the boot.
  EXPECT_EQ(emu::reportText(back, {.trace = true}), emu::reportText(r.record, {.trace = true}));
  // The binary form a boot process hands its parent reads back as written too.
  const emu::BootRecord binary = emu::decodeRecord(emu::encodeRecord(r.record));
  EXPECT_EQ(emu::toJson(binary).dump(), emu::toJson(r.record).dump());
}

INSTANTIATE_TEST_SUITE_P(Boots, BootRecordRoundTrip,
                         ::testing::Combine(::testing::ValuesIn(images()), ::testing::ValuesIn(kRecordCases)),
                         [](const auto& info) { return std::get<0>(info.param) + "_" + std::get<1>(info.param).name; });

// A UART of which only the text is known, as on real hardware.
emu::UartSnapshot textOnly(std::uint16_t base, const std::string& text) {
  emu::UartSnapshot u;
  u.base = base;
  u.text = text;
  return u;
}

// A record with every optional field filled, raw bytes on a UART and an
// unnamed status, and the same record with every optional section absent.
emu::BootRecord fullRecord() {
  emu::BootRecord r;
  r.scenario = "full.toml";
  r.image = {"efi", "/x/QorCpuVrDxe.efi", 0x7F0000001000u, 0x9000, 12};
  r.outcome.kind = emu::OutcomeKind::Crashed;
  r.outcome.reason = "crash of the image at offset 0x1234";
  r.outcome.instructionPointer = 0x7F0000002234u;
  r.outcome.lastAccess = "in 0x3fd 0x60 (uart0x3F8)";
  r.outcome.signal = 11;
  r.outcome.faultAddress = 0xDEADBEEF00ull;
  r.outcome.registers = std::map<std::string, std::uint64_t>{{"rip", 0x7F0000002234u}, {"rsp", 0x7FFC0000}};
  r.outcome.exitCode = 3;
  r.entryStatus = 0x8000000000000042ull;  // no name
  r.consumer.protocolInstalled = true;
  r.consumer.version = 0x10;
  emu::ListCall call;
  call.status = EFI_SUCCESS;
  call.head = 0x1000;
  emu::NodeView node;
  node.address = 0x1000;
  node.bytes = {1, 1, 0xF9, 0xFA, 0, 0, 0xC0, 0x04, 0, 0x20, 0, 0, 0, 0, 0, 0};
  node.inImage = true;
  call.nodes.push_back(node);
  call.walkError = "node at 0x2000 lies outside the image and the pool";
  r.consumer.listCalls.push_back(call);
  r.consumer.debugMaskProtocol = true;
  r.consumer.debugMaskRevision = 0x20000;
  r.consumer.debugMask = 0xFFFFFFFFFFFFFFFFull;
  const EFI_GUID guid = {0x78260A2A, 0x3C55, 0x4ABF, {0x9A, 0xEE, 0x0E, 0xB5, 0xCD, 0x8C, 0x0B, 0x61}};
  r.events = {
      emu::PlatformDataEvent{.phase = emu::Phase::Entry, .status = EFI_NOT_FOUND, .injected = true, .platformId = {}},
      emu::FeatureEvent{.phase = emu::Phase::Entry, .featureCode = 22, .answer = 1},
      emu::SetupStringEvent{.phase = emu::Phase::Entry, .name = "ProcPwrPerf", .setupNamespace = true,
                            .offeredSize = 32, .answeredSize = 14, .status = EFI_WARN_STALE_DATA, .injected = false,
                            .value = {0x4D, 0, 0x61, 0}, .answer = emu::SetupAnswer::Served},
      emu::CpuSummaryEvent{.phase = emu::Phase::Consumer, .status = EFI_SUCCESS, .injected = false,
                           .nullSummary = false, .socketCount = 255},
      emu::SocketRecordEvent{.phase = emu::Phase::Entry, .index = 3, .status = EFI_SUCCESS, .injected = false,
                             .answer = emu::SocketAnswer::Rating, .rating = 0xFFFFFFFFFFFFFFFFull},
      emu::SocketRecordEvent{.phase = emu::Phase::Entry, .index = {}, .status = EFI_INVALID_PARAMETER,
                             .injected = false, .answer = emu::SocketAnswer::Failed, .rating = {}},
      emu::ProtocolEvent{.phase = emu::Phase::Entry, .install = false, .guid = guid, .handle = 7, .imageHandle = true,
                         .by = "image", .status = EFI_INVALID_PARAMETER, .injected = true,
                         .interface = 0x7FFF12345678, .service = "UninstallMultipleProtocolInterfaces", .pair = 1,
                         .pairs = 3, .reason = "not on the handle"},
      emu::LocateEvent{.phase = emu::Phase::Consumer, .guid = guid, .status = EFI_SUCCESS, .injected = false},
      emu::LocateEvent{.phase = emu::Phase::Entry, .guid = {}, .status = EFI_INVALID_PARAMETER, .injected = false},
      emu::DebugMaskEvent{.phase = emu::Phase::Consumer, .set = true, .nullOut = false, .value = 0x1234,
                          .status = EFI_SUCCESS},
      emu::PoolEvent{.phase = emu::Phase::Entry, .allocate = true, .serial = 1, .size = 16, .type = 4,
                     .status = EFI_OUT_OF_RESOURCES, .reason = "allocation 1 fails"},
      emu::TplEvent{.phase = emu::Phase::Entry, .raise = true, .from = 4, .to = 31},
      emu::UnexpectedCallEvent{.phase = emu::Phase::Entry, .member = "BootServices.Stall"},
      emu::ConsumerCallEvent{.call = "GetVersion", .status = {}, .value = 0x10},
      emu::EntryEvent{.status = EFI_SUCCESS},
      emu::SocketCountEvent{.phase = emu::Phase::Consumer, .socketCount = 2},
  };
  r.database = std::vector<emu::ProtocolRecord>{{1, 0x5000, guid, 0x6000, "image", true}};
  r.pool = std::vector<emu::PoolBlock>{{1, 0x7000, 16, EfiBootServicesData, true, "consumer"}};
  r.finalTpl = 4;
  r.hobList = emu::HobListInfo{true, 0x80000040, true};
  r.faults = {"unexpected call of BootServices.Stall"};
  emu::MachineSnapshot m;
  emu::UartSnapshot u;
  u.base = 0x3F8;
  u.text = std::string("ok\xff\xfe\x80 \0 end", 12);  // not UTF-8, with a NUL
  u.present = true;
  u.lostBytes = 2;
  u.discardedBytes = 1;
  u.lcr = 0x03;
  u.divisor = 1;
  u.fcr = 0xC7;
  u.iir = 0xC1;
  u.lsr = 0x60;
  u.mcr = 0x0B;
  m.uarts.push_back(u);
  m.uarts.push_back(textOnly(0x2F8, "only text"));
  m.superio = emu::SuperIoSnapshot{true, 3, {{3, 1, 0x3F8, 4}, {2, 0x81, 0x2F8, 3}}, 9};
  m.chipset = emu::ChipsetSnapshot{true, 0xFD00A500, 0x340B1010, 0x8000F880, 0x1010, 0xB, 2};
  emu::IoSnapshot io;
  io.trace.push_back({1000, emu::TraceOp::MmioWrite, 0xFDEF2770, 4, 0x1010, "chipset", 1});
  io.trace.push_back({2000, emu::TraceOp::In, 0x3FD, 1, 0x60, "uart0x3F8", 77});
  io.accesses = 78;
  io.dropped = 5;
  io.virtualTimeNs = 123456789;
  m.io = io;
  m.interruptFlag = false;
  m.breakpoints = 2;
  r.machine = m;
  return r;
}

emu::BootRecord sparseRecord() {
  emu::BootRecord r;
  r.platform = "qemu";
  r.outcome.kind = emu::OutcomeKind::Hung;
  emu::MachineSnapshot m;
  m.uarts.push_back(textOnly(0x3F8, "text only"));
  m.uarts.push_back(textOnly(0x2F8, "text only"));
  r.machine = m;
  return r;
}

// Every field crosses in the binary form, and a form cut short or with
// bytes after its end is refused, never read past.
TEST(BootRecordBinary, EveryFieldReadsBackAndADamagedFormIsRefused) {
  for (const emu::BootRecord& record : {fullRecord(), sparseRecord()}) {
    const std::string form = emu::encodeRecord(record);
    EXPECT_EQ(emu::toJson(emu::decodeRecord(form)).dump(), emu::toJson(record).dump());
    for (const std::size_t cut : {std::size_t{0}, std::size_t{1}, form.size() / 2, form.size() - 1}) {
      EXPECT_THROW(emu::decodeRecord(std::string_view(form).substr(0, cut)), std::invalid_argument) << cut;
    }
    EXPECT_THROW(emu::decodeRecord(form + "x"), std::invalid_argument);
  }
}

TEST(BootRecordJson, EveryFieldReadsBack) {
  const auto full = fullRecord();
  const auto back = throughText(full);
  EXPECT_TRUE(back == full);
  EXPECT_EQ(back.machine->uarts[0].text, full.machine->uarts[0].text);
  ASSERT_TRUE(back.entryStatus);
  EXPECT_EQ(*back.entryStatus, 0x8000000000000042ull);
  EXPECT_EQ(back.eventsOf<emu::SocketRecordEvent>().size(), 2u);
  EXPECT_FALSE(back.eventsOf<emu::SocketRecordEvent>()[1].index.has_value());
  EXPECT_EQ(back.outcome.registers->at("rsp"), 0x7FFC0000u);

  const auto sparse = sparseRecord();
  const auto sparseBack = throughText(sparse);
  EXPECT_TRUE(sparseBack == sparse);
  EXPECT_FALSE(sparseBack.pool.has_value());
  EXPECT_FALSE(sparseBack.database.has_value());
  EXPECT_FALSE(sparseBack.machine->io.has_value());
  EXPECT_FALSE(sparseBack.machine->uarts[0].lcr.has_value());
}

// The comparison of records is no tautology: one changed field shows.
TEST(BootRecordJson, ARecordThatDiffersIsNotEqual) {
  auto other = fullRecord();
  other.machine->uarts[0].text.back() = 'E';
  EXPECT_FALSE(throughText(other) == fullRecord());
  auto noIo = fullRecord();
  noIo.machine->io.reset();
  EXPECT_FALSE(throughText(noIo) == fullRecord());
}

TEST(BootRecordJson, NotARecordIsRefused) {
  for (const char* text : {"[]", "{}", "{\"format\": 99}", "{\"format\": 1, \"events\": [{\"kind\": \"nope\"}]}",
                           "{\"format\": 1, \"events\": [{\"phase\": \"entry\"}]}",
                           "{\"format\": 1, \"database\": [{\"guid\": \"not-a-guid\"}]}",
                           "{\"format\": 1, \"entryStatus\": \"EFI_SUCCESS\"}",
                           "{\"format\": 1, \"outcome\": {\"kind\": \"exploded\"}}"}) {
    EXPECT_THROW(emu::fromJson(nlohmann::json::parse(text)), std::invalid_argument) << text;
  }
}

// What a record lacks, the report shows as absent, not as zero.
TEST(BootRecordReport, AbsentSectionsRenderAsAbsent) {
  const auto sparse = sparseRecord();
  const auto j = emu::reportJson(sparse, {.trace = true});
  for (const char* key : {"pool", "io", "protocols", "superio", "chipset", "breakpoints", "tpl", "status", "trace"}) {
    EXPECT_TRUE(j.at(key).is_null()) << key << ": " << j.at(key).dump();
  }
  EXPECT_TRUE(j["uarts"]["0x3F8"]["lcr"].is_null());
  EXPECT_TRUE(j["uarts"]["0x3F8"]["lost_bytes"].is_null());
  EXPECT_EQ(j["serial"]["0x3F8"], "text only");
  EXPECT_EQ(j["decision"]["word"], "not observable");
  const std::string text = emu::reportText(sparse, {});
  EXPECT_NE(text.find("Pool          (not recorded)"), std::string::npos) << text;
  EXPECT_NE(text.find("I/O           (not recorded)"), std::string::npos) << text;
  EXPECT_NE(text.find("LCR - divisor - FCR - IIR - MCR -"), std::string::npos) << text;
  EXPECT_EQ(text.find("0 allocations"), std::string::npos) << text;
  // Real firmware loaded the image: no address, size or relocation count.
  EXPECT_TRUE(j["image"]["load_address"].is_null());
  EXPECT_TRUE(j["image"]["relocations"].is_null());
  EXPECT_NE(text.find("address and relocations not observable"), std::string::npos) << text;
  EXPECT_EQ(text.find("at 0x0 (0 bytes"), std::string::npos) << text;
}

// Two boot records compare on what they showed, without booting again.
TEST(BootRecordCompare, RecordsCompareWithoutABoot) {
  const auto a = bootOn("host", emu::defaultScenario());
  const auto b = bootOn("efi", emu::defaultScenario());
  const auto same = emu::compareRecords(throughText(a.record), throughText(b.record));
  EXPECT_TRUE(same.identical()) << emu::comparisonText(same);
  const auto c = bootOn("efi", scenario("[consumer]\nset_debug_mask = 0x1234"));
  const auto differ = emu::compareRecords(a.record, c.record);
  ASSERT_FALSE(differ.identical());
  EXPECT_NE(differ.differences.front().find("debug_mask"), std::string::npos) << differ.differences.front();
}

// A change of any one of a node's bytes 0 to 7 is one difference, named by
// the node's field it lies in; the Next pointer compares as set or NULL.
struct NodeByteCase {
  std::size_t byte;
  std::uint8_t value;
  const char* field;  // nullptr: no difference
};

class BootRecordCompareNodeByte : public ::testing::TestWithParam<NodeByteCase> {};

TEST_P(BootRecordCompareNodeByte, EachByteOfANodeIsCompared) {
  const NodeByteCase& c = GetParam();
  const auto booted = bootOn("efi", emu::defaultScenario());
  const emu::BootRecord& a = booted.record;
  ASSERT_FALSE(a.consumer.listCalls.empty());
  ASSERT_GE(a.consumer.listCalls.front().nodes.size(), 2u);
  emu::BootRecord b = a;
  auto& node = b.consumer.listCalls.front().nodes[1];
  // A byte of the Next pointer is where the pool put the node: it may hold
  // the case's value already, and then the case changes it to another.
  const std::uint8_t value = node.bytes[c.byte] != c.value ? c.value : static_cast<std::uint8_t>(~c.value);
  node.bytes[c.byte] = value;
  const auto comparison = emu::compareRecords(a, b);
  if (c.field == nullptr) {
    EXPECT_TRUE(comparison.identical()) << emu::comparisonText(comparison);
    return;
  }
  ASSERT_EQ(comparison.differences.size(), 1u) << emu::comparisonText(comparison);
  EXPECT_TRUE(comparison.differences.front().starts_with(std::string("boot.lists[0].nodes[1].") + c.field))
      << comparison.differences.front();
}

INSTANTIATE_TEST_SUITE_P(
    Bytes, BootRecordCompareNodeByte,
    ::testing::Values(NodeByteCase{0, 0x7E, "enabled"}, NodeByteCase{1, 0x7E, "setting_count"},
                      NodeByteCase{2, 0x7E, "setting"}, NodeByteCase{3, 0x7E, "setting"},
                      NodeByteCase{4, 0x7E, "reserved"}, NodeByteCase{5, 0x7E, "reserved"},
                      NodeByteCase{6, 0x7E, "device_address"}, NodeByteCase{7, 0x7E, "device_group"},
                      // Another address is no difference: where a node lives differs between images.
                      NodeByteCase{9, 0x7E, nullptr}),
    [](const auto& info) { return "Byte" + std::to_string(info.param.byte); });

// The last node's NULL Next pointer set is a difference (the walk would go on).
TEST(BootRecordCompare, ANextPointerSetWhereItWasNullDiffers) {
  const auto booted = bootOn("host", emu::defaultScenario());
  emu::BootRecord b = booted.record;
  ASSERT_FALSE(b.consumer.listCalls.empty());
  auto& last = b.consumer.listCalls.front().nodes.back();
  ASSERT_EQ(last.next(), 0u);
  last.bytes[8] = 0x10;
  const auto comparison = emu::compareRecords(booted.record, b);
  ASSERT_EQ(comparison.differences.size(), 1u) << emu::comparisonText(comparison);
  EXPECT_NE(comparison.differences.front().find(".next"), std::string::npos) << comparison.differences.front();
}

// A section one record does not hold is named as not compared, and never
// counted as a difference or as agreement of its content.
TEST(BootRecordCompare, ASectionOneRecordLacksIsNotCompared) {
  const auto booted = bootOn("efi", emu::defaultScenario());
  emu::BootRecord sparse = booted.record;
  sparse.pool.reset();
  sparse.machine->io.reset();
  const auto comparison = emu::compareRecords(booted.record, sparse);
  EXPECT_TRUE(comparison.identical()) << emu::comparisonText(comparison);
  ASSERT_EQ(comparison.notCompared.size(), 2u) << emu::comparisonText(comparison);
  EXPECT_TRUE(comparison.notCompared[0].starts_with("boot.pool (the second record")) << comparison.notCompared[0];
  EXPECT_TRUE(comparison.notCompared[1].starts_with("boot.trace (the second record")) << comparison.notCompared[1];
  EXPECT_NE(emu::comparisonText(comparison).find("not compared: boot.pool"), std::string::npos);
}

// Each side is named by its own record, in the order given.
TEST(BootRecordCompare, EachSideIsLabelledByItsOwnRecord) {
  const auto host = bootOn("host", emu::defaultScenario());
  const auto efi = bootOn("efi", emu::defaultScenario());
  const auto comparison = emu::compareRecords({&efi.record, "efi.json"}, {&host.record, "host.json"});
  EXPECT_EQ(comparison.first.label, "efi image");
  EXPECT_EQ(comparison.second.label, "host image");
  EXPECT_NE(comparison.first.title.find("efi.json"), std::string::npos) << comparison.first.title;
  EXPECT_NE(comparison.second.title.find(host.record.image.path), std::string::npos) << comparison.second.title;
  EXPECT_TRUE(comparison.parity()) << emu::comparisonText(comparison);
  // Two boots that hung alike agree, but show no parity: one verdict says so.
  emu::BootRecord hungA = host.record;
  emu::BootRecord hungB = efi.record;
  hungA.outcome.kind = emu::OutcomeKind::Hung;
  hungB.outcome.kind = emu::OutcomeKind::Hung;
  const auto hung = emu::compareRecords(hungA, hungB);
  EXPECT_TRUE(hung.identical());
  EXPECT_FALSE(hung.parity());
  const std::string text = emu::comparisonText(hung);
  EXPECT_NE(text.find("not a parity"), std::string::npos) << text;
  EXPECT_EQ(text.find("identical"), std::string::npos) << text;
}

}  // namespace
}  // namespace qor::test
