// Scenario reader: TOML via toml++; unknown keys and wrong types are errors
// naming file, line and column.
#include "Scenario/Scenario.h"

#include <Guid/GenericVariable.h>
#include <Guid/HobList.h>
#include <Protocol/CpuInfo.h>
#include <Protocol/DebugMask.h>
#include <Protocol/PlatformInfo.h>
#include <Protocol/QorCpuVrDxe.h>
#include <Protocol/SetupString.h>

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cstring>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>
#include <toml++/toml.h>

namespace qor::emu {

namespace {

// Reads one TOML table, remembering which keys were taken, so that every
// key left over can be reported as unknown.
class TableReader {
 public:
  TableReader(const toml::table& table, std::string source, std::string path)
      : table_(table), source_(std::move(source)), path_(std::move(path)) {}

  ~TableReader() = default;
  TableReader(const TableReader&) = delete;
  TableReader& operator=(const TableReader&) = delete;

  [[noreturn]] void fail(const toml::node& node, const std::string& message) const {
    const auto& where = node.source().begin;
    throw ScenarioError(fmt::format("{}:{}:{}: {}", source_, where.line, where.column, message));
  }

  [[nodiscard]] std::string keyPath(std::string_view key) const {
    return path_.empty() ? std::string(key) : fmt::format("{}.{}", path_, key);
  }

  const toml::node* take(std::string_view key) {
    const toml::node* node = table_.get(key);
    if (node != nullptr) {
      taken_.insert(std::string(key));
    }
    return node;
  }

  void readBool(std::string_view key, bool& out) {
    if (const auto* node = take(key)) {
      if (!node->is_boolean()) {
        fail(*node, fmt::format("'{}' must be true or false", keyPath(key)));
      }
      out = node->as_boolean()->get();
    }
  }

  template <typename T>
  void readUnsigned(std::string_view key, T& out, std::uint64_t max = std::numeric_limits<T>::max()) {
    if (const auto* node = take(key)) {
      out = static_cast<T>(unsignedValue(*node, keyPath(key), max));
    }
  }

  template <typename T>
  void readUnsigned(std::string_view key, std::optional<T>& out, std::uint64_t max = std::numeric_limits<T>::max()) {
    if (const auto* node = take(key)) {
      out = static_cast<T>(unsignedValue(*node, keyPath(key), max));
    }
  }

  std::uint64_t unsignedValue(const toml::node& node, const std::string& what, std::uint64_t max) const {
    if (!node.is_integer()) {
      fail(node, fmt::format("'{}' must be an integer", what));
    }
    const std::int64_t value = node.as_integer()->get();
    if (value < 0 || static_cast<std::uint64_t>(value) > max) {
      fail(node, fmt::format("'{}' must be between 0 and {:#x}", what, max));
    }
    return static_cast<std::uint64_t>(value);
  }

  void readString(std::string_view key, std::optional<std::string>& out) {
    if (const auto* node = take(key)) {
      if (!node->is_string()) {
        fail(*node, fmt::format("'{}' must be a string", keyPath(key)));
      }
      out = node->as_string()->get();
    }
  }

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

  EFI_STATUS statusValue(const toml::node& node, const std::string& what) const {
    if (node.is_integer()) {
      return static_cast<EFI_STATUS>(node.as_integer()->get());
    }
    if (node.is_string()) {
      if (auto status = parseStatus(node.as_string()->get())) {
        return *status;
      }
      fail(node, fmt::format("'{}': unknown status '{}'", what, node.as_string()->get()));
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
    fail(node, fmt::format("'{}': '{}' is not a GUID or a known GUID name", what, node.as_string()->get()));
  }

  // Every key not taken is unknown.
  void finish() const {
    for (const auto& [key, node] : table_) {
      if (taken_.count(std::string(key.str())) == 0) {
        const auto& where = key.source().begin.line != 0 ? key.source().begin : node.source().begin;
        throw ScenarioError(
            fmt::format("{}:{}:{}: unknown key '{}'", source_, where.line, where.column, keyPath(key.str())));
      }
    }
  }

  [[nodiscard]] const std::string& source() const { return source_; }
  [[nodiscard]] const toml::table& table() const { return table_; }

 private:
  const toml::table& table_;
  std::string source_;
  std::string path_;
  std::set<std::string> taken_;
};

void readPlatform(TableReader& r, PlatformSpec& p) {
  r.readBool("present", p.present);
  r.readUnsigned("id", p.id);
  r.readUnsigned("vr_feature", p.vrFeature);
  r.readBool("data_block", p.dataBlock);
  r.finish();
}

std::vector<std::uint8_t> byteArray(TableReader& r, const toml::array& array, const std::string& what) {
  std::vector<std::uint8_t> bytes;
  for (const auto& element : array) {
    bytes.push_back(static_cast<std::uint8_t>(r.unsignedValue(element, what, 0xFF)));
  }
  if (bytes.size() > 0xFFFF) {
    r.fail(array, fmt::format("'{}' holds more than 65535 bytes", what));
  }
  return bytes;
}

void readSetup(TableReader& r, SetupSpec& s) {
  r.readBool("present", s.present);
  std::optional<std::string> text;
  r.readString("ProcPwrPerf", text);
  const auto* raw = r.readArray("ProcPwrPerf_bytes");
  if (text && raw != nullptr) {
    r.fail(*raw, "'setup.ProcPwrPerf' and 'setup.ProcPwrPerf_bytes' exclude each other");
  }
  if (text || raw != nullptr) {
    s.procPwrPerf = text ? utf16Bytes(*text) : byteArray(r, *raw, "setup.ProcPwrPerf_bytes");
  } else {
    // A table [setup] without the key: the store has no such setting.
    s.procPwrPerf.reset();
  }
  if (s.procPwrPerf && s.procPwrPerf->size() > 0xFFFF) {
    throw ScenarioError(fmt::format("{}: setup.ProcPwrPerf is longer than 65535 bytes", r.source()));
  }
  r.finish();
}

void readCpu(TableReader& r, CpuSpec& c) {
  r.readBool("present", c.present);
  r.readBool("summary", c.summary);
  if (const auto* sockets = r.readArray("socket")) {
    c.sockets.clear();
    std::size_t index = 0;
    for (const auto& element : *sockets) {
      if (!element.is_table()) {
        r.fail(element, "'cpu.socket' must be an array of tables ([[cpu.socket]])");
      }
      TableReader s(*element.as_table(), r.source(), fmt::format("cpu.socket[{}]", index++));
      SocketSpec socket;
      s.readBool("populated", socket.populated);
      s.readBool("record", socket.record);
      s.readUnsigned("power", socket.power);
      s.finish();
      c.sockets.push_back(socket);
    }
    if (c.sockets.size() > 255) {
      r.fail(*sockets, "at most 255 sockets (SocketCount is one byte)");
    }
  }
  r.finish();
}

void readCmos(TableReader& r, MachineConfig& m) {
  for (const auto& [key, node] : r.table()) {
    const std::string name(key.str());
    unsigned index = 0;
    const char* begin = name.data();
    const char* end = name.data() + name.size();
    int base = 10;
    if (name.size() > 2 && name[0] == '0' && (name[1] == 'x' || name[1] == 'X')) {
      begin += 2;
      base = 16;
    }
    auto [ptr, ec] = std::from_chars(begin, end, index, base);
    if (ec != std::errc() || ptr != end || index > 0x7F) {
      const auto& where = key.source().begin;
      throw ScenarioError(fmt::format("{}:{}:{}: 'cmos.{}' is not a CMOS index 0x00..0x7F", r.source(), where.line,
                                      where.column, name));
    }
    r.take(key.str());
    m.cmos[index] = static_cast<std::uint8_t>(r.unsignedValue(node, "cmos." + name, 0xFF));
  }
  r.finish();
}

void readHob(TableReader& r, HobSpec& h) {
  r.readBool("list", h.list);
  r.readUnsigned("debug_level", h.debugLevel);
  r.readUnsigned("debug_level_hob_length", h.debugLevelHobLength);
  r.readBool("foreign_guid_before", h.foreignGuidBefore);
  r.readBool("zero_length_before", h.zeroLengthBefore);
  r.readBool("end", h.end);
  r.finish();
}

void readFirmware(TableReader& r, FirmwareSpec& f) {
  r.readUnsigned("tpl", f.tpl, 31);
  r.readBool("configuration_tables", f.configurationTables);
  if (const auto* installed = r.readArray("installed")) {
    f.installed.clear();
    for (const auto& element : *installed) {
      f.installed.push_back(r.guidValue(element, "firmware.installed"));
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

void readUarts(TableReader& r, MachineConfig& m) {
  for (const auto& [key, node] : r.table()) {
    const std::string name(key.str());
    UartConfig* uart = nullptr;
    if (name == "0x3F8" || name == "0x3f8") {
      uart = &m.uart3F8;
    } else if (name == "0x2F8" || name == "0x2f8") {
      uart = &m.uart2F8;
    } else {
      const auto& where = key.source().begin;
      throw ScenarioError(fmt::format("{}:{}:{}: unknown key 'uart.{}' (the UARTs are 0x3F8 and 0x2F8)", r.source(),
                                      where.line, where.column, name));
    }
    const auto* sub = r.readTable(key.str());
    TableReader u(*sub, r.source(), "uart." + name);
    readUart(u, *uart);
  }
  r.finish();
}

void readChipset(TableReader& r, ChipsetConfig& c) {
  r.readUnsigned("window_base", c.windowBase);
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

void readMachine(TableReader& r, MachineConfig& m) {
  r.readUnsigned("port_cost_ns", m.portCostNs);
  r.readUnsigned("mmio_cost_ns", m.mmioCostNs);
  std::optional<std::uint64_t> budgetMs;
  r.readUnsigned("budget_ms", budgetMs, std::numeric_limits<std::uint64_t>::max() / 1'000'000);
  if (budgetMs) {
    m.budgetNs = *budgetMs * 1'000'000;
  }
  r.readBool("idle_skip", m.idleSkip);
  r.readUnsigned("watchdog_ms", m.watchdogMs, std::numeric_limits<std::uint32_t>::max());
  r.finish();
}

void readFaults(TableReader& r, FaultSpec& f) {
  r.readUnsigned("pool_fail_at", f.poolFailAt);
  r.readUnsigned("setup_size_after_first_read", f.setupSizeAfterFirstRead);
  r.readUnsigned("setup_reported_size", f.setupReportedSize);
  if (const auto* node = r.take("setup_success_status")) {
    f.setupSuccessStatus = r.statusValue(*node, "faults.setup_success_status");
  }
  if (const auto* statuses = r.readArray("status")) {
    std::size_t index = 0;
    for (const auto& element : *statuses) {
      if (!element.is_table()) {
        r.fail(element, "'faults.status' must be an array of tables ([[faults.status]])");
      }
      TableReader s(*element.as_table(), r.source(), fmt::format("faults.status[{}]", index++));
      StatusFault fault;
      std::optional<std::string> target;
      s.readString("target", target);
      if (!target) {
        s.fail(element, "'target' is required");
      }
      fault.target = *target;
      if (const auto* node = s.take("status")) {
        fault.status = s.statusValue(*node, s.keyPath("status"));
      }
      s.readUnsigned("call", fault.call);
      if (const auto* node = s.take("guid")) {
        fault.guid = s.guidValue(*node, s.keyPath("guid"));
      }
      s.finish();
      f.statuses.push_back(fault);
    }
  }
  r.finish();
}

void readConsumer(TableReader& r, ConsumerSpec& c) {
  r.readUnsigned("list_calls", c.listCalls, 64);
  r.readUnsigned("socket_count_after_first_list", c.socketCountAfterFirstList);
  r.readUnsigned("set_debug_mask", c.setDebugMask);
  r.readBool("list_null_out", c.listNullOut);
  r.finish();
}

// Reads the top-level table `name`, when the scenario has one, into target.
template <typename Target>
void readSection(TableReader& root, std::string_view name, void (*read)(TableReader&, Target&), Target& target) {
  if (const auto* table = root.readTable(name)) {
    TableReader section(*table, root.source(), std::string(name));
    read(section, target);
  }
}

}  // namespace

std::vector<std::uint8_t> utf16Bytes(std::string_view text) {
  std::vector<std::uint8_t> bytes;
  for (unsigned char c : text) {
    bytes.push_back(c);
    bytes.push_back(0);
  }
  return bytes;
}

Scenario defaultScenario() {
  Scenario s;
  s.setup.procPwrPerf = utf16Bytes("MaxPerf");
  s.cpu.sockets = {SocketSpec{true, true, 150000}, SocketSpec{true, true, 165000}, SocketSpec{true, true, 150000},
                   SocketSpec{true, true, 205000}};
  // Debug level mask 0x80000000 in CMOS 0x7A..0x7D: only error messages.
  s.machine.cmos[0x7D] = 0x80;
  return s;
}

Scenario parseScenario(std::string_view text, std::string_view sourceName) {
  toml::table root;
  try {
    root = toml::parse(text, sourceName);
  } catch (const toml::parse_error& error) {
    const auto& where = error.source().begin;
    throw ScenarioError(fmt::format("{}:{}:{}: {}", sourceName, where.line, where.column, error.description()));
  }

  Scenario s = defaultScenario();
  s.source = std::string(sourceName);
  TableReader r(root, std::string(sourceName), "");
  readSection(r, "platform", readPlatform, s.platform);
  readSection(r, "setup", readSetup, s.setup);
  readSection(r, "cpu", readCpu, s.cpu);
  readSection(r, "cmos", readCmos, s.machine);
  readSection(r, "hob", readHob, s.hob);
  readSection(r, "firmware", readFirmware, s.firmware);
  readSection(r, "uart", readUarts, s.machine);
  readSection(r, "chipset", readChipset, s.machine.chipset);
  readSection(r, "superio", readSuperIo, s.machine.superio);
  readSection(r, "machine", readMachine, s.machine);
  readSection(r, "faults", readFaults, s.faults);
  readSection(r, "consumer", readConsumer, s.consumer);
  r.finish();
  return s;
}

Scenario loadScenario(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw ScenarioError(fmt::format("{}: cannot read the scenario file", path.string()));
  }
  std::ostringstream text;
  text << in.rdbuf();
  return parseScenario(text.str(), path.string());
}

}  // namespace qor::emu
