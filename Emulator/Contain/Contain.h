// Contained runs: a boot in a child process that reports back over a pipe.
//
// The parent never runs the image. The child (forked per run, or a worker
// process reading jobs) runs it and writes frames to the parent: the result
// it produced, or, when it dies, what killed it. The parent owns the clock:
// a child that neither reports nor dies within its hard limit is killed and
// reported hung. Whatever the image does, the parent gets a verdict.
//
// In the child, enterContainment() installs:
//  - the last handler of every fatal signal (SIGSEGV, SIGBUS, SIGILL,
//    SIGFPE, SIGTRAP, SIGSYS, SIGABRT) in the chain of the owner of signal
//    handling (Signal/Signals.h), after the trap's filter, which first
//    offers the signal to the fatal hook (the boot runner stops the boot
//    there when that is safe) and otherwise writes a crash frame with the
//    signal, the faulting address and the registers, and ends the process;
//  - the process reduced to what a boot needs: alone in namespaces of its
//    own where the kernel allows it (user, network, IPC, UTS, mount,
//    cgroup), no descriptor but standard error (standard output is made a
//    copy of it), the report pipe and a worker's job pipe, no new process,
//    no file growth, a handful of descriptors, no core file, no_new_privs,
//    and a seccomp filter by system-call number and argument
//    (SystemCallFilter.h) that holds whatever code makes the call: what it
//    refuses is not made and raises SIGSYS with the call's number and
//    address.
// Everything a boot needs from the file system (the scenario, the images)
// is read before: runContained's `prepare`, serveJobs' `prepare`.
#pragma once

#include "Record/Outcome.h"
#include "Signal/Signals.h"

#include <linux/filter.h>
#include <signal.h>
#include <ucontext.h>

#include <array>
#include <chrono>
#include <optional>
#include <cstdint>
#include <deque>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace qor::emu {

// What a dying child wrote about itself (plain data, sent as it is).
struct CrashFrame {
  std::int32_t signal = 0;
  std::int32_t code = 0;        // si_code
  std::uint64_t address = 0;    // si_addr (SIGSYS: the address after the system call)
  std::int32_t syscall = -1;    // SIGSYS: the system call's number
  std::int32_t reserved = 0;
  std::array<std::uint64_t, 18> registers{};  // kRegisterNames order
};

inline constexpr std::array<const char*, 18> kRegisterNames = {
    "rip", "rsp", "rax", "rbx", "rcx", "rdx", "rsi", "rdi", "rbp",
    "r8",  "r9",  "r10", "r11", "r12", "r13", "r14", "r15", "eflags"};

// Fills the registers of a frame from a signal context.
void captureRegisters(const ucontext_t& context, CrashFrame& frame);

// How a contained child ended, in the words of a boot's outcome: Ran when
// it sent its result (payload), or, with `threw`, when its work threw
// (payload holds the message: a refused image, ...); Crashed when it died
// of a signal (crash holds what it wrote, when it could) or ended with a
// failure status; Hung when it did not finish within the hard limit or
// said it could not be stopped; Exited when it ended with status 0 and no
// result (code the filter lets through reached the exit of the process).
struct ChildVerdict {
  OutcomeKind outcome = OutcomeKind::Crashed;
  bool threw = false;
  std::string payload;       // the result, or what the work threw
  CrashFrame crash;          // Crashed; Hung (registers[0] is the last instruction seen)
  bool crashReported = false;  // the child wrote the crash frame itself
  std::string detail;        // how the child ended, for people
  int exitStatus = -1;       // the child's exit status when it ended without a result

  // The child sent its result.
  [[nodiscard]] bool answered() const { return outcome == OutcomeKind::Ran && !threw; }
};

// Forks a child that runs `work` contained and sends its return value back.
// `hardLimitMs` (0: none) bounds the child in host time. Exceptions of
// `work` end the child with a verdict that threw, carrying their message.
// `started`, when given, is called in the parent with the child's pid
// before the parent waits for it (qorvr boot --gdb starts gdb there).
ChildVerdict runContained(const std::function<std::string()>& work, std::uint64_t hardLimitMs,
                          const std::function<void(int pid)>& started = {});
// The same with `prepare` run in the child before it is contained: what
// needs the file system (loading the images) happens there.
ChildVerdict runContained(const std::function<void()>& prepare, const std::function<std::string()>& work,
                          std::uint64_t hardLimitMs, const std::function<void(int pid)>& started = {});

// In a child: installs the fatal-signal handler, reduces the process and
// installs the system-call filter, and sends crash frames to `reportFd`;
// `jobFd` (-1: none) is the descriptor the process reads its jobs from.
// Once per process.
void enterContainment(int reportFd, int jobFd = -1);

// The CLONE_NEW* flags of the namespaces the contained process is alone in
// (those the kernel let it create).
int containedNamespaces();

// Builds the filter a contained process installs instead of the system-call
// filter of SystemCallFilter.h, for a test that shows what a weaker filter
// would let through; nullptr: the real one. Affects later containments of
// this process only (a filter, once installed, is never loosened).
struct FilterPolicy;
using FilterBuilder = std::vector<sock_filter> (*)(const FilterPolicy& policy);
void replaceFilterForTesting(FilterBuilder builder);

// True in a process that entered containment.
bool contained();

// True when `pc` lies in code mapped when the process entered containment.
// Async-signal-safe.
bool isHostCode(std::uintptr_t pc);

// The boot runner's chance to stop the boot on a fatal signal in the child:
// it leaves with siglongjmp, or returns to let the crash frame be sent.
using FatalHook = void (*)(int signal, siginfo_t* info, ucontext_t* context);
void setFatalHook(FatalHook hook);
// The fatal hook's siglongjmp target calls this: the handler was left, the
// next fatal signal is a new one.
void fatalHandlerLeft();

// Frames between a contained process and its parent.
// Started: a worker began a job and tells its host-time limit (8 bytes, ms,
// 0: none) so the parent can bound it. LastResult: a worker's result after
// which it ends (the job did not end cleanly, so what the process keeps can
// no longer be trusted for another). Retry: the worker cannot serve the job
// because an earlier job changed what it keeps (the message says what); it
// ends, and a fresh worker is given the job. Ended: a worker's boot process
// ended without a frame that ends the job (its 32-bit wait status follows),
// or sent something that is no part of the job's exchange (the reason
// follows the status).
enum class FrameKind : std::uint8_t {
  Result = 1,
  Crash = 2,
  Hang = 3,
  Error = 4,
  Started = 5,
  LastResult = 6,
  Retry = 7,
  Ended = 8
};
// Writes one frame (kind, 32-bit length, bytes) in one write where the pipe
// takes it; async-signal-safe.
bool writeFrame(int fd, FrameKind kind, const void* data, std::uint32_t size);

// A long-lived worker process (this program run again with `arguments`)
// that reads one job per line on its standard input and answers each with
// one frame on its standard output. A worker that dies, hangs, ends after a
// job that did not end cleanly or cannot serve a job is replaced by a fresh
// one, which gets the jobs not answered yet.
class Worker {
 public:
  explicit Worker(std::vector<std::string> arguments);
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Sends a job (one line, no newline in it) and waits for its answer. The
  // job is bounded by the limit the worker announces plus `slackMs`, and by
  // `slackMs` until it announces one. No job may be waiting to be received.
  ChildVerdict run(const std::string& job, std::uint64_t slackMs);

  // Queues a job behind those sent before it. The first few jobs behind the
  // one in progress go to the worker at once while they are small, so the
  // worker begins each as soon as it has answered the one before, without
  // waiting for the parent; the others are written when their turn comes
  // (a full pipe each way would block both sides).
  void send(const std::string& job, std::uint64_t slackMs);
  // Waits for the answer to the oldest job sent and not received, bounded as
  // run() says. Throws std::system_error when a fresh worker cannot be
  // started (the job is dropped).
  ChildVerdict receive();

  // The worker process (-1 after a start that failed).
  [[nodiscard]] int pid() const { return pid_; }
  // Jobs sent and not received.
  [[nodiscard]] std::size_t waiting() const { return jobs_.size(); }

 private:
  struct Job {
    std::string line;  // with its newline
    std::uint64_t slackMs = 0;
    bool written = false;
    bool retried = false;  // a fresh worker was given it after one could not serve it
  };

  void spawn();
  void stop(bool kill);
  // Ends the worker and starts a fresh one, which is given every job not
  // answered; when the start fails, the next receive() tries again.
  void replace(bool kill);
  // Starts a worker when there is none (the last start failed); throws as
  // receive() says.
  void ensureRunning();
  // Writes the oldest job when it is not written yet and the one behind it
  // when it is small; starts the oldest job's clock when `begin`.
  void writeAhead(bool begin);

  std::vector<std::string> arguments_;
  std::deque<Job> jobs_;
  std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::time_point::max();
  std::uint64_t limitMs_ = 0;
  int pid_ = -1;
  int toWorker_ = -1;
  int fromWorker_ = -1;
  std::string inbox_;  // what was read from the worker and not taken as a frame yet
};

// The worker's side: reads jobs from stdin, answers each with `handle`'s
// result frame on stdout, until stdin ends, and then ends the process.
// `prepare` runs on the first job before the process enters containment
// (what every job needs from the file system is read there); when it
// throws, every job is answered with its message. The worker runs one job
// after another itself, contained; it ends after a job that did not end
// cleanly (the parent gives the jobs behind it to a fresh worker). With
// `freshProcessPerJob`, each job runs in a boot process of its own, forked
// from the worker for that job and contained before `handle` runs, which
// dies with the worker: no boot sees what an earlier one left in memory,
// and the worker, which runs no image, passes on exactly the frames of one
// job (its first announcement, one frame that ends it) whatever the boot
// process writes. `handle` calls
// announce() with the job's host-time limit before it boots, and
// endAfterThisJob() when the job did not end cleanly; it throws
// WorkerSpoiled when an earlier job changed what the process keeps, so that
// the job is given to a fresh worker.
[[noreturn]] int serveJobs(const std::function<std::string(const std::string& job)>& handle,
                           const std::function<void(const std::string& firstJob)>& prepare = {},
                           bool freshProcessPerJob = false);
void announce(std::uint64_t limitMs);
void endAfterThisJob();

class WorkerSpoiled : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace qor::emu
