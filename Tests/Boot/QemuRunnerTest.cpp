// Boots in real firmware: the scenario keys refused before QEMU starts, the
// platform player's scenario block, the parsing of the UART captures, the
// comparison's observables and, where QEMU and OVMF are installed, a boot.
#include "QorvrRun.h"
#include "Boot/Boot.h"
#include "Qemu/QemuBoot.h"
#include "Qemu/QemuReport.h"
#include "Record/BootRecord.h"
#include "Scenario/Scenario.h"

#include <Platform/QorPlatformScenario.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <array>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <sys/wait.h>

namespace qor::emu {
namespace {

using qor::test::CommandRun;

CommandRun qorvr(const std::string& args) { return qor::test::runQorvr(args); }

std::string fixture(const std::string& name) { return std::string(QOR_FIXTURE_DIR) + "/" + name; }

// True only when the emulator is on the PATH and both OVMF files, code and variable store, are at
// these fixed paths. The tests that boot real firmware skip themselves otherwise; the remaining
// tests here do not ask.
bool qemuInstalled() {
  return std::system("command -v qemu-system-x86_64 >/dev/null 2>&1") == 0 &&
         std::filesystem::exists("/usr/share/OVMF/OVMF_CODE_4M.fd") &&
         std::filesystem::exists("/usr/share/OVMF/OVMF_VARS_4M.fd");
}

// --- Keys real firmware cannot honour ---------------------------------------

struct RefusalCase {
  // Scenario text handed to the key check alone; no boot is made from it.
  const char* toml;
  // Dotted path of the key expected to be refused, with the port or CMOS address as part of it, as
  // in uart.0x2F8.stuck_lsr.
  const char* key;  // nullptr: accepted
};

class QemuRefusalTest : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(QemuRefusalTest, NamesTheFirstKeyRealFirmwareCannotHonour) {
  const auto& c = GetParam();
  const auto key = qemuRefusedKeyInToml(c.toml);
  if (c.key == nullptr) {
    // The message dereferences `key` only when the check fails, which is just when it holds a
    // value.
    EXPECT_FALSE(key.has_value()) << *key;
  } else {
    // Must stop the test here, since the next line dereferences the optional.
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(*key, c.key);
  }
}

// Refusal goes by single key, not by section: firmware.tpl is refused while firmware.installed is
// accepted, and CMOS address 0x10 is refused while 0x6F, 0x7A and 0x7D are accepted. The last row
// gathers accepted keys from many sections, so a key refused by mistake shows up there by name.
INSTANTIATE_TEST_SUITE_P(
    Keys, QemuRefusalTest,
    ::testing::Values(
        RefusalCase{"[faults]\npool_fail_at = 2\n", "faults.pool_fail_at"},
        RefusalCase{"[[faults.status]]\ntarget = \"CpuInfo.GetSocketRecord\"\n", "faults.status"},
        RefusalCase{"[hob]\ndebug_level = 0x40\n", "hob.debug_level"},
        RefusalCase{"[firmware]\ntpl = 8\n", "firmware.tpl"},
        RefusalCase{"[firmware]\nconfiguration_tables = false\n", "firmware.configuration_tables"},
        RefusalCase{"[uart.0x3F8]\npresent = false\n", "uart.0x3F8.present"},
        RefusalCase{"[uart.0x2F8]\nstuck_lsr = true\n", "uart.0x2F8.stuck_lsr"},
        RefusalCase{"[superio]\npresent = true\n", "superio.present"},
        RefusalCase{"[chipset]\nwindow_base = 0xFD000000\n", "chipset.window_base"},
        RefusalCase{"[machine]\nbudget_ms = 5\n", "machine.budget_ms"},
        RefusalCase{"[cmos]\n0x10 = 1\n", "cmos.0x10"},
        RefusalCase{"[platform]\nid = 0x0A2C\nvr_feature = 0\ndata_block = false\n[setup]\nProcPwrPerf = \"x\"\n"
                    "[cpu]\nsummary = false\n[[cpu.socket]]\npopulated = false\nrecord = false\n"
                    "[cmos]\n0x6F = 6\n0x7A = 1\n0x7D = 0x80\n[uart.0x3F8]\nlcr = 3\ndivisor = 1\nfcr = 1\nmcr = 3\n"
                    "[consumer]\nlist_calls = 2\nsocket_count_after_first_list = 0\nset_debug_mask = 1\n"
                    "[firmware]\ninstalled = [\"gQorCpuVrDxeProtocolGuid\"]\n",
                    nullptr}));

// Uses the same fixture with and without --compare, because the comparison must not get round the
// refusal by booting the emulator side first. Both runs must end with status 2.
TEST(QemuCommandTest, RefusesAFaultScenarioWithStatus2NamingTheKey) {
  const CommandRun run = qorvr("boot " + fixture("diag-driver-install-fails.toml") + " --on qemu");
  EXPECT_EQ(run.status, 2) << run.out;
  EXPECT_NE(run.out.find("faults.status"), std::string::npos) << run.out;
  const CommandRun compare = qorvr("boot " + fixture("diag-driver-install-fails.toml") + " --on qemu --compare");
  EXPECT_EQ(compare.status, 2) << compare.out;
}

TEST(QemuCommandTest, TraceIsNotObservableInRealFirmware) {
  const CommandRun run = qorvr("boot --on qemu --trace");
  EXPECT_EQ(run.status, 2) << run.out;
  EXPECT_NE(run.out.find("not observable"), std::string::npos) << run.out;
}

// --- The platform player's scenario block -----------------------------------

TEST(PlatformImageTest, CarriesTheScenarioInItsBlock) {
  // The setup value is given as raw bytes with an odd length and a zero in the middle, so treating
  // it as text or as whole UTF-16 units would damage it. The three sockets cover a rated one, an
  // unpopulated one and one without a record.
  Scenario s = parseScenario(
      "[platform]\nid = 0x0A2C\nvr_feature = 7\n[setup]\nProcPwrPerf_bytes = [0x4D, 0x00, 0x41]\n"
      "[[cpu.socket]]\npower = 123456\n[[cpu.socket]]\npopulated = false\n[[cpu.socket]]\nrecord = false\n"
      "[cmos]\n0x6F = 0x06\n0x7D = 0x80\n[uart.0x2F8]\nlcr = 0x1B\ndivisor = 384\nmcr = 0x0B\n"
      "[consumer]\nlist_calls = 3\nset_debug_mask = 0x42\n[firmware]\ninstalled = [\"gQorCpuVrDxeProtocolGuid\"]\n",
      "block.toml");
  const std::string image = platformImageFor(QOR_DEFAULT_PLATFORM_IMAGE, s);
  // The block has no fixed offset; it is found by its signature text within the image bytes.
  const auto at = image.find("QorPlatScenario1");
  ASSERT_NE(at, std::string::npos);
  QOR_PLATFORM_SCENARIO b;
  // Copied out instead of cast in place, as the signature may lie at an offset that does not suit
  // the structure's alignment.
  std::memcpy(&b, image.data() + at, sizeof(b));
  EXPECT_EQ(b.Size, sizeof(QOR_PLATFORM_SCENARIO));
  EXPECT_EQ(b.PlatformId, 0x0A2C);
  EXPECT_EQ(b.VrFeature, 7);
  EXPECT_EQ(b.SetupHasValue, 1);
  // Counts bytes: 4D 00 41 is 3, where a zero-terminated reading would end after 1.
  ASSERT_EQ(b.SetupValueSize, 3);
  EXPECT_EQ(b.SetupValue[2], 0x41);
  ASSERT_EQ(b.SocketCount, 3);
  EXPECT_EQ(b.SocketPower[0], 123456u);
  EXPECT_EQ(b.SocketPopulated[1], 0);
  // Socket 1 is unpopulated and still has a record: the two flags are set independently, as socket
  // 2 shows the other way round with its record missing.
  EXPECT_EQ(b.SocketRecord[1], 1);
  EXPECT_EQ(b.SocketRecord[2], 0);
  // The index is a slot, not a distance from 0x6F: address 0x7D is 14 further on but sits in slot
  // 4.
  EXPECT_EQ(b.Cmos[0], 0x06);  // 0x6F
  EXPECT_EQ(b.Cmos[4], 0x80);  // 0x7D
  // Slot 1 is the UART at 0x2F8 and slot 0 the one at 0x3F8. The scenario says nothing about
  // 0x3F8, so slot 0 must carry the defaults.
  EXPECT_EQ(b.Uart[1].Lcr, 0x1B);
  EXPECT_EQ(b.Uart[1].Divisor, 384);
  EXPECT_EQ(b.Uart[1].Mcr, 0x0B);
  EXPECT_EQ(b.Uart[0].Divisor, 12);  // the emulator's reset state
  EXPECT_EQ(b.ListCalls, 3u);
  EXPECT_EQ(b.HasSetDebugMask, 1);
  EXPECT_EQ(b.SetDebugMask, 0x42u);
  // Checked before the first entry is read, so a block with nothing installed stops the test here.
  ASSERT_EQ(b.InstalledCount, 1);
  EXPECT_TRUE(b.Installed[0] == *parseGuid("gQorCpuVrDxeProtocolGuid"));
}

// The driver's own image stands in for a wrong file: it lacks the signature, and the function must
// throw instead of returning the image unpatched.
TEST(PlatformImageTest, AnImageWithoutTheBlockIsRefused) {
  EXPECT_THROW(platformImageFor(QOR_DEFAULT_EFI_IMAGE, defaultScenario()), QemuUnavailable);
}

// --- Captures of the two UARTs ----------------------------------------------

constexpr const char* kFirmwareConsole = "\x1b[2J\x1b[01;01HBdsDxe: starting Boot0001 \"UEFI QEMU HARDDISK\"\r\n";

// Feeds hand-written captures to the parser. Console output comes first, the driver's text lies
// between the driver-begin and driver-end markers, and the observations follow as QORPLAT lines on
// the first UART.
TEST(QemuCaptureTest, SeparatesTheDriverTextFromTheConsoleAndReadsTheObservations) {
  // Ends in a bare line feed while the marker lines end in CR LF, so the parser must give the text
  // back with its own line ending untouched.
  const std::string driver = "serial text of the driver\n";
  // Numbers in these lines are hexadecimal without a prefix, and a dash marks a value that was not
  // there. Statuses are full 64-bit EFI codes, where the top bit marks an error.
  const std::string com1 = std::string(kFirmwareConsole) + "QORPLAT driver-begin\r\n" + driver +
                           "QORPLAT driver-end\r\n"
                           "QORPLAT machine pci-fc 0\r\n"
                           "QORPLAT serve entry locate 87C6B749-63CF-430D-87B8-E8CBDC8739E2 0\r\n"
                           "QORPLAT serve entry feature 16 1\r\n"
                           "QORPLAT serve entry setup 1 20 e 0 4d00610078005000650072006600 ProcPwrPerf\r\n"
                           "QORPLAT serve entry setup 0 -0 -0 8000000000000002 - (null)\r\n"
                           "QORPLAT serve entry platform-data 800000000000000e -\r\n"
                           "QORPLAT serve entry cpu-summary 0 null\r\n"
                           "QORPLAT serve entry socket-record 2 0 rating 249f0\r\n"
                           "QORPLAT serve entry socket-record - 8000000000000002 failed -\r\n"
                           "QORPLAT load 0\r\nQORPLAT start 0\r\n"
                           "QORPLAT mask-protocol 1 10000\r\nQORPLAT set-mask 0\r\nQORPLAT get-mask 0 80000046\r\n"
                           "QORPLAT get-mask-null 8000000000000002\r\nQORPLAT protocol 1\r\nQORPLAT version 10\r\n"
                           "QORPLAT list 1 0 1\r\n"
                           "QORPLAT node 1 0 0101f9fa0000c0041831670e00000000\r\n"
                           "QORPLAT node 1 1 0101f9fa0000c4040000000000000000\r\n"
                           "QORPLAT walk 1 ok\r\n"
                           "QORPLAT list 2 8000000000000007 0\r\n"
                           "QORPLAT uart 3f8 3 c c1 3\r\nQORPLAT uart 2f8 1b 180 1 0\r\nQORPLAT done\r\n";
  // The second UART carries the driver's text but none of the observations, so everything else in
  // the result has to come from the first capture.
  const std::string com2 = std::string(kFirmwareConsole) + "QORPLAT driver-begin\r\n" + driver + "QORPLAT driver-end\r\n";
  QemuBootResult r;
  parseQemuCaptures(com1, com2, r);
  EXPECT_EQ(r.driverText[0x3F8], driver);
  EXPECT_EQ(r.driverText[0x2F8], driver);
  // Only what precedes the driver-begin marker counts as console text, escape sequences included.
  EXPECT_EQ(r.firmwareConsole, kFirmwareConsole);
  EXPECT_EQ(r.pciFc, 0);
  EXPECT_EQ(r.entryStatus, EFI_SUCCESS);
  EXPECT_TRUE(r.debugMaskProtocol);
  EXPECT_EQ(r.debugMaskRevision, 0x10000u);
  EXPECT_EQ(r.setDebugMaskStatus, EFI_SUCCESS);
  EXPECT_EQ(r.debugMask, 0x80000046u);
  EXPECT_EQ(r.getDebugMaskNullStatus, EFI_INVALID_PARAMETER);
  EXPECT_TRUE(r.protocolInstalled);
  // The line says 10, which is hexadecimal and therefore 16 in decimal.
  EXPECT_EQ(r.version, 0x10u);
  ASSERT_EQ(r.listCalls.size(), 2u);
  ASSERT_EQ(r.listCalls[0].nodes.size(), 2u);
  EXPECT_TRUE(r.listCalls[0].nodes[0].inImage);
  EXPECT_FALSE(r.listCalls[0].nodes[1].inImage);
  // A node is 16 bytes. The setting is the little-endian word at bytes 2 and 3, so f9 fa reads as
  // 0xFAF9.
  EXPECT_EQ(r.listCalls[0].nodes[0].setting(), 0xFAF9);
  // The link is the last 8 bytes: 18 31 67 0e 00 00 00 00 reads as 0x0E673118, and the all-zero
  // link of the second node ends the list.
  EXPECT_NE(r.listCalls[0].nodes[0].next(), 0u);
  EXPECT_EQ(r.listCalls[0].nodes[1].next(), 0u);
  EXPECT_EQ(r.listCalls[1].status, EFI_DEVICE_ERROR);
  // A list call that failed still gets its entry, with the status and no nodes.
  EXPECT_TRUE(r.listCalls[1].nodes.empty());
  // The fields after the port are LCR, divisor, IIR and MCR, so "3 c c1 3" gives a divisor of 0xC
  // = 12 and an MCR of 3.
  EXPECT_EQ(r.uarts[0x3F8].divisor, 12);
  EXPECT_EQ(r.uarts[0x3F8].mcr, 3);
  EXPECT_EQ(r.uarts[0x2F8].lcr, 0x1B);
  EXPECT_EQ(r.uarts[0x2F8].divisor, 0x180);
  EXPECT_EQ(r.uarts[0x2F8].iir, 0x01);

  // What the platform served, as the emulated services record it.
  ASSERT_GE(r.events.size(), 8u);
  // std::get throws when the event is of another kind, so reading by index also checks that the
  // events keep the order of the captured lines.
  const auto& locate = std::get<LocateEvent>(r.events[0]);
  ASSERT_TRUE(locate.guid.has_value());
  EXPECT_TRUE(*locate.guid == *parseGuid("gPlatformInfoProtocolGuid"));
  EXPECT_EQ(locate.status, EFI_SUCCESS);
  // The captured 16 is hexadecimal, hence 22 here.
  EXPECT_EQ(std::get<FeatureEvent>(r.events[1]).featureCode, 22u);
  const auto& setup = std::get<SetupStringEvent>(r.events[2]);
  EXPECT_TRUE(setup.setupNamespace);
  EXPECT_EQ(setup.name, "ProcPwrPerf");
  // Sizes are in bytes: 0x20 = 32 offered and 0xE = 14 answered, which is the seven UTF-16 units
  // of "MaxPerf" without a terminator.
  EXPECT_EQ(setup.offeredSize, 32);
  EXPECT_EQ(setup.answeredSize, 14);
  EXPECT_EQ(setup.value, utf16Bytes("MaxPerf"));
  const auto& refused = std::get<SetupStringEvent>(r.events[3]);
  EXPECT_EQ(refused.name, "(null)");
  // The -0 in the captured line means that no size was given, which must stay distinct from an
  // offered size of 0.
  EXPECT_FALSE(refused.offeredSize.has_value());
  EXPECT_EQ(refused.status, EFI_INVALID_PARAMETER);
  EXPECT_FALSE(std::get<PlatformDataEvent>(r.events[4]).platformId.has_value());
  // Status 0 with the word null: the call succeeded and handed out a null pointer, which is not
  // the same as a failed call.
  EXPECT_TRUE(std::get<CpuSummaryEvent>(r.events[5]).nullSummary);
  const auto& socket = std::get<SocketRecordEvent>(r.events[6]);
  EXPECT_EQ(socket.index, 2u);
  EXPECT_EQ(socket.answer, SocketAnswer::Rating);
  // 0x249F0 = 150000.
  EXPECT_EQ(socket.rating, 150000u);
  EXPECT_FALSE(std::get<SocketRecordEvent>(r.events[7]).index.has_value());
  // The eight serve lines make events 0 to 7; this ninth one marks the driver's entry, after the
  // services it called.
  EXPECT_TRUE(std::holds_alternative<EntryEvent>(r.events[8]));
}

// The captures have no driver-end marker, since a driver stopped by an exception never returns to
// the player. On the first UART the text must end where the banner starts; on the second it runs
// to the end of the capture.
TEST(QemuCaptureTest, TheExceptionBannerEndsTheDriverTextOnTheFirstUart) {
  const std::string assertion = "ASSERT Feature/QorCpuVrDxe/QorCpuVrDxe.cpp(541): already installed\n";
  const std::string banner =
      "!!!! X64 Exception Type - 03(#BP - Breakpoint)  CPU Apic ID - 00000000 !!!!\r\n"
      "RIP  - 000000000DEAE541, CS  - 0000000000000038, RFLAGS - 0000000000000206\r\n";
  QemuBootResult r;
  parseQemuCaptures(std::string(kFirmwareConsole) + "QORPLAT driver-begin\r\n" + assertion + banner,
                    std::string(kFirmwareConsole) + "QORPLAT driver-begin\r\n" + assertion, r);
  EXPECT_EQ(r.driverText[0x3F8], assertion);
  EXPECT_EQ(r.driverText[0x2F8], assertion);
  // The banner is kept whole, with both lines and their CR LF endings.
  EXPECT_EQ(r.exceptionBanner, banner);
  // Registers are keyed by lower-case name and their values parsed as hexadecimal.
  EXPECT_EQ(r.bannerRegisters["rip"], 0xDEAE541u);
  EXPECT_EQ(r.bannerRegisters["rflags"], 0x206u);
  // No line reported the end of the driver, so the status stays unset instead of defaulting to
  // success.
  EXPECT_FALSE(r.entryStatus.has_value());
  EXPECT_TRUE(r.listCalls.empty());

  // Set by hand, as no QEMU run is there to supply it. The record has no kind of its own for a
  // breakpoint and files it under Crashed.
  r.outcome = QemuOutcome::Breakpoint;
  const BootRecord record = qemuBootRecord(r);
  EXPECT_EQ(record.platform, "qemu");
  EXPECT_EQ(record.outcome.kind, OutcomeKind::Crashed);
  // Taken from the banner's RIP.
  EXPECT_EQ(record.outcome.instructionPointer, 0xDEAE541u);
  EXPECT_EQ(record.machine->breakpoints, 1u);
  // The driver's whole text was out before the breakpoint, so the mark equals the length of the
  // assertion line.
  EXPECT_EQ(record.uart(0x2F8)->textAtFirstBreakpoint, assertion.size());
  // What real firmware cannot observe is left absent, not empty or zero; a zero would read as a
  // measurement. The JSON round trip below must keep that distinction.
  EXPECT_FALSE(record.pool.has_value());
  EXPECT_FALSE(record.database.has_value());
  EXPECT_FALSE(record.machine->io.has_value());
  EXPECT_TRUE(fromJson(toJson(record)) == record);
}

// --- The comparison's observables -------------------------------------------

// What the platform player would have printed for an emulated boot.
QemuBootResult asSeenInRealFirmware(const BootResult& e) {
  // Starts from a faithful copy of the emulated boot, so the caller can change single fields and
  // know that nothing else differs.
  QemuBootResult q;
  q.outcome = QemuOutcome::Ran;
  q.entryStatus = e.entryStatus;
  q.debugMaskProtocol = e.debugMaskProtocol;
  q.debugMaskRevision = e.debugMaskRevision;
  q.debugMask = e.debugMask;
  // Derived from the mask instead of copied: with a mask the read counts as successful, without
  // one as EFI_INVALID_PARAMETER.
  q.getDebugMaskStatus = e.debugMask ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
  q.setDebugMaskStatus = e.setDebugMaskStatus;
  q.getDebugMaskNullStatus = e.getDebugMaskNullStatus;
  q.protocolInstalled = e.protocolInstalled;
  q.version = e.version;
  q.listCalls = e.listCalls;
  q.events = e.record.events;
  for (std::uint16_t port : {std::uint16_t{0x3F8}, std::uint16_t{0x2F8}}) {
    const auto& u = e.machine->uart(port);
    // Keeps the low five bits of MCR, the ones a 16550 implements.
    q.uarts[port] = UartReadback{u.lcr(), u.divisor(), u.iir(), static_cast<std::uint8_t>(u.mcr() & 0x1F)};
    q.driverText[port] = u.text();
  }
  return q;
}

// Works in two stages: the untouched copy must give no differences, and after four edits there
// must be exactly four. Without the first stage the count in the second would prove nothing.
TEST(QemuObservableTest, AFaithfulRealBootIsIdenticalAndEveryChangeIsNamed) {
  Scenario s = loadScenario(fixture("qemu/two-list-calls.toml"));
  s.consumer.setDebugMask = 0x80000042;
  const BootResult e = boot(s, BootOptions{});
  const auto emulator = firmwareObservable(e.record);
  QemuBootResult q = asSeenInRealFirmware(e);
  // The helper sees only the boot result and not the scenario, so the requested mask is filled in
  // here.
  q.setDebugMaskValue = s.consumer.setDebugMask;
  EXPECT_TRUE(firmwareDifferences(emulator, firmwareObservable(qemuBootRecord(q))).empty())
      << nlohmann::json(firmwareDifferences(emulator, firmwareObservable(qemuBootRecord(q)))).dump(1);

  // Byte 2 is the low half of the little-endian setting word; the edit touches the second list
  // call only.
  q.listCalls[1].nodes[0].bytes[2] = 0xF8;      // another setting word
  q.uarts[0x2F8].divisor = 12;                   // another baud rate
  q.driverText[0x3F8] += "one more line\n";      // text the emulator did not print
  for (auto& event : q.events) {
    // get_if gives null for events of other kinds, which are left as they were.
    if (auto* feature = std::get_if<FeatureEvent>(&event)) {
      feature->answer = 0;                         // another answer served
    }
  }
  const auto differences = firmwareDifferences(emulator, firmwareObservable(qemuBootRecord(q)));
  // The differences come in the order lists, serial text, events, UART registers, not in the order
  // of the edits: the divisor was changed second and is reported last.
  ASSERT_EQ(differences.size(), 4u) << nlohmann::json(differences).dump(1);
  EXPECT_EQ(differences[0].rfind("lists[1].nodes[0]", 0), 0u) << differences[0];
  EXPECT_EQ(differences[1].rfind("serial.0x3F8", 0), 0u) << differences[1];
  // Matched by the call inside the line and not by a prefix; the feature code is printed in
  // decimal.
  EXPECT_NE(differences[2].find("IsFeatureSupported(22) -> 0"), std::string::npos) << differences[2];
  EXPECT_EQ(differences[3].rfind("uarts.0x2F8.divisor", 0), 0u) << differences[3];
}

TEST(QemuObservableTest, AnEmulatedAssertionIsComparedUpToItsBreakpoint) {
  const Scenario s = loadScenario(fixture("qemu/second-driver-copy.toml"));
  // The scenario is first adapted to a QEMU boot. A default-constructed result takes the place of
  // a real one, so no QEMU is needed.
  const BootResult e = boot(emulatorScenarioForQemu(s, QemuBootResult{}), BootOptions{});
  // Needed for the rest to mean anything: without a breakpoint there is nothing to cut the
  // observed text at.
  ASSERT_GE(e.machine->breakpoints(), 1u);
  const auto observable = firmwareObservable(e.record);
  EXPECT_TRUE(observable["stopped_at_breakpoint"].get<bool>());
  const std::string text = observable["serial"]["0x3F8"];
  EXPECT_NE(text.find("ASSERT"), std::string::npos) << text;
  // The cut falls after the complete assertion line and not in the middle of it.
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(observable["serial"]["0x2F8"], text);
  // The emulated boot can go on printing after the breakpoint, so its full text may be longer than
  // the observed part.
  EXPECT_LE(text.size(), e.machine->uart(0x3F8).text().size());
  EXPECT_FALSE(observable.contains("lists"));  // real firmware never gets there
}

// --- A boot in real firmware (where QEMU and OVMF are installed) -----------

TEST(QemuBootTest, DefaultPlatformInRealFirmwareReportsTheConsumerView) {
  if (!qemuInstalled()) {
    GTEST_SKIP() << "qemu-system-x86_64 or OVMF not installed";
  }
  const CommandRun run = qorvr("boot --on qemu --json");
  // Stops before the parse, since the output of a failed run need not be JSON.
  ASSERT_EQ(run.status, 0) << run.out;
  const auto j = nlohmann::json::parse(run.out);
  EXPECT_EQ(j["outcome"], "ran");
  EXPECT_EQ(j["status"], "EFI_SUCCESS");
  EXPECT_EQ(j["setting"], "0xFAF9");
  ASSERT_EQ(j["list"].size(), 4u);
  EXPECT_EQ(j["list"][0]["static_head"], true);
  // The last of the four nodes: its final 8 bytes, the link, are zero.
  EXPECT_EQ(j["list"][3]["bytes"], "01 01 f9 fa 00 00 cc 1c 00 00 00 00 00 00 00 00");
  // Divisor 1 is 115200 baud on a standard PC UART, and LCR 0x03 below is 8 data bits, no parity,
  // one stop bit.
  EXPECT_EQ(j["uarts"]["0x3F8"]["divisor"], 1);
  EXPECT_EQ(j["uarts"]["0x2F8"]["lcr"], "0x03");
  EXPECT_EQ(j["platform"], "qemu");
  EXPECT_TRUE(j["pool"].is_null());  // real firmware keeps no pool accounting
  EXPECT_TRUE(j["io"].is_null());
  EXPECT_EQ(j["decision"]["inputs"]["platform_id"], "0x0A21") << j["decision"].dump(1);
}

TEST(QemuBootTest, ASecondCopyOfTheDriverStopsAtItsBreakpointAfterItsTextOnBothUarts) {
  if (!qemuInstalled()) {
    GTEST_SKIP() << "qemu-system-x86_64 or OVMF not installed";
  }
  const CommandRun run = qorvr("boot " + fixture("qemu/second-driver-copy.toml") + " --on qemu --json");
  // The run ends with status 1 for the crash but still prints its full JSON report, which the
  // checks below read.
  EXPECT_EQ(run.status, 1) << run.out;
  const auto j = nlohmann::json::parse(run.out);
  EXPECT_EQ(j["outcome"], "crashed");
  EXPECT_EQ(j["qemu"]["outcome"], "breakpoint");
  EXPECT_EQ(j["breakpoints"], 1);
  EXPECT_NE(j["qemu"]["exception_banner"].get<std::string>().find("#BP - Breakpoint"), std::string::npos);
  for (const char* port : {"0x3F8", "0x2F8"}) {
    const std::string text = j["serial"][port];
    EXPECT_NE(text.find("ASSERT"), std::string::npos) << port << ": " << text;
    EXPECT_NE(text.find("already installed"), std::string::npos) << port << ": " << text;
    // The banner goes out on a serial line too, so its "!!!!" must have been split off from the
    // driver's text.
    EXPECT_EQ(text.find("!!!!"), std::string::npos) << port << ": the banner is not the driver's text";
  }
}

TEST(QemuBootTest, ABootPastItsHostTimeIsAHang) {
  if (!qemuInstalled()) {
    GTEST_SKIP() << "qemu-system-x86_64 or OVMF not installed";
  }
  // One second under software emulation is meant to run out before the boot ends. The limit is
  // given in seconds and reported in milliseconds, hence the 1000 ms below.
  const CommandRun run = qorvr("boot --on qemu --accel tcg --timeout 1 --json");
  EXPECT_EQ(run.status, 1) << run.out;
  const auto j = nlohmann::json::parse(run.out);
  EXPECT_EQ(j["outcome"], "hung");
  EXPECT_NE(j["abort_reason"].get<std::string>().find("1000 ms"), std::string::npos);
}

}  // namespace
}  // namespace qor::emu
