// The QEMU runner: boot volume, command line, QEMU process, captures and
// their parsing into the boot record.
#include "Qemu/QemuBoot.h"

#include "Boot/ImageChoice.h"
#include "Machine/MachineConfig.h"
#include "Text/Printable.h"
#include "Uefi/Uefi.h"

#include <Platform/QorPlatformAnswer.h>
#include <Platform/QorPlatformScenario.h>

#include <fmt/format.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <type_traits>

#ifndef QOR_DEFAULT_PLATFORM_IMAGE
// Boots a scenario on real firmware under QEMU and turns what the machine wrote into a BootRecord.
// bootOnQemu first refuses what cannot be played, then fills a temporary work directory with a
// platform image patched with the scenario, the driver and the firmware files. runQemu starts the
// process there and polls the growing capture files until the last answer, an exception banner, an
// early exit, a size limit or a timeout ends the wait. Only after the process is gone are the
// captures read whole, checked record by record and translated into events. A KVM failure leads to
// a second attempt with TCG unless KVM was demanded.
#define QOR_DEFAULT_PLATFORM_IMAGE "QorPlatformDxe.efi"
#endif

namespace qor::emu {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDriverBegin = "QORPLAT driver-begin\r\n";
constexpr std::string_view kDriverEnd = "QORPLAT driver-end\r\n";
constexpr std::string_view kExceptionBanner = "!!!! X64 Exception";
constexpr std::string_view kAnswerPrefix = QOR_PLATFORM_ANSWER_PREFIX;
// The position in this array is the position in the scenario block's Cmos array, so the order
// matters as well as the values. qemuRefusal uses the same list to decide which cmos keys can be
// honoured. An entry left out of the initializer would become 0 and send CMOS byte 0.
constexpr std::uint8_t kCmosIndex[QOR_PLATFORM_CMOS_BYTES] = {0x6F, 0x7A, 0x7B, 0x7C, 0x7D};

// The names of the boot's files in its work directory: QEMU runs there, so
// no path from the environment (TMPDIR) reaches its command line.
constexpr const char* kVolume = "volume";
constexpr const char* kCode = "code.fd";
constexpr const char* kVars = "vars.fd";
constexpr const char* kCom1 = "com1.txt";
constexpr const char* kCom2 = "com2.txt";
constexpr const char* kDebugcon = "debugcon.txt";
constexpr const char* kGdbSocket = "gdb.sock";
constexpr const char* kAnswers = "answers.txt";
constexpr const char* kLog = "qemu.log";

// A variable set to the empty string counts as unset, so an empty override selects the fallback.
std::string envOr(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : fallback;
}

// A file that cannot be opened gives an empty string, the same as an empty file. Callers that care
// must test for it, as platformImageFor does; the polling code simply sees no text yet.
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

// The last lines of QEMU's own messages, on one line, for a reason.
std::string qemuMessages(const std::string& log) {
  std::string text = log;
  // Trailing line ends go first, so they neither use up the 300 kept characters nor turn into
  // spaces at the end of the reason.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
    text.pop_back();
  }
  constexpr std::size_t kKept = 300;
  if (text.size() > kKept) {
    text = "..." + text.substr(text.size() - kKept);
  }
  std::replace(text.begin(), text.end(), '\n', ' ');
  return text.empty() ? std::string("(QEMU printed nothing)") : text;
}

// The scenario block of the platform player for one scenario.
QOR_PLATFORM_SCENARIO scenarioBlock(const Scenario& s) {
  // The arrays are filled without bounds checks here. qemuRefusal must have accepted the scenario
  // first, because it caps the setup value, the sockets and the preinstalled protocols at the
  // block's limits.
  QOR_PLATFORM_SCENARIO b;
  // Clearing the whole structure makes absent parts read as not present and gives padding bytes a
  // fixed value, since the block is copied into the image byte for byte.
  std::memset(&b, 0, sizeof(b));
  const char signature[] = "QorPlatScenario1";
  // The source array also holds a terminating NUL; the copy is bounded by the field, which has no
  // room for it when the signature takes all 16 bytes.
  std::memcpy(b.Signature, signature, sizeof(b.Signature));
  b.Size = sizeof(QOR_PLATFORM_SCENARIO);
  if (const auto& platform = s.firmware.platformInfo) {
    b.PlatformPresent = 1;
    b.DataBlock = platform->dataBlock ? 1 : 0;
    b.VrFeature = platform->vrFeature;
    b.PlatformId = platform->id;
  }
  if (const auto& setup = s.firmware.setupString) {
    b.SetupPresent = 1;
    // Three states stay apart: no setup string at all, a setup string without a value, and a value
    // that may have size 0.
    if (setup->procPwrPerf) {
      b.SetupHasValue = 1;
      b.SetupValueSize = static_cast<UINT16>(setup->procPwrPerf->size());
      std::memcpy(b.SetupValue, setup->procPwrPerf->data(), setup->procPwrPerf->size());
    }
  }
  if (const auto& cpu = s.firmware.cpuInfo) {
    b.CpuPresent = 1;
    b.Summary = cpu->summary ? 1 : 0;
    b.SocketCount = static_cast<UINT8>(cpu->sockets.size());
    for (std::size_t i = 0; i < cpu->sockets.size(); ++i) {
      b.SocketPopulated[i] = cpu->sockets[i].populated ? 1 : 0;
      b.SocketRecord[i] = cpu->sockets[i].record ? 1 : 0;
      b.SocketPower[i] = cpu->sockets[i].power;
    }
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
    // A UART the scenario does not have leaves its entry at zero.
    if (uarts[i] == nullptr) {
      continue;
    }
    b.Uart[i].Lcr = uarts[i]->lcr;
    b.Uart[i].Fcr = uarts[i]->fcr;
    b.Uart[i].Mcr = uarts[i]->mcr;
    b.Uart[i].Divisor = uarts[i]->divisor;
  }
  b.InstalledCount = static_cast<UINT8>(s.firmware.preinstalled.size());
  for (std::size_t i = 0; i < s.firmware.preinstalled.size(); ++i) {
    b.Installed[i] = s.firmware.preinstalled[i];
  }
  return b;
}

// A fresh directory for one boot, removed with the object unless kept.
class WorkDirectory {
 public:
  explicit WorkDirectory(bool keep) : keep_(keep) {
    // mkdtemp replaces the X characters in place, so afterwards the pattern is the name of the
    // created directory. It needs a writable buffer, hence the std::string instead of a literal.
    std::string pattern = (fs::temp_directory_path() / "qorvr-qemu-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
      throw QemuUnavailable("cannot create a work directory");
    }
    path_ = pattern;
  }
  ~WorkDirectory() {
    if (!keep_) {
      std::error_code ignored;
      // The error_code form keeps the destructor from throwing. remove_all deletes a symbolic link
      // itself and not its target, so the firmware code linked into the directory survives the
      // cleanup.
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

// One QEMU process in the boot's work directory; killed when the object goes.
class QemuProcess {
 public:
  // The argument pointers refer to the strings in argv, which must stay unchanged until the fork.
  // After it the child works on its own copy of memory and only makes system-level calls: in a
  // program with several threads, another thread may have held the heap lock at the fork.
  QemuProcess(const std::vector<std::string>& argv, const fs::path& directory) {
    // Everything the child needs is made before fork.
    std::vector<char*> args;
    for (const auto& a : argv) {
      args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    const std::string dir = directory.string();
    pid_ = fork();
    if (pid_ < 0) {
      throw QemuUnavailable("cannot start QEMU (fork failed)");
    }
    if (pid_ == 0) {
      // The change of directory must come before the open and the exec, because the log name and
      // the file names on the command line are relative to the work directory.
      if (chdir(dir.c_str()) != 0) {
        _exit(126);
      }
      // The opened descriptors close at exec, but the copies dup2 makes on 0, 1 and 2 do not
      // inherit that flag. QEMU therefore starts with an empty input and with both outputs in the
      // log.
      const int fd = open(kLog, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
      if (fd >= 0 && null >= 0) {
        dup2(null, 0);
        dup2(fd, 1);
        dup2(fd, 2);
      }
      execvp(args[0], args.data());
      // Reached only when execvp fails. _exit skips the exit handlers and the stdio buffers copied
      // from the parent, which would otherwise be run or written twice. On Linux the parent then
      // sees wait status 0x7f00, which is exit code 127 shifted left by 8.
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
    // WNOHANG returns 0 while the process still runs, so the poll does not block.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      status_ = status;
      // Once the process is reaped, its number can be given to another process. Clearing pid_
      // keeps a later stop() from killing that one, and makes further calls to exited() return
      // true.
      pid_ = -1;
      return true;
    }
    return false;
  }
  void stop() {
    if (pid_ > 0) {
      // SIGKILL cannot be caught or ignored, so the blocking waitpid after it ends. The wait also
      // reaps the child and leaves no zombie. A second call does nothing, which lets the
      // destructor follow an explicit stop().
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

// This tests only the permission on the device. A KVM that opens but cannot run the firmware shows
// up later in QEMU's log, where kvmFailed finds it.
bool kvmUsable() { return access("/dev/kvm", R_OK | W_OK) == 0; }

// True when the program can be started as execvp would start it: a name
// holding '/' as that file, any other name from a folder of PATH.
bool canExecute(const std::string& program) {
  auto executable = [](const fs::path& path) {
    std::error_code ec;
    // The file type is tested as well because the execute bit on a directory means search
    // permission, so access alone would accept a folder.
    return fs::is_regular_file(path, ec) && access(path.c_str(), X_OK) == 0;
  };
  if (program.find('/') != std::string::npos) {
    return executable(program);
  }
  std::istringstream path(envOr("PATH", "/usr/local/bin:/usr/bin:/bin"));
  for (std::string folder; std::getline(path, folder, ':');) {
    if (executable(fs::path(folder.empty() ? "." : folder) / program)) {
      return true;
    }
  }
  return false;
}

// QEMU's words for a KVM that cannot run this firmware.
bool kvmFailed(const std::string& log) {
  return log.find("KVM internal error") != std::string::npos ||
         log.find("failed to initialize kvm") != std::string::npos ||
         log.find("Could not access KVM") != std::string::npos;
}

// The lines of QEMU's messages that say why KVM failed, on one line: its
// error lines, without the register dump and the warnings around them.
std::string kvmReasonOf(const std::string& log) {
  std::string reason;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    const bool says = line.find("KVM") != std::string::npos || line.find("kvm") != std::string::npos ||
                      line.find("failure") != std::string::npos || line.find("error") != std::string::npos;
    if (says && line.find("warning:") == std::string::npos) {
      reason += (reason.empty() ? "" : "; ") + line;
    }
  }
  // When no line qualifies, the tail of the whole log is given, so the reason is not empty.
  return reason.empty() ? qemuMessages(log) : reason;
}

// --- The answer records -------------------------------------------------

int hexDigit(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  return -1;
}

// One record's bytes from its hex digits; nullopt for anything else.
std::optional<std::string> unhex(std::string_view hex) {
  // Two digits make one byte, so an odd count means a digit was lost. For example \"4f\" becomes
  // (4 << 4) | 15, which is 0x4f. Empty input gives an empty string and not nullopt.
  if (hex.size() % 2 != 0) {
    return std::nullopt;
  }
  std::string bytes(hex.size() / 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const int high = hexDigit(hex[2 * i]);
    const int low = hexDigit(hex[2 * i + 1]);
    if (high < 0 || low < 0) {
      return std::nullopt;
    }
    bytes[i] = static_cast<char>((high << 4) | low);
  }
  return bytes;
}

struct AnswerRecord {
  QOR_PLATFORM_ANSWER_HEADER header{};
  std::string payload;

  // The payload as the structure of its tag, the rest after it in *rest.
  template <typename T>
  T as(std::string_view* rest = nullptr) const {
    // The structure is filled with memcpy, which is defined only for trivially copyable types.
    // Copying also avoids reading T through a pointer into the string, whose bytes need not be
    // aligned for it.
    static_assert(std::is_trivially_copyable_v<T>);
    T value;
    // Without rest the payload must have exactly the size of T. With rest it may be longer, and
    // the surplus is returned as a view into this record's payload, valid only while the record
    // lives unchanged.
    if (payload.size() < sizeof(T) || (rest == nullptr && payload.size() != sizeof(T))) {
      throw QemuUnavailable(fmt::format("the platform player's answer record {} (tag {}) holds {} bytes, not the {} "
                                        "of its layout",
                                        header.Sequence, header.Tag, payload.size(), sizeof(T)));
    }
    std::memcpy(&value, payload.data(), sizeof(T));
    if (rest != nullptr) {
      *rest = std::string_view(payload).substr(sizeof(T));
    }
    return value;
  }
};

// Every record of the answer capture, checked for sequence and framing.
// The last line may be cut by a stop (breakpoint, hang): it is left out
// unless the exchange claims to be done.
std::vector<AnswerRecord> answerRecords(const std::string& capture) {
  std::vector<AnswerRecord> records;
  std::size_t at = 0;
  while (at < capture.size()) {
    const std::size_t end = capture.find('\n', at);
    if (end == std::string::npos) {
      break;  // a line the stop cut: not a record
    }
    const std::string_view line(capture.data() + at, end - at);
    at = end + 1;
    // The exception is built here and thrown by the caller. records.size() is read at the time of
    // the call, so the message names how many records had been accepted.
    const auto fail = [&](const std::string& what) {
      return QemuUnavailable(
          fmt::format("the platform player's answers did not arrive whole: after record {}, {}", records.size(), what));
    };
    if (line.substr(0, kAnswerPrefix.size()) != kAnswerPrefix) {
      throw fail("a line that is not an answer record");
    }
    const auto bytes = unhex(line.substr(kAnswerPrefix.size()));
    // The size test must come before the header is copied out, since a short line would make the
    // memcpy read past the decoded bytes.
    if (!bytes || bytes->size() < sizeof(QOR_PLATFORM_ANSWER_HEADER)) {
      throw fail("a line that is not whole hexadecimal digits of a record");
    }
    AnswerRecord r;
    std::memcpy(&r.header, bytes->data(), sizeof(r.header));
    r.payload = bytes->substr(sizeof(r.header));
    if (r.header.Length != r.payload.size()) {
      throw fail(fmt::format("record {} says {} bytes and holds {}", r.header.Sequence, r.header.Length,
                             r.payload.size()));
    }
    // Sequence numbers start at 0, so the number of accepted records is the next one expected.
    // With 3 records held, a record numbered 5 is reported as records 3 to 4 missing.
    if (r.header.Sequence != records.size()) {
      throw fail(fmt::format("record {} (records {} to {} are missing)", r.header.Sequence, records.size(),
                             static_cast<std::uint64_t>(r.header.Sequence) - 1));
    }
    // This check allows readAnswers to cast the tag to the enumeration and switch on it.
    if (r.header.Tag == 0 || r.header.Tag >= QorAnswerTagLimit) {
      throw fail(fmt::format("record {} of unknown tag {}", r.header.Sequence, r.header.Tag));
    }
    records.push_back(std::move(r));
  }
  return records;
}

// Looks only at the last complete line and decodes only its header, which keeps the test cheap
// enough for every poll. The full checks of sequence and length are left to answerRecords.
bool answersDone(const std::string& capture) {
  if (capture.empty() || capture.back() != '\n') {
    return false;
  }
  // The search starts before the final newline to find the one that ends the previous line. For a
  // capture of a single newline, size() - 2 wraps to a huge value; rfind then starts at the end,
  // finds position 0, and the line is empty.
  const std::size_t start = capture.rfind('\n', capture.size() - 2);
  const std::string_view line =
      std::string_view(capture).substr(start == std::string::npos ? 0 : start + 1, std::string::npos);
  if (line.substr(0, kAnswerPrefix.size()) != kAnswerPrefix) {
    return false;
  }
  // The cut at two digits per header byte leaves out the payload and the newline, which unhex
  // would reject.
  const auto bytes = unhex(line.substr(kAnswerPrefix.size(), sizeof(QOR_PLATFORM_ANSWER_HEADER) * 2));
  if (!bytes || bytes->size() < sizeof(QOR_PLATFORM_ANSWER_HEADER)) {
    return false;
  }
  QOR_PLATFORM_ANSWER_HEADER header;
  std::memcpy(&header, bytes->data(), sizeof(header));
  return header.Tag == QorAnswerDone;
}

Phase phaseOf(std::uint8_t phase) { return phase == QOR_PLATFORM_PHASE_CONSUMER ? Phase::Consumer : Phase::Entry; }

// How the player's GetString answered, from its answer record: the player
// answers only its store's own statuses (nothing is injected on real
// firmware), and refuses a NULL buffer only after it found the name in the
// setup namespace with a size offered; any other EFI_INVALID_PARAMETER is
// a NULL namespace, name or size.
SetupAnswer setupAnswerOf(const QOR_PLATFORM_ANSWER_SETUP& g) {
  switch (g.Status) {
    case EFI_SUCCESS:
      return SetupAnswer::Served;
    case EFI_NOT_FOUND:
      return SetupAnswer::NotFound;
    case EFI_BUFFER_TOO_SMALL:
      return SetupAnswer::TooSmall;
    case EFI_INVALID_PARAMETER:
      return g.HasOffered != 0 && g.NameNull == 0 && g.SetupNamespace != 0 ? SetupAnswer::NullBuffer
                                                                          : SetupAnswer::NullArgument;
    default:
      return SetupAnswer::Failed;
  }
}

// The name GetString was asked for, as the emulated store records it:
// characters outside ASCII as '?'.
std::string nameText(std::string_view units) {
  std::string out;
  // The units are UTF-16 with the low byte first: the bytes 50 00 give 0x0050, 'P', while E9 00
  // gives 0x00E9 and so '?'. The casts to an unsigned byte stop a char of 0x80 or above from being
  // sign-extended into the high half.
  for (std::size_t i = 0; i + 1 < units.size(); i += 2) {
    const auto unit = static_cast<std::uint16_t>(static_cast<std::uint8_t>(units[i]) |
                                                 (static_cast<std::uint8_t>(units[i + 1]) << 8));
    out.push_back(unit < 0x80 ? static_cast<char>(unit) : '?');
  }
  return out;
}

// The driver's text on one UART capture; the exception banner cuts it.
std::string driverTextOf(const std::string& capture, std::string* banner) {
  const auto begin = capture.find(kDriverBegin);
  // Without the begin marker the text is empty and *banner is left as it was, even if the capture
  // does hold a banner.
  if (begin == std::string::npos) {
    return {};
  }
  const auto from = begin + kDriverBegin.size();
  auto end = capture.find(kDriverEnd, from);
  const auto stop = capture.find(kExceptionBanner, from);
  // The earlier of the end marker and the banner ends the text. The banner is handed out from its
  // first character to the end of the capture, so the register lines after it are kept for
  // parsing. A banner after the end marker is not the driver's and is not handed out.
  if (stop != std::string::npos && (end == std::string::npos || stop < end)) {
    end = stop;
    if (banner != nullptr) {
      *banner = capture.substr(stop);
    }
  }
  // With neither an end marker nor a banner, as after a timeout, everything after the begin marker
  // is returned.
  return capture.substr(from, end == std::string::npos ? std::string::npos : end - from);
}

// A field of an answer that the player marks present or absent (a NULL
// pointer the driver passed, a block it was not handed).
template <typename Flag, typename T>
std::optional<T> presentIf(Flag present, T value) {
  if (present) {
    return value;
  }
  return std::nullopt;
}

// The records, in order, into the record of the boot.
void readAnswers(const std::vector<AnswerRecord>& records, bool done, BootRecord& rec) {
  // The caller must already have filled rec.qemu and rec.machine, because both are dereferenced
  // here without a test.
  QemuRunInfo& q = *rec.qemu;
  // Points at the newest list call. Adding to listCalls may move its elements, so the pointer is
  // set again after each emplace_back and is not kept across one.
  ListCall* call = nullptr;
  bool headInImage = false;
  bool doneSeen = false;
  for (const auto& r : records) {
    if (doneSeen) {
      throw QemuUnavailable(fmt::format("the platform player's answers did not arrive whole: record {} after the last",
                                        r.header.Sequence));
    }
    switch (static_cast<QOR_PLATFORM_ANSWER_TAG>(r.header.Tag)) {
      case QorAnswerMachine:
        q.pciFc = r.as<QOR_PLATFORM_ANSWER_MACHINE>().PciFc;
        break;
      case QorAnswerLoad:
        q.loadStatus = r.as<QOR_PLATFORM_ANSWER_STATUS>().Status;
        break;
      case QorAnswerStart:
        rec.entryStatus = r.as<QOR_PLATFORM_ANSWER_STATUS>().Status;
        rec.events.push_back(EntryEvent{.status = *rec.entryStatus});
        break;
      case QorAnswerMaskProtocol: {
        const auto m = r.as<QOR_PLATFORM_ANSWER_MASK_PROTOCOL>();
        rec.consumer.debugMaskProtocol = m.Present != 0;
        if (m.Present != 0) {
          rec.consumer.debugMaskRevision = m.Revision;
        }
        break;
      }
      case QorAnswerSetMask: {
        const auto m = r.as<QOR_PLATFORM_ANSWER_MASK>();
        rec.events.push_back(
            DebugMaskEvent{.phase = Phase::Consumer, .set = true, .nullOut = false, .value = m.Value, .status = m.Status});
        break;
      }
      case QorAnswerGetMask: {
        const auto m = r.as<QOR_PLATFORM_ANSWER_MASK>();
        std::optional<std::uint64_t> value;
        // The value counts only when the call succeeded. Otherwise the event carries no value and
        // an earlier successful mask stays in the consumer's view.
        if (m.Status == EFI_SUCCESS) {
          value = m.Value;
          rec.consumer.debugMask = m.Value;
        }
        rec.events.push_back(
            DebugMaskEvent{.phase = Phase::Consumer, .set = false, .nullOut = false, .value = value, .status = m.Status});
        break;
      }
      case QorAnswerGetMaskNull:
        rec.events.push_back(DebugMaskEvent{.phase = Phase::Consumer, .set = false, .nullOut = true,
                                            .value = std::nullopt,
                                            .status = r.as<QOR_PLATFORM_ANSWER_STATUS>().Status});
        break;
      case QorAnswerProtocol:
        rec.consumer.protocolInstalled = r.as<QOR_PLATFORM_ANSWER_PROTOCOL>().Present != 0;
        break;
      case QorAnswerVersion:
        rec.consumer.version = r.as<QOR_PLATFORM_ANSWER_VERSION>().Version;
        rec.events.push_back(ConsumerCallEvent{.call = "GetVersion", .status = std::nullopt, .value = *rec.consumer.version});
        break;
      case QorAnswerList: {
        const auto l = r.as<QOR_PLATFORM_ANSWER_LIST>();
        rec.consumer.listCalls.emplace_back();
        call = &rec.consumer.listCalls.back();
        call->status = l.Status;
        headInImage = l.HeadInImage != 0;
        rec.events.push_back(ConsumerCallEvent{.call = "GetVrSettingList", .status = call->status, .value = std::nullopt});
        break;
      }
      case QorAnswerNode: {
        const auto n = r.as<QOR_PLATFORM_ANSWER_NODE>();
        // Calls are numbered from 1 and nodes from 0: after the second list record, its first node
        // must arrive as call 2, index 0. A node before any list record is refused too, and the
        // null test comes first to protect the later dereference.
        if (call == nullptr || n.Call != rec.consumer.listCalls.size() || n.Index != call->nodes.size()) {
          throw QemuUnavailable(fmt::format(
              "the platform player's answers did not arrive whole: record {} is node {} of call {} out of order",
              r.header.Sequence, n.Index, n.Call));
        }
        NodeView node;
        std::copy(std::begin(n.Bytes), std::end(n.Bytes), node.bytes.begin());
        // The flag from the list record speaks of the head only, so later nodes get false.
        node.inImage = call->nodes.empty() && headInImage;
        call->nodes.push_back(node);
        break;
      }
      case QorAnswerWalk: {
        const auto w = r.as<QOR_PLATFORM_ANSWER_WALK>();
        // The walk record is tied to the latest list call. It leaves an error only if the end of
        // the list was not reached; the nodes collected so far are kept.
        if (call != nullptr && w.Ended == 0) {
          call->walkError = fmt::format("the list does not end within {} nodes", w.Limit);
        }
        break;
      }
      case QorAnswerUart: {
        const auto u = r.as<QOR_PLATFORM_ANSWER_UART>();
        for (auto& snapshot : rec.machine->uarts) {
          // Only a UART already in the snapshot is updated; a record for another base changes
          // nothing. The captured text, set before the records are read, stays as it is.
          if (snapshot.base == u.Base) {
            snapshot.lcr = u.Lcr;
            snapshot.divisor = u.Divisor;
            snapshot.iir = u.Iir;
            snapshot.mcr = u.Mcr;
          }
        }
        break;
      }
      case QorAnswerLocate: {
        const auto l = r.as<QOR_PLATFORM_ANSWER_LOCATE>();
        rec.events.push_back(
            LocateEvent{.phase = phaseOf(l.Phase), .guid = presentIf(l.HasGuid, l.Guid), .status = l.Status});
        break;
      }
      case QorAnswerPlatformData: {
        const auto p = r.as<QOR_PLATFORM_ANSWER_PLATFORM_DATA>();
        rec.events.push_back(PlatformDataEvent{
            .phase = phaseOf(p.Phase), .status = p.Status, .platformId = presentIf(p.HasPlatformId, p.PlatformId)});
        break;
      }
      case QorAnswerFeature: {
        const auto f = r.as<QOR_PLATFORM_ANSWER_FEATURE>();
        rec.events.push_back(FeatureEvent{.phase = phaseOf(f.Phase), .featureCode = f.FeatureCode, .answer = f.Answer});
        break;
      }
      case QorAnswerSetup: {
        std::string_view rest;
        const auto g = r.as<QOR_PLATFORM_ANSWER_SETUP>(&rest);
        // The payload is the structure, then the value, then the name at two bytes per character.
        // A 3-byte value and an 11-character name need 3 + 22 = 25 bytes. The length is widened to
        // 64 bits before doubling so that it cannot wrap. This check keeps the assign and substr
        // below within range.
        if (rest.size() != g.ValueSize + static_cast<std::uint64_t>(g.NameLength) * 2) {
          throw QemuUnavailable(fmt::format(
              "the platform player's answers did not arrive whole: record {} holds {} bytes after its GetString "
              "answer, not the {} of its value and name",
              r.header.Sequence, rest.size(), g.ValueSize + static_cast<std::uint64_t>(g.NameLength) * 2));
        }
        SetupStringEvent e;
        e.phase = phaseOf(g.Phase);
        e.setupNamespace = g.SetupNamespace != 0;
        e.offeredSize = presentIf(g.HasOffered, g.Offered);
        e.answeredSize = presentIf(g.HasAnswered, g.Answered);
        e.status = g.Status;
        e.answer = setupAnswerOf(g);
        e.value.assign(rest.begin(), rest.begin() + g.ValueSize);
        e.name = g.NameNull != 0 ? std::string("(null)") : nameText(rest.substr(g.ValueSize));
        rec.events.push_back(e);
        break;
      }
      case QorAnswerCpuSummary: {
        const auto c = r.as<QOR_PLATFORM_ANSWER_CPU_SUMMARY>();
        rec.events.push_back(CpuSummaryEvent{.phase = phaseOf(c.Phase),
                                             .status = c.Status,
                                             .nullSummary = c.Answer == QOR_PLATFORM_SUMMARY_NULL,
                                             .socketCount = presentIf(c.Answer == QOR_PLATFORM_SUMMARY_SERVED,
                                                                      c.SocketCount)});
        break;
      }
      case QorAnswerSocketRecord: {
        const auto s = r.as<QOR_PLATFORM_ANSWER_SOCKET_RECORD>();
        SocketRecordEvent e;
        e.phase = phaseOf(s.Phase);
        e.index = presentIf(s.HasIndex, s.Index);
        e.status = s.Status;
        switch (s.Answer) {
          case QOR_PLATFORM_SOCKET_RATING:
            e.answer = SocketAnswer::Rating;
            e.rating = s.Rating;
            break;
          case QOR_PLATFORM_SOCKET_EMPTY:
            e.answer = SocketAnswer::Empty;
            break;
          case QOR_PLATFORM_SOCKET_NULL:
            e.answer = SocketAnswer::NullRecord;
            break;
          default:
            e.answer = SocketAnswer::Failed;
            break;
        }
        rec.events.push_back(e);
        break;
      }
      case QorAnswerLayoutError: {
        const auto l = r.as<QOR_PLATFORM_ANSWER_LAYOUT_ERROR>();
        throw QemuUnavailable(fmt::format("the platform player's scenario block has {} bytes, its image reads {}",
                                          l.Size, l.Expected));
      }
      case QorAnswerDone: {
        const auto d = r.as<QOR_PLATFORM_ANSWER_DONE>();
        // The last record's sequence number equals the count of records before it. With records 0
        // to 11 ahead of it, it is number 12 and must say 12.
        if (d.Records != r.header.Sequence) {
          throw QemuUnavailable(fmt::format(
              "the platform player's answers did not arrive whole: it wrote {} records, {} arrived", d.Records,
              r.header.Sequence));
        }
        doneSeen = true;
        break;
      }
      case QorAnswerDebugWait:
        // For the debugger, while the boot ran (debugWaitOf).
        (void)r.as<QOR_PLATFORM_ANSWER_DEBUG_WAIT>();
        break;
      // answerRecords has already refused a tag at or above the limit, so the case is here only to
      // cover the enumerator.
      case QorAnswerTagLimit:
        break;
    }
  }
  // Only a boot stopped as done must have the last record. After a breakpoint, a hang or an early
  // exit the records that did arrive are kept as a partial account.
  if (done && !doneSeen) {
    throw QemuUnavailable(fmt::format(
        "the platform player's answers did not arrive whole: {} records and no last record", records.size()));
  }
  q.answerRecords = records.size();
}

// How one start of QEMU ended. When kvmFailed is set, stop still holds its default and says
// nothing about the boot, so the flag must be tested first.
struct Attempt {
  QemuStop stop = QemuStop::Ended;
  std::string reason;
  bool kvmFailed = false;
};

// The most a boot's captures may hold together: a driver that never ends
// while it is served (or prints) is a hang, not a disk filled.
constexpr std::uint64_t kMaxCaptureBytes = 256ull << 20;

// A capture file QEMU appends to, read as it grows: each look reads only
// the bytes added since the last one.
class CaptureTail {
 public:
  CaptureTail(fs::path path, std::size_t keep) : path_(std::move(path)), keep_(keep) {}

  // Reads what was added; window() then holds up to `keep` bytes read
  // before, followed by the new bytes, so a marker split between two looks
  // is found.
  void look() {
    std::ifstream in(path_, std::ios::binary);
    // size_ counts the bytes read so far and so is the offset of the first new one. This holds
    // while the file only grows; every attempt uses new tails on emptied files.
    in.seekg(static_cast<std::streamoff>(size_));
    std::ostringstream added;
    added << in.rdbuf();
    const std::string bytes = added.str();
    size_ += bytes.size();
    // Old text is trimmed before the new bytes are added, so new bytes are never lost. With keep
    // at 18 and a window of 30, the first 12 characters go. With keep at 0 the window holds just
    // the latest addition.
    if (window_.size() > keep_) {
      window_.erase(0, window_.size() - keep_);
    }
    window_ += bytes;
  }
  [[nodiscard]] const std::string& window() const { return window_; }
  [[nodiscard]] std::uint64_t size() const { return size_; }

 private:
  fs::path path_;
  std::size_t keep_;
  std::uint64_t size_ = 0;
  std::string window_;
};

// The player's debug-wait record among the answers so far, once it is there.
std::optional<QemuDebugWait> debugWaitOf(const std::string& answers) {
  // The answers are parsed from the first record on, because the sequence check expects to start
  // at 0. A malformed complete line throws from here while the boot is still running.
  for (const AnswerRecord& r : answerRecords(answers)) {
    if (r.header.Tag == QorAnswerDebugWait) {
      const auto w = r.as<QOR_PLATFORM_ANSWER_DEBUG_WAIT>();
      QemuDebugWait wait;
      wait.imageBase = w.ImageBase;
      wait.releaseAddress = w.ReleaseAddress;
      return wait;
    }
  }
  return std::nullopt;
}

Attempt runQemu(const std::vector<std::string>& argv, const fs::path& work, std::chrono::milliseconds timeout,
                bool kvm, const std::function<void(const QemuDebugWait&)>& onDebugWait = {},
                const fs::path& gdbSocket = {}, const std::function<bool()>& debuggerRunning = {}) {
  bool debuggerCalled = false;
  std::optional<std::chrono::steady_clock::time_point> debuggerEnded;
  // The kept 64 bytes must cover a whole last record line, or answersDone would miss one that
  // arrives in two pieces. COM2 is followed for its size alone and keeps nothing.
  CaptureTail answers(work / kAnswers, 64);
  CaptureTail com1(work / kCom1, kExceptionBanner.size());
  CaptureTail com2(work / kCom2, 0);
  // The destructor kills and reaps QEMU on every way out, exceptions included. When this function
  // returns, the capture files no longer grow and the caller can read them.
  QemuProcess qemu(argv, work);
  const auto start = std::chrono::steady_clock::now();
  Attempt attempt;
  for (;;) {
    // The exit is sampled before the captures are read. In the other order QEMU could write its
    // last answer and end between the two steps, and a complete boot would be reported as an early
    // end.
    const bool ended = qemu.exited();
    answers.look();
    com1.look();
    com2.look();
    if (onDebugWait && !debuggerCalled) {
      // The whole file is read here because the tail's window may have dropped the first records.
      // This stops once the callback has been called, which happens at most once.
      if (auto wait = debugWaitOf(readFile(work / kAnswers))) {
        debuggerCalled = true;
        wait->socket = work / gdbSocket;
        onDebugWait(*wait);
      }
    }
    // The last answer is tested before the banner, the exit and the limits, so a complete boot
    // counts as done even if the machine has already switched off or the time has just run out.
    if (answersDone(answers.window())) {
      // The player switches the machine off after its last record.
      for (int i = 0; i < 50 && !qemu.exited(); ++i) {
        // Waits at most 50 times 20 ms, one second, for QEMU to end by itself. After that it is
        // killed on return and the result is still done.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      attempt.stop = QemuStop::Done;
      return attempt;
    }
    if (com1.window().find(kExceptionBanner) != std::string::npos) {
      // The firmware prints its banner and stays in its dead loop; let the
      // banner finish, then stop the machine.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      attempt.stop = QemuStop::Breakpoint;
      attempt.reason = "the driver stopped at a breakpoint (firmware exception banner)";
      return attempt;
    }
    // This comes before the test of ended, because a KVM that fails to initialize also ends QEMU.
    // As an early end it would be recorded as a crash, and the second attempt with TCG would not
    // take place.
    if (kvm && kvmFailed(readFile(work / kLog))) {
      // Stopping first means the log is complete when it is read again for the reason.
      qemu.stop();
      attempt.kvmFailed = true;
      attempt.reason = kvmReasonOf(readFile(work / kLog));
      return attempt;
    }
    if (ended) {
      attempt.stop = QemuStop::Ended;
      attempt.reason = fmt::format("QEMU ended (status {:#x}) before the player's last answer: {}", qemu.status(),
                                   qemuMessages(readFile(work / kLog)));
      return attempt;
    }
    // The limit covers both serial ports and the answers together: 256 << 20 is 268435456 bytes,
    // and the shift back prints it as 256 MiB.
    if (answers.size() + com1.size() + com2.size() > kMaxCaptureBytes) {
      attempt.stop = QemuStop::Hung;
      attempt.reason = fmt::format("the boot's captures passed {} MiB without an end of the boot",
                                   kMaxCaptureBytes >> 20);
      return attempt;
    }
    // Under gdb the boot has no host-time bound while gdb runs; once gdb
    // has ended, it has the timeout from then on.
    std::optional<std::chrono::steady_clock::time_point> from = start;
    // While the debugger runs, debuggerEnded is empty, so from is empty and no timeout applies.
    // The end is noted once and not moved again. Without a debuggerRunning callback the debugger
    // counts as ended at once, and the timeout starts at this point.
    if (debuggerCalled) {
      if (!debuggerEnded && !(debuggerRunning && debuggerRunning())) {
        debuggerEnded = std::chrono::steady_clock::now();
      }
      from = debuggerEnded;
    }
    if (from && std::chrono::steady_clock::now() - *from > timeout) {
      attempt.stop = QemuStop::Hung;
      attempt.reason = fmt::format("no end of the boot within {} ms of host time", timeout.count());
      return attempt;
    }
    // The pause sets the pace of the whole loop, so an end is noticed up to about 50 ms late.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// The keys of tables real firmware cannot play: boot service fault
// injection, the HOB list (and so a HOB-sourced mask), the emulated chipset
// window and super-I/O (q35 has neither), and the emulator's virtual clock.
constexpr std::array<std::string_view, 5> kRefusedTables{"faults", "hob", "chipset", "superio", "machine"};

// The character after the table name must be a separator. \"faults.status\" and \"faults[0]\" are
// under \"faults\", but \"faultsy.x\" and the bare \"faults\" are not. The length test comes first
// so that the index stays in range.
bool underTable(std::string_view key, std::string_view table) {
  return key.size() > table.size() && key.substr(0, table.size()) == table &&
         (key[table.size()] == '.' || key[table.size()] == '[');
}

// The key a set key path names at the level a refusal speaks of:
// "faults.status[0].target" as "faults.status".
std::string refusedName(std::string_view key, std::string_view table) {
  // The search starts after the separator, so the first one found ends the second part of the key.
  // In \"faults.status[0].target\" it starts at 7 and stops at 13. When there is no further
  // separator, end is npos and the whole key is returned.
  const std::size_t from = table.size() + 1;
  const std::size_t end = key.find_first_of(".[", from);
  return std::string(key.substr(0, end));
}

}  // namespace

std::string qemuOptionValue(std::string_view value) {
  // The value ends up as a C string for execvp, which would cut it at the NUL and name a different
  // file without notice.
  if (value.find('\0') != std::string_view::npos) {
    throw QemuRefusal("a path holding a NUL byte cannot be given to QEMU");
  }
  std::string out;
  for (char c : value) {
    // QEMU separates options with commas and reads a doubled one as a literal comma, so \"a,b\" is
    // passed as \"a,,b\". Unescaped, the part after the comma would be taken as another option.
    out.push_back(c);
    if (c == ',') {
      out.push_back(',');
    }
  }
  return out;
}

std::string qemuFatDirectory(std::string_view directory) {
  if (directory.find(':') != std::string_view::npos) {
    throw QemuRefusal(fmt::format(
        "the boot volume's directory '{}' holds a ':', which QEMU's fat: drive reads as the start of an option",
        printable(directory, 200)));
  }
  return qemuOptionValue(directory);
}

std::vector<std::string> qemuCommandLine(const QemuCommandParts& p) {
  // The name is joined unescaped into the machine option, so only the two known words are let
  // through.
  if (p.accel != "kvm" && p.accel != "tcg") {
    throw QemuRefusal(fmt::format("accelerator '{}' is neither kvm nor tcg", printable(p.accel, 40)));
  }
  // The firmware code is read-only, the variable store is writable and must be a private copy, and
  // snapshot=on keeps guest writes out of the volume directory. With -no-reboot a guest reset ends
  // QEMU instead of starting a second boot into the same captures. The order of the two -serial
  // options decides which capture is COM1. The answers port comes from the shared player header,
  // so both sides agree on it.
  std::vector<std::string> line = {
      p.qemu,
      "-machine", "q35,accel=" + p.accel,
      "-m", "256",
      "-smp", "1",
      "-nodefaults",
      "-display", "none",
      "-no-reboot",
      "-net", "none",
      "-monitor", "none",
      "-drive", "if=pflash,format=raw,unit=0,readonly=on,file=" + qemuOptionValue(p.firmwareCode),
      "-drive", "if=pflash,format=raw,unit=1,file=" + qemuOptionValue(p.firmwareVars),
      "-drive", "file=fat:" + qemuFatDirectory(p.volume) + ",format=raw,media=disk,snapshot=on",
      "-chardev", "file,id=com1,path=" + qemuOptionValue(p.com1),
      "-chardev", "file,id=com2,path=" + qemuOptionValue(p.com2),
      "-chardev", "file,id=debugcon,path=" + qemuOptionValue(p.debugcon),
      "-chardev", "file,id=answers,path=" + qemuOptionValue(p.answers),
      "-serial", "chardev:com1",
      "-serial", "chardev:com2",
      "-device", "isa-debugcon,iobase=0x402,chardev=debugcon",
      "-device", fmt::format("isa-debugcon,iobase={:#x},chardev=answers", QOR_PLATFORM_ANSWER_PORT),
  };
  if (!p.gdbSocket.empty()) {
    // The gdb stub on a unix socket, never a network port.
    line.insert(line.end(), {"-chardev", "socket,id=gdb,server=on,wait=off,path=" + qemuOptionValue(p.gdbSocket),
                             "-gdb", "chardev:gdb"});
  }
  return line;
}

// Writes one record in the form answerRecords reads: prefix, header and payload in lower-case hex,
// then a newline. The header's length is taken from the payload, so those two agree; the caller
// must number the records from 0 without gaps.
std::string qemuAnswerLine(std::uint16_t tag, std::uint32_t sequence, std::string_view payload) {
  QOR_PLATFORM_ANSWER_HEADER header{};
  header.Tag = tag;
  header.Sequence = sequence;
  header.Length = static_cast<UINT32>(payload.size());
  std::string bytes(reinterpret_cast<const char*>(&header), sizeof(header));
  bytes.append(payload);
  std::string line(kAnswerPrefix);
  // Going through unsigned char makes byte 0xFF print as \"ff\" and not as a negative number.
  for (unsigned char c : bytes) {
    line += fmt::format("{:02x}", c);
  }
  return line + "\n";
}

std::string platformImageFor(const fs::path& path, const Scenario& scenario, bool waitForDebugger) {
  std::string image = readFile(path);
  const std::string signature = "QorPlatScenario1";
  const auto at = image.find(signature);
  // npos is tested before it is used in a sum. The signature must occur exactly once, because with
  // two matches there is no telling which block the player reads. The whole block must also fit
  // before the end of the image.
  if (image.empty() || at == std::string::npos || at + sizeof(QOR_PLATFORM_SCENARIO) > image.size() ||
      image.find(signature, at + 1) != std::string::npos) {
    throw QemuUnavailable(fmt::format("{}: no single scenario block in the platform image", path.string()));
  }
  UINT32 size = 0;
  // The size field follows the 16 signature bytes. Comparing it with this program's structure
  // catches an image built with another layout before its bytes are overwritten.
  std::memcpy(&size, image.data() + at + 16, sizeof(size));
  if (size != sizeof(QOR_PLATFORM_SCENARIO)) {
    throw QemuUnavailable(fmt::format("{}: scenario block of another layout ({} bytes)", path.string(), size));
  }
  QOR_PLATFORM_SCENARIO block = scenarioBlock(scenario);
  block.WaitForDebugger = waitForDebugger ? 1 : 0;
  // The block replaces one of the same size, so the image keeps its length and all other offsets.
  std::memcpy(image.data() + at, &block, sizeof(block));
  return image;
}

std::optional<std::string> qemuRefusal(const Scenario& scenario) {
  // What matters is that a key was set, not its value: a refused key is refused even when it
  // repeats the default.
  for (const std::string& key : scenario.keysSet) {
    for (std::string_view table : kRefusedTables) {
      if (underTable(key, table)) {
        return fmt::format("key {} cannot be honoured by real firmware on QEMU", refusedName(key, table));
      }
    }
    if (key == "firmware.tpl" || key == "firmware.configuration_tables") {
      return fmt::format("key {} cannot be honoured by real firmware on QEMU", key);
    }
    if (underTable(key, "uart")) {
      // The leaf is the text after the last dot, so \"uart[0].stuck_lsr\" gives \"stuck_lsr\".
      // Without a dot, npos + 1 is 0 and the whole key is the leaf.
      const std::string_view leaf = std::string_view(key).substr(key.rfind('.') + 1);
      if (leaf == "present" || leaf == "stuck_lsr") {
        return fmt::format("key {} cannot be honoured by real firmware on QEMU", key);
      }
    }
    if (underTable(key, "cmos")) {
      const std::string name = key.substr(5);
      // 0x100 is outside the range of a byte, so a name that stoul cannot parse keeps a value that
      // matches no entry and is refused. Base 0 accepts hex and decimal: \"cmos.0x7A\" and
      // \"cmos.122\" both pass, while \"cmos.0x70\" does not.
      unsigned long index = 0x100;
      try {
        index = std::stoul(name, nullptr, 0);
      } catch (const std::exception&) {
      }
      if (std::find(std::begin(kCmosIndex), std::end(kCmosIndex), index) == std::end(kCmosIndex)) {
        return fmt::format("key {} cannot be honoured by real firmware on QEMU (the player writes CMOS bytes 0x6F "
                           "and 0x7A to 0x7D only)",
                           key);
      }
    }
  }
  const FirmwareConfig& firmware = scenario.firmware;
  // This limit and the two below it are what scenarioBlock relies on when it fills its fixed
  // arrays.
  if (firmware.preinstalled.size() > QOR_PLATFORM_MAX_INSTALLED) {
    return fmt::format("key firmware.installed names {} protocols, more than the platform player's limit of {}",
                       firmware.preinstalled.size(), QOR_PLATFORM_MAX_INSTALLED);
  }
  if (firmware.setupString && firmware.setupString->procPwrPerf &&
      firmware.setupString->procPwrPerf->size() > QOR_PLATFORM_MAX_SETUP_SIZE) {
    return fmt::format("key setup.ProcPwrPerf holds {} bytes, more than the platform player's limit of {}",
                       firmware.setupString->procPwrPerf->size(), QOR_PLATFORM_MAX_SETUP_SIZE);
  }
  if (firmware.cpuInfo && firmware.cpuInfo->sockets.size() > QOR_PLATFORM_MAX_SOCKETS) {
    return fmt::format("key cpu.socket holds {} sockets, more than the platform player's limit of {}",
                       firmware.cpuInfo->sockets.size(), QOR_PLATFORM_MAX_SOCKETS);
  }
  return std::nullopt;
}

BootRecord qemuRecordFromCaptures(const QemuCaptures& captures, QemuStop stop, const std::string& reason) {
  BootRecord rec;
  rec.platform = "qemu";
  rec.image.kind = "pe32+";
  // Must come before the UART loop, which passes the address of the banner field inside it, and
  // before readAnswers.
  rec.qemu.emplace();
  rec.qemu->machine = "q35 with OVMF";

  MachineSnapshot machine;
  // COM1 goes first, since the check for a driver that never started looks at uarts[0]. Only COM1
  // is asked for the banner.
  for (std::uint16_t port : {kCom1Base, kCom2Base}) {
    UartSnapshot u;
    u.base = port;
    u.text = driverTextOf(port == kCom1Base ? captures.com1 : captures.com2,
                          port == kCom1Base ? &rec.qemu->exceptionBanner : nullptr);
    if (stop == QemuStop::Breakpoint) {
      // The text was cut at the banner, so its whole length is what had been printed when the
      // breakpoint hit.
      u.textAtFirstBreakpoint = u.text.size();
    }
    machine.uarts.push_back(u);
  }
  // Any breakpoint stops real firmware, so a boot that reached its end took none.
  if (stop == QemuStop::Done || stop == QemuStop::Breakpoint) {
    machine.breakpoints = stop == QemuStop::Breakpoint ? 1 : 0;
  }
  // The snapshots must be in the record before readAnswers runs, because the UART answers fill in
  // their registers.
  rec.machine = machine;
  // Without a begin marker find gives npos, so all of COM1 is taken as the firmware's own output.
  rec.qemu->firmwareConsole = captures.com1.substr(0, captures.com1.find(kDriverBegin));
  if (const auto end = captures.com1.find(kDriverEnd); end != std::string::npos) {
    rec.qemu->firmwareConsole += captures.com1.substr(end + kDriverEnd.size());
  }

  readAnswers(answerRecords(captures.answers), stop == QemuStop::Done, rec);

  switch (stop) {
    case QemuStop::Done:
      rec.outcome.kind = OutcomeKind::Ran;
      break;
    case QemuStop::Hung:
      rec.outcome.kind = OutcomeKind::Hung;
      break;
    case QemuStop::Breakpoint:
    case QemuStop::Ended:
      rec.outcome.kind = OutcomeKind::Crashed;
      break;
  }
  if (!reason.empty()) {
    rec.outcome.reason = reason;
  }
  if (stop == QemuStop::Hung && rec.machine->uarts[0].text.empty() && !rec.entryStatus) {
    rec.outcome.reason = reason + "; the driver never started";
  }
  // The banner's register lines: "RIP  - 000000000DEAE541, CS  - ...".
  static const std::regex kRegister(R"(([A-Z][A-Z0-9]*)\s+- ([0-9A-F]{16}))");
  const std::string& banner = rec.qemu->exceptionBanner;
  std::map<std::string, std::uint64_t> registers;
  for (std::sregex_iterator it(banner.begin(), banner.end(), kRegister), end; it != end; ++it) {
    std::string name = (*it)[1];
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    registers[name] = std::stoull((*it)[2], nullptr, 16);
  }
  if (!registers.empty()) {
    // The instruction pointer is looked up before the map is moved into the record.
    if (auto rip = registers.find("rip"); rip != registers.end()) {
      rec.outcome.instructionPointer = rip->second;
    }
    rec.outcome.registers = std::move(registers);
  }
  return rec;
}

BootRecord bootOnQemu(const Scenario& scenario, const QemuOptions& options) {
  // The refusal comes before any file or process is made, and it guards the unchecked copies in
  // scenarioBlock.
  if (auto refusal = qemuRefusal(scenario)) {
    throw QemuRefusal(fmt::format("{}: {}", printable(scenario.source, 200), *refusal));
  }
  const ImageChoice image = chooseImage(options.image);
  if (!image.pe) {
    throw QemuRefusal(fmt::format("{}: real firmware boots a PE32+ image (an .efi file), not the host library",
                                  image.path));
  }
  const std::string qemuBinary = envOr("QORVR_QEMU", "qemu-system-x86_64");
  const fs::path code = envOr("QORVR_OVMF_CODE", "/usr/share/OVMF/OVMF_CODE_4M.fd");
  const fs::path vars = envOr("QORVR_OVMF_VARS", "/usr/share/OVMF/OVMF_VARS_4M.fd");
  const fs::path driver = image.path;
  const fs::path platform = options.platformImage.empty() ? fs::path(QOR_DEFAULT_PLATFORM_IMAGE)
                                                          : fs::path(options.platformImage);
  if (qemuBinary.empty() || !canExecute(qemuBinary)) {
    throw QemuUnavailable(fmt::format("{} is missing (scripts/bootstrap installs qemu-system-x86 and ovmf)",
                                      printable(qemuBinary, 200)));
  }
  for (const auto& p : {code, vars, platform}) {
    if (!fs::is_regular_file(p)) {
      throw QemuUnavailable(fmt::format("{} is missing (scripts/bootstrap installs qemu-system-x86 and ovmf)",
                                        p.string()));
    }
  }

  // Declared outside the attempts, so the directory outlives every QEMU process working in it and
  // is removed only after the captures have been read.
  WorkDirectory work(options.keepWorkDirectory);
  const fs::path volume = work.path() / kVolume;
  fs::create_directories(volume / "EFI" / "BOOT");
  // EFI/BOOT/BOOTX64.EFI is the default path UEFI firmware starts from a disk without a boot
  // entry, so the platform player runs with an untouched variable store.
  writeFile(volume / "EFI" / "BOOT" / "BOOTX64.EFI",
            platformImageFor(platform, scenario, static_cast<bool>(options.onDebugWait)));
  fs::copy_file(driver, volume / "QorCpuVrDxe.efi");
  // The firmware's code by a name of the work directory, so its path is
  // never on QEMU's command line either.
  fs::create_symlink(fs::absolute(code), work.path() / kCode);

  QemuCommandParts parts;
  parts.qemu = qemuBinary;
  parts.firmwareCode = kCode;
  parts.firmwareVars = kVars;
  parts.volume = kVolume;
  parts.com1 = kCom1;
  parts.com2 = kCom2;
  parts.debugcon = kDebugcon;
  parts.answers = kAnswers;
  if (options.onDebugWait) {
    parts.gdbSocket = kGdbSocket;
  }

  std::vector<std::string> accels;
  // \"auto\" gives KVM then TCG when the device is usable, and TCG alone when it is not. \"kvm\"
  // gives KVM alone, with no fallback. Any other value gives TCG.
  if (options.accel == "kvm" || (options.accel == "auto" && kvmUsable())) {
    accels.push_back("kvm");
  }
  if (options.accel != "kvm") {
    accels.push_back("tcg");
  }
  std::string kvmReason;
  for (const auto& accel : accels) {
    // The firmware writes to its variable store, so each attempt gets a fresh copy; overwriting is
    // needed for the second one.
    fs::copy_file(vars, work.path() / kVars, fs::copy_options::overwrite_existing);
    for (const char* capture : {kCom1, kCom2, kDebugcon, kAnswers}) {
      // Emptying the captures keeps output from a failed KVM attempt out of the TCG record.
      writeFile(work.path() / capture, "");
    }
    parts.accel = accel;
    const auto attemptStart = std::chrono::steady_clock::now();
    const Attempt attempt = runQemu(qemuCommandLine(parts), work.path(), options.timeout, accel == "kvm",
                                    options.onDebugWait, parts.gdbSocket, options.debuggerRunning);
    if (attempt.kvmFailed) {
      kvmReason = attempt.reason;
      continue;  // KVM is there but cannot run this firmware: TCG, unless KVM was asked for
    }
    const QemuCaptures captures{readFile(work.path() / kCom1), readFile(work.path() / kCom2),
                                readFile(work.path() / kAnswers)};
    BootRecord rec = qemuRecordFromCaptures(captures, attempt.stop, attempt.reason);
    rec.scenario = scenario.source;
    rec.image.path = driver.string();
    rec.image.fileSize = fs::file_size(volume / "QorCpuVrDxe.efi");  // what the firmware was given
    rec.qemu->accel = accel;
    rec.qemu->hostSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - attemptStart).count();
    if (options.keepWorkDirectory) {
      rec.qemu->workDirectory = work.path().string();
    }
    // The load status comes from the answers, so it can be judged only after the record is built.
    // An absent status does not count as a refusal.
    if (rec.qemu->loadStatus && EFI_ERROR(*rec.qemu->loadStatus)) {
      throw QemuImageRefused(fmt::format("{}: the firmware's LoadImage refused the image ({}); no boot of it ran",
                                         driver.string(), statusName(*rec.qemu->loadStatus)));
    }
    return rec;
  }
  // Reached only when KVM was the sole accelerator and failed. runQemu reports a KVM failure for
  // KVM attempts only, so a TCG attempt returns a record or throws inside the loop.
  throw QemuUnavailable(fmt::format("KVM cannot run the firmware; QEMU said: {}", kvmReason));
}

Scenario emulatorScenarioForQemu(const Scenario& scenario, const BootRecord& qemu) {
  // The changes are made on a copy; the caller's scenario stays as it was.
  Scenario s = scenario;
  s.machine.chipset.windowBase = 0xFFFFFFFF;  // 00:1F.1 is not there: its registers read all ones
  s.machine.superio.present = false;
  // A boot without a recorded pciFc counts as 0, so strict is then false.
  s.machine.chipset.strict = qemu.qemu && qemu.qemu->pciFc.value_or(0) == 4;
  return s;
}

}  // namespace qor::emu
