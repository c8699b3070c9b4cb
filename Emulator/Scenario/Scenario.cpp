// Scenario reader: TOML via toml++; unknown keys and wrong types are errors
// naming file, line and column.
#include "Scenario/Scenario.h"

#include "Machine/ChipsetWindow.h"
#include "Scenario/ScenarioLimits.h"
#include "Text/Printable.h"

#include <Guid/GenericVariable.h>
#include <Guid/HobList.h>
#include <Protocol/CpuInfo.h>
#include <Protocol/DebugMask.h>
#include <Protocol/PlatformInfo.h>
#include <Protocol/QorCpuVrDxe.h>
#include <Protocol/SetupString.h>

#include <fmt/format.h>

#include <algorithm>

#include <array>
#include <charconv>
#include <cstring>
#include <limits>
#include <map>
#include <set>
#include <toml++/toml.h>

namespace qor::emu {

namespace {

// Reads one TOML table, remembering which keys were taken, so that every
// key left over can be reported as unknown.
class TableReader {
 public:
  // The table and the list of set keys are held by reference and must outlive the reader; source
  // and path are copies. Nested readers are given the same list, so the keys of subtables gather
  // in one place.
  TableReader(const toml::table& table, std::string source, std::string path, std::vector<std::string>& keysSet)
      : table_(table), source_(std::move(source)), path_(std::move(path)), keysSet_(keysSet) {}

  // Destruction checks nothing. finish() throws, so it has to be called explicitly once the reads
  // are done.
  ~TableReader() = default;
  TableReader(const TableReader&) = delete;
  TableReader& operator=(const TableReader&) = delete;

  // Reports the place where the node begins. It does not return, so callers go on without an else
  // branch.
  [[noreturn]] void fail(const toml::node& node, const std::string& message) const {
    fail(node.source().begin, message);
  }

  // Gives the form "source:line:column: message". The message is passed as an argument, not as the
  // format string, so braces in it are harmless; text quoted from the scenario goes through
  // printable() before it gets here.
  [[noreturn]] void fail(const toml::source_position& where, const std::string& message) const {
    throw ScenarioError(fmt::format("{}:{}:{}: {}", source_, where.line, where.column, message));
  }

  // Where a key of this table stands (its value's place when the key has none).
  [[nodiscard]] toml::source_position where(const toml::key& key) const {
    if (key.source().begin.line != 0) {
      return key.source().begin;
    }
    const toml::node* node = table_.get(key.str());
    return node != nullptr ? node->source().begin : toml::source_position{};
  }

  // Builds the dotted name used in messages and in the list of set keys: path "cpu.socket[1]" and
  // key "power" give "cpu.socket[1].power". The root reader has an empty path, so its keys stand
  // alone.
  [[nodiscard]] std::string keyPath(std::string_view key) const {
    const std::string shown = printable(key);
    return path_.empty() ? shown : fmt::format("{}.{}", path_, shown);
  }

  // Looks a key up and marks it as known, before its type is checked. The typed readers go through
  // here, which is what lets finish() tell known keys from unknown ones. Null means the key is
  // absent, which is not an error.
  const toml::node* take(std::string_view key) {
    const toml::node* node = table_.get(key);
    if (node != nullptr) {
      taken_.insert(std::string(key));
      // A table is not recorded itself; its keys are, by the reader opened on it. An array of
      // tables is recorded as an array, and then the keys of its elements as well.
      if (!node->is_table()) {
        keysSet_.push_back(keyPath(key));
      }
    }
    return node;
  }

  // An absent key leaves out untouched, so the value it already holds serves as the default. The
  // other read methods with an out parameter follow the same rule.
  void readBool(std::string_view key, bool& out) {
    if (const auto* node = take(key)) {
      if (!node->is_boolean()) {
        fail(*node, fmt::format("'{}' must be true or false", keyPath(key)));
      }
      out = node->as_boolean()->get();
    }
  }

  // The default max is the largest value of T, so the cast cannot truncate. A caller that passes
  // its own max must keep it within T.
  template <typename T>
  void readUnsigned(std::string_view key, T& out, std::uint64_t max = std::numeric_limits<T>::max()) {
    if (const auto* node = take(key)) {
      out = static_cast<T>(unsignedValue(*node, keyPath(key), max));
    }
  }

  // Chosen over the template above for optional fields: a key that is present fills the optional,
  // even with 0, and an absent one leaves it as it was.
  template <typename T>
  void readUnsigned(std::string_view key, std::optional<T>& out, std::uint64_t max = std::numeric_limits<T>::max()) {
    if (const auto* node = take(key)) {
      out = static_cast<T>(unsignedValue(*node, keyPath(key), max));
    }
  }

  // TOML integers are signed 64-bit here, so 0x7FFFFFFFFFFFFFFF is the largest value that can be
  // written, even where max is higher.
  std::uint64_t unsignedValue(const toml::node& node, const std::string& what, std::uint64_t max) const {
    if (!node.is_integer()) {
      fail(node, fmt::format("'{}' must be an integer", what));
    }
    const std::int64_t value = node.as_integer()->get();
    // The sign is tested first: cast to unsigned, -1 would become 2^64-1 and pass when max is the
    // 64-bit limit.
    if (value < 0 || static_cast<std::uint64_t>(value) > max) {
      fail(node, fmt::format("'{}' must be between 0 and {:#x}", what, max));
    }
    return static_cast<std::uint64_t>(value);
  }

  // Null means only that the key is absent; a value of another type throws. readArray works the
  // same way.
  const toml::table* readTable(std::string_view key) {
    if (const auto* node = take(key)) {
      if (!node->is_table()) {
        fail(*node, fmt::format("'{}' must be a table", keyPath(key)));
      }
      return node->as_table();
    }
    return nullptr;
  }

  const toml::array* readArray(std::string_view key) {
    if (const auto* node = take(key)) {
      if (!node->is_array()) {
        fail(*node, fmt::format("'{}' must be an array", keyPath(key)));
      }
      return node->as_array();
    }
    return nullptr;
  }

  // Accepts a status name or a raw integer. The integer is not range checked: with a 64-bit
  // EFI_STATUS, error codes have the top bit set, so as a TOML integer such a code has to be
  // written as a negative number.
  EFI_STATUS statusValue(const toml::node& node, const std::string& what) const {
    if (node.is_integer()) {
      return static_cast<EFI_STATUS>(node.as_integer()->get());
    }
    if (node.is_string()) {
      if (auto status = parseStatus(node.as_string()->get())) {
        return *status;
      }
      fail(node, fmt::format("'{}': unknown status '{}'", what, printable(node.as_string()->get())));
    }
    fail(node, fmt::format("'{}' must be a status name or an integer", what));
  }

  EFI_GUID guidValue(const toml::node& node, const std::string& what) const {
    if (!node.is_string()) {
      fail(node, fmt::format("'{}' must be a GUID string", what));
    }
    if (auto guid = parseGuid(node.as_string()->get())) {
      return *guid;
    }
    fail(node, fmt::format("'{}': '{}' is not a GUID or a known GUID name", what, printable(node.as_string()->get())));
  }

  // Every key not taken is unknown.
  void finish() const {
    // Call this after the last read, since a key not yet taken counts as unknown. It throws at the
    // first such key it meets and does not collect the rest.
    for (const auto& [key, node] : table_) {
      (void)node;
      if (taken_.count(std::string(key.str())) == 0) {
        fail(where(key), fmt::format("unknown key '{}'", keyPath(key.str())));
      }
    }
  }

  [[nodiscard]] const std::string& source() const { return source_; }
  [[nodiscard]] const toml::table& table() const { return table_; }
  [[nodiscard]] std::vector<std::string>& keysSet() const { return keysSet_; }

 private:
  const toml::table& table_;
  std::string source_;
  std::string path_;
  std::set<std::string> taken_;
  std::vector<std::string>& keysSet_;
};

// The table of a protocol the firmware may leave out: "present" installs it
// or not, the other keys configure it (and count for nothing when it is
// left out).
template <typename Config>
void readProtocol(TableReader& r, std::optional<Config>& installed, void (*read)(TableReader&, Config&)) {
  // Starts from the configuration already installed, so keys the table does not give keep their
  // defaults. A protocol that was left out starts from an empty Config and counts as absent unless
  // "present" says otherwise.
  bool present = installed.has_value();
  Config config = installed.value_or(Config{});
  r.readBool("present", present);
  // Runs even when "present" is false, so a misspelt key or a bad value in the table is still an
  // error. The read functions passed here leave finish() to this function.
  read(r, config);
  r.finish();
  installed = present ? std::optional<Config>(std::move(config)) : std::nullopt;
}

// The upper limit of each number is that of its field's type, as no max is passed.
void readPlatform(TableReader& r, PlatformInfoConfig& p) {
  r.readUnsigned("id", p.id);
  r.readUnsigned("vr_feature", p.vrFeature);
  r.readBool("data_block", p.dataBlock);
}

// Each element must be an integer from 0 to 255, and an error names the element's own place. An
// empty array gives an empty vector, which is not the same as no value.
std::vector<std::uint8_t> byteArray(TableReader& r, const toml::array& array, const std::string& what) {
  // The size is checked before a byte is taken.
  if (array.size() > 0xFFFF) {
    r.fail(array, fmt::format("'{}' holds {} bytes, more than 65535", what, array.size()));
  }
  std::vector<std::uint8_t> bytes;
  bytes.reserve(array.size());
  for (const auto& element : array) {
    bytes.push_back(static_cast<std::uint8_t>(r.unsignedValue(element, what, 0xFF)));
  }
  return bytes;
}

// Ends in one of three states: the text as UTF-16, the raw bytes, or no value at all. Both keys
// are taken before they are compared, so giving both is reported as a conflict and not as an
// unknown key.
void readSetup(TableReader& r, SetupStringConfig& s) {
  const toml::node* textNode = r.take("ProcPwrPerf");
  if (textNode != nullptr && !textNode->is_string()) {
    r.fail(*textNode, "'setup.ProcPwrPerf' must be a string");
  }
  const auto* raw = r.readArray("ProcPwrPerf_bytes");
  if (textNode != nullptr && raw != nullptr) {
    r.fail(*raw, "'setup.ProcPwrPerf' and 'setup.ProcPwrPerf_bytes' exclude each other");
  }
  if (textNode != nullptr) {
    const std::string& text = textNode->as_string()->get();
    // Without this check utf16Bytes would quietly turn bad bytes into U+FFFD.
    if (!isUtf8(text)) {
      r.fail(*textNode, "'setup.ProcPwrPerf' is not UTF-8 text");
    }
    s.procPwrPerf = utf16Bytes(text);
    // The limit is on the encoded size: 32767 characters of two bytes make 65534 and pass, 32768
    // make 65536 and are refused.
    if (s.procPwrPerf->size() > 0xFFFF) {
      r.fail(*textNode, fmt::format("'setup.ProcPwrPerf' takes {} bytes in UTF-16, more than 65535",
                                    s.procPwrPerf->size()));
    }
  } else if (raw != nullptr) {
    // The bytes are taken as given: an odd count is accepted, and nothing is added or converted.
    s.procPwrPerf = byteArray(r, *raw, "setup.ProcPwrPerf_bytes");
  } else {
    // A table [setup] without the key: the store has no such setting.
    s.procPwrPerf.reset();
  }
}

void readCpu(TableReader& r, CpuInfoConfig& c) {
  r.readBool("summary", c.summary);
  if (const auto* sockets = r.readArray("socket")) {
    // A given list replaces the default sockets and does not add to them; an empty array leaves no
    // sockets. Without the key the defaults stay.
    c.sockets.clear();
    std::size_t index = 0;
    for (const auto& element : *sockets) {
      if (!element.is_table()) {
        r.fail(element, "'cpu.socket' must be an array of tables ([[cpu.socket]])");
      }
      // Each element gets its own reader, so its unknown keys are caught and named by index from
      // 0, as in "cpu.socket[0].power".
      TableReader s(*element.as_table(), r.source(), fmt::format("cpu.socket[{}]", index++), r.keysSet());
      // Keys left out of an element fall back to the CpuSocketConfig defaults, not to the default
      // scenario's socket at the same index.
      CpuSocketConfig socket;
      s.readBool("populated", socket.populated);
      s.readBool("record", socket.record);
      s.readUnsigned("power", socket.power);
      s.finish();
      c.sockets.push_back(socket);
    }
    // Checked after the elements are read, so a bad element is reported before an overlong list.
    if (c.sockets.size() > 255) {
      r.fail(*sockets, "at most 255 sockets (SocketCount is one byte)");
    }
  }
}

// A table key naming a number: decimal, or hexadecimal after 0x.
std::optional<unsigned> keyNumber(std::string_view name) {
  unsigned value = 0;
  int base = 10;
  // The prefix needs at least one digit after it. "0x" alone stays decimal, stops at the x and is
  // refused.
  if (name.size() > 2 && name[0] == '0' && (name[1] == 'x' || name[1] == 'X')) {
    name.remove_prefix(2);
    base = 16;
  }
  const char* end = name.data() + name.size();
  auto [ptr, ec] = std::from_chars(name.data(), end, value, base);
  // The whole name must be used up: "12a" leaves ptr short of end, and a number too big for
  // unsigned sets ec. "0x7D" and "125" both give 125.
  if (name.empty() || ec != std::errc() || ptr != end) {
    return std::nullopt;
  }
  return value;
}

void readCmos(TableReader& r, MachineConfig& m) {
  // The key that set each index, so that a second key naming the same byte
  // (0x7D and 125) is refused instead of one silently winning.
  std::map<unsigned, std::string> setBy;
  // The keys are numbers in more than one spelling, so the table is walked instead of being asked
  // for fixed names. Bytes it does not name keep their defaults.
  for (const auto& [key, node] : r.table()) {
    const std::string name(key.str());
    const auto index = keyNumber(name);
    if (!index || *index > 0x7F) {
      r.fail(r.where(key), fmt::format("'cmos.{}' is not a CMOS index 0x00..0x7F", printable(name)));
    }
    if (const auto earlier = setBy.find(*index); earlier != setBy.end()) {
      r.fail(r.where(key), fmt::format("'cmos.{}' names CMOS byte {:#04x} again (set by 'cmos.{}')", printable(name),
                                       *index, printable(earlier->second)));
    }
    setBy.emplace(*index, name);
    // The node is already in hand; take() is called to mark the key as known for finish() and to
    // record it as set.
    r.take(key.str());
    m.cmos[*index] = static_cast<std::uint8_t>(r.unsignedValue(node, "cmos." + printable(name), 0xFF));
  }
  r.finish();
}

void readHob(TableReader& r, HobListConfig& h) {
  r.readBool("list", h.list);
  r.readUnsigned("debug_level", h.debugLevel);
  r.readUnsigned("debug_level_hob_length", h.debugLevelHobLength);
  r.readBool("foreign_guid_before", h.foreignGuidBefore);
  r.readBool("zero_length_before", h.zeroLengthBefore);
  r.readBool("end", h.end);
  r.readBool("end_below_list", h.endBelowList);
  r.finish();
}

void readFirmware(TableReader& r, FirmwareConfig& f) {
  // 31 is TPL_HIGH_LEVEL, the highest task priority level in UEFI.
  r.readUnsigned("tpl", f.tpl.initial, 31);
  r.readBool("configuration_tables", f.configurationTables);
  if (const auto* installed = r.readArray("installed")) {
    // A given array replaces the list, so an empty one clears it.
    f.preinstalled.clear();
    for (const auto& element : *installed) {
      f.preinstalled.push_back(r.guidValue(element, "firmware.installed"));
    }
  }
  r.finish();
}

void readUart(TableReader& r, UartConfig& u) {
  r.readBool("present", u.present);
  r.readUnsigned("lcr", u.lcr);
  r.readUnsigned("divisor", u.divisor);
  r.readUnsigned("fcr", u.fcr);
  r.readUnsigned("mcr", u.mcr);
  r.readBool("stuck_lsr", u.stuckLsr);
  r.finish();
}

// The table's keys are port bases and its values are subtables. Each is read straight into the
// matching UART of the machine, so no UART can be added here and settings left out keep their
// values.
void readUarts(TableReader& r, MachineConfig& m) {
  std::map<unsigned, std::string> setBy;
  for (const auto& [key, node] : r.table()) {
    (void)node;
    const std::string name(key.str());
    const auto port = keyNumber(name);
    // The range is tested before the cast; otherwise 0x103F8 would be cut to 0x3F8 and match a
    // UART at that base.
    UartConfig* uart = port && *port <= 0xFFFF ? m.findUart(static_cast<std::uint16_t>(*port)) : nullptr;
    if (uart == nullptr) {
      std::string bases;
      for (const UartConfig& each : m.uarts) {
        bases += fmt::format("{}0x{:X}", bases.empty() ? "" : " and ", each.base);
      }
      r.fail(r.where(key), fmt::format("unknown key 'uart.{}' (the UARTs are {})", printable(name), bases));
    }
    // "0x3F8" and "1016" are different TOML keys but the same port, so the parser does not catch
    // the repeat.
    if (const auto earlier = setBy.find(*port); earlier != setBy.end()) {
      r.fail(r.where(key), fmt::format("'uart.{}' names the UART at 0x{:03X} again (set by 'uart.{}')", printable(name),
                                       *port, printable(earlier->second)));
    }
    setBy.emplace(*port, name);
    // Cannot be null, as the key comes from the table being walked; a value that is not a table
    // has thrown.
    const auto* sub = r.readTable(key.str());
    TableReader u(*sub, r.source(), "uart." + name, r.keysSet());
    readUart(u, *uart);
  }
  r.finish();
}

void readChipset(TableReader& r, ChipsetConfig& c) {
  if (const auto* node = r.take("window_base")) {
    c.windowBase = static_cast<std::uint32_t>(r.unsignedValue(*node, "chipset.window_base", 0xFFFFFFFF));
    // Tested as soon as the value is read, so that the error can point at the value itself.
    if (ChipsetWindow::registersUnmappable(c.windowBase)) {
      // Clears the low 8 bits to get the window's start, so 0xFED01234 gives 0xFED01200. The sum
      // in the message is cut to 32 bits to show the address after the wrap.
      const std::uint32_t w = c.windowBase & 0xFFFFFF00u;
      r.fail(*node, fmt::format("'chipset.window_base' {:#010x}: the window registers W+{:#x} wrap past 4 GiB to "
                                "{:#x}, below {:#x}, where no page of the window can be mapped",
                                c.windowBase, ChipsetWindow::kReg2770Offset,
                                static_cast<std::uint32_t>(w + ChipsetWindow::kReg2770Offset),
                                ChipsetWindow::kLowestMappable));
    }
  }
  r.readBool("strict", c.strict);
  r.readUnsigned("reg_2770", c.windowReg2770);
  r.readUnsigned("reg_2774", c.windowReg2774);
  r.finish();
}

void readSuperIo(TableReader& r, SuperIoConfig& s) {
  r.readBool("present", s.present);
  r.readUnsigned("ldn3_active", s.ldn3Active);
  r.readUnsigned("ldn2_active", s.ldn2Active);
  r.finish();
}

// Takes the whole Scenario because its keys are split between the machine and the run settings.
void readMachine(TableReader& r, Scenario& s) {
  MachineConfig& m = s.machine;
  r.readUnsigned("port_cost_ns", m.portCostNs);
  r.readUnsigned("mmio_cost_ns", m.mmioCostNs);
  std::optional<std::uint64_t> budgetMs;
  // The limit keeps the conversion to nanoseconds within 64 bits: at most 18446744073709 ms, and 5
  // ms gives 5000000 ns. The optional keeps an absent key apart from a written 0.
  r.readUnsigned("budget_ms", budgetMs, std::numeric_limits<std::uint64_t>::max() / 1'000'000);
  if (budgetMs) {
    m.budgetNs = *budgetMs * 1'000'000;
  }
  r.readBool("idle_skip", m.idleSkip);
  r.readBool("run_ahead", s.run.runAhead);
  r.readUnsigned("watchdog_ms", s.run.watchdogMs, std::numeric_limits<std::uint32_t>::max());
  r.finish();
}

// The members whose status a [[faults.status]] table can set, each with the
// fault list of the service that answers it (nullptr: a protocol the
// scenario leaves out, whose faults count for nothing).
struct FaultTarget {
  std::string_view member;
  // A function and not a pointer to a list, so the one constant table works for whichever
  // FirmwareConfig is being read.
  std::vector<StatusFault>* (*faultsOf)(FirmwareConfig&);
};
// The pointer leads into the optional's value, so use it before the protocol is replaced or reset.
template <typename Config>
std::vector<StatusFault>* protocolFaults(std::optional<Config>& installed) {
  return installed ? &installed->faults : nullptr;
}
// Members of one service share a list, and the target name stored in each fault tells them apart.
// Keep the array size equal to the number of entries: a larger one compiles but leaves entries
// with a null function.
constexpr std::array<FaultTarget, 9> kFaultTargets{{
    {"BootServices.AllocatePool", [](FirmwareConfig& f) { return &f.pool.faults; }},
    {"BootServices.FreePool", [](FirmwareConfig& f) { return &f.pool.faults; }},
    {"BootServices.LocateProtocol", [](FirmwareConfig& f) { return &f.database.faults; }},
    {"BootServices.InstallMultipleProtocolInterfaces", [](FirmwareConfig& f) { return &f.database.faults; }},
    {"BootServices.UninstallMultipleProtocolInterfaces", [](FirmwareConfig& f) { return &f.database.faults; }},
    {"PlatformInfo.GetPlatformData", [](FirmwareConfig& f) { return protocolFaults(f.platformInfo); }},
    {"CpuInfo.GetCpuSummary", [](FirmwareConfig& f) { return protocolFaults(f.cpuInfo); }},
    {"CpuInfo.GetSocketRecord", [](FirmwareConfig& f) { return protocolFaults(f.cpuInfo); }},
    {"SetupString.GetString", [](FirmwareConfig& f) { return protocolFaults(f.setupString); }},
}};
// Must match the member's spelling in the table above, since it is compared with the target as
// text.
constexpr std::string_view kGuidFaultTarget = "BootServices.LocateProtocol";

std::string faultTargetNames() {
  std::string names;
  for (const FaultTarget& target : kFaultTargets) {
    names += fmt::format("{}{}", names.empty() ? "" : ", ", target.member);
  }
  return names;
}

void readFaults(TableReader& r, FirmwareConfig& f) {
  r.readUnsigned("pool_fail_at", f.pool.failAt);
  // The setup store's faults; read and checked even when the store is left out.
  SetupStringConfig leftOut;
  // Keys read into the spare configuration get the same checks, and are then dropped with it.
  SetupStringConfig& setup = f.setupString ? *f.setupString : leftOut;
  r.readUnsigned("setup_size_after_first_read", setup.sizeAfterFirstRead);
  r.readUnsigned("setup_reported_size", setup.reportedSize);
  if (const auto* node = r.take("setup_success_status")) {
    setup.successStatus = r.statusValue(*node, "faults.setup_success_status");
    // EFI_ERROR looks at the top bit only, so warnings pass along with EFI_SUCCESS.
    if (EFI_ERROR(setup.successStatus)) {
      r.fail(*node, fmt::format("'faults.setup_success_status' must be a success or warning status, not {}",
                                statusName(setup.successStatus)));
    }
  }
  if (const auto* statuses = r.readArray("status")) {
    std::size_t index = 0;
    for (const auto& element : *statuses) {
      if (!element.is_table()) {
        r.fail(element, "'faults.status' must be an array of tables ([[faults.status]])");
      }
      TableReader s(*element.as_table(), r.source(), fmt::format("faults.status[{}]", index++), r.keysSet());
      // A status, call or guid that is not given keeps the StatusFault default.
      StatusFault fault;
      const toml::node* target = s.take("target");
      // With no target there is no node to point at, so the error gives the place of the whole
      // element.
      if (target == nullptr) {
        s.fail(element, fmt::format("'{}' is required", s.keyPath("target")));
      }
      if (!target->is_string()) {
        s.fail(*target, fmt::format("'{}' must be a string", s.keyPath("target")));
      }
      fault.target = target->as_string()->get();
      // The match is exact, including case and the service prefix.
      const auto known = std::find_if(kFaultTargets.begin(), kFaultTargets.end(),
                                      [&](const FaultTarget& t) { return t.member == fault.target; });
      if (known == kFaultTargets.end()) {
        s.fail(*target, fmt::format("'{}': unknown target '{}' (one of {})", s.keyPath("target"),
                                    printable(fault.target), faultTargetNames()));
      }
      if (const auto* node = s.take("status")) {
        fault.status = s.statusValue(*node, s.keyPath("status"));
      }
      if (const auto* node = s.take("call")) {
        // 0 stands for every call inside the firmware; written, it would
        // read as a first call counted from 0 or as none.
        fault.call = s.unsignedValue(*node, s.keyPath("call"), std::numeric_limits<std::uint64_t>::max());
        if (fault.call == 0) {
          s.fail(*node, fmt::format("'{}' counts calls from 1 (leave it out for every call)", s.keyPath("call")));
        }
      }
      if (const auto* node = s.take("guid")) {
        // Relies on the target having been read and checked above.
        if (fault.target != kGuidFaultTarget) {
          s.fail(*node, fmt::format("'{}' applies only to the target '{}', not '{}'", s.keyPath("guid"),
                                    kGuidFaultTarget, fault.target));
        }
        fault.guid = s.guidValue(*node, s.keyPath("guid"));
      }
      s.finish();
      // A fault for a protocol that is left out has passed the same checks by now and is simply
      // not stored.
      if (std::vector<StatusFault>* faults = known->faultsOf(f)) {
        faults->push_back(fault);
      }
    }
  }
  r.finish();
}

void readConsumer(TableReader& r, ConsumerSpec& c) {
  // More than 64 list calls are refused; the other numbers are bounded by their field types.
  r.readUnsigned("list_calls", c.listCalls, 64);
  r.readUnsigned("socket_count_after_first_list", c.socketCountAfterFirstList);
  r.readUnsigned("set_debug_mask", c.setDebugMask);
  r.readBool("list_null_out", c.listNullOut);
  r.finish();
}

// Reads the top-level table `name`, when the scenario has one, into target.
template <typename Target>
void readSection(TableReader& root, std::string_view name, void (*read)(TableReader&, Target&), Target& target) {
  // Without the table the target keeps its defaults. The type of target must be the one the read
  // function takes, which is why [machine] is given the whole scenario.
  if (const auto* table = root.readTable(name)) {
    TableReader section(*table, root.source(), std::string(name), root.keysSet());
    read(section, target);
  }
}

// Reads the top-level table `name` of a protocol the firmware may leave out.
template <typename Config>
void readProtocolSection(TableReader& root, std::string_view name, void (*read)(TableReader&, Config&),
                         std::optional<Config>& installed) {
  // Without the table the protocol stays as it was. An empty table keeps it installed too, but can
  // still matter: an empty [setup] clears the string.
  if (const auto* table = root.readTable(name)) {
    TableReader section(*table, root.source(), std::string(name), root.keysSet());
    readProtocol(section, installed, read);
  }
}

}  // namespace

// Encodes as little-endian UTF-16 with no byte order mark and no closing NUL: "A" becomes 41 00,
// and "MaxPerf" takes 14 bytes.
std::vector<std::uint8_t> utf16Bytes(std::string_view text) {
  std::vector<std::uint8_t> bytes;
  // Writes the low byte first. The value must fit in 16 bits, as the high byte is cut to 8.
  auto unit = [&](char32_t u) {
    bytes.push_back(static_cast<std::uint8_t>(u & 0xFF));
    bytes.push_back(static_cast<std::uint8_t>(u >> 8));
  };
  while (!text.empty()) {
    char32_t c = 0;
    std::size_t n = decodeUtf8(text, c);
    // Stepping over one byte guarantees progress, so the loop ends on malformed input as well.
    if (n == 0) {
      c = 0xFFFD;  // a byte that is not UTF-8
      n = 1;
    }
    text.remove_prefix(n);
    if (c >= 0x10000) {
      // Outside the basic plane: a surrogate pair.
      c -= 0x10000;
      // For U+1F600 the remainder is 0xF600: its upper part 0x3D gives 0xD83D and its low ten bits
      // 0x200 give 0xDE00, stored as 3D D8 00 DE.
      unit(0xD800 + (c >> 10));
      unit(0xDC00 + (c & 0x3FF));
    } else {
      unit(c);
    }
  }
  return bytes;
}

// The base that parseScenario lays a file over, so a change here changes each scenario that leaves
// the key out. All three optional protocols are installed.
Scenario defaultScenario() {
  Scenario s;
  s.firmware.platformInfo.emplace();
  s.firmware.setupString.emplace().procPwrPerf = utf16Bytes("MaxPerf");
  s.firmware.cpuInfo.emplace().sockets = {CpuSocketConfig{true, true, 150000}, CpuSocketConfig{true, true, 165000},
                                          CpuSocketConfig{true, true, 150000}, CpuSocketConfig{true, true, 205000}};
  // Debug level mask 0x80000000 in CMOS 0x7A..0x7D: only error messages.
  s.machine.cmos[0x7D] = 0x80;
  return s;
}

// Returns a complete scenario or throws; size, shape, syntax and value errors raised here all come
// out as ScenarioError.
Scenario parseScenario(std::string_view text, std::string_view sourceName) {
  // This shortened, printable name is for messages only; the scenario itself keeps the name as
  // given.
  const std::string source = printable(sourceName, 256);
  if (text.size() > kMaxScenarioBytes) {
    throw ScenarioError(fmt::format("{}: the scenario is larger than {} MiB, the limit of a scenario", source,
                                    kMaxScenarioBytes >> 20));
  }
  // Before the parser recurses or allocates a node per element.
  checkScenarioShape(text, source);
  toml::table root;
  try {
    root = toml::parse(text, sourceName);
  } catch (const toml::parse_error& error) {
    const auto& where = error.source().begin;
    // Recasts the parser's error in the same "source:line:column" form that TableReader uses, so
    // callers see one type and one layout.
    throw ScenarioError(
        fmt::format("{}:{}:{}: {}", source, where.line, where.column, printable(error.description(), 200)));
  }

  Scenario s = defaultScenario();
  s.source = std::string(sourceName);
  // The reader refers to both root and s.keysSet, so both must stay in place until the last
  // finish().
  TableReader r(root, source, "", s.keysSet);
  readProtocolSection(r, "platform", readPlatform, s.firmware.platformInfo);
  readProtocolSection(r, "setup", readSetup, s.firmware.setupString);
  readProtocolSection(r, "cpu", readCpu, s.firmware.cpuInfo);
  readSection(r, "cmos", readCmos, s.machine);
  readSection(r, "hob", readHob, s.firmware.hob);
  readSection(r, "firmware", readFirmware, s.firmware);
  readSection(r, "uart", readUarts, s.machine);
  readSection(r, "chipset", readChipset, s.machine.chipset);
  readSection(r, "superio", readSuperIo, s.machine.superio);
  readSection(r, "machine", readMachine, s);
  // Comes after the protocol sections because it stores faults in the configurations they have
  // settled; a protocol they left out takes none.
  readSection(r, "faults", readFaults, s.firmware);
  readSection(r, "consumer", readConsumer, s.consumer);
  // Refuses top-level keys and tables that no section above asked for, such as a misspelt table
  // name.
  r.finish();
  return s;
}

}  // namespace qor::emu
