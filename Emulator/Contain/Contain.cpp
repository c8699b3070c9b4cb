// Contained runs (see Contain.h).
#include "Contain/Contain.h"

#include "Contain/SystemCallFilter.h"
#include "Contain/Watchdog.h"
#include "Signal/Registers.h"
#include "Signal/Sanitizer.h"
#include "Signal/Signals.h"
#include "Text/FileDescriptor.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <stdlib.h>
#include <link.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sched.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <algorithm>
#include <stdexcept>
#include <system_error>

#if defined(QOR_ASAN)
#include <sanitizer/common_interface_defs.h>
#endif

namespace qor::emu {

namespace {

constexpr std::array<int, 7> kFatalSignals = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGSYS, SIGABRT};
constexpr std::size_t kMaxHostRanges = 256;
constexpr int kCrashExit = 70;

struct HostCodeRange {
  std::uintptr_t begin = 0;
  std::uintptr_t end = 0;
};

// Everything the child's handlers read, set up before they are installed.
struct Containment {
  bool entered = false;
  int reportFd = -1;
  std::array<HostCodeRange, kMaxHostRanges> host{};
  std::size_t hostCount = 0;
  FatalHook hook = nullptr;
  std::atomic<int> depth{0};
  int namespaces = 0;  // CLONE_NEW* flags of the namespaces the process is alone in
  FilterBuilder filterForTesting = nullptr;
  std::uint64_t dataLimit = 0;  // RLIMIT_DATA of the process and its boot processes (0: not set yet)
};

Containment gContainment;

void snapshotHostCode() {
  gContainment.hostCount = 0;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void*) -> int {
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const auto& ph = info->dlpi_phdr[i];
          if (ph.p_type != PT_LOAD || (ph.p_flags & PF_X) == 0 || ph.p_memsz == 0) continue;
          if (gContainment.hostCount == kMaxHostRanges) return 1;
          const std::uintptr_t begin = info->dlpi_addr + ph.p_vaddr;
          gContainment.host[gContainment.hostCount++] = {begin, begin + ph.p_memsz};
        }
        return 0;
      },
      nullptr);
}

// The statuses a contained process ends with; the filter refuses the end
// of the process with any other, so an image's exit is reported, not made.
constexpr int kResultExit = 80;  // the result was sent, or a worker's jobs ended
constexpr int kErrorExit = 3;    // the work threw; the message was sent
constexpr int kUnknownExit = 4;  // the work threw something that is no exception
constexpr int kSanitizerExit = 1;  // a sanitizer's report (its default exit code)
// Descriptors a contained process may hold at most.
constexpr rlim_t kMaxDescriptors = 8;
// The descriptor a contained process sends its frames on, whatever number
// its pipe had: every boot process holds the same descriptors.
constexpr int kReportDescriptor = 3;
// The largest frame read from a contained process: a boot's record with its
// trace is a few MiB; a length past this is no record (the image wrote it).
constexpr std::uint32_t kMaxFrameBytes = std::uint32_t{1} << 30;
// The memory a boot may take past what its process held when contained:
// a boot's heap, trace and record take some MiB.
constexpr std::uint64_t kBootDataBytes = std::uint64_t{1} << 30;
// How much of a frame is read before the next part is allocated: the
// memory taken grows with the bytes that arrived, not with the length the
// header claims.
constexpr std::size_t kFrameChunkBytes = std::size_t{1} << 20;


// Alone in namespaces of its own where the kernel lets a process without
// privileges have them: no network but its own empty one, no System V IPC
// or host name of the host's, its own user namespace (in which it holds no
// uid of the host). Each is tried on its own; one the kernel refuses is
// left out.
void unshareNamespaces() {
  // The user namespace first: the others need its capabilities when the
  // process has none of its own.
  if (::unshare(CLONE_NEWUSER) == 0) gContainment.namespaces |= CLONE_NEWUSER;
  for (const int kind : {CLONE_NEWNET, CLONE_NEWIPC, CLONE_NEWUTS, CLONE_NEWNS, CLONE_NEWCGROUP}) {
    if (::unshare(kind) == 0) gContainment.namespaces |= kind;
  }
}

// Closes every descriptor but standard error and those in `keep`.
void closeDescriptorsBut(std::vector<int> keep) {
  keep.push_back(STDERR_FILENO);
  std::sort(keep.begin(), keep.end());
  keep.erase(std::unique(keep.begin(), keep.end()), keep.end());
  unsigned first = 0;
  for (const int fd : keep) {
    if (fd < 0) continue;
    if (static_cast<unsigned>(fd) > first) ::syscall(SYS_close_range, first, static_cast<unsigned>(fd) - 1, 0);
    first = static_cast<unsigned>(fd) + 1;
  }
  ::syscall(SYS_close_range, first, ~0u, 0);
}

// The private writable memory (brk and mappings) the process holds now, in
// bytes, from /proc/self/status (VmData); 0 when it cannot be read.
std::uint64_t dataBytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmData:", 0) == 0) return std::strtoull(line.c_str() + 7, nullptr, 10) << 10;
  }
  return 0;
}

// No new process (unless the process is a worker, which starts its boot
// processes), no file grown (a write to a regular file fails instead of
// raising SIGXFSZ), a handful of descriptors, no core file, and memory
// bounded: what the process held when it was first contained and
// kBootDataBytes more (a boot that maps or allocates past it gets no memory,
// the host keeps its own). A worker's boot processes start from the
// worker's memory and keep its bound. Not in a sanitizer build, whose
// runtime reserves terabytes of shadow memory up front.
void limitResources(bool startsBoots) {
  const auto limit = [](int resource, rlim_t value) {
    rlimit current{};
    if (::getrlimit(resource, &current) == 0 && current.rlim_max != RLIM_INFINITY && current.rlim_max < value) {
      value = current.rlim_max;
    }
    const rlimit wanted{value, value};
    if (::setrlimit(resource, &wanted) != 0) {
      throw std::system_error(errno, std::generic_category(), "cannot limit the boot process's resources");
    }
  };
  if (!startsBoots) limit(RLIMIT_NPROC, 0);
  limit(RLIMIT_FSIZE, 0);
  limit(RLIMIT_NOFILE, kMaxDescriptors);
  limit(RLIMIT_CORE, 0);
  if (gContainment.dataLimit == 0) {
    const std::uint64_t held = dataBytes();
    if (held != 0) gContainment.dataLimit = held + kBootDataBytes;
  }
  if (gContainment.dataLimit != 0) limit(RLIMIT_DATA, gContainment.dataLimit);
  ::signal(SIGXFSZ, SIG_IGN);
}

void installFilter(const FilterPolicy& policy) {
  std::vector<sock_filter> program =
      gContainment.filterForTesting != nullptr ? gContainment.filterForTesting(policy) : systemCallFilter(policy);
  sock_fprog prog{};
  prog.len = static_cast<unsigned short>(program.size());
  prog.filter = program.data();
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &prog) != 0) {
    throw std::system_error(errno, std::generic_category(), "cannot install the system-call filter");
  }
}

[[noreturn]] QOR_LEAVES_SIGNAL_HANDLER void dieWithFrame(FrameKind kind, const CrashFrame& frame) {
  writeFrame(gContainment.reportFd, kind, &frame, sizeof(frame));
  ::_exit(kCrashExit);
}

// The last handler of every fatal signal: it takes every signal it sees
// (it never returns).
QOR_LEAVES_SIGNAL_HANDLER bool onFatal(int signal, siginfo_t* info, ucontext_t* uc) {
  if (++gContainment.depth > 1) {
    // A fault while handling one: nothing more can be said.
    ::_exit(kCrashExit);
  }
  if (gContainment.hook != nullptr) {
    gContainment.hook(signal, info, uc);  // leaves with siglongjmp when it stops the boot
  }
  CrashFrame frame;
  frame.signal = signal;
  frame.code = info->si_code;
  frame.address = reinterpret_cast<std::uintptr_t>(info->si_addr);
  if (signal == SIGSYS) {
    frame.syscall = info->si_syscall;
    frame.address = reinterpret_cast<std::uintptr_t>(info->si_call_addr);
  }
  captureRegisters(*uc, frame);
  dieWithFrame(FrameKind::Crash, frame);
}

#if defined(QOR_ASAN)
// A sanitizer report ends the process with an exit status of its own, not a
// signal: say so before it does.
void onSanitizerDeath() {
  CrashFrame frame;
  frame.signal = 0;
  writeFrame(gContainment.reportFd, FrameKind::Crash, &frame, sizeof(frame));
}
#endif

// The C library's exit in a contained process is none of the
// containment's own endings (they end with _exit): an image called it, or
// host code it jumped to. The end is asked of the kernel at once, before
// the exit handlers destroy the process's static objects (the boot runner
// still reads them when the filter refuses the end and the boot is
// stopped) and before the sanitizer's leak check (whose tracer the filter
// refuses). It registers itself again first: when the boot is stopped
// here, the next boot of the process may call exit too.
void onExit(int status, void*) {
  ::on_exit(onExit, nullptr);
  ::syscall(SYS_exit_group, status);
}

QOR_LEAVES_SIGNAL_HANDLER void onStuck(std::uintptr_t pc) {
  CrashFrame frame;
  frame.registers[0] = pc;
  dieWithFrame(FrameKind::Hang, frame);
}

constexpr std::size_t kFrameHeaderBytes = 5;  // the kind, then the 32-bit length

void frameHeader(std::uint8_t* header, FrameKind kind, std::uint32_t size) {
  header[0] = static_cast<std::uint8_t>(kind);
  std::memcpy(header + 1, &size, sizeof(size));
}

// Writes all of `size` bytes; async-signal-safe.
bool writeBytes(int fd, const void* bytes, std::size_t size) {
  const auto* p = static_cast<const std::uint8_t*>(bytes);
  while (size > 0) {
    const ssize_t wrote = ::write(fd, p, size);
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += wrote;
    size -= static_cast<std::size_t>(wrote);
  }
  return true;
}

// A frame of any size in one write (not in a signal handler: it allocates).
bool sendFrame(int fd, FrameKind kind, const std::string& bytes) {
  std::string frame(kFrameHeaderBytes + bytes.size(), '\0');
  frameHeader(reinterpret_cast<std::uint8_t*>(frame.data()), kind, static_cast<std::uint32_t>(bytes.size()));
  std::memcpy(frame.data() + kFrameHeaderBytes, bytes.data(), bytes.size());
  return writeBytes(fd, frame.data(), frame.size());
}

bool readAll(int fd, void* data, std::size_t size, std::chrono::steady_clock::time_point deadline, bool bounded,
             bool& timedOut) {
  auto* out = static_cast<std::uint8_t*>(data);
  std::size_t done = 0;
  while (done < size) {
    int timeout = -1;
    if (bounded) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        timedOut = true;
        return false;
      }
      timeout = static_cast<int>(std::min<std::int64_t>(left.count() + 1, 1 << 30));
    }
    if (bounded) {
      pollfd p{fd, POLLIN, 0};
      const int ready = ::poll(&p, 1, timeout);
      if (ready < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      if (ready == 0) continue;
    }
    const ssize_t got = ::read(fd, out + done, size - done);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    if (got == 0) return false;
    done += static_cast<std::size_t>(got);
  }
  return true;
}

struct Frame {
  FrameKind kind{};
  std::string bytes;
  std::string broken;  // why what arrived is no frame (nothing is read past it)
};

// Takes the first whole frame from the bytes read of a stream.
bool takeFrame(std::string& inbox, Frame& frame) {
  if (inbox.size() < kFrameHeaderBytes) return false;
  std::uint32_t size = 0;
  std::memcpy(&size, inbox.data() + 1, sizeof(size));
  if (size > kMaxFrameBytes) {
    frame.broken = fmt::format("the boot process sent a frame of {} bytes, more than the {} MiB a record may take",
                               size, kMaxFrameBytes >> 20);
    return false;
  }
  if (inbox.size() - kFrameHeaderBytes < size) return false;
  frame.kind = static_cast<FrameKind>(inbox[0]);
  frame.bytes.assign(inbox, kFrameHeaderBytes, size);
  inbox.erase(0, kFrameHeaderBytes + size);
  return true;
}

// Reads one frame; false at the end of the stream, on a timeout, or with
// `broken` set when the header announces more than a frame may hold.
bool readFrame(int fd, Frame& frame, std::chrono::steady_clock::time_point deadline, bool bounded, bool& timedOut) {
  std::uint8_t header[5];
  if (!readAll(fd, header, sizeof(header), deadline, bounded, timedOut)) return false;
  std::uint32_t size = 0;
  std::memcpy(&size, header + 1, sizeof(size));
  frame.kind = static_cast<FrameKind>(header[0]);
  if (size > kMaxFrameBytes) {
    frame.broken = fmt::format("the boot process sent a frame of {} bytes, more than the {} MiB a record may take",
                               size, kMaxFrameBytes >> 20);
    return false;
  }
  frame.bytes.clear();
  while (frame.bytes.size() < size) {
    const std::size_t have = frame.bytes.size();
    const std::size_t part = std::min<std::size_t>(size - have, kFrameChunkBytes);
    frame.bytes.resize(have + part);
    if (!readAll(fd, frame.bytes.data() + have, part, deadline, bounded, timedOut)) return false;
  }
  return true;
}

// The child's wait status and, when what it sent was no part of a job's
// exchange, why (FrameKind::Ended).
std::string endingOf(int status, const std::string& broken) {
  std::string bytes(sizeof(std::int32_t), '\0');
  const auto value = static_cast<std::int32_t>(status);
  std::memcpy(bytes.data(), &value, sizeof(value));
  return bytes + broken;
}

// The verdict from the frame a child sent (if any) and how it ended.
ChildVerdict verdictOf(bool haveFrame, const Frame& frame, bool timedOut, int status, std::uint64_t hardLimitMs) {
  ChildVerdict verdict;
  if (haveFrame) {
    switch (frame.kind) {
      case FrameKind::Result:
      case FrameKind::LastResult:
        verdict.outcome = OutcomeKind::Ran;
        verdict.payload = frame.bytes;
        return verdict;
      case FrameKind::Error:
      case FrameKind::Retry:
        verdict.outcome = OutcomeKind::Ran;
        verdict.threw = true;
        verdict.payload = frame.bytes;
        return verdict;
      case FrameKind::Crash:
      case FrameKind::Hang:
        if (frame.bytes.size() == sizeof(CrashFrame)) {
          std::memcpy(&verdict.crash, frame.bytes.data(), sizeof(CrashFrame));
          verdict.crashReported = true;
        }
        if (frame.kind == FrameKind::Crash) {
          verdict.outcome = OutcomeKind::Crashed;
          verdict.detail = verdict.crash.signal == 0
                               ? std::string("the boot process was stopped by a sanitizer report (on standard error)")
                               : fmt::format("the boot process died of {}", signalName(verdict.crash.signal));
        } else {
          verdict.outcome = OutcomeKind::Hung;
          verdict.detail = fmt::format(
              "the host-time watchdog expired and the boot could not be stopped at a safe point (last instruction {:#x})",
              verdict.crash.registers[0]);
        }
        return verdict;
      case FrameKind::Ended:
        if (frame.bytes.size() >= sizeof(std::int32_t)) {
          std::int32_t ended = 0;
          std::memcpy(&ended, frame.bytes.data(), sizeof(ended));
          if (frame.bytes.size() > sizeof(ended)) {
            verdict.outcome = OutcomeKind::Crashed;
            verdict.detail = frame.bytes.substr(sizeof(ended));
            return verdict;
          }
          return verdictOf(false, Frame{}, false, ended, hardLimitMs);
        }
        break;
      case FrameKind::Started:
        break;
    }
  }
  if (!frame.broken.empty()) {
    verdict.outcome = OutcomeKind::Crashed;
    verdict.detail = frame.broken;
    return verdict;
  }
  if (timedOut) {
    verdict.outcome = OutcomeKind::Hung;
    verdict.detail = fmt::format("the boot process did not finish within {} ms of host time and was killed", hardLimitMs);
  } else if (WIFSIGNALED(status)) {
    verdict.outcome = OutcomeKind::Crashed;
    verdict.crash.signal = WTERMSIG(status);
    verdict.detail = fmt::format("the boot process died of {}", signalName(WTERMSIG(status)));
  } else {
    // Ended without a word and without a signal: the filter lets the
    // process end only with the containment's own statuses, so the image
    // asked for one of them (through the C library's exit or a syscall
    // instruction) and left. The child's own endings all send a frame first
    // (a sanitizer report too), but for the few statuses it ends with by
    // itself: an exception of unknown type (4), a worker that could not start
    // (127) and a signal's death that did not come (128 + the signal).
    verdict.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    const bool ownEnding = verdict.exitStatus < 0 || verdict.exitStatus == 4 || verdict.exitStatus == 127 ||
                           verdict.exitStatus > 128;
    verdict.outcome = ownEnding ? OutcomeKind::Crashed : OutcomeKind::Exited;
    verdict.detail =
        ownEnding ? fmt::format("the boot process ended with status {} and no report", verdict.exitStatus)
                  : fmt::format("the boot process ended with status {} and no report: exit({}) was reached through "
                                "the C library, none of the emulator's own endings",
                                verdict.exitStatus, verdict.exitStatus);
  }
  return verdict;
}

int waitFor(int pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

}  // namespace

void captureRegisters(const ucontext_t& context, CrashFrame& frame) {
  // kRegisterNames order: RIP, the general registers by these x86
  // numbers, EFLAGS.
  constexpr std::array<unsigned, 16> kFrameOrder = {kRsp, kRax, kRbx, kRcx, kRdx, kRsi, kRdi, kRbp,
                                                    8,    9,    10,   11,   12,   13,   14,   15};
  const greg_t* g = context.uc_mcontext.gregs;
  frame.registers[0] = static_cast<std::uint64_t>(g[REG_RIP]);
  for (std::size_t i = 0; i < kFrameOrder.size(); ++i) {
    frame.registers[i + 1] = contextRegister(context, kFrameOrder[i]);
  }
  frame.registers[17] = static_cast<std::uint64_t>(g[REG_EFL]);
}

bool writeFrame(int fd, FrameKind kind, const void* data, std::uint32_t size) {
  // A small frame (a crash, an announcement, a short message) goes in one
  // write from the stack, so the reader wakes once for it.
  std::array<std::uint8_t, 512> small;
  if (size <= small.size() - kFrameHeaderBytes) {
    frameHeader(small.data(), kind, size);
    if (size != 0) std::memcpy(small.data() + kFrameHeaderBytes, data, size);
    return writeBytes(fd, small.data(), kFrameHeaderBytes + size);
  }
  std::uint8_t header[kFrameHeaderBytes];
  frameHeader(header, kind, size);
  return writeBytes(fd, header, sizeof(header)) && writeBytes(fd, data, size);
}

bool contained() { return gContainment.entered; }

bool isHostCode(std::uintptr_t pc) {
  for (std::size_t i = 0; i < gContainment.hostCount; ++i) {
    if (pc >= gContainment.host[i].begin && pc < gContainment.host[i].end) return true;
  }
  return false;
}

void setFatalHook(FatalHook hook) { gContainment.hook = hook; }

namespace {

// What a process reduces itself to before an image can run in it (or, for
// a worker, before it starts a boot process): its descriptors, its limits,
// no_new_privs and the filter for `policy`'s process. The report pipe is
// moved to kReportDescriptor first.
void reduceProcess(int& reportFd, int jobFd, bool startsBoots) {
  if (reportFd != kReportDescriptor) {
    if (::dup2(reportFd, kReportDescriptor) < 0) {
      throw std::system_error(errno, std::generic_category(), "cannot place the report pipe");
    }
    reportFd = kReportDescriptor;
  }
  gContainment.reportFd = reportFd;
  closeDescriptorsBut({STDOUT_FILENO, reportFd, jobFd});
  limitResources(startsBoots);
  FilterPolicy policy;
  policy.pid = static_cast<int>(::getpid());
  policy.tid = static_cast<int>(::syscall(SYS_gettid));
  if (startsBoots) {
    // A worker reads its job pipe and the pipe of the boot in progress: the
    // descriptors it may hold are its own pipes and standard error.
    for (int fd = 0; fd < static_cast<int>(kMaxDescriptors); ++fd) policy.readFds.push_back(fd);
  } else if (jobFd >= 0) {
    policy.readFds.push_back(jobFd);
  }
  policy.writeFds = {STDOUT_FILENO, STDERR_FILENO, reportFd};
  policy.exitStatuses = {kResultExit, kErrorExit, kUnknownExit, kCrashExit, kSanitizerExit};
  policy.startsBoots = startsBoots;
  installFilter(policy);
}

void enterContainmentAs(int reportFd, int jobFd, bool startsBoots) {
  if (gContainment.entered) {
    throw std::logic_error("the process is contained already");
  }
  gContainment.reportFd = reportFd;
  snapshotHostCode();

  useAlternateSignalStack();
  for (int signal : kFatalSignals) addSignalHandler(signal, SignalStage::kHandler, onFatal);
  Watchdog::setStuckHook(onStuck);
  ::on_exit(onExit, nullptr);
#if defined(QOR_ASAN)
  __sanitizer_set_death_callback(onSanitizerDeath);
#endif
  // What the process writes to its standard output goes to standard error:
  // frames travel on the report pipe alone.
  ::dup2(STDERR_FILENO, STDOUT_FILENO);
  unshareNamespaces();
  reduceProcess(reportFd, jobFd, startsBoots);
  gContainment.entered = true;
}

// Dies with the process that forked this one (SIGKILL when it ends, however
// it ends); true when that process is still the parent.
bool dieWithParent(int parent) { return ::prctl(PR_SET_PDEATHSIG, SIGKILL) == 0 && ::getppid() == parent; }

// A boot process forked from this one, and the reading end of the pipe it
// reports on.
struct ForkedBoot {
  int pid = -1;
  int reportFd = -1;
};

// Forks a boot process that dies with this one and runs `body` with the
// writing end of its report pipe; `body` ends the process (it is ended if
// `body` returns). What this process buffered for its outputs is written
// first, so the child does not write it again. Throws std::system_error
// when the pipe or the process cannot be had.
ForkedBoot forkBoot(const std::function<void(int reportFd)>& body) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    throw std::system_error(errno, std::generic_category(), "cannot create the boot process's pipe");
  }
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  const int parent = static_cast<int>(::getpid());
  const int pid = ::fork();
  if (pid < 0) {
    const int error = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    throw std::system_error(error, std::generic_category(), "cannot fork the boot process");
  }
  if (pid == 0) {
    ::close(fds[0]);
    if (!dieWithParent(parent)) ::_exit(kUnknownExit);
    body(fds[1]);
    ::_exit(kUnknownExit);
  }
  ::close(fds[1]);
  return {pid, fds[0]};
}

}  // namespace

void enterContainment(int reportFd, int jobFd) { enterContainmentAs(reportFd, jobFd, false); }

int containedNamespaces() { return gContainment.namespaces; }

void replaceFilterForTesting(FilterBuilder builder) { gContainment.filterForTesting = builder; }

void fatalHandlerLeft() { gContainment.depth = 0; }

ChildVerdict runContained(const std::function<std::string()>& work, std::uint64_t hardLimitMs,
                          const std::function<void(int pid)>& started) {
  return runContained([] {}, work, hardLimitMs, started);
}

ChildVerdict runContained(const std::function<void()>& prepare, const std::function<std::string()>& work,
                          std::uint64_t hardLimitMs, const std::function<void(int pid)>& started) {
  const auto start = std::chrono::steady_clock::now();
  const ForkedBoot child = forkBoot([&](int pipeFd) {
    // The pipe moves to kReportDescriptor once the process is contained.
    const auto reportFd = [&] { return gContainment.reportFd >= 0 ? gContainment.reportFd : pipeFd; };
    try {
      prepare();
      enterContainment(pipeFd);
      const std::string result = work();
      sendFrame(reportFd(), FrameKind::Result, result);
      ::_exit(kResultExit);
    } catch (const std::exception& error) {
      const std::string message = error.what();
      writeFrame(reportFd(), FrameKind::Error, message.data(), static_cast<std::uint32_t>(message.size()));
      ::_exit(kErrorExit);
    } catch (...) {
      ::_exit(kUnknownExit);
    }
  });
  const int pid = child.pid;
  const int reportFd = child.reportFd;
  if (started) {
    try {
      started(pid);
    } catch (...) {
      ::kill(pid, SIGKILL);
      ::close(reportFd);
      waitFor(pid);
      throw;
    }
  }
  Frame frame;
  bool timedOut = false;
  bool haveFrame =
      readFrame(reportFd, frame, start + std::chrono::milliseconds(hardLimitMs), hardLimitMs != 0, timedOut);
  if (haveFrame && frame.kind != FrameKind::Result && frame.kind != FrameKind::Error &&
      frame.kind != FrameKind::Crash && frame.kind != FrameKind::Hang) {
    frame.broken = fmt::format("the boot process sent a frame out of its order (kind {}) and was ended",
                               static_cast<unsigned>(frame.kind));
    haveFrame = false;
  }
  // The child ends right after its frame; one that goes on (its image
  // wrote the frame) has nothing more to say. Without a frame it is waited
  // for: how it ended is the verdict.
  if (timedOut || haveFrame || !frame.broken.empty()) {
    ::kill(pid, SIGKILL);
  }

  ::close(reportFd);
  const int status = waitFor(pid);
  return verdictOf(haveFrame, frame, timedOut, status, hardLimitMs);
}

namespace {

// The jobs written behind the one in progress: at most so many, and so many
// bytes, which the job pipe holds whole (the worker reads nothing while it
// boots), so a write cannot block while the worker writes its answer.
constexpr std::size_t kAheadJobs = 4;
constexpr std::size_t kAheadBytes = 16 << 10;

// Writes all of `bytes` to a worker's job pipe; false when the worker is
// gone. A write to a pipe whose reader has ended raises SIGPIPE, which
// would end this process: it is held back for the write and taken if it
// came.
bool writeJob(int fd, const std::string& bytes) {
  sigset_t pipeSignal;
  sigset_t before;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipeSignal, &before);
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  bool gone = false;
  while (left > 0) {
    const ssize_t wrote = ::write(fd, p, left);
    if (wrote < 0) {
      if (errno == EINTR) continue;
      gone = true;
      break;
    }
    p += wrote;
    left -= static_cast<std::size_t>(wrote);
  }
  if (gone && errno == EPIPE && sigismember(&before, SIGPIPE) == 0) {
    const timespec now{0, 0};
    while (::sigtimedwait(&pipeSignal, nullptr, &now) < 0 && errno == EINTR) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  return !gone;
}

}  // namespace

Worker::Worker(std::vector<std::string> arguments) : arguments_(std::move(arguments)) { spawn(); }

Worker::~Worker() { stop(true); }

void Worker::spawn() {
  int in[2];
  int out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) {
    throw std::system_error(errno, std::generic_category(), "cannot create a worker pipe");
  }
  FileDescriptor jobRead(in[0]);
  FileDescriptor jobWrite(in[1]);
  if (::pipe2(out, O_CLOEXEC) != 0) {
    throw std::system_error(errno, std::generic_category(), "cannot create a worker pipe");
  }
  FileDescriptor reportRead(out[0]);
  FileDescriptor reportWrite(out[1]);
  std::vector<char*> argv;
  for (auto& a : arguments_) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::fflush(nullptr);
  const int parentPid = static_cast<int>(::getpid());
  const int pid = ::fork();
  if (pid < 0) {
    throw std::system_error(errno, std::generic_category(), "cannot start a worker");
  }
  if (pid == 0) {
    // A worker that outlives its sweep would go on with the boot it has.
    if (!dieWithParent(parentPid)) ::_exit(127);
    ::dup2(jobRead.get(), STDIN_FILENO);
    ::dup2(reportWrite.get(), STDOUT_FILENO);
    ::execv("/proc/self/exe", argv.data());
    ::_exit(127);
  }
  pid_ = pid;
  toWorker_ = jobWrite.release();
  fromWorker_ = reportRead.release();
}

void Worker::stop(bool kill) {
  if (pid_ < 0) return;
  ::close(toWorker_);
  ::close(fromWorker_);
  toWorker_ = -1;
  fromWorker_ = -1;
  inbox_.clear();
  // A worker with nothing to do ends when its job pipe closes; one that
  // may still be booting is ended.
  if (kill || !jobs_.empty()) ::kill(pid_, SIGKILL);
  waitFor(pid_);
  pid_ = -1;
}

void Worker::replace(bool kill) {
  stop(kill);
  // With no job waiting, the next start is left to the thread that sends
  // one: a worker dies with the thread that forked it, and the thread that
  // received this answer may end before the worker is used again.
  if (jobs_.empty()) return;
  for (Job& job : jobs_) job.written = false;
  try {
    spawn();
  } catch (const std::system_error&) {
    return;  // tried again when an answer is waited for (ensureRunning)
  }
  writeAhead(true);
}

void Worker::ensureRunning() {
  if (pid_ >= 0) return;
  for (Job& job : jobs_) job.written = false;
  try {
    spawn();
  } catch (...) {
    // The oldest job cannot be run: its caller is told why; the others
    // wait for a start that works.
    jobs_.pop_front();
    throw;
  }
  writeAhead(true);
}

void Worker::writeAhead(bool begin) {
  if (jobs_.empty() || pid_ < 0) return;
  if (begin) {
    limitMs_ = jobs_.front().slackMs;
    deadline_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs_);
  }
  std::size_t ahead = 0;  // bytes written behind the oldest job
  for (std::size_t i = 0; i < std::min<std::size_t>(kAheadJobs + 1, jobs_.size()); ++i) {
    Job& job = jobs_[i];
    if (i > 0) {
      ahead += job.line.size();
      if (ahead > kAheadBytes) break;
    }
    if (job.written) continue;
    // A write to a worker that is gone is no error here: reading its
    // answer finds it gone.
    writeJob(toWorker_, job.line);
    job.written = true;
  }
}

void Worker::send(const std::string& job, std::uint64_t slackMs) {
  jobs_.push_back(Job{job + "\n", slackMs, false, false});
  writeAhead(jobs_.size() == 1);
}

ChildVerdict Worker::run(const std::string& job, std::uint64_t slackMs) {
  if (!jobs_.empty()) {
    throw std::logic_error("a worker's run() with jobs waiting to be received");
  }
  send(job, slackMs);
  return receive();
}

ChildVerdict Worker::receive() {
  if (jobs_.empty()) {
    throw std::logic_error("a worker's receive() with no job sent");
  }
  bool announced = false;  // the job in progress was announced by this worker
  for (;;) {
    ensureRunning();
    Frame frame;
    bool haveFrame = takeFrame(inbox_, frame);
    bool timedOut = false;
    if (!haveFrame && frame.broken.empty()) {
      // More of the worker's frames: whatever the pipe holds, in one read
      // (an announcement and a record often arrive together).
      if (deadline_ != std::chrono::steady_clock::time_point::max()) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
        int ready = 0;
        if (left.count() > 0) {
          pollfd p{fromWorker_, POLLIN, 0};
          ready = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count() + 1, 1 << 30)));
          if (ready < 0 && errno == EINTR) continue;
          if (ready == 0) continue;  // the deadline is looked at again
        }
        timedOut = ready <= 0;
      }
      if (!timedOut) {
        char chunk[64 << 10];
        const ssize_t got = ::read(fromWorker_, chunk, sizeof(chunk));
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (got > 0) {
          inbox_.append(chunk, static_cast<std::size_t>(got));
          continue;
        }
      }
    }
    if (haveFrame && frame.kind == FrameKind::Started && !announced) {
      announced = true;
      std::uint64_t limit = 0;
      if (frame.bytes.size() == sizeof(limit)) std::memcpy(&limit, frame.bytes.data(), sizeof(limit));
      if (limit == 0) {
        deadline_ = std::chrono::steady_clock::time_point::max();
      } else {
        limitMs_ = Watchdog::wallLimitMs(limit);
        deadline_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs_);
      }
      continue;
    }
    if (haveFrame && frame.kind == FrameKind::Retry && !jobs_.front().retried) {
      // What the worker kept was changed by an earlier job: a fresh worker
      // boots this one as a fresh process would.
      jobs_.front().retried = true;
      announced = false;
      replace(false);
      continue;
    }
    // A worker that stops answering before it announced the job is still in
    // an earlier one (one whose image wrote that job's answer itself and went
    // on): this job never ran there, and a fresh worker boots it.
    if (timedOut && !announced && !jobs_.front().retried) {
      jobs_.front().retried = true;
      replace(true);
      continue;
    }
    if (haveFrame && (frame.kind == FrameKind::Result || frame.kind == FrameKind::Error ||
                      frame.kind == FrameKind::LastResult || frame.kind == FrameKind::Retry ||
                      frame.kind == FrameKind::Ended)) {
      const std::uint64_t limitMs = limitMs_;
      jobs_.pop_front();
      deadline_ = std::chrono::steady_clock::time_point::max();
      if (frame.kind == FrameKind::LastResult || frame.kind == FrameKind::Retry) {
        // The worker ends after this answer: the jobs behind it go to a
        // fresh one.
        replace(false);
      } else {
        writeAhead(true);
      }
      return verdictOf(true, frame, false, 0, limitMs);
    }
    if (haveFrame && frame.kind != FrameKind::Crash && frame.kind != FrameKind::Hang) {
      // A second announcement of one job, or a frame of no known kind: the
      // worker is out of step with its jobs.
      frame.broken =
          fmt::format("the worker sent a frame out of its order (kind {})", static_cast<unsigned>(frame.kind));
      haveFrame = false;
    }
    // The worker died (its last words in the frame, if any) or is stuck:
    // end it, say why, start a fresh one for the jobs behind this one.
    ::kill(pid_, SIGKILL);
    ::close(toWorker_);
    ::close(fromWorker_);
    toWorker_ = -1;
    fromWorker_ = -1;
    inbox_.clear();
    const int status = waitFor(pid_);
    pid_ = -1;
    deadline_ = std::chrono::steady_clock::time_point::max();
    ChildVerdict verdict = verdictOf(haveFrame, frame, timedOut, status, limitMs_);
    jobs_.pop_front();
    replace(false);
    return verdict;
  }
}

namespace {

int gJobReportFd = -1;
bool gEndAfterThisJob = false;

// Sends `bytes` on as one frame of `kind`; false when the parent is gone.
bool passOn(int fd, FrameKind kind, const std::string& bytes) { return sendFrame(fd, kind, bytes); }

// True for the frames that end a job.
bool endsJob(FrameKind kind) {
  return kind == FrameKind::Result || kind == FrameKind::LastResult || kind == FrameKind::Error ||
         kind == FrameKind::Retry || kind == FrameKind::Crash || kind == FrameKind::Hang;
}

// What the boot process of a job sends and how it ends, as the worker
// passes it on.
struct JobEnd {
  bool parentGone = false;
  bool workerEnds = false;  // the job asked the worker to end after it, or to give it to a fresh one
};

// One job of a worker, in a boot process of its own: forked from the
// worker (which has run no image), it dies with the worker, holds only its
// pipe to the worker (at kReportDescriptor), standard error and the copy
// of it, and is contained like any boot process before `handle` runs. The
// worker passes on the announcement the boot process sends before the
// boot, then the one frame that ends the job, and ends the process:
// whatever else the process writes (a second announcement, a frame of
// another job, more frames) goes nowhere, and a frame out of that order
// ends the job as a crash. A process that ends without such a frame is
// reported by its wait status.
JobEnd runJobInBootProcess(const std::function<std::string(const std::string& job)>& handle, const std::string& job,
                           int reportFd) {
  JobEnd end;
  ForkedBoot child;
  try {
    child = forkBoot([&](int pipeFd) {
      FrameKind kind = FrameKind::Error;
      std::string bytes;
      try {
        gContainment.depth = 0;
        snapshotHostCode();
        reduceProcess(pipeFd, -1, false);
        gJobReportFd = pipeFd;
        gEndAfterThisJob = false;
        bytes = handle(job);
        kind = gEndAfterThisJob ? FrameKind::LastResult : FrameKind::Result;
      } catch (const WorkerSpoiled& error) {
        kind = FrameKind::Retry;
        bytes = error.what();
      } catch (const std::exception& error) {
        bytes = error.what();
      } catch (...) {
        ::_exit(kUnknownExit);
      }
      sendFrame(gContainment.reportFd, kind, bytes);
      std::cerr.flush();
      ::_exit(kind == FrameKind::Error ? kErrorExit : kResultExit);
    });
  } catch (const std::system_error& error) {
    end.parentGone = !passOn(reportFd, FrameKind::Error, error.what());
    return end;
  }
  const int pid = child.pid;
  Frame frame;
  bool timedOut = false;
  const auto never = std::chrono::steady_clock::time_point::max();
  bool have = readFrame(child.reportFd, frame, never, false, timedOut);
  bool alive = true;
  if (have && frame.kind == FrameKind::Started) {
    alive = passOn(reportFd, frame.kind, frame.bytes);
    frame = Frame{};
    have = readFrame(child.reportFd, frame, never, false, timedOut);
  }
  const bool ends = have && endsJob(frame.kind);
  if (have && !ends) {
    frame.broken = fmt::format("the boot process sent a frame out of its order (kind {}) and was ended",
                               static_cast<unsigned>(frame.kind));
  }
  ::kill(pid, SIGKILL);
  ::close(child.reportFd);
  const int status = waitFor(pid);
  if (ends) {
    end.parentGone = !alive || !passOn(reportFd, frame.kind, frame.bytes);
    end.workerEnds = frame.kind == FrameKind::LastResult || frame.kind == FrameKind::Retry ||
                     frame.kind == FrameKind::Crash || frame.kind == FrameKind::Hang;
    return end;
  }
  end.parentGone = !alive || !passOn(reportFd, FrameKind::Ended, endingOf(status, frame.broken));
  return end;
}

}  // namespace

void announce(std::uint64_t limitMs) {
  if (gJobReportFd >= 0) writeFrame(gJobReportFd, FrameKind::Started, &limitMs, sizeof(limitMs));
}

void endAfterThisJob() { gEndAfterThisJob = true; }

int serveJobs(const std::function<std::string(const std::string& job)>& handle,
              const std::function<void(const std::string& firstJob)>& prepare, bool freshProcessPerJob) {
  // Frames go to the parent on the original standard output; anything else
  // the worker prints goes to standard error.
  const int reportFd = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, kReportDescriptor);
  // The first job is read before containment, so that what every job needs
  // (the images) is loaded while the process can still read files. A
  // preparation that failed fails every job with its message.
  std::string job;
  const bool first = static_cast<bool>(std::getline(std::cin, job));
  std::optional<std::string> unprepared;
  if (first && prepare) {
    try {
      prepare(job);
    } catch (const std::exception& error) {
      unprepared = error.what();
    }
  }
  enterContainmentAs(reportFd, STDIN_FILENO, freshProcessPerJob);
  if (!freshProcessPerJob) gJobReportFd = gContainment.reportFd;
  for (bool have = first; have; have = static_cast<bool>(std::getline(std::cin, job))) {
    if (unprepared) {
      if (!passOn(gContainment.reportFd, FrameKind::Error, *unprepared)) break;
      continue;
    }
    if (freshProcessPerJob) {
      const JobEnd end = runJobInBootProcess(handle, job, gContainment.reportFd);
      // The parent replaces a worker whose job ended so (it reads no more
      // answers of this one).
      if (end.parentGone || end.workerEnds) break;
      continue;
    }
    // The job in this process: what a boot that did not end cleanly left
    // of it is not trusted with another (the worker ends after it), and a
    // job this process cannot serve as a fresh one would is handed on.
    gEndAfterThisJob = false;
    try {
      const std::string result = handle(job);
      const FrameKind kind = gEndAfterThisJob ? FrameKind::LastResult : FrameKind::Result;
      if (!sendFrame(gContainment.reportFd, kind, result)) break;
    } catch (const WorkerSpoiled& error) {
      sendFrame(gContainment.reportFd, FrameKind::Retry, error.what());
      break;
    } catch (const std::exception& error) {
      if (!sendFrame(gContainment.reportFd, FrameKind::Error, error.what())) break;
    }
    if (gEndAfterThisJob) break;
  }
  // Ended here: the runtime's exit (static destructors, a sanitizer's leak
  // check) would make calls the filter refuses.
  std::cerr.flush();
  ::_exit(kResultExit);
}

}  // namespace qor::emu
