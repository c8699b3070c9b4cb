// Boots in real firmware: what --on qemu refuses before QEMU starts, the
// QEMU command line, the platform player's scenario block and answer
// records parsed into the boot record, the comparison's observables, and a
// few boots in QEMU with OVMF (installed by scripts/bootstrap: where they
// are missing those tests fail).
#include "QorvrRun.h"
#include "Boot/Boot.h"
#include "Qemu/QemuBoot.h"
#include "Qemu/QemuReport.h"
#include "Record/BootRecord.h"
#include "Record/CallLog.h"
#include "Report/Compare.h"
#include "Scenario/Scenario.h"

#include <Platform/QorPlatformAnswer.h>
#include <Platform/QorPlatformScenario.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include <unistd.h>

namespace qor::emu {
namespace {

using qor::test::CommandRun;

// Tests boots in real firmware in layers, from pure functions up to whole runs of the tool. The
// scenario refusal, command-line and platform-image tests call the code directly, while the option
// and boot tests start the tool through qemuQorvr and read its exit status and output. The answer
// tests write an answer port with AnswerPort, pass it with two serial captures to
// qemuRecordFromCaptures and inspect the resulting BootRecord. The comparison tests go one step
// further and derive such captures from an emulated boot, so that the two records should agree
// until a test changes one of them.
CommandRun qemuQorvr(const std::string& args) { return qor::test::runQorvr(args); }

std::string qemuFixture(const std::string& name) { return std::string(QOR_FIXTURE_DIR) + "/" + name; }

// All three must be there: the emulator on the PATH and both OVMF flash files, the code and the
// variable store. The boot tests assert on the result first, so a machine without them reports one
// clear reason instead of a failed boot.
bool qemuInstalled() {
  // The shell's own command -v does the search, so no extra tool is needed. std::system gives 0
  // only when the shell ran and found the name; the redirections keep the path it prints out of
  // the test output.
  return std::system("command -v qemu-system-x86_64 >/dev/null 2>&1") == 0 &&
         std::filesystem::exists("/usr/share/OVMF/OVMF_CODE_4M.fd") &&
         std::filesystem::exists("/usr/share/OVMF/OVMF_VARS_4M.fd");
}

constexpr const char* kQemuMissing = "qemu-system-x86_64 or OVMF is not installed (scripts/bootstrap installs them)";

// Counts newline characters, not pieces of text: "error\n" gives 1 but "error" gives 0. A check
// for exactly one line therefore also demands that the line is ended.
std::size_t lineCount(const std::string& text) {
  std::size_t lines = 0;
  for (char c : text) {
    lines += c == '\n' ? 1 : 0;
  }
  return lines;
}

// --- What --on qemu refuses, decided from the keys the file set -----------

struct QemuRefusalCase {
  // Both pointers are borrowed. They point at literals or at the c_str() of constants at namespace
  // scope, which outlive the test cases; a temporary string here would leave a case with a
  // dangling pointer.
  const char* toml;
  const char* refusal;  // a part of the refusal; nullptr: accepted
};

class QemuRefusalTest : public ::testing::TestWithParam<QemuRefusalCase> {};

// The scenario is parsed first, so a case has to be valid for parseScenario before qemuRefusal
// judges it. Cases give a part of the message only, which leaves its other wording free to change.
TEST_P(QemuRefusalTest, NamesTheFirstKeyOrLimitRealFirmwareCannotHonour) {
  const auto& c = GetParam();
  const auto refusal = qemuRefusal(parseScenario(c.toml, "refusal.toml"));
  if (c.refusal == nullptr) {
    // The streamed message is evaluated only when the expectation fails, which is just when the
    // optional holds a value, so the dereference is valid there.
    EXPECT_FALSE(refusal.has_value()) << *refusal;
  } else {
    // This has to be an ASSERT: the next line dereferences the optional and must not be reached
    // when it is empty.
    ASSERT_TRUE(refusal.has_value());
    EXPECT_NE(refusal->find(c.refusal), std::string::npos) << *refusal;
  }
}

// Each [[cpu.socket]] header appends one element to a TOML array, and an empty one is enough to
// count. manySockets(2) gives two headers with no keys beneath them; a count of 0 gives an empty
// string.
std::string manySockets(int count) {
  std::string toml;
  for (int i = 0; i < count; ++i) {
    toml += "[[cpu.socket]]\n";
  }
  return toml;
}

// Nine entries, one over the limit of 8. They all name the same protocol, so the refusal has to
// come from the length of the list and not from the number of different names. The first entry
// gets no separator, which keeps the TOML valid.
const std::string kNineInstalled =
    "[firmware]\ninstalled = [" + [] {
      std::string list;
      for (int i = 0; i < 9; ++i) {
        list += std::string(i == 0 ? "" : ", ") + "\"gQorCpuVrDxeProtocolGuid\"";
      }
      return list;
    }() + "]\n";
// 513 one-byte elements, one more than the limit of 512. The header must stay exactly "[setup]\n",
// because kAbsentSetup513 cuts that prefix off by its length and puts its own header with present
// = false in its place.
const std::string kSetup513 = "[setup]\nProcPwrPerf_bytes = [" + [] {
  std::string list;
  for (int i = 0; i < 513; ++i) {
    list += std::string(i == 0 ? "" : ",") + "1";
  }
  return list;
}() + "]\n";
// The same value in a store the platform leaves out: the player never serves it.
const std::string kAbsentSetup513 = "[setup]\npresent = false\n" + kSetup513.substr(std::string("[setup]\n").size());
// 256 characters at two bytes each in UTF-16 make 512 bytes, exactly the limit. The text form and
// the _bytes form thus probe the two sides of the same boundary.
const std::string kSetup512 = "[setup]\nProcPwrPerf = \"" + std::string(256, 'M') + "\"\n";
// Three limits reached at once, which must still be accepted: 255 sockets, a 512-byte value and 64
// list calls. It is built from kSetup512, so it has to stay below it: constants at namespace scope
// in one file are initialised in the order of their definition.
const std::string kLimits = manySockets(255) + kSetup512 + "[consumer]\nlist_calls = 64\n";

INSTANTIATE_TEST_SUITE_P(
    Keys, QemuRefusalTest,
    ::testing::Values(
        QemuRefusalCase{"[faults]\npool_fail_at = 2\n", "key faults.pool_fail_at"},
        QemuRefusalCase{"[[faults.status]]\ntarget = \"CpuInfo.GetSocketRecord\"\n", "key faults.status "},
        QemuRefusalCase{"[hob]\ndebug_level = 0x40\n", "key hob.debug_level"},
        // A key set to its default value is set all the same.
        QemuRefusalCase{"[hob]\nlist = true\n", "key hob.list"},
        QemuRefusalCase{"[firmware]\ntpl = 4\n", "key firmware.tpl"},
        QemuRefusalCase{"[firmware]\nconfiguration_tables = false\n", "key firmware.configuration_tables"},
        QemuRefusalCase{"[uart.0x3F8]\npresent = false\n", "key uart.0x3F8.present"},
        QemuRefusalCase{"[uart.0x2F8]\nstuck_lsr = true\n", "key uart.0x2F8.stuck_lsr"},
        QemuRefusalCase{"[superio]\npresent = true\n", "key superio.present"},
        QemuRefusalCase{"[chipset]\nwindow_base = 0xFD000000\n", "key chipset.window_base"},
        QemuRefusalCase{"[machine]\nbudget_ms = 5\n", "key machine.budget_ms"},
        QemuRefusalCase{"[cmos]\n0x10 = 1\n", "key cmos.0x10"},
        QemuRefusalCase{"[cmos]\n125 = 1\n0x11 = 2\n", "key cmos.0x11"},
        QemuRefusalCase{"[consumer]\nlist_calls = 2\n[hob]\nend = false\n", "key hob.end"},
        QemuRefusalCase{kNineInstalled.c_str(), "9 protocols, more than the platform player's limit of 8"},
        QemuRefusalCase{kSetup513.c_str(), "513 bytes, more than the platform player's limit of 512"},
        QemuRefusalCase{kAbsentSetup513.c_str(), nullptr},
        // An empty table sets nothing.
        QemuRefusalCase{"[faults]\n[hob]\n", nullptr},
        QemuRefusalCase{kLimits.c_str(), nullptr},
        QemuRefusalCase{"[platform]\nid = 0x0A2C\nvr_feature = 0\ndata_block = false\n[setup]\nProcPwrPerf = \"x\"\n"
                        "[cpu]\nsummary = false\n[[cpu.socket]]\npopulated = false\nrecord = false\n"
                        "[cmos]\n0x6F = 6\n0x7A = 1\n0x7D = 0x80\n[uart.0x3F8]\nlcr = 3\ndivisor = 1\nfcr = 1\nmcr = 3\n"
                        "[consumer]\nlist_calls = 2\nsocket_count_after_first_list = 0\nset_debug_mask = 1\n"
                        "[firmware]\ninstalled = [\"gQorCpuVrDxeProtocolGuid\"]\n",
                        nullptr}));

// Reading order is the parser's order, not the order of the text: consumer.list_calls comes first
// in the file and last in the list. The socket array is recorded once as cpu.socket, then by
// element for the keys inside it, so the second, empty socket adds nothing. The empty [faults]
// table adds nothing either. 0x7D keeps the spelling of the file.
TEST(ScenarioKeysSetTest, RecordsEveryKeyTheFileSetByItsPathInReadingOrder) {
  const Scenario s = parseScenario(
      "[consumer]\nlist_calls = 2\n[setup]\nProcPwrPerf = \"x\"\n[[cpu.socket]]\npower = 1\n[[cpu.socket]]\n"
      "[uart.0x2F8]\nlcr = 3\n[cmos]\n0x7D = 1\n[faults]\n",
      "keys.toml");
  const std::vector<std::string> expected = {"setup.ProcPwrPerf", "cpu.socket", "cpu.socket[0].power", "cmos.0x7D",
                                             "uart.0x2F8.lcr", "consumer.list_calls"};
  EXPECT_EQ(s.keysSet, expected);
  // A scenario that came from no file has set no key, even though its fields all hold values. That
  // is how a default is told from the same value written out.
  EXPECT_TRUE(defaultScenario().keysSet.empty());
}

// --- The command line a person gives ----------------------------------------

struct QemuOptionCase {
  const char* args;
  const char* says;  // a part of the one error line
};

class QemuOptionTest : public ::testing::TestWithParam<QemuOptionCase> {};

// Refused with exit status 2 and one line, before QEMU is looked for: the
// QEMU named here does not exist, and no refusal says so.
TEST_P(QemuOptionTest, IsRefusedWithOneLineBeforeQemuStarts) {
  const auto& c = GetParam();
  // ASSERT, because the check for "/nonexistent" below proves something only when the override is
  // in place. It has to be set before the command starts, since a child process gets its
  // environment at that moment.
  ASSERT_EQ(setenv("QORVR_QEMU", "/nonexistent/qemu-system-x86_64", 1), 0);
  const CommandRun run = qemuQorvr(c.args);
  EXPECT_EQ(run.status, 2) << run.out;
  EXPECT_EQ(lineCount(run.out), 1u) << run.out;
  EXPECT_NE(run.out.find(c.says), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("/nonexistent"), std::string::npos) << run.out;
}

// The first four give an option for real firmware without --on qemu, and --compare alone does not
// count as asking for it. Of the timeouts, 10000000000 fits in 64 bits but not in 32, while
// 99999999999999999999 is above the largest 64-bit value, 18446744073709551615, so both a range
// check and an overflow while parsing are covered, next to zero and a negative number.
INSTANTIATE_TEST_SUITE_P(
    Options, QemuOptionTest,
    ::testing::Values(
        QemuOptionCase{"boot --accel tcg", "--accel applies to a boot in real firmware"},
        QemuOptionCase{"boot --timeout 5", "--timeout applies to a boot in real firmware"},
        QemuOptionCase{"boot --keep", "--keep applies to a boot in real firmware"},
        QemuOptionCase{"boot --compare --keep", "--keep applies to a boot in real firmware"},
        QemuOptionCase{"boot --on qemu --timeline t.json", "--timeline"},
        QemuOptionCase{"boot --on qemu --compare --watchdog-ms 100", "--watchdog-ms"},
        QemuOptionCase{"boot --on qemu --timeout 10000000000", "--timeout"},
        QemuOptionCase{"boot --on qemu --timeout 99999999999999999999", "--timeout"},
        QemuOptionCase{"boot --on qemu --timeout 0", "--timeout"},
        QemuOptionCase{"boot --on qemu --timeout -5", "--timeout"},
        QemuOptionCase{"boot --on qemu --trace", "not observable"},
        QemuOptionCase{"boot --on qemu --image host", "PE32+"},
        QemuOptionCase{"boot --on qemu --accel hvf", "--accel"}));

// Runs the same scenario with and without --compare, since both ways lead to a boot in real
// firmware. The comparison must not boot the emulator and print a report before the refusal, hence
// the single line.
TEST(QemuOptionTest, AFaultScenarioIsRefusedNamingTheKey) {
  for (const char* extra : {"", " --compare"}) {
    const CommandRun run = qemuQorvr("boot " + qemuFixture("diag-driver-install-fails.toml") + " --on qemu" + extra);
    EXPECT_EQ(run.status, 2) << run.out;
    EXPECT_EQ(lineCount(run.out), 1u) << run.out;
    EXPECT_NE(run.out.find("key faults.status"), std::string::npos) << run.out;
  }
}

// The counterpart of the refusals above: with acceptable options the tool does get as far as
// looking for QEMU, and then names the path it was given. This shows that the override is read at
// all, without which the missing "/nonexistent" in those tests would mean nothing.
TEST(QemuOptionTest, AMissingQemuIsNamedWithStatus2) {
  ASSERT_EQ(setenv("QORVR_QEMU", "/nonexistent/qemu-system-x86_64", 1), 0);
  const CommandRun run = qemuQorvr("boot --on qemu");
  EXPECT_EQ(run.status, 2) << run.out;
  EXPECT_EQ(lineCount(run.out), 1u) << run.out;
  EXPECT_NE(run.out.find("/nonexistent/qemu-system-x86_64 is missing"), std::string::npos) << run.out;
}

// A KVM that cannot run the firmware, as QEMU reports it (a stand-in that
// prints what QEMU printed on such a machine): the reason is QEMU's.
TEST(QemuOptionTest, KvmThatCannotRunGivesTheReasonQemuGave) {
  ASSERT_EQ(setenv("QORVR_QEMU", qemuFixture("qemu-kvm-fails").c_str(), 1), 0);
  const CommandRun run = qemuQorvr("boot --on qemu --accel kvm");
  EXPECT_EQ(run.status, 2) << run.out;
  EXPECT_EQ(lineCount(run.out), 1u) << run.out;
  EXPECT_NE(run.out.find("KVM internal error. Suberror: 1; emulation failure"), std::string::npos) << run.out;
  // EAX= belongs to a dump of the processor's registers. Its absence shows that the reason is
  // picked out of QEMU's output and the dump is not passed on with it.
  EXPECT_EQ(run.out.find("EAX="), std::string::npos) << run.out;
}

// --- The QEMU command line --------------------------------------------------

// One option argument as QEMU reads it: key=value pairs split at a single
// ',', a doubled ',,' standing for one ',' in a value.
std::map<std::string, std::string> qemuOptionPairs(const std::string& argument) {
  // Splits first and looks for '=' afterwards, so a comma that belongs to a value is already
  // restored when the pairs are made. For example "a=1,,2,b" becomes the items "a=1,2" and "b",
  // and then a -> "1,2" and b -> "". A key given twice keeps its last value.
  std::map<std::string, std::string> pairs;
  // Starts with one empty item, so that back() is valid from the first character on.
  std::vector<std::string> items(1);
  for (std::size_t i = 0; i < argument.size(); ++i) {
    // The doubled comma must be tested before the single one, otherwise ",," would be read as two
    // separators. The extra step of i skips the second comma; four in a row therefore give two
    // commas in the value.
    if (argument[i] == ',' && i + 1 < argument.size() && argument[i + 1] == ',') {
      items.back() += ',';
      ++i;
    } else if (argument[i] == ',') {
      items.emplace_back();
    } else {
      items.back() += argument[i];
    }
  }
  for (const auto& item : items) {
    // Only the first '=' separates, so a path may hold more of them. Without one, find gives npos,
    // substr takes the whole item as the key, and the value is empty.
    const auto eq = item.find('=');
    pairs[item.substr(0, eq)] = eq == std::string::npos ? "" : item.substr(eq + 1);
  }
  return pairs;
}

// The argument after each occurrence of an option.
std::vector<std::string> qemuArgumentsOf(const std::vector<std::string>& argv, const std::string& option) {
  // The loop stops one word early so that argv[i + 1] exists. An option that is the last word has
  // no argument and is left out.
  std::vector<std::string> out;
  for (std::size_t i = 0; i + 1 < argv.size(); ++i) {
    if (argv[i] == option) {
      out.push_back(argv[i + 1]);
    }
  }
  return out;
}

class QemuCommandLineTest : public ::testing::TestWithParam<std::string> {};

// A path holding what would be options is one value of one key.
TEST_P(QemuCommandLineTest, APathCarriesNoOptionOfItsOwn) {
  // Each part gets its own file name under the same awkward folder. A mix-up between two files
  // would then show as a wrong value, not only a path that was split.
  const std::string path = GetParam();
  QemuCommandParts parts;
  parts.firmwareCode = path + "/code.fd";
  parts.firmwareVars = path + "/vars.fd";
  parts.volume = path + "/volume";
  parts.com1 = path + "/com1.txt";
  parts.com2 = path + "/com2.txt";
  parts.debugcon = path + "/debugcon.txt";
  parts.answers = path + "/answers.txt";
  const auto argv = qemuCommandLine(parts);

  // The drives are checked by position: firmware code, variable store, volume. The count is an
  // ASSERT because the indexes below rely on it.
  const auto drives = qemuArgumentsOf(argv, "-drive");
  ASSERT_EQ(drives.size(), 3u);
  const auto code = qemuOptionPairs(drives[0]);
  // Comparing the whole map is what catches a leak. If the path /tmp/a,format=qcow2,readonly=off
  // were not escaped, format would read qcow2 or a further key would appear, and the maps would
  // differ.
  EXPECT_EQ(code, (std::map<std::string, std::string>{
                      {"if", "pflash"}, {"format", "raw"}, {"unit", "0"}, {"readonly", "on"}, {"file", parts.firmwareCode}}));
  const auto vars = qemuOptionPairs(drives[1]);
  // There is no readonly key on this drive: OVMF writes its variables to this flash unit, while
  // the code in unit 0 stays read-only.
  EXPECT_EQ(vars, (std::map<std::string, std::string>{
                      {"if", "pflash"}, {"format", "raw"}, {"unit", "1"}, {"file", parts.firmwareVars}}));
  // With snapshot on, QEMU sends writes to a temporary file, so the guest cannot change the folder
  // behind the volume. The expected value has nothing between "fat:" and the path, so no option of
  // the fat drive is in use.
  const auto volume = qemuOptionPairs(drives[2]);
  EXPECT_EQ(volume, (std::map<std::string, std::string>{
                        {"file", "fat:" + parts.volume}, {"format", "raw"}, {"media", "disk"}, {"snapshot", "on"}}));

  // A set, since the order of the character devices does not matter, only that the four capture
  // files are each written to.
  std::set<std::string> captured;
  for (const auto& chardev : qemuArgumentsOf(argv, "-chardev")) {
    const auto pairs = qemuOptionPairs(chardev);
    ASSERT_EQ(pairs.size(), 3u) << chardev;
    // The back-end name stands alone in front of the first comma, so it is parsed as a key with an
    // empty value. The count is tested first because at() throws on a missing key.
    EXPECT_TRUE(pairs.count("file") == 1 && pairs.at("file").empty()) << chardev;
    captured.insert(pairs.at("path"));
  }
  EXPECT_EQ(captured, (std::set<std::string>{parts.com1, parts.com2, parts.debugcon, parts.answers}));
}

// The doubled comma in /tmp/x,,snapshot=off needs both of its commas doubled again; passed on as
// it is, it would be read as a single comma and name another folder. The others try a trailing
// comma, '=' signs and a blank, each followed by the file names the test appends.
INSTANTIATE_TEST_SUITE_P(Paths, QemuCommandLineTest,
                         ::testing::Values("/tmp/plain", "/tmp/a,format=qcow2,readonly=off",
                                           "/tmp/x,,snapshot=off", "/tmp/trailing,", "/tmp/=,=,,,id=x",
                                           "/tmp/sp ace,if=none"));

struct QemuFatCase {
  const char* directory;
  const char* refusal;  // nullptr: given, commas doubled
};

class QemuFatDirectoryTest : public ::testing::TestWithParam<QemuFatCase> {};

// QEMU's fat driver takes its own options between colons, as in fat:rw:, and doubling works for
// commas only. A folder with a ':' is thus refused instead of being read as an option, wherever
// the colon stands in the path.
TEST_P(QemuFatDirectoryTest, AColonCannotBeGivenToTheFatDrive) {
  const auto& c = GetParam();
  if (c.refusal == nullptr) {
    // Reads the result back the way QEMU would. /tmp/a,b/volume has to be returned as
    // /tmp/a,,b/volume, which the parser turns into the original path again.
    EXPECT_EQ(qemuOptionPairs("file=fat:" + qemuFatDirectory(c.directory)).at("file"),
              std::string("fat:") + c.directory);
    return;
  }
  try {
    (void)qemuFatDirectory(c.directory);
    // Reached only when the call returned normally, which means a directory with a colon was
    // accepted.
    ADD_FAILURE() << c.directory << " was given";
  } catch (const QemuRefusal& refusal) {
    EXPECT_NE(std::string(refusal.what()).find(c.refusal), std::string::npos) << refusal.what();
  }
}

INSTANTIATE_TEST_SUITE_P(Directories, QemuFatDirectoryTest,
                         ::testing::Values(QemuFatCase{"volume", nullptr}, QemuFatCase{"/tmp/a,b/volume", nullptr},
                                           QemuFatCase{"/tmp/a:rw:/volume", "holds a ':'"},
                                           QemuFatCase{"/tmp/x:/volume", "holds a ':'"},
                                           QemuFatCase{"c:volume", "holds a ':'"}));

// The explicit length of 4 matters: built from the literal alone, the string would end at the NUL
// and hold just "a". A program argument ends at its first NUL too, so such a value could not reach
// QEMU whole.
TEST(QemuCommandLineTest, AValueHoldingANulIsRefused) {
  EXPECT_THROW((void)qemuOptionValue(std::string("a\0,b", 4)), QemuRefusal);
}

// --- The platform player's scenario block -----------------------------------

TEST(PlatformImageTest, CarriesTheScenarioInItsBlock) {
  // Each value differs from its neighbours, so that a field written to the wrong slot of the block
  // shows up. The second UART is configured and the first is not, which lets the test see that an
  // untouched one keeps its defaults.
  Scenario s = parseScenario(
      "[platform]\nid = 0x0A2C\nvr_feature = 7\n[setup]\nProcPwrPerf_bytes = [0x4D, 0x00, 0x41]\n"
      "[[cpu.socket]]\npower = 123456\n[[cpu.socket]]\npopulated = false\n[[cpu.socket]]\nrecord = false\n"
      "[cmos]\n0x6F = 0x06\n0x7D = 0x80\n[uart.0x2F8]\nlcr = 0x1B\ndivisor = 384\nmcr = 0x0B\n"
      "[consumer]\nlist_calls = 3\nset_debug_mask = 0x42\n[firmware]\ninstalled = [\"gQorCpuVrDxeProtocolGuid\"]\n",
      "block.toml");
  const std::string image = platformImageFor(QOR_DEFAULT_PLATFORM_IMAGE, s);
  // The block is found by its 16-character signature, not by a fixed offset, so the platform image
  // may change its layout. The signature opens the structure, which is why the copy starts at the
  // position found.
  const auto at = image.find("QorPlatScenario1");
  ASSERT_NE(at, std::string::npos);
  QOR_PLATFORM_SCENARIO b;
  // Copied out instead of accessed through a cast pointer, because an offset inside a string need
  // not be aligned for the structure.
  std::memcpy(&b, image.data() + at, sizeof(b));
  EXPECT_EQ(b.Size, sizeof(QOR_PLATFORM_SCENARIO));
  EXPECT_EQ(b.PlatformId, 0x0A2C);
  EXPECT_EQ(b.VrFeature, 7);
  EXPECT_EQ(b.SetupHasValue, 1);
  // The value is 4D 00 41. Its zero byte in the middle would cut it to one byte if it were handled
  // as a C string; a size of 3 and 0x41 in the last place show that it was not.
  ASSERT_EQ(b.SetupValueSize, 3);
  EXPECT_EQ(b.SetupValue[2], 0x41);
  ASSERT_EQ(b.SocketCount, 3);
  EXPECT_EQ(b.SocketPower[0], 123456u);
  // Populated and record are separate flags. Socket 1 is unpopulated but keeps its record flag,
  // socket 2 has the record flag cleared.
  EXPECT_EQ(b.SocketPopulated[1], 0);
  EXPECT_EQ(b.SocketRecord[1], 1);
  EXPECT_EQ(b.SocketRecord[2], 0);
  EXPECT_EQ(b.Cmos[0], 0x06);  // 0x6F
  EXPECT_EQ(b.Cmos[4], 0x80);  // 0x7D
  EXPECT_EQ(b.Uart[1].Lcr, 0x1B);
  EXPECT_EQ(b.Uart[1].Divisor, 384);
  EXPECT_EQ(b.Uart[1].Mcr, 0x0B);
  EXPECT_EQ(b.Uart[0].Divisor, 12);  // the emulator's reset state
  EXPECT_EQ(b.ListCalls, 3u);
  // The flag stands beside the value so that a mask of 0 can be told from no SetDebugMask call at
  // all.
  EXPECT_EQ(b.HasSetDebugMask, 1);
  EXPECT_EQ(b.SetDebugMask, 0x42u);
  ASSERT_EQ(b.InstalledCount, 1);
  EXPECT_TRUE(b.Installed[0] == *parseGuid("gQorCpuVrDxeProtocolGuid"));
}

// The driver's own image is a valid file but carries no scenario block. Here the error is
// QemuUnavailable, not the QemuRefusal used for values that cannot be given to QEMU; callers can
// tell the two apart.
TEST(PlatformImageTest, AnImageWithoutTheBlockIsRefused) {
  EXPECT_THROW(platformImageFor(QOR_DEFAULT_EFI_IMAGE, defaultScenario()), QemuUnavailable);
}

// --- The player's answer records --------------------------------------------

template <typename T>
std::string qemuPayload(const T& value) {
  return std::string(reinterpret_cast<const char*>(&value), sizeof(value));
}

// The answer port as the player writes it, record by record.
class AnswerPort {
 public:
  // Numbers records from 0 in the order they are added, so a test that needs a gap must remove a
  // finished line afterwards. The bytes in more follow the fixed structure directly; the structure
  // itself has to hold the sizes needed to take them apart. Returning the port allows chained
  // calls.
  template <typename T>
  AnswerPort& add(QOR_PLATFORM_ANSWER_TAG tag, T value, const std::string& more = {}) {
    text_ += qemuAnswerLine(static_cast<std::uint16_t>(tag), sequence_++, qemuPayload(value) + more);
    return *this;
  }
  AnswerPort& status(QOR_PLATFORM_ANSWER_TAG tag, EFI_STATUS status) {
    QOR_PLATFORM_ANSWER_STATUS s{};
    s.Status = status;
    return add(tag, s);
  }
  // Records is read before add() numbers the Done record, so it counts the records in front of it
  // and not itself. After three records, numbered 0 to 2, Done is number 3 and says 3. Nothing may
  // be added after it.
  AnswerPort& done() {
    QOR_PLATFORM_ANSWER_DONE d{};
    d.Records = sequence_;
    return add(QorAnswerDone, d);
  }
  [[nodiscard]] const std::string& text() const { return text_; }

 private:
  std::string text_;
  // Both the number of the next record and the count of those written so far.
  std::uint32_t sequence_ = 0;
};

std::string utf16Of(const std::string& text) {
  const auto bytes = utf16Bytes(text);
  return std::string(bytes.begin(), bytes.end());
}

// Packs one GetString answer: the structure, then the value, then the name. Each optional becomes
// a flag and a number, with 0 where it is empty. The answered size is given apart from the value
// because a buffer that is too small reports the size needed, 14 for MaxPerf, and delivers no
// bytes.
AnswerPort& addSetup(AnswerPort& port, Phase phase, const std::string& name, std::optional<std::uint16_t> offered,
                     std::optional<std::uint16_t> answered, EFI_STATUS status, const std::string& value,
                     bool setupNamespace = true) {
  QOR_PLATFORM_ANSWER_SETUP s{};
  s.Phase = phase == Phase::Consumer ? QOR_PLATFORM_PHASE_CONSUMER : QOR_PLATFORM_PHASE_ENTRY;
  s.SetupNamespace = setupNamespace ? 1 : 0;
  s.HasOffered = offered ? 1 : 0;
  s.Offered = offered.value_or(0);
  s.HasAnswered = answered ? 1 : 0;
  s.Answered = answered.value_or(0);
  s.Status = status;
  s.ValueSize = static_cast<UINT32>(value.size());
  // The name "(null)" stands for a NULL pointer and is sent as a flag with no characters, so the
  // text itself never appears in the payload.
  s.NameNull = name == "(null)" ? 1 : 0;
  const std::string units = s.NameNull != 0 ? std::string() : utf16Of(name);
  // The value is measured in bytes but the name in UTF-16 units: ProcPwrPerf is 11 units and takes
  // 22 bytes. Mixing the two up would shift where the name ends.
  s.NameLength = static_cast<UINT32>(units.size() / 2);
  return port.add(QorAnswerSetup, s, value + units);
}

// Takes all 16 bytes of a node. Callers may list fewer, as the rest of a std::array is then zero;
// zeros in the last eight bytes make it the end of the list.
QOR_PLATFORM_ANSWER_NODE nodeAnswer(std::uint32_t call, std::uint32_t index, const std::array<std::uint8_t, 16>& bytes) {
  QOR_PLATFORM_ANSWER_NODE n{};
  n.Call = call;
  n.Index = index;
  std::memcpy(n.Bytes, bytes.data(), bytes.size());
  return n;
}

// Text the firmware prints before the driver starts, terminal control codes included. It has to
// end up in the record's firmwareConsole and stay out of the text of either UART.
constexpr const char* kFirmwareConsole = "\x1b[2J\x1b[01;01HBdsDxe: starting Boot0001 \"UEFI QEMU HARDDISK\"\r\n";

// Sends one exchange with nearly each kind of record through the parser, then checks the record
// field by field, its events and its call log. Some answers are failures on purpose, to see that
// they are kept as missing values and not as zeros.
TEST(QemuAnswerTest, EveryRecordLandsInTheBootRecord) {
  AnswerPort port;
  port.add(QorAnswerMachine, QOR_PLATFORM_ANSWER_MACHINE{.PciFc = 4, .Reserved = {}});
  QOR_PLATFORM_ANSWER_LOCATE locate{};
  locate.HasGuid = 1;
  locate.Guid = *parseGuid("gPlatformInfoProtocolGuid");
  port.add(QorAnswerLocate, locate);
  port.add(QorAnswerFeature, QOR_PLATFORM_ANSWER_FEATURE{.Phase = 0, .Answer = 1, .Reserved = {}, .FeatureCode = 22});
  addSetup(port, Phase::Entry, "ProcPwrPerf", 32, 14, EFI_SUCCESS, utf16Of("MaxPerf"));
  addSetup(port, Phase::Entry, "(null)", std::nullopt, std::nullopt, EFI_INVALID_PARAMETER, "");
  port.add(QorAnswerPlatformData, QOR_PLATFORM_ANSWER_PLATFORM_DATA{.Phase = 0, .HasPlatformId = 0, .PlatformId = 0,
                                                                    .Reserved = {}, .Status = EFI_NOT_FOUND});
  port.add(QorAnswerCpuSummary, QOR_PLATFORM_ANSWER_CPU_SUMMARY{.Phase = 0, .Answer = QOR_PLATFORM_SUMMARY_NULL,
                                                                .SocketCount = 0, .Reserved = {}, .Status = 0});
  port.add(QorAnswerSocketRecord,
           QOR_PLATFORM_ANSWER_SOCKET_RECORD{.Phase = 0, .HasIndex = 1, .Answer = QOR_PLATFORM_SOCKET_RATING,
                                             .Reserved = {}, .Index = 2, .Reserved2 = 0, .Status = 0, .Rating = 150000});
  port.add(QorAnswerSocketRecord,
           QOR_PLATFORM_ANSWER_SOCKET_RECORD{.Phase = 0, .HasIndex = 0, .Answer = QOR_PLATFORM_SOCKET_FAILED,
                                             .Reserved = {}, .Index = 0, .Reserved2 = 0,
                                             .Status = EFI_INVALID_PARAMETER, .Rating = 0});
  port.status(QorAnswerLoad, EFI_SUCCESS).status(QorAnswerStart, EFI_SUCCESS);
  port.add(QorAnswerMaskProtocol, QOR_PLATFORM_ANSWER_MASK_PROTOCOL{.Present = 1, .Reserved = {}, .Revision = 0x10000});
  port.add(QorAnswerSetMask, QOR_PLATFORM_ANSWER_MASK{.Status = 0, .Value = 0x42});
  // The value read back differs from the 0x42 set just before, so the check of consumer.debugMask
  // below can tell which of the two records it was taken from.
  port.add(QorAnswerGetMask, QOR_PLATFORM_ANSWER_MASK{.Status = 0, .Value = 0x80000046});
  port.status(QorAnswerGetMaskNull, EFI_INVALID_PARAMETER);
  port.add(QorAnswerProtocol, QOR_PLATFORM_ANSWER_PROTOCOL{.Present = 1, .Reserved = {}});
  port.add(QorAnswerVersion, QOR_PLATFORM_ANSWER_VERSION{.Version = 0x10, .Reserved = 0});
  port.add(QorAnswerList, QOR_PLATFORM_ANSWER_LIST{.Call = 1, .HeadInImage = 1, .Reserved = {}, .Status = 0});
  // Bytes 2 and 3, F9 FA, are the setting word 0xFAF9 in little-endian order. The last eight bytes
  // hold the link: 18 31 67 0E followed by zeros is the address 0x0E673118, while the next node
  // leaves them zero and ends the list.
  port.add(QorAnswerNode, nodeAnswer(1, 0, {0x01, 0x01, 0xF9, 0xFA, 0, 0, 0xC0, 0x04, 0x18, 0x31, 0x67, 0x0E}));
  port.add(QorAnswerNode, nodeAnswer(1, 1, {0x01, 0x01, 0xF9, 0xFA, 0, 0, 0xC4, 0x04}));
  port.add(QorAnswerWalk, QOR_PLATFORM_ANSWER_WALK{.Call = 1, .Ended = 1, .Reserved = {}, .Limit = 1024, .Reserved2 = 0});
  port.add(QorAnswerList,
           QOR_PLATFORM_ANSWER_LIST{.Call = 2, .HeadInImage = 0, .Reserved = {}, .Status = EFI_DEVICE_ERROR});
  port.add(QorAnswerUart, QOR_PLATFORM_ANSWER_UART{.Base = 0x3F8, .Divisor = 12, .Lcr = 3, .Iir = 0xC1, .Mcr = 3,
                                                   .Reserved = 0});
  port.add(QorAnswerUart, QOR_PLATFORM_ANSWER_UART{.Base = 0x2F8, .Divisor = 0x180, .Lcr = 0x1B, .Iir = 1, .Mcr = 0,
                                                   .Reserved = 0});
  port.done();

  const std::string driver = "serial text of the driver\n";
  // The markers of the player enclose the driver's text. Whatever comes before driver-begin is
  // firmware console output, and the marker lines with their carriage returns belong to neither.
  const std::string com = std::string(kFirmwareConsole) + "QORPLAT driver-begin\r\n" + driver + "QORPLAT driver-end\r\n";
  const BootRecord r = qemuRecordFromCaptures(QemuCaptures{com, com, port.text()}, QemuStop::Done, "");
  EXPECT_EQ(r.platform, "qemu");
  EXPECT_EQ(r.outcome.kind, OutcomeKind::Ran);
  EXPECT_EQ(r.uart(0x3F8)->text, driver);
  EXPECT_EQ(r.uart(0x2F8)->text, driver);
  ASSERT_TRUE(r.qemu.has_value());
  EXPECT_EQ(r.qemu->firmwareConsole, kFirmwareConsole);
  EXPECT_EQ(r.qemu->pciFc, 4);
  EXPECT_EQ(r.qemu->loadStatus, EFI_SUCCESS);
  // The Done record is included: 24 answers and Done itself make 25.
  EXPECT_EQ(r.qemu->answerRecords, 25u);
  EXPECT_EQ(r.entryStatus, EFI_SUCCESS);
  EXPECT_TRUE(r.consumer.debugMaskProtocol);
  EXPECT_EQ(r.consumer.debugMaskRevision, 0x10000u);
  EXPECT_EQ(r.consumer.debugMask, 0x80000046u);
  EXPECT_TRUE(r.consumer.protocolInstalled);
  EXPECT_EQ(r.consumer.version, 0x10u);
  ASSERT_EQ(r.consumer.listCalls.size(), 2u);
  ASSERT_EQ(r.consumer.listCalls[0].nodes.size(), 2u);
  // HeadInImage describes the first node only, so the second one of the same list is not marked as
  // being in the image.
  EXPECT_TRUE(r.consumer.listCalls[0].nodes[0].inImage);
  EXPECT_FALSE(r.consumer.listCalls[0].nodes[1].inImage);
  EXPECT_EQ(r.consumer.listCalls[0].nodes[0].setting(), 0xFAF9);
  EXPECT_NE(r.consumer.listCalls[0].nodes[0].next(), 0u);
  EXPECT_EQ(r.consumer.listCalls[0].nodes[1].next(), 0u);
  // The failed call stays in the list with its status and no nodes, and later calls keep their
  // position.
  EXPECT_EQ(r.consumer.listCalls[1].status, EFI_DEVICE_ERROR);
  EXPECT_TRUE(r.consumer.listCalls[1].nodes.empty());
  EXPECT_EQ(r.uart(0x3F8)->divisor, 12);
  EXPECT_EQ(r.uart(0x3F8)->mcr, 3);
  EXPECT_EQ(r.uart(0x2F8)->lcr, 0x1B);
  EXPECT_EQ(r.uart(0x2F8)->divisor, 0x180);
  EXPECT_EQ(r.uart(0x2F8)->iir, 0x01);
  // The exchange ended with Done, so no breakpoint was hit. The count is a known 0, not an absent
  // value.
  EXPECT_EQ(r.machine->breakpoints, 0u);

  // What the platform served, as the emulated services record it.
  ASSERT_EQ(r.events.size(), 15u);
  // 25 records give 15 events: eight services called by the driver, the entry, three mask calls,
  // one GetVersion and two list calls. Records such as Load, Machine, the nodes, the walk, the
  // UARTs and Done fill fields of the record instead. The fixed positions below rely on events
  // keeping the order of the records.
  const auto& located = std::get<LocateEvent>(r.events[0]);
  EXPECT_TRUE(*located.guid == *parseGuid("gPlatformInfoProtocolGuid"));
  EXPECT_EQ(located.status, EFI_SUCCESS);
  EXPECT_EQ(std::get<FeatureEvent>(r.events[1]).featureCode, 22u);
  const auto& setup = std::get<SetupStringEvent>(r.events[2]);
  EXPECT_TRUE(setup.setupNamespace);
  EXPECT_EQ(setup.name, "ProcPwrPerf");
  EXPECT_EQ(setup.offeredSize, 32);
  EXPECT_EQ(setup.answeredSize, 14);
  EXPECT_EQ(setup.value, utf16Bytes("MaxPerf"));
  const auto& refused = std::get<SetupStringEvent>(r.events[3]);
  EXPECT_EQ(refused.name, "(null)");
  EXPECT_FALSE(refused.offeredSize.has_value());
  EXPECT_EQ(refused.status, EFI_INVALID_PARAMETER);
  EXPECT_FALSE(std::get<PlatformDataEvent>(r.events[4]).platformId.has_value());
  EXPECT_TRUE(std::get<CpuSummaryEvent>(r.events[5]).nullSummary);
  const auto& socket = std::get<SocketRecordEvent>(r.events[6]);
  EXPECT_EQ(socket.index, 2u);
  EXPECT_EQ(socket.answer, SocketAnswer::Rating);
  EXPECT_EQ(socket.rating, 150000u);
  EXPECT_FALSE(std::get<SocketRecordEvent>(r.events[7]).index.has_value());
  // Made from the Start record. It closes the driver's entry, and the mask and consumer calls
  // follow it.
  EXPECT_TRUE(std::holds_alternative<EntryEvent>(r.events[8]));
  EXPECT_TRUE(std::get<DebugMaskEvent>(r.events[9]).set);
  EXPECT_EQ(std::get<DebugMaskEvent>(r.events[9]).value, 0x42u);
  EXPECT_TRUE(std::get<DebugMaskEvent>(r.events[11]).nullOut);
  EXPECT_EQ(std::get<ConsumerCallEvent>(r.events[12]).call, "GetVersion");
  EXPECT_EQ(std::get<ConsumerCallEvent>(r.events[13]).call, "GetVrSettingList");
  // The round trip through JSON must lose nothing, including the difference between an absent
  // value and a zero.
  EXPECT_TRUE(fromJson(toJson(r)) == r);
  EXPECT_TRUE(decodeRecord(encodeRecord(r)) == r);  // as a boot process hands it over

  // Its call log, rendered as an emulator boot's is.
  const std::vector<std::string> calls = {
      "== entry",
      "LocateProtocol(gPlatformInfoProtocolGuid) -> EFI_SUCCESS",
      "PlatformInfo.IsFeatureSupported(22) -> 1",
      "SetupString.GetString(ProcPwrPerf, size 32) -> EFI_SUCCESS (14 bytes)",
      "SetupString.GetString -> EFI_INVALID_PARAMETER",
      "PlatformInfo.GetPlatformData -> EFI_NOT_FOUND (no data block)",
      "CpuInfo.GetCpuSummary -> EFI_SUCCESS (NULL summary)",
      "CpuInfo.GetSocketRecord(2) -> EFI_SUCCESS (PowerRating 150000)",
      "CpuInfo.GetSocketRecord -> EFI_INVALID_PARAMETER",
      "== consumer",
  };
  // Just the services the platform served get a line, under a heading for each phase. The
  // consumer's calls into the driver, such as GetVersion, leave the consumer heading with nothing
  // beneath it.
  EXPECT_EQ(callLog(r.events), calls);
  EXPECT_EQ(toJson(r).at("calls"), nlohmann::json(calls));
}

// Each way the player's GetString ends is the line the emulator's store
// logs for it: the player says only the status, the sizes and whether it
// asked in the setup namespace, which is enough to tell a NULL buffer from
// a NULL argument.
TEST(QemuAnswerTest, EachGetStringAnswerIsTheEmulatorsLine) {
  struct SetupCase {
    const char* name;
    std::function<void(AnswerPort&)> add;
    const char* line;
  };
  // Three cases share EFI_INVALID_PARAMETER and are told apart by the rest of the record. A name
  // that is present, asked for in the setup namespace, leaves the buffer as the one thing that can
  // have been NULL. With another namespace or without a name the cause is not certain, and the
  // line gives no reason.
  const SetupCase cases[] = {
      {"Served", [](AnswerPort& p) { addSetup(p, Phase::Entry, "ProcPwrPerf", 32, 14, EFI_SUCCESS, utf16Of("MaxPerf")); },
       "SetupString.GetString(ProcPwrPerf, size 32) -> EFI_SUCCESS (14 bytes)"},
      {"TooSmall", [](AnswerPort& p) { addSetup(p, Phase::Entry, "ProcPwrPerf", 4, 14, EFI_BUFFER_TOO_SMALL, ""); },
       "SetupString.GetString(ProcPwrPerf, size 4) -> EFI_BUFFER_TOO_SMALL (needs 14)"},
      {"NotFound",
       [](AnswerPort& p) { addSetup(p, Phase::Entry, "ProcPwrPerf", 32, std::nullopt, EFI_NOT_FOUND, "", false); },
       "SetupString.GetString(ProcPwrPerf, size 32) -> EFI_NOT_FOUND"},
      {"NullBuffer",
       [](AnswerPort& p) { addSetup(p, Phase::Entry, "ProcPwrPerf", 32, std::nullopt, EFI_INVALID_PARAMETER, ""); },
       "SetupString.GetString -> EFI_INVALID_PARAMETER (NULL buffer)"},
      {"NullNamespace",
       [](AnswerPort& p) {
         // The final false, for the namespace, is the one difference from the NullBuffer case
         // above, and it alone must remove the "(NULL buffer)" note.
         addSetup(p, Phase::Entry, "ProcPwrPerf", 32, std::nullopt, EFI_INVALID_PARAMETER, "", false);
       },
       "SetupString.GetString -> EFI_INVALID_PARAMETER"},
      {"NullName",
       [](AnswerPort& p) { addSetup(p, Phase::Entry, "(null)", 32, std::nullopt, EFI_INVALID_PARAMETER, ""); },
       "SetupString.GetString -> EFI_INVALID_PARAMETER"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AnswerPort port;
    port.add(QorAnswerMachine, QOR_PLATFORM_ANSWER_MACHINE{.PciFc = 4, .Reserved = {}});
    c.add(port);
    port.done();
    const BootRecord r = qemuRecordFromCaptures(QemuCaptures{"", "", port.text()}, QemuStop::Done, "");
    // Compares the whole log, so an additional line fails the test as well as a different one.
    EXPECT_EQ(callLog(r.events), (std::vector<std::string>{"== entry", c.line}));
  }
}

// However long: a 512-byte value, a long name, 255 sockets and 64 list
// calls of 255 nodes each arrive whole.
TEST(QemuAnswerTest, LongAnswersArriveWhole) {
  AnswerPort port;
  const std::string value(512, '\x4D');
  // 311 characters, so 622 bytes in UTF-16. Together with the 512-byte value this makes a single
  // long record, while the loops below make many short ones.
  const std::string name = "ProcPwrPerf" + std::string(300, 'x');
  addSetup(port, Phase::Entry, name, 600, 512, EFI_SUCCESS, value);
  for (std::uint32_t i = 0; i < 255; ++i) {
    port.add(QorAnswerSocketRecord,
             QOR_PLATFORM_ANSWER_SOCKET_RECORD{.Phase = 0, .HasIndex = 1, .Answer = QOR_PLATFORM_SOCKET_RATING,
                                               .Reserved = {}, .Index = i, .Reserved2 = 0, .Status = 0,
                                               .Rating = 100000u + i});
  }
  port.status(QorAnswerStart, EFI_SUCCESS);
  // Calls are numbered from 1 and nodes from 0. Each node carries its own index in byte 2 and its
  // call in byte 3, so a node that was lost, repeated or filed under another call can be
  // recognised. With the sockets and the single records this makes 16706 records in all.
  for (std::uint32_t call = 1; call <= 64; ++call) {
    port.add(QorAnswerList, QOR_PLATFORM_ANSWER_LIST{.Call = call, .HeadInImage = 0, .Reserved = {}, .Status = 0});
    for (std::uint32_t i = 0; i < 255; ++i) {
      port.add(QorAnswerNode, nodeAnswer(call, i, {1, 1, static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(call)}));
    }
    port.add(QorAnswerWalk, QOR_PLATFORM_ANSWER_WALK{.Call = call, .Ended = 1, .Reserved = {}, .Limit = 1024,
                                                     .Reserved2 = 0});
  }
  port.done();
  ASSERT_GT(port.text().size(), 1u << 20);  // far past what one console buffer held

  const BootRecord r = qemuRecordFromCaptures(QemuCaptures{"", "", port.text()}, QemuStop::Done, "");
  const auto setups = r.eventsOf<SetupStringEvent>();
  ASSERT_EQ(setups.size(), 1u);
  EXPECT_EQ(setups[0].name, name);
  EXPECT_EQ(setups[0].value, std::vector<std::uint8_t>(value.begin(), value.end()));
  const auto sockets = r.eventsOf<SocketRecordEvent>();
  ASSERT_EQ(sockets.size(), 255u);
  EXPECT_EQ(sockets[254].rating, 100254u);
  ASSERT_EQ(r.consumer.listCalls.size(), 64u);
  for (const auto& call : r.consumer.listCalls) {
    ASSERT_EQ(call.nodes.size(), 255u);
  }
  // The last node of the last call: index 254 from call 64. Finding both numbers here shows that
  // the end of the long exchange arrived in its place.
  EXPECT_EQ(r.consumer.listCalls[63].nodes[254].bytes[2], 254);
  EXPECT_EQ(r.consumer.listCalls[63].nodes[254].bytes[3], 64);
}

// One way to spoil a good exchange and the part of the error that has to name it. The damage is a
// function of the text, so that the cases follow the record format when it changes, with no copies
// of encoded lines in the test.
struct NotWholeCase {
  const char* name;
  std::function<std::string(const std::string&)> damage;  // the whole answer capture, damaged
  QemuStop stop;
  const char* says;
};

class QemuAnswerNotWholeTest : public ::testing::TestWithParam<NotWholeCase> {};

// Four lines that the damage cases index: 0 is Load, 1 Start, 2 Protocol and 3 Done, which says 3
// records. A record added here would move these indexes and change the numbers in the expected
// messages.
std::string wholeExchange() {
  AnswerPort port;
  port.status(QorAnswerLoad, EFI_SUCCESS).status(QorAnswerStart, EFI_SUCCESS);
  port.add(QorAnswerProtocol, QOR_PLATFORM_ANSWER_PROTOCOL{.Present = 1, .Reserved = {}});
  return port.done().text();
}

// getline drops the newline and the loop puts it back, so that joining all the pieces gives the
// text again. A last line without a newline would gain one; the whole exchange has none.
std::vector<std::string> qemuLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line + "\n");
  }
  return lines;
}

// The parser must throw instead of returning a record with holes, which a comparison could take
// for a difference in the driver. An exception of another type is not caught here and fails the
// test too.
TEST_P(QemuAnswerNotWholeTest, IsNeverTakenForAWholeExchange) {
  const auto& c = GetParam();
  try {
    (void)qemuRecordFromCaptures(QemuCaptures{"", "", c.damage(wholeExchange())}, c.stop, "");
    ADD_FAILURE() << c.name << ": taken as whole";
  } catch (const QemuUnavailable& error) {
    EXPECT_NE(std::string(error.what()).find(c.says), std::string::npos) << c.name << ": " << error.what();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Damage, QemuAnswerNotWholeTest,
    ::testing::Values(
        NotWholeCase{"a record missing",
                     [](const std::string& t) {
                       // Leaves the numbers 0, 2 and 3. The gap is one record wide, hence "1 to
                       // 1".
                       auto l = qemuLines(t);
                       return l[0] + l[2] + l[3];
                     },
                     QemuStop::Done, "records 1 to 1 are missing"},
        NotWholeCase{"the last record cut", [](const std::string& t) { return t.substr(0, t.size() - 6); },
                     QemuStop::Done, "no last record"},
        NotWholeCase{"a record cut inside",
                     [](const std::string& t) {
                       auto l = qemuLines(t);
                       // Removes the newline and four hex digits, which are two bytes, then ends
                       // the line again. The record still announces its 8-byte status but holds 6,
                       // so the length check has to notice what the line ending no longer shows.
                       return l[0] + l[1].substr(0, l[1].size() - 5) + "\n" + l[2] + l[3];
                     },
                     QemuStop::Done, "says 8 bytes and holds 6"},
        NotWholeCase{"a line that is no record", [](const std::string& t) { return "BdsDxe: hello\n" + t; },
                     QemuStop::Done, "not an answer record"},
        NotWholeCase{"a digit that is not hex",
                     [](const std::string& t) {
                       std::string d = t;
                       // Index 5 lies behind "QA " within the hex digits. The stop is a breakpoint
                       // on purpose: there a last line without its end is tolerated, but a
                       // finished line that is damaged still is not.
                       d[5] = 'g';
                       return d;
                     },
                     QemuStop::Breakpoint, "not whole hexadecimal"},
        NotWholeCase{"no Done record", [](const std::string& t) {
                       // Each remaining line is whole and in sequence, so just the absence of Done
                       // shows that the exchange is incomplete.
                       auto l = qemuLines(t);
                       return l[0] + l[1] + l[2];
                     },
                     QemuStop::Done, "no last record"},
        NotWholeCase{"a Done record counting more",
                     [](const std::string& t) {
                       auto l = qemuLines(t);
                       // The Done record has the right number, 3, but claims 9 records. No gap is
                       // visible in the numbering, so only this count can show the loss.
                       return l[0] + l[1] + l[2] +
                              qemuAnswerLine(QorAnswerDone, 3, qemuPayload(QOR_PLATFORM_ANSWER_DONE{.Records = 9,
                                                                                                  .Reserved = 0}));
                     },
                     QemuStop::Done, "it wrote 9 records, 3 arrived"},
        NotWholeCase{"a payload of another layout",
                     [](const std::string& t) {
                       auto l = qemuLines(t);
                       // The record is well formed and has the expected number, 1; only its
                       // payload does not fit the layout that belongs to its tag.
                       return l[0] + qemuAnswerLine(QorAnswerStart, 1, "abc") + l[2] + l[3];
                     },
                     QemuStop::Done, "holds 3 bytes, not the 8 of its layout"}),
    [](const ::testing::TestParamInfo<NotWholeCase>& info) {
      // GoogleTest accepts just letters, digits and underscores in the name of a parameterised
      // test, so "a record missing" becomes a_record_missing. The names must also stay distinct
      // after this replacement.
      std::string name;
      for (char c : std::string(info.param.name)) {
        // The cast is needed because std::isalnum is undefined for negative values, which a plain
        // char can hold.
        name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
      }
      return name;
    });

// A boot stopped at a breakpoint: the last line the stop cut is no record,
// the banner ends the driver's text on the first UART.
TEST(QemuAnswerTest, TheExceptionBannerEndsTheDriverTextAndTheCutLineIsLeftOut) {
  const std::string assertion = "ASSERT Feature/QorCpuVrDxe/QorCpuVrDxe.cpp(541): already installed\n";
  const std::string banner =
      "!!!! X64 Exception Type - 03(#BP - Breakpoint)  CPU Apic ID - 00000000 !!!!\r\n"
      "RIP  - 000000000DEAE541, CS  - 0000000000000038, RFLAGS - 0000000000000206\r\n";
  AnswerPort port;
  port.status(QorAnswerLoad, EFI_SUCCESS);
  // Adds the beginning of a second record without a newline, as a stop in the middle of a write
  // leaves it. It must be neither an error nor a record, so the count below stays 1.
  const std::string answers = port.text() + "QA 0300";
  // Only the first UART carries the exception banner, and neither has the driver-end marker. The
  // driver's text must therefore end at the banner on one port and at the end of the capture on
  // the other, and come out the same.
  const BootRecord r = qemuRecordFromCaptures(
      QemuCaptures{std::string(kFirmwareConsole) + "QORPLAT driver-begin\r\n" + assertion + banner,
                   std::string(kFirmwareConsole) + "QORPLAT driver-begin\r\n" + assertion, answers},
      QemuStop::Breakpoint, "the driver stopped at a breakpoint");
  EXPECT_EQ(r.uart(0x3F8)->text, assertion);
  EXPECT_EQ(r.uart(0x2F8)->text, assertion);
  EXPECT_EQ(r.qemu->exceptionBanner, banner);
  EXPECT_EQ(r.qemu->answerRecords, 1u);
  EXPECT_EQ(r.outcome.kind, OutcomeKind::Crashed);
  // Taken from the RIP field of the banner, 000000000DEAE541, with its leading zeros gone.
  EXPECT_EQ(r.outcome.instructionPointer, 0xDEAE541u);
  EXPECT_EQ(r.outcome.registers->at("rflags"), 0x206u);
  // No Start record arrived, so the entry point never returned a status. It has to stay empty and
  // must not read as EFI_SUCCESS, which is 0.
  EXPECT_FALSE(r.entryStatus.has_value());
  EXPECT_EQ(r.machine->breakpoints, 1u);
  // The boot stopped right after the text, so the position of the first breakpoint is the full
  // length of what was printed.
  EXPECT_EQ(r.uart(0x2F8)->textAtFirstBreakpoint, assertion.size());
  // Pool, database and port accounting stay absent. Zeros would claim that they had been measured.
  EXPECT_FALSE(r.pool.has_value());
  EXPECT_FALSE(r.database.has_value());
  EXPECT_FALSE(r.machine->io.has_value());
  EXPECT_TRUE(fromJson(toJson(r)) == r);
  EXPECT_TRUE(decodeRecord(encodeRecord(r)) == r);  // as a boot process hands it over
}

// --- The comparison's observables -------------------------------------------

std::uint8_t phaseByte(Phase phase) {
  return phase == Phase::Consumer ? QOR_PLATFORM_PHASE_CONSUMER : QOR_PLATFORM_PHASE_ENTRY;
}

// What the platform player would have written for an emulated boot.
std::string answersOf(const BootRecord& e) {
  // The reverse of qemuRecordFromCaptures: walks the events of an emulated boot in order and
  // writes for each the records that would produce it. What is not an event, such as the mask
  // protocol, the nodes and the UART state, is taken from the record's other fields at the
  // matching place. A new kind of event needs a branch here, or it is dropped and the comparison
  // reports it.
  AnswerPort port;
  port.status(QorAnswerLoad, EFI_SUCCESS);
  // Pairs each GetVrSettingList event with the entry of the same position in consumer.listCalls.
  // The at() below throws if there are more events than lists.
  std::size_t listCall = 0;
  for (const auto& event : e.events) {
    if (const auto* l = std::get_if<LocateEvent>(&event)) {
      QOR_PLATFORM_ANSWER_LOCATE a{};
      a.Phase = phaseByte(l->phase);
      a.HasGuid = l->guid ? 1 : 0;
      a.Guid = l->guid.value_or(EFI_GUID{});
      a.Status = l->status;
      port.add(QorAnswerLocate, a);
    } else if (const auto* p = std::get_if<PlatformDataEvent>(&event)) {
      port.add(QorAnswerPlatformData,
               QOR_PLATFORM_ANSWER_PLATFORM_DATA{.Phase = phaseByte(p->phase), .HasPlatformId = p->platformId ? UINT8{1} : UINT8{0},
                                                 .PlatformId = p->platformId.value_or(0), .Reserved = {},
                                                 .Status = p->status});
    } else if (const auto* f = std::get_if<FeatureEvent>(&event)) {
      port.add(QorAnswerFeature, QOR_PLATFORM_ANSWER_FEATURE{.Phase = phaseByte(f->phase), .Answer = f->answer,
                                                             .Reserved = {}, .FeatureCode = f->featureCode});
    } else if (const auto* g = std::get_if<SetupStringEvent>(&event)) {
      addSetup(port, g->phase, g->name, g->offeredSize, g->answeredSize, g->status,
               std::string(g->value.begin(), g->value.end()), g->setupNamespace);
    } else if (const auto* c = std::get_if<CpuSummaryEvent>(&event)) {
      port.add(QorAnswerCpuSummary,
               QOR_PLATFORM_ANSWER_CPU_SUMMARY{
                   .Phase = phaseByte(c->phase),
                   .Answer = static_cast<UINT8>(c->nullSummary   ? QOR_PLATFORM_SUMMARY_NULL
                                                : c->socketCount ? QOR_PLATFORM_SUMMARY_SERVED
                                                                 : QOR_PLATFORM_SUMMARY_FAILED),
                   .SocketCount = c->socketCount.value_or(0), .Reserved = {}, .Status = c->status});
    } else if (const auto* s = std::get_if<SocketRecordEvent>(&event)) {
      // Maps the emulator's answers to the player's codes one by one; whatever is not a rating, an
      // empty socket or a NULL record is sent as a failed call.
      const UINT8 answer = s->answer == SocketAnswer::Rating       ? QOR_PLATFORM_SOCKET_RATING
                           : s->answer == SocketAnswer::Empty      ? QOR_PLATFORM_SOCKET_EMPTY
                           : s->answer == SocketAnswer::NullRecord ? QOR_PLATFORM_SOCKET_NULL
                                                                   : QOR_PLATFORM_SOCKET_FAILED;
      port.add(QorAnswerSocketRecord,
               QOR_PLATFORM_ANSWER_SOCKET_RECORD{.Phase = phaseByte(s->phase), .HasIndex = s->index ? UINT8{1} : UINT8{0},
                                                 .Answer = answer, .Reserved = {}, .Index = s->index.value_or(0),
                                                 .Reserved2 = 0, .Status = s->status,
                                                 .Rating = s->rating.value_or(0)});
    } else if (const auto* entry = std::get_if<EntryEvent>(&event)) {
      // One event gives two records, since the player looks for the mask protocol once the driver
      // has started and no event exists for that.
      port.status(QorAnswerStart, entry->status);
      port.add(QorAnswerMaskProtocol,
               QOR_PLATFORM_ANSWER_MASK_PROTOCOL{.Present = e.consumer.debugMaskProtocol ? UINT8{1} : UINT8{0},
                                                 .Reserved = {}, .Revision = e.consumer.debugMaskRevision.value_or(0)});
    } else if (const auto* m = std::get_if<DebugMaskEvent>(&event)) {
      // A call with a NULL output has no value to report, so it goes out as a bare status under
      // its own tag.
      if (m->nullOut) {
        port.status(QorAnswerGetMaskNull, m->status);
      } else {
        port.add(m->set ? QorAnswerSetMask : QorAnswerGetMask,
                 QOR_PLATFORM_ANSWER_MASK{.Status = m->status, .Value = m->value.value_or(0)});
      }
    } else if (const auto* call = std::get_if<ConsumerCallEvent>(&event)) {
      // A GetVersion call implies that the protocol was found, so its presence is written in front
      // of the version. Without such an event neither record is written.
      if (call->call == "GetVersion") {
        port.add(QorAnswerProtocol, QOR_PLATFORM_ANSWER_PROTOCOL{.Present = 1, .Reserved = {}});
        port.add(QorAnswerVersion, QOR_PLATFORM_ANSWER_VERSION{.Version = e.consumer.version.value_or(0), .Reserved = 0});
      } else if (call->call == "GetVrSettingList") {
        // The increment comes before number is read, so the first list is taken from index 0 and
        // gets call number 1, as the player counts.
        const ListCall& list = e.consumer.listCalls.at(listCall++);
        const auto number = static_cast<std::uint32_t>(listCall);
        port.add(QorAnswerList,
                 QOR_PLATFORM_ANSWER_LIST{.Call = number,
                                          .HeadInImage = !list.nodes.empty() && list.nodes[0].inImage ? UINT8{1} : UINT8{0},
                                          .Reserved = {}, .Status = list.status});
        for (std::size_t i = 0; i < list.nodes.size(); ++i) {
          port.add(QorAnswerNode, nodeAnswer(number, static_cast<std::uint32_t>(i), list.nodes[i].bytes));
        }
        // A failed call gave no list, so there is no walk to report. On success Ended = 1 says
        // that the walk reached the end of the list within its limit.
        if (list.status == EFI_SUCCESS) {
          port.add(QorAnswerWalk, QOR_PLATFORM_ANSWER_WALK{.Call = number, .Ended = 1, .Reserved = {}, .Limit = 1024,
                                                           .Reserved2 = 0});
        }
      }
    }
  }
  // The registers are optional in a snapshot and are dereferenced without a test, so the record
  // passed in has to come from a boot that captured them.
  for (std::uint16_t base : {std::uint16_t{0x3F8}, std::uint16_t{0x2F8}}) {
    const UartSnapshot& u = *e.uart(base);
    // The mask 0x1F keeps the five low bits of the modem control register, the ones a 16550
    // implements; its upper three read as zero on such a UART.
    port.add(QorAnswerUart, QOR_PLATFORM_ANSWER_UART{.Base = base, .Divisor = *u.divisor, .Lcr = *u.lcr, .Iir = *u.iir,
                                                     .Mcr = static_cast<UINT8>(*u.mcr & 0x1F), .Reserved = 0});
  }
  return port.done().text();
}

// Wraps one UART's text as a capture: console output in front, then the text between the two
// markers. There is no banner, so it suits boots that ran to their end.
std::string comOf(const BootRecord& e, std::uint16_t base) {
  return std::string(kFirmwareConsole) + "QORPLAT driver-begin\r\n" + e.uart(base)->text + "QORPLAT driver-end\r\n";
}

TEST(QemuComparisonTest, AFaithfulRealBootIsIdenticalAndEveryChangeIsNamed) {
  Scenario s = loadScenario(qemuFixture("qemu/two-list-calls.toml"));
  s.consumer.setDebugMask = 0x80000042;
  const BootRecord e = boot(s, BootOptions{});
  // The emulator's record is turned into captures and parsed again, so the comparison runs on a
  // record made the way a QEMU boot makes it. A difference here means that the parser or answersOf
  // loses something.
  BootRecord q = qemuRecordFromCaptures(QemuCaptures{comOf(e, 0x3F8), comOf(e, 0x2F8), answersOf(e)}, QemuStop::Done, "");
  const RecordComparison same = compareRecords(e, q);
  EXPECT_TRUE(same.identical()) << nlohmann::json(same.differences).dump(1);
  EXPECT_EQ(same.second.label, "QEMU");

  // Byte 2 is the low byte of the setting word, so one changed byte must be reported as another
  // setting and not as a difference in raw bytes. It is made in the second list, to check the
  // index in the message as well.
  q.consumer.listCalls[1].nodes[0].bytes[2] = 0xF8;  // another setting word
  for (auto& u : q.machine->uarts) {
    if (u.base == 0x2F8) {
      u.divisor = 12;  // another baud rate
    } else {
      u.text += "one more line\n";  // text the emulator did not print
    }
  }
  for (auto& event : q.events) {
    if (auto* feature = std::get_if<FeatureEvent>(&event)) {
      feature->answer = 0;  // another answer served
    }
  }
  const auto differences = compareRecords(e, q).differences;
  // Four changes, four differences: each is reported once and brings no others with it. The checks
  // below also fix their order: lists, serial text, served calls, UART registers.
  ASSERT_EQ(differences.size(), 4u) << nlohmann::json(differences).dump(1);
  // rfind with a start of 0 can match only at the very beginning, so this tests a prefix without
  // searching the rest of the message.
  EXPECT_EQ(differences[0].rfind("boot.lists[1].nodes[0].setting", 0), 0u) << differences[0];
  EXPECT_EQ(differences[1].rfind("boot.serial.0x3F8", 0), 0u) << differences[1];
  EXPECT_NE(differences[2].find("IsFeatureSupported(22) -> 0"), std::string::npos) << differences[2];
  EXPECT_EQ(differences[3].rfind("boot.uarts.0x2F8.divisor", 0), 0u) << differences[3];
}

// An assertion stops real firmware at its breakpoint: the emulated boot of
// the same scenario is compared with it up to its first breakpoint.
TEST(QemuComparisonTest, AnEmulatedAssertionIsComparedUpToItsBreakpoint) {
  const Scenario s = loadScenario(qemuFixture("qemu/second-driver-copy.toml"));
  const BootRecord e = boot(emulatorScenarioForQemu(s, BootRecord{}), BootOptions{});
  // The rest of the test needs an assertion to have fired. Without this check a scenario that no
  // longer asserts would show up later, as an access to an empty optional.
  ASSERT_GE(e.machine->breakpoints.value_or(0), 1u);
  ASSERT_TRUE(e.uart(0x3F8)->textAtFirstBreakpoint.has_value());
  // The text may go on after the breakpoint in the emulator. Only this first part can be set
  // against real firmware, which stops there.
  const std::string upToStop = e.uart(0x3F8)->text.substr(0, *e.uart(0x3F8)->textAtFirstBreakpoint);
  ASSERT_NE(upToStop.find("ASSERT"), std::string::npos) << upToStop;
  const std::string banner = "!!!! X64 Exception Type - 03(#BP - Breakpoint)  CPU Apic ID - 00000000 !!!!\r\n";
  // Builds a stopped boot: the banner on the first UART only, no driver-end marker, and an answer
  // port with Load but no Done.
  auto captures = [&](const std::string& text) {
    const std::string com = std::string(kFirmwareConsole) + "QORPLAT driver-begin\r\n" + text;
    return QemuCaptures{com + banner, com, AnswerPort().status(QorAnswerLoad, EFI_SUCCESS).text()};
  };

  const BootRecord same = qemuRecordFromCaptures(captures(upToStop), QemuStop::Breakpoint, "breakpoint");
  const RecordComparison agree = compareRecords(e, same);
  EXPECT_TRUE(agree.upToBreakpoint);
  EXPECT_TRUE(agree.identical()) << nlohmann::json(agree.differences).dump(1);

  // The same boot with a further line in front of the stop. Both UARTs carry it, so two
  // differences are expected; cutting the emulator's text at the breakpoint must not hide them.
  const BootRecord other = qemuRecordFromCaptures(captures(upToStop + "more\n"), QemuStop::Breakpoint, "breakpoint");
  const auto differences = compareRecords(e, other).differences;
  ASSERT_EQ(differences.size(), 2u) << nlohmann::json(differences).dump(1);
  EXPECT_EQ(differences[0].rfind("boot.serial.0x2F8", 0), 0u) << differences[0];
  EXPECT_EQ(differences[1].rfind("boot.serial.0x3F8", 0), 0u) << differences[1];
}

// --- Boots in real firmware -------------------------------------------------

TEST(QemuBootTest, DefaultPlatformInRealFirmwareReportsTheConsumerViewAndWritesItsRecord) {
  ASSERT_TRUE(qemuInstalled()) << kQemuMissing;
  // The process id keeps test processes that run at the same time from writing the same file.
  const std::filesystem::path record =
      std::filesystem::temp_directory_path() / ("qemu-default-" + std::to_string(getpid()) + ".json");
  const CommandRun run = qemuQorvr("boot --on qemu --json --record '" + record.string() + "'");
  ASSERT_EQ(run.status, 0) << run.out;
  // Parsing the whole output also shows that --json prints nothing besides the JSON document.
  const auto j = nlohmann::json::parse(run.out);
  {
    // The block closes the stream before the file is removed below.
    std::ifstream in(record);
    ASSERT_TRUE(in) << "no record written";
    const BootRecord r = fromJson(nlohmann::json::parse(in));
    EXPECT_EQ(r.platform, "qemu");
    EXPECT_EQ(r.outcome.kind, OutcomeKind::Ran);
    EXPECT_EQ(r.image.fileSize, std::filesystem::file_size(QOR_DEFAULT_EFI_IMAGE));
    ASSERT_EQ(r.consumer.listCalls.size(), 1u);
    EXPECT_EQ(r.consumer.listCalls[0].nodes.size(), 4u);
    ASSERT_TRUE(r.qemu.has_value());
    EXPECT_EQ(r.qemu->answerRecords, j["qemu"]["answer_records"].get<std::uint64_t>());
    const CommandRun report = qemuQorvr("report --json '" + record.string() + "'");
    EXPECT_EQ(report.status, 0) << report.out;
    // The report of the record file is the report the boot printed.
    EXPECT_EQ(nlohmann::json::parse(report.out), j);
  }
  std::filesystem::remove(record);
  EXPECT_EQ(j["outcome"], "ran");
  EXPECT_EQ(j["status"], "EFI_SUCCESS");
  EXPECT_EQ(j["setting"], "0xFAF9");
  ASSERT_EQ(j["list"].size(), 4u);
  EXPECT_EQ(j["list"][0]["static_head"], true);
  // Bytes 2 and 3 are the setting word 0xFAF9 again. The last eight bytes are zero, which makes
  // this fourth node the end of the list.
  EXPECT_EQ(j["list"][3]["bytes"], "01 01 f9 fa 00 00 cc 1c 00 00 00 00 00 00 00 00");
  // Divisor 1 is 115200 baud on a PC UART, and the line control value 0x03 below means eight data
  // bits, no parity and one stop bit.
  EXPECT_EQ(j["uarts"]["0x3F8"]["divisor"], 1);
  EXPECT_EQ(j["uarts"]["0x2F8"]["lcr"], "0x03");
  EXPECT_EQ(j["platform"], "qemu");
  EXPECT_TRUE(j["pool"].is_null());  // real firmware keeps no pool accounting
  EXPECT_TRUE(j["io"].is_null());
  EXPECT_EQ(j["decision"]["inputs"]["platform_id"], "0x0A21") << j["decision"].dump(1);
}

TEST(QemuBootTest, ASecondCopyOfTheDriverStopsAtItsBreakpointAfterItsTextOnBothUarts) {
  ASSERT_TRUE(qemuInstalled()) << kQemuMissing;
  const CommandRun run = qemuQorvr("boot " + qemuFixture("qemu/second-driver-copy.toml") + " --on qemu --json");
  // Status 1 means that the firmware ran but the boot did not end well; 2 is kept for a request
  // that led to no boot. The report is still printed, so it can be parsed.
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
    // The banner shares the first UART with the driver's text, and the report has to hold it in
    // its own field only.
    EXPECT_EQ(text.find("!!!!"), std::string::npos) << port << ": the banner is not the driver's text";
  }
}

TEST(QemuBootTest, ABootPastItsHostTimeIsAHang) {
  ASSERT_TRUE(qemuInstalled()) << kQemuMissing;
  // tcg is chosen so that the result does not depend on the host: in pure software emulation the
  // firmware is not expected to finish within one second, while with KVM it might.
  const CommandRun run = qemuQorvr("boot --on qemu --accel tcg --timeout 1 --json");
  EXPECT_EQ(run.status, 1) << run.out;
  const auto j = nlohmann::json::parse(run.out);
  EXPECT_EQ(j["outcome"], "hung");
  EXPECT_NE(j["abort_reason"].get<std::string>().find("1000 ms"), std::string::npos);
}

TEST(QemuBootTest, AFileTheFirmwareCannotLoadIsNoBootThatRan) {
  ASSERT_TRUE(qemuInstalled()) << kQemuMissing;
  const CommandRun run = qemuQorvr("boot --on qemu --image " + qemuFixture("not-an-image.efi"));
  // LoadImage failed before any driver code ran, so this counts as no boot and gives status 2 with
  // one line, not a report of a crash.
  EXPECT_EQ(run.status, 2) << run.out;
  EXPECT_EQ(lineCount(run.out), 1u) << run.out;
  EXPECT_NE(run.out.find("LoadImage refused the image (EFI_UNSUPPORTED)"), std::string::npos) << run.out;
}

// A temporary folder whose name holds what QEMU would read as options and
// as the fat: drive's option separator: the boot runs all the same, and
// --compare --record writes both records, which compare alike again.
TEST(QemuBootTest, ATemporaryFolderOfAnyNameBootsAndBothRecordsAreWritten) {
  ASSERT_TRUE(qemuInstalled()) << kQemuMissing;
  // Worked out before TMPDIR is changed below, because temp_directory_path() reads that variable
  // itself.
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("qemu-tmp,format=qcow2,readonly=off:rw:" + std::to_string(getpid()));
  std::filesystem::create_directories(folder);
  const std::filesystem::path record = folder / "run.json";
  // The emulator's record goes beside the requested one, with .emulator in front of the extension:
  // run.json gives run.emulator.json.
  const std::filesystem::path emulated = folder / "run.emulator.json";
  // Makes the tool put its temporary files in this folder. The colons in its name could not be
  // passed to the fat: drive, so the boot succeeds only if the tool hands QEMU the volume in some
  // other way than by this full path.
  ASSERT_EQ(setenv("TMPDIR", folder.c_str(), 1), 0);
  const CommandRun run = qemuQorvr("boot --on qemu --compare --record '" + record.string() + "'");
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_NE(run.out.find("identical to the emulator"), std::string::npos) << run.out;
  for (const auto& [path, platform] : {std::pair{record, "qemu"}, std::pair{emulated, "emulator"}}) {
    std::ifstream in(path);
    ASSERT_TRUE(in) << path << " not written";
    const BootRecord r = fromJson(nlohmann::json::parse(in));
    EXPECT_EQ(r.platform, platform);
    EXPECT_EQ(r.outcome.kind, OutcomeKind::Ran);
  }
  // Compares the two files without booting, which shows that the records on disk hold all the
  // comparison needs.
  const CommandRun again = qemuQorvr("compare '" + emulated.string() + "' '" + record.string() + "'");
  EXPECT_EQ(again.status, 0) << again.out;
  std::filesystem::remove_all(folder);
}

// The player's documented limits at once: 255 sockets, 64 list calls and a
// 512-byte ProcPwrPerf; every answer arrives and the emulator agrees.
TEST(QemuBootTest, ThePlayersLimitsArriveWholeAndAgreeWithTheEmulator) {
  ASSERT_TRUE(qemuInstalled()) << kQemuMissing;
  const CommandRun run = qemuQorvr("boot " + qemuFixture("qemu-player-limits.toml") + " --on qemu --compare --json");
  EXPECT_EQ(run.status, 0) << run.out.substr(0, 2000);
  const auto j = nlohmann::json::parse(run.out);
  EXPECT_EQ(j["identical"], true) << j["differences"].dump(1);
  EXPECT_EQ(j["qemu"]["outcome"], "ran");
  EXPECT_EQ(j["qemu_observable"]["lists"].size(), 64u);
  std::size_t sockets = 0;
  bool wholeSetting = false;
  for (const auto& served : j["qemu_observable"]["served"]) {
    const std::string line = served;
    // The search text includes the opening parenthesis, so just calls with a socket index are
    // counted; a call with a NULL argument is logged without one.
    sockets += line.find("GetSocketRecord(") != std::string::npos ? 1 : 0;
    wholeSetting = wholeSetting || line.find("GetString(ProcPwrPerf, size") != std::string::npos;
  }
  // At least 255, because a socket may be asked for more than once.
  EXPECT_GE(sockets, 255u);
  EXPECT_TRUE(wholeSetting);
}

}  // namespace
}  // namespace qor::emu
