// The QEMU runner: boot volume, QEMU process, captures and their parsing.
#include "Qemu/QemuBoot.h"

#include <Platform/QorPlatformScenario.h>

#include <fmt/format.h>
#include <toml++/toml.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#ifndef QOR_DEFAULT_PLATFORM_IMAGE
#define QOR_DEFAULT_PLATFORM_IMAGE "QorPlatformDxe.efi"
#endif

namespace qor::emu {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDriverBegin = "QORPLAT driver-begin\r\n";
constexpr std::string_view kDriverEnd = "QORPLAT driver-end\r\n";
constexpr std::string_view kDone = "QORPLAT done\r\n";
constexpr std::string_view kExceptionBanner = "!!!! X64 Exception";
constexpr std::uint8_t kCmosIndex[QOR_PLATFORM_CMOS_BYTES] = {0x6F, 0x7A, 0x7B, 0x7C, 0x7D};

std::string envOr(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : fallback;
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeFile(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) {
    throw QemuUnavailable(fmt::format("cannot write {}", path.string()));
  }
}

// The key real firmware cannot honour in one table of a scenario file.
std::optional<std::string> refusedKey(const toml::table& root) {
  // Whole tables the platform player cannot play in real firmware: boot
  // service fault injection, the HOB list (and so a HOB-sourced mask), the
  // emulated chipset window and super-I/O (q35 has neither), and the
  // emulator's virtual clock.
  for (const char* table : {"faults", "hob", "chipset", "superio", "machine"}) {
    if (const auto* t = root[table].as_table(); t != nullptr && !t->empty()) {
      return fmt::format("{}.{}", table, std::string(t->begin()->first.str()));
    }
  }
  if (const auto* firmware = root["firmware"].as_table()) {
    for (const char* key : {"tpl", "configuration_tables"}) {
      if (firmware->contains(key)) {
        return fmt::format("firmware.{}", key);
      }
    }
    if (const auto* installed = (*firmware)["installed"].as_array();
        installed != nullptr && installed->size() > QOR_PLATFORM_MAX_INSTALLED) {
      return std::string("firmware.installed");
    }
  }
  if (const auto* uart = root["uart"].as_table()) {
    for (const auto& [port, value] : *uart) {
      if (const auto* t = value.as_table()) {
        for (const char* key : {"present", "stuck_lsr"}) {
          if (t->contains(key)) {
            return fmt::format("uart.{}.{}", std::string(port.str()), key);
          }
        }
      }
    }
  }
  if (const auto* cmos = root["cmos"].as_table()) {
    for (const auto& [key, value] : *cmos) {
      (void)value;
      const std::string name(key.str());
      unsigned long index = 0x100;
      try {
        index = std::stoul(name, nullptr, 0);
      } catch (const std::exception&) {
      }
      if (std::find(std::begin(kCmosIndex), std::end(kCmosIndex), index) == std::end(kCmosIndex)) {
        return fmt::format("cmos.{}", name);
      }
    }
  }
  return std::nullopt;
}

// The scenario block of the platform player for one scenario.
QOR_PLATFORM_SCENARIO scenarioBlock(const Scenario& s) {
  QOR_PLATFORM_SCENARIO b;
  std::memset(&b, 0, sizeof(b));
  const char signature[] = "QorPlatScenario1";
  std::memcpy(b.Signature, signature, sizeof(b.Signature));
  b.Size = sizeof(QOR_PLATFORM_SCENARIO);
  b.PlatformPresent = s.platform.present ? 1 : 0;
  b.DataBlock = s.platform.dataBlock ? 1 : 0;
  b.VrFeature = s.platform.vrFeature;
  b.PlatformId = s.platform.id;
  b.SetupPresent = s.setup.present ? 1 : 0;
  if (s.setup.procPwrPerf) {
    b.SetupHasValue = 1;
    b.SetupValueSize = static_cast<UINT16>(s.setup.procPwrPerf->size());
    std::memcpy(b.SetupValue, s.setup.procPwrPerf->data(), s.setup.procPwrPerf->size());
  }
  b.CpuPresent = s.cpu.present ? 1 : 0;
  b.Summary = s.cpu.summary ? 1 : 0;
  b.SocketCount = static_cast<UINT8>(s.cpu.sockets.size());
  for (std::size_t i = 0; i < s.cpu.sockets.size(); ++i) {
    b.SocketPopulated[i] = s.cpu.sockets[i].populated ? 1 : 0;
    b.SocketRecord[i] = s.cpu.sockets[i].record ? 1 : 0;
    b.SocketPower[i] = s.cpu.sockets[i].power;
  }
  b.ListCalls = s.consumer.listCalls;
  if (s.consumer.socketCountAfterFirstList) {
    b.HasSocketCountAfterFirstList = 1;
    b.SocketCountAfterFirstList = *s.consumer.socketCountAfterFirstList;
  }
  if (s.consumer.setDebugMask) {
    b.HasSetDebugMask = 1;
    b.SetDebugMask = *s.consumer.setDebugMask;
  }
  for (std::size_t i = 0; i < QOR_PLATFORM_CMOS_BYTES; ++i) {
    b.Cmos[i] = s.machine.cmos[kCmosIndex[i]];
  }
  const UartConfig* uarts[2] = {s.machine.findUart(kCom1Base), s.machine.findUart(kCom2Base)};
  for (std::size_t i = 0; i < 2; ++i) {
    if (uarts[i] == nullptr) {
      continue;
    }
    b.Uart[i].Lcr = uarts[i]->lcr;
    b.Uart[i].Fcr = uarts[i]->fcr;
    b.Uart[i].Mcr = uarts[i]->mcr;
    b.Uart[i].Divisor = uarts[i]->divisor;
  }
  b.InstalledCount = static_cast<UINT8>(s.firmware.installed.size());
  for (std::size_t i = 0; i < s.firmware.installed.size(); ++i) {
    b.Installed[i] = s.firmware.installed[i];
  }
  return b;
}

// A fresh directory for one boot, removed with the object unless kept.
class WorkDirectory {
 public:
  explicit WorkDirectory(bool keep) : keep_(keep) {
    std::string pattern = (fs::temp_directory_path() / "qorvr-qemu-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
      throw QemuUnavailable("cannot create a work directory");
    }
    path_ = pattern;
  }
  ~WorkDirectory() {
    if (!keep_) {
      std::error_code ignored;
      fs::remove_all(path_, ignored);
    }
  }
  WorkDirectory(const WorkDirectory&) = delete;
  WorkDirectory& operator=(const WorkDirectory&) = delete;
  [[nodiscard]] const fs::path& path() const { return path_; }

 private:
  fs::path path_;
  bool keep_;
};

// One QEMU process; killed when the object goes.
class QemuProcess {
 public:
  QemuProcess(const std::vector<std::string>& argv, const fs::path& log) {
    pid_ = fork();
    if (pid_ < 0) {
      throw QemuUnavailable("cannot start QEMU (fork failed)");
    }
    if (pid_ == 0) {
      const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int null = open("/dev/null", O_RDWR);
      if (fd >= 0 && null >= 0) {
        dup2(null, 0);
        dup2(fd, 1);
        dup2(fd, 2);
      }
      std::vector<char*> args;
      for (const auto& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
      }
      args.push_back(nullptr);
      execvp(args[0], args.data());
      _exit(127);
    }
  }
  ~QemuProcess() { stop(); }
  QemuProcess(const QemuProcess&) = delete;
  QemuProcess& operator=(const QemuProcess&) = delete;

  // True once the process has ended; its exit status is then in status().
  bool exited() {
    if (pid_ <= 0) {
      return true;
    }
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      status_ = status;
      pid_ = -1;
      return true;
    }
    return false;
  }
  void stop() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      int status = 0;
      waitpid(pid_, &status, 0);
      status_ = status;
      pid_ = -1;
    }
  }
  [[nodiscard]] int status() const { return status_; }

 private:
  pid_t pid_ = -1;
  int status_ = 0;
};

bool kvmUsable() { return access("/dev/kvm", R_OK | W_OK) == 0; }

std::optional<std::uint64_t> hexField(const std::vector<std::string>& fields, std::size_t index) {
  if (index >= fields.size()) {
    return std::nullopt;
  }
  try {
    return std::stoull(fields[index], nullptr, 16);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::vector<std::string> splitFields(const std::string& line) {
  std::vector<std::string> fields;
  std::istringstream in(line);
  for (std::string f; in >> f;) {
    fields.push_back(f);
  }
  return fields;
}

// The driver's text on one UART capture; the exception banner cuts it.
std::string driverTextOf(const std::string& capture, std::string* banner) {
  const auto begin = capture.find(kDriverBegin);
  if (begin == std::string::npos) {
    return {};
  }
  const auto from = begin + kDriverBegin.size();
  auto end = capture.find(kDriverEnd, from);
  const auto stop = capture.find(kExceptionBanner, from);
  if (stop != std::string::npos && (end == std::string::npos || stop < end)) {
    end = stop;
    if (banner != nullptr) {
      *banner = capture.substr(stop);
    }
  }
  return capture.substr(from, end == std::string::npos ? std::string::npos : end - from);
}

std::optional<std::uint64_t> hexOrNone(const std::string& field) {
  if (field.empty() || field[0] == '-') {
    return std::nullopt;
  }
  try {
    return std::stoull(field, nullptr, 16);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::vector<std::uint8_t> bytesOf(const std::string& hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// One "serve PHASE WHAT ..." line of the player as the event the emulated
// service of that member records.
std::optional<BootEvent> servedEvent(const std::vector<std::string>& f, const std::string& line) {
  if (f.size() < 4) {
    return std::nullopt;
  }
  const Phase phase = f[2] == "consumer" ? Phase::Consumer : Phase::Entry;
  const std::string& what = f[3];
  auto status = [&](std::size_t i) { return static_cast<EFI_STATUS>(hexOrNone(i < f.size() ? f[i] : "-").value_or(0)); };
  if (what == "locate" && f.size() >= 6) {
    LocateEvent e;
    e.phase = phase;
    e.guid = f[4] == "-" ? std::nullopt : parseGuid(f[4]);
    e.status = status(5);
    return e;
  }
  if (what == "platform-data" && f.size() >= 6) {
    PlatformDataEvent e;
    e.phase = phase;
    e.status = status(4);
    if (auto id = hexOrNone(f[5])) {
      e.platformId = static_cast<std::uint16_t>(*id);
    }
    return e;
  }
  if (what == "feature" && f.size() >= 6) {
    FeatureEvent e;
    e.phase = phase;
    e.featureCode = hexOrNone(f[4]).value_or(0);
    e.answer = static_cast<std::uint8_t>(hexOrNone(f[5]).value_or(0));
    return e;
  }
  if (what == "setup" && f.size() >= 10) {
    SetupStringEvent e;
    e.phase = phase;
    e.setupNamespace = f[4] == "1";
    if (auto v = hexOrNone(f[5])) {
      e.offeredSize = static_cast<std::uint16_t>(*v);
    }
    if (auto v = hexOrNone(f[6])) {
      e.answeredSize = static_cast<std::uint16_t>(*v);
    }
    e.status = status(7);
    if (f[8] != "-") {
      e.value = bytesOf(f[8]);
    }
    // The name is the rest of the line.
    std::size_t at = 0;
    for (std::size_t i = 0; i < 9; ++i) {
      at = line.find(f[i], at) + f[i].size();
    }
    e.name = line.substr(line.find_first_not_of(' ', at));
    return e;
  }
  if (what == "cpu-summary" && f.size() >= 6) {
    CpuSummaryEvent e;
    e.phase = phase;
    e.status = status(4);
    e.nullSummary = f[5] == "null";
    if (!e.nullSummary) {
      if (auto v = hexOrNone(f[5])) {
        e.socketCount = static_cast<std::uint8_t>(*v);
      }
    }
    return e;
  }
  if (what == "socket-record" && f.size() >= 8) {
    SocketRecordEvent e;
    e.phase = phase;
    e.status = status(5);
    if (auto v = hexOrNone(f[4])) {
      e.index = static_cast<std::uint32_t>(*v);
    }
    e.answer = f[6] == "rating"  ? SocketAnswer::Rating
               : f[6] == "empty" ? SocketAnswer::Empty
               : f[6] == "null"  ? SocketAnswer::NullRecord
                                 : SocketAnswer::Failed;
    e.rating = hexOrNone(f[7]);
    return e;
  }
  return std::nullopt;
}

struct Attempt {
  QemuOutcome outcome = QemuOutcome::Failed;
  std::string reason;
  bool kvmFailed = false;
};

Attempt runQemu(const std::vector<std::string>& argv, const fs::path& work, std::chrono::milliseconds timeout,
                bool kvm) {
  const fs::path com1 = work / "com1.txt";
  const fs::path log = work / "qemu.log";
  QemuProcess qemu(argv, log);
  const auto start = std::chrono::steady_clock::now();
  Attempt attempt;
  for (;;) {
    const bool ended = qemu.exited();
    const std::string text = readFile(com1);
    if (text.find(kDone) != std::string::npos) {
      // The player switches the machine off after its last line.
      for (int i = 0; i < 50 && !qemu.exited(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      attempt.outcome = QemuOutcome::Ran;
      return attempt;
    }
    if (text.find(kExceptionBanner) != std::string::npos) {
      // The firmware prints its banner and stays in its dead loop; let the
      // banner finish, then stop the machine.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      attempt.outcome = QemuOutcome::Breakpoint;
      return attempt;
    }
    if (kvm) {
      const std::string messages = readFile(log);
      if (messages.find("KVM internal error") != std::string::npos ||
          messages.find("failed to initialize kvm") != std::string::npos ||
          messages.find("Could not access KVM") != std::string::npos) {
        attempt.kvmFailed = true;
        return attempt;
      }
    }
    if (ended) {
      attempt.outcome = QemuOutcome::Failed;
      attempt.reason = fmt::format("QEMU ended (status {:#x}) before the player's last line: {}", qemu.status(),
                                   readFile(log).substr(0, 400));
      return attempt;
    }
    if (std::chrono::steady_clock::now() - start > timeout) {
      attempt.outcome = QemuOutcome::Hung;
      attempt.reason = fmt::format("no end of the boot within {} ms of host time", timeout.count());
      return attempt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace

const char* qemuOutcomeName(QemuOutcome outcome) {
  switch (outcome) {
    case QemuOutcome::Ran:
      return "ran";
    case QemuOutcome::Breakpoint:
      return "breakpoint";
    case QemuOutcome::Hung:
      return "hung";
    case QemuOutcome::Failed:
      return "failed";
  }
  return "?";
}

std::string platformImageFor(const fs::path& path, const Scenario& scenario) {
  std::string image = readFile(path);
  const std::string signature = "QorPlatScenario1";
  const auto at = image.find(signature);
  if (image.empty() || at == std::string::npos || at + sizeof(QOR_PLATFORM_SCENARIO) > image.size() ||
      image.find(signature, at + 1) != std::string::npos) {
    throw QemuUnavailable(fmt::format("{}: no single scenario block in the platform image", path.string()));
  }
  UINT32 size = 0;
  std::memcpy(&size, image.data() + at + 16, sizeof(size));
  if (size != sizeof(QOR_PLATFORM_SCENARIO)) {
    throw QemuUnavailable(fmt::format("{}: scenario block of another layout ({} bytes)", path.string(), size));
  }
  const QOR_PLATFORM_SCENARIO block = scenarioBlock(scenario);
  std::memcpy(image.data() + at, &block, sizeof(block));
  return image;
}

std::optional<std::string> qemuRefusedKey(const Scenario& scenario) {
  if (scenario.setup.procPwrPerf && scenario.setup.procPwrPerf->size() > QOR_PLATFORM_MAX_SETUP_SIZE) {
    return std::string("setup.ProcPwrPerf");
  }
  std::error_code ec;
  if (scenario.source.empty() || scenario.source.front() == '<' || !fs::is_regular_file(scenario.source, ec)) {
    return std::nullopt;
  }
  try {
    return refusedKey(toml::parse_file(scenario.source));
  } catch (const toml::parse_error&) {
    return std::nullopt;  // the scenario reader already accepted it
  }
}

std::optional<std::string> qemuRefusedKeyInToml(std::string_view text) { return refusedKey(toml::parse(text)); }

void parseQemuCaptures(const std::string& com1, const std::string& com2, QemuBootResult& r) {
  r.driverText[0x3F8] = driverTextOf(com1, &r.exceptionBanner);
  r.driverText[0x2F8] = driverTextOf(com2, nullptr);

  // The banner's register lines: "RIP  - 000000000DEAE541, CS  - ...".
  static const std::regex kRegister(R"(([A-Z][A-Z0-9]*)\s+- ([0-9A-F]{16}))");
  for (std::sregex_iterator it(r.exceptionBanner.begin(), r.exceptionBanner.end(), kRegister), end; it != end; ++it) {
    std::string name = (*it)[1];
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    r.bannerRegisters[name] = std::stoull((*it)[2], nullptr, 16);
  }

  const auto begin = com1.find(kDriverBegin);
  const auto end = com1.find(kDriverEnd);
  r.firmwareConsole = com1.substr(0, begin);
  const std::string lines = end == std::string::npos ? std::string() : com1.substr(end + kDriverEnd.size());

  std::istringstream in(lines);
  ListCall* call = nullptr;
  bool headInImage = false;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') {
      line.pop_back();
    }
    const auto f = splitFields(line);
    if (f.size() < 2 || f[0] != "QORPLAT") {
      if (!line.empty()) {
        r.firmwareConsole += line + "\n";
      }
      continue;
    }
    const std::string& what = f[1];
    if (what == "serve") {
      if (auto e = servedEvent(f, line)) {
        r.events.push_back(*e);
      }
    } else if (what == "machine" && f.size() >= 4 && f[2] == "pci-fc") {
      if (auto v = hexField(f, 3)) {
        r.pciFc = static_cast<std::uint8_t>(*v);
      }
    } else if (what == "load") {
      r.loadStatus = hexField(f, 2);
    } else if (what == "start") {
      r.entryStatus = hexField(f, 2);
      if (r.entryStatus) {
        r.events.push_back(EntryEvent{.status = *r.entryStatus});
      }
    } else if (what == "mask-protocol") {
      r.debugMaskProtocol = f.size() > 2 && f[2] == "1";
      r.debugMaskRevision = hexField(f, 3).value_or(0);
    } else if (what == "set-mask") {
      r.setDebugMaskStatus = hexField(f, 2);
      r.setDebugMaskValue = hexField(f, 3);
      r.events.push_back(DebugMaskEvent{.phase = Phase::Consumer, .set = true, .nullOut = false,
                                        .value = r.setDebugMaskValue, .status = r.setDebugMaskStatus.value_or(0)});
    } else if (what == "get-mask") {
      r.getDebugMaskStatus = hexField(f, 2);
      if (r.getDebugMaskStatus == EFI_SUCCESS) {
        r.debugMask = hexField(f, 3);
      }
      r.events.push_back(DebugMaskEvent{.phase = Phase::Consumer, .set = false, .nullOut = false,
                                        .value = r.debugMask, .status = r.getDebugMaskStatus.value_or(0)});
    } else if (what == "get-mask-null") {
      r.getDebugMaskNullStatus = hexField(f, 2);
      r.events.push_back(DebugMaskEvent{.phase = Phase::Consumer, .set = false, .nullOut = true,
                                        .value = std::nullopt, .status = r.getDebugMaskNullStatus.value_or(0)});
    } else if (what == "protocol") {
      r.protocolInstalled = f.size() > 2 && f[2] == "1";
    } else if (what == "version") {
      if (auto v = hexField(f, 2)) {
        r.version = static_cast<std::uint32_t>(*v);
        r.events.push_back(ConsumerCallEvent{.call = "GetVersion", .status = std::nullopt, .value = *r.version});
      }
    } else if (what == "list") {
      r.listCalls.emplace_back();
      call = &r.listCalls.back();
      call->status = hexField(f, 3).value_or(EFI_DEVICE_ERROR);
      r.events.push_back(ConsumerCallEvent{.call = "GetVrSettingList", .status = call->status, .value = std::nullopt});
      headInImage = f.size() > 4 && f[4] == "1";
    } else if (what == "node" && call != nullptr && f.size() >= 5 && f[4].size() == 32) {
      NodeView node;
      for (std::size_t i = 0; i < 16; ++i) {
        node.bytes[i] = static_cast<std::uint8_t>(std::stoul(f[4].substr(i * 2, 2), nullptr, 16));
      }
      node.inImage = call->nodes.empty() && headInImage;
      call->nodes.push_back(node);
    } else if (what == "walk" && call != nullptr && f.size() >= 4 && f[3] != "ok") {
      call->walkError = "the list does not end within 1024 nodes";
    } else if (what == "uart" && f.size() >= 7) {
      const auto port = static_cast<std::uint16_t>(hexField(f, 2).value_or(0));
      UartReadback u;
      u.lcr = static_cast<std::uint8_t>(hexField(f, 3).value_or(0));
      u.divisor = static_cast<std::uint16_t>(hexField(f, 4).value_or(0));
      u.iir = static_cast<std::uint8_t>(hexField(f, 5).value_or(0));
      u.mcr = static_cast<std::uint8_t>(hexField(f, 6).value_or(0));
      r.uarts[port] = u;
    }
  }
}

QemuBootResult bootOnQemu(const Scenario& scenario, const QemuOptions& options) {
  if (auto key = qemuRefusedKey(scenario)) {
    throw QemuRefusal(fmt::format("{}: key {} cannot be honoured by real firmware on QEMU", scenario.source, *key));
  }
  const std::string qemuBinary = envOr("QORVR_QEMU", "qemu-system-x86_64");
  const fs::path code = envOr("QORVR_OVMF_CODE", "/usr/share/OVMF/OVMF_CODE_4M.fd");
  const fs::path vars = envOr("QORVR_OVMF_VARS", "/usr/share/OVMF/OVMF_VARS_4M.fd");
  const fs::path driver = imagePathFor(options.image);
  const fs::path platform = options.platformImage.empty() ? fs::path(QOR_DEFAULT_PLATFORM_IMAGE)
                                                          : fs::path(options.platformImage);
  for (const auto& p : {code, vars, driver, platform}) {
    if (!fs::is_regular_file(p)) {
      throw QemuUnavailable(fmt::format("{} is missing (scripts/bootstrap installs qemu-system-x86 and ovmf)",
                                        p.string()));
    }
  }

  WorkDirectory work(options.keepWorkDirectory);
  const fs::path volume = work.path() / "volume";
  fs::create_directories(volume / "EFI" / "BOOT");
  writeFile(volume / "EFI" / "BOOT" / "BOOTX64.EFI", platformImageFor(platform, scenario));
  fs::copy_file(driver, volume / "QorCpuVrDxe.efi");

  QemuBootResult result;
  result.scenario = scenario.source;
  result.imagePath = driver.string();
  if (options.keepWorkDirectory) {
    result.workDirectory = work.path().string();
  }
  std::vector<std::string> accels;
  if (options.accel == "kvm" || (options.accel == "auto" && kvmUsable())) {
    accels.push_back("kvm");
  }
  if (options.accel != "kvm") {
    accels.push_back("tcg");
  }
  for (const auto& accel : accels) {
    fs::copy_file(vars, work.path() / "vars.fd", fs::copy_options::overwrite_existing);
    for (const char* capture : {"com1.txt", "com2.txt", "debugcon.txt"}) {
      writeFile(work.path() / capture, "");
    }
    const std::vector<std::string> argv = {
        qemuBinary,
        "-machine", fmt::format("q35,accel={}", accel),
        "-m", "256",
        "-smp", "1",
        "-nodefaults",
        "-display", "none",
        "-no-reboot",
        "-net", "none",
        "-drive", fmt::format("if=pflash,format=raw,unit=0,readonly=on,file={}", code.string()),
        "-drive", fmt::format("if=pflash,format=raw,unit=1,file={}", (work.path() / "vars.fd").string()),
        "-drive", fmt::format("file=fat:{},format=raw,media=disk,snapshot=on", volume.string()),
        "-serial", fmt::format("file:{}", (work.path() / "com1.txt").string()),
        "-serial", fmt::format("file:{}", (work.path() / "com2.txt").string()),
        "-debugcon", fmt::format("file:{}", (work.path() / "debugcon.txt").string()),
        "-monitor", "none",
    };
    const auto attemptStart = std::chrono::steady_clock::now();
    const Attempt attempt = runQemu(argv, work.path(), options.timeout, accel == "kvm");
    if (attempt.kvmFailed) {
      continue;  // KVM is there but cannot run this firmware: TCG
    }
    result.accel = accel;
    result.outcome = attempt.outcome;
    result.abortReason = attempt.reason;
    result.hostSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - attemptStart).count();
    parseQemuCaptures(readFile(work.path() / "com1.txt"), readFile(work.path() / "com2.txt"), result);
    if (result.outcome == QemuOutcome::Breakpoint) {
      result.abortReason = "the driver stopped at a breakpoint (firmware exception banner)";
    } else if (result.outcome == QemuOutcome::Hung && result.driverText[0x3F8].empty()) {
      result.abortReason += "; the driver never started";
    }
    return result;
  }
  throw QemuUnavailable("QEMU could not run the firmware");
}

Scenario emulatorScenarioForQemu(const Scenario& scenario, const QemuBootResult& qemu) {
  Scenario s = scenario;
  s.machine.chipset.windowBase = 0xFFFFFFFF;  // 00:1F.1 is not there: its registers read all ones
  s.machine.superio.present = false;
  s.machine.chipset.strict = qemu.pciFc.value_or(0) == 4;
  return s;
}

}  // namespace qor::emu
