// Contained runs on their own: whatever the work in the child does (return,
// throw, fault, spin, make a system call the filter refuses, from the C
// library or from code mapped at run time, end the process), the parent
// gets a verdict; a worker that dies or hangs on a job is reported for that
// job and replaced, and holds nothing but its pipes while it waits.
//
// The worker is this test program started again with QOR_CONTAIN_TEST_WORKER
// set: a constructor below serves jobs before the tests' main runs.
#include "Contain/Contain.h"
#include "Contain/SystemCallFilter.h"
#include "AddressRule.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace qor::test {
namespace {

using emu::ChildVerdict;

// A system call from a page mapped at run time (before containment: the
// filter refuses to make a page executable), as an image's own would be.
// System V in, the kernel's convention out: mov rax, rdi; mov rdi, rsi;
// mov rsi, rdx; mov rdx, rcx; mov r10, r8; mov r8, r9; syscall; ret.
using FreshSyscall = long (*)(long number, long a1, long a2, long a3, long a4, long a5);
constexpr std::size_t kFreshSyscallEnd = 20;  // the offset just past its syscall instruction

FreshSyscall freshSyscall() {
  static const FreshSyscall kCall = [] {
    static const std::uint8_t kCode[] = {0x48, 0x89, 0xF8, 0x48, 0x89, 0xF7, 0x48, 0x89, 0xD6, 0x48, 0x89,
                                         0xCA, 0x4D, 0x89, 0xC2, 0x4D, 0x89, 0xC8, 0x0F, 0x05, 0xC3};
    void* page = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    std::memcpy(page, kCode, sizeof(kCode));
    ::mprotect(page, 4096, PROT_READ | PROT_EXEC);
    return reinterpret_cast<FreshSyscall>(page);
  }();
  return kCall;
}

// A store to a page without access rights (not a null pointer, which the
// undefined-behaviour sanitizer would report before the fault).
[[noreturn]] void faultInHostCode() {
  void* page = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  *static_cast<volatile int*>(page) = 1;
  std::abort();
}

// Set by the job "spoil" in a worker: what the worker keeps for its later
// jobs is no longer what a fresh worker has.
bool gSpoiled = false;

std::string job(const std::string& what) {
  if (what == "crash") faultInHostCode();
  if (what == "spoil") gSpoiled = true;
  // Only a worker that no earlier job spoiled serves "check".
  if (what == "check" && gSpoiled) throw emu::WorkerSpoiled("an earlier job spoiled this worker");
  if (what == "last") emu::endAfterThisJob();
  // Which worker answered: the job's word and the process.
  if (what == "spoil" || what == "check" || what == "last" || what.rfind("who:", 0) == 0) {
    return (what.rfind("who:", 0) == 0 ? what.substr(4) : what) + "@" + std::to_string(::getpid());
  }
  if (what == "spin") {
    std::atomic<int> spins{0};
    for (;;) spins.fetch_add(1, std::memory_order_relaxed);
  }
  // getppid, which the filter refuses, from the fresh page.
  if (what == "syscall") return std::to_string(freshSyscall()(SYS_getppid, 0, 0, 0, 0, 0));
  if (what == "throw") throw std::runtime_error("refused: the job says so");
  if (what == "namespaces") return std::to_string(emu::containedNamespaces());
  return "echo " + what;
}

__attribute__((constructor)) void serveWhenAWorker() {
  if (std::getenv("QOR_CONTAIN_TEST_WORKER") != nullptr) {
    freshSyscall();
    ::_exit(emu::serveJobs(job, {}, std::getenv("QOR_CONTAIN_TEST_FRESH") != nullptr));
  }
}

struct ContainedCase {
  const char* name;
  const char* work;
  emu::OutcomeKind outcome;
  bool threw;          // the work threw: the payload is its message
  const char* detail;  // a part of the verdict's detail or payload
  int signal;          // the crash frame's signal, when one is expected
};

class RunContainedTest : public ::testing::TestWithParam<ContainedCase> {};

TEST_P(RunContainedTest, TheParentGetsAVerdict) {
  const ContainedCase& c = GetParam();
  freshSyscall();  // mapped before the child is contained
  const ChildVerdict verdict = emu::runContained(
      [&]() -> std::string {
        if (std::string(c.work) == "exit") ::_exit(0);
        return job(c.work);
      },
      300);
  EXPECT_EQ(verdict.outcome, c.outcome) << verdict.detail << verdict.payload;
  EXPECT_EQ(verdict.threw, c.threw) << verdict.detail << verdict.payload;
  EXPECT_NE((verdict.detail + verdict.payload).find(c.detail), std::string::npos) << verdict.detail << verdict.payload;
  if (c.signal != 0) {
    EXPECT_TRUE(verdict.crashReported);
    EXPECT_EQ(verdict.crash.signal, c.signal);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Work, RunContainedTest,
    ::testing::Values(ContainedCase{"result", "hello", emu::OutcomeKind::Ran, false, "echo hello", 0},
                      ContainedCase{"exception", "throw", emu::OutcomeKind::Ran, true, "refused: the job says so", 0},
                      ContainedCase{"fault", "crash", emu::OutcomeKind::Crashed, false, "died of SIGSEGV", SIGSEGV},
                      ContainedCase{"spin", "spin", emu::OutcomeKind::Hung, false, "did not finish within 300 ms", 0},
                      ContainedCase{"system_call", "syscall", emu::OutcomeKind::Crashed, false, "died of SIGSYS", SIGSYS},
                      // The end of the process with a status of the work's
                      // choosing is refused like any other call.
                      ContainedCase{"exit", "exit", emu::OutcomeKind::Crashed, false, "died of SIGSYS", SIGSYS}),
    [](const ::testing::TestParamInfo<ContainedCase>& info) { return std::string(info.param.name); });

TEST(RunContainedTest, TheRefusedSystemCallIsNamedWithItsAddress) {
  freshSyscall();
  const ChildVerdict verdict = emu::runContained([] { return job("syscall"); }, 2000);
  ASSERT_EQ(verdict.outcome, emu::OutcomeKind::Crashed);
  EXPECT_EQ(verdict.crash.syscall, SYS_getppid);
  // si_call_addr: just past the syscall instruction, in the fresh page.
  EXPECT_EQ(verdict.crash.address, verdict.crash.registers[0]);
  EXPECT_EQ(verdict.crash.address, reinterpret_cast<std::uintptr_t>(freshSyscall()) + kFreshSyscallEnd);
}

TEST(RunContainedTest, TheCallsOfTheRuntimeAreMade) {
  const ChildVerdict verdict =
      emu::runContained([] { return std::to_string(::getpid() > 0) + std::to_string(emu::contained()); }, 2000);
  ASSERT_TRUE(verdict.answered()) << verdict.detail;
  EXPECT_EQ(verdict.payload, "11");
  EXPECT_FALSE(emu::contained());  // the parent never enters containment
}

// The filter by number and argument: each call is made once through the C
// library (code mapped before containment, which an image can jump to) and
// once from the fresh page (as the image's own code would), and the filter
// decides the same whatever the address. A refused call is not made: the
// child dies of SIGSYS naming it, and what the call would have left on the
// host is not there.
struct FilterCase {
  const char* name;
  long number;
  const char* call;                              // its name
  std::function<std::vector<long>()> arguments;  // up to five, evaluated in the child
  bool allowed;
};

// The file the openat rows would create: named in the test process (the
// child can look nothing up), before it forks.
const std::filesystem::path& createdFile() {
  static const std::filesystem::path kPath =
      std::filesystem::temp_directory_path() / ("qor-contain-" + std::to_string(::getpid()) + "-created");
  return kPath;
}

#define QOR_CALL(name) SYS_##name, #name

const std::vector<FilterCase>& filterCases() {
  static const std::vector<FilterCase> cases = {
      {"openat_creating_a_file", QOR_CALL(openat),
       [] {
         return std::vector<long>{AT_FDCWD, reinterpret_cast<long>(createdFile().c_str()), O_CREAT | O_WRONLY, 0600};
       },
       false},
      {"execve_of_a_shell", QOR_CALL(execve),
       [] {
         static const char* const kArgv[] = {"sh", "-c", "true", nullptr};
         return std::vector<long>{reinterpret_cast<long>("/bin/sh"), reinterpret_cast<long>(kArgv), 0};
       },
       false},
      {"socket", QOR_CALL(socket), [] { return std::vector<long>{AF_INET, SOCK_STREAM, 0}; }, false},
      {"kill_of_another_process", QOR_CALL(kill), [] { return std::vector<long>{1, 0}; }, false},
      {"tgkill_of_another_thread", QOR_CALL(tgkill), [] { return std::vector<long>{1, 1, 0}; }, false},
      {"tgkill_of_itself", QOR_CALL(tgkill),
       [] { return std::vector<long>{::getpid(), static_cast<long>(::syscall(SYS_gettid)), 0}; }, true},
      {"ptrace", QOR_CALL(ptrace), [] { return std::vector<long>{PTRACE_TRACEME, 0, 0, 0}; }, false},
      {"process_vm_writev", QOR_CALL(process_vm_writev), [] { return std::vector<long>{1, 0, 0, 0, 0}; }, false},
      {"clone_of_a_process", QOR_CALL(clone), [] { return std::vector<long>{SIGCHLD, 0, 0, 0, 0}; }, false},
      {"read_of_a_descriptor_not_its_pipe", QOR_CALL(read), [] { return std::vector<long>{0, 0, 0}; }, false},
      {"write_to_standard_error", QOR_CALL(write), [] { return std::vector<long>{STDERR_FILENO, 0, 0}; }, true},
      {"write_to_another_descriptor", QOR_CALL(write), [] { return std::vector<long>{1000, 0, 0}; }, false},
      {"mmap_anonymous", QOR_CALL(mmap),
       [] { return std::vector<long>{0, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1}; }, true},
      {"mmap_executable", QOR_CALL(mmap),
       [] {
         return std::vector<long>{0, 4096, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1};
       },
       false},
      {"mmap_of_a_descriptor", QOR_CALL(mmap),
       [] { return std::vector<long>{0, 4096, PROT_READ, MAP_PRIVATE, STDERR_FILENO}; }, false},
      {"mprotect_adding_execution", QOR_CALL(mprotect),
       [] {
         void* page = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
         return std::vector<long>{reinterpret_cast<long>(page), 4096, PROT_READ | PROT_EXEC};
       },
       false},
      {"sigaction_taking_sigsys", QOR_CALL(rt_sigaction),
       [] {
         static struct sigaction ignore {};
         ignore.sa_handler = SIG_IGN;
         return std::vector<long>{SIGSYS, reinterpret_cast<long>(&ignore), 0, 8};
       },
       false},
      {"sigaction_reading_sigsys", QOR_CALL(rt_sigaction),
       [] {
         static struct sigaction current {};
         return std::vector<long>{SIGSYS, 0, reinterpret_cast<long>(&current), 8};
       },
       true},
      {"prctl", QOR_CALL(prctl), [] { return std::vector<long>{PR_SET_DUMPABLE, 0}; }, false},
      {"ioctl_pushing_terminal_input", QOR_CALL(ioctl),
       [] { return std::vector<long>{STDERR_FILENO, 0x5412 /* TIOCSTI */, 0}; }, false},
      {"unshare", QOR_CALL(unshare), [] { return std::vector<long>{CLONE_NEWUSER}; }, false},
      {"exit_group_with_a_status_of_its_own", QOR_CALL(exit_group), [] { return std::vector<long>{0}; }, false},
      // A wake of a word of its own is made; a priority-inheritance lock
      // (whose word names its owner by thread id) is not.
      {"futex_wake", QOR_CALL(futex),
       [] {
         static std::uint32_t word = 0;
         return std::vector<long>{reinterpret_cast<long>(&word), FUTEX_WAKE_PRIVATE, 1, 0, 0};
       },
       true},
      {"futex_lock_pi", QOR_CALL(futex),
       [] {
         static std::uint32_t word = 0;
         return std::vector<long>{reinterpret_cast<long>(&word), FUTEX_LOCK_PI_PRIVATE, 0, 0, 0};
       },
       false},
  };
  return cases;
}

std::string runFilterCase(const FilterCase& c, bool fresh) {
  std::vector<long> a = c.arguments();
  a.resize(5, 0);
  const long result = fresh ? freshSyscall()(c.number, a[0], a[1], a[2], a[3], a[4])
                            : ::syscall(c.number, a[0], a[1], a[2], a[3], a[4]);
  return "made: " + std::to_string(result);
}

struct FilterParam {
  const FilterCase* row;
  bool fresh;
};

class SystemCallFilterTest : public ::testing::TestWithParam<FilterParam> {};

TEST_P(SystemCallFilterTest, DecidesByNumberAndArgumentWhateverTheAddress) {
  const FilterCase& c = *GetParam().row;
  const bool fresh = GetParam().fresh;
  freshSyscall();
  std::filesystem::remove(createdFile());
  const ChildVerdict verdict = emu::runContained([&] { return runFilterCase(c, fresh); }, 5000);
  if (c.allowed) {
    EXPECT_TRUE(verdict.answered()) << verdict.detail;
    EXPECT_EQ(verdict.payload.rfind("made: ", 0), 0u) << verdict.payload;
  } else {
    ASSERT_EQ(verdict.outcome, emu::OutcomeKind::Crashed) << verdict.detail << verdict.payload;
    EXPECT_EQ(verdict.crash.signal, SIGSYS);
    EXPECT_EQ(verdict.crash.syscall, c.number);
    EXPECT_STREQ(emu::systemCallName(verdict.crash.syscall), c.call);
  }
  EXPECT_FALSE(std::filesystem::exists(createdFile()));
  std::filesystem::remove(createdFile());
}

std::vector<FilterParam> filterParams() {
  std::vector<FilterParam> out;
  for (const auto& row : filterCases()) {
    for (const bool fresh : {false, true}) out.push_back({&row, fresh});
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(Calls, SystemCallFilterTest, ::testing::ValuesIn(filterParams()),
                         [](const ::testing::TestParamInfo<FilterParam>& info) {
                           return std::string(info.param.row->name) +
                                  (info.param.fresh ? "_from_fresh_code" : "_through_the_c_library");
                         });

// The rule the filter replaced (AddressRule.h) fails the rows above that
// go through the C library.
TEST(SystemCallFilterWeakened, TheAddressRuleFailsTheRowsThroughTheCLibrary) {
  freshSyscall();
  std::filesystem::remove(createdFile());
  const FilterCase& open = filterCases().front();
  emu::replaceFilterForTesting(addressRule);
  const ChildVerdict throughLibrary = emu::runContained([&] { return runFilterCase(open, false); }, 5000);
  const bool created = std::filesystem::exists(createdFile());
  std::filesystem::remove(createdFile());
  const ChildVerdict fromFresh = emu::runContained([&] { return runFilterCase(open, true); }, 5000);
  emu::replaceFilterForTesting(nullptr);
  // What the row checks fails on this rule: the call was made, the file is there.
  EXPECT_TRUE(throughLibrary.answered()) << throughLibrary.detail;
  EXPECT_TRUE(created);
  // From fresh code the old rule refused too: that row alone would not tell.
  EXPECT_EQ(fromFresh.outcome, emu::OutcomeKind::Crashed);
  EXPECT_FALSE(std::filesystem::exists(createdFile()));
}

class WorkerTest : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("QOR_CONTAIN_TEST_WORKER", "1", 1); }
  void TearDown() override { ::unsetenv("QOR_CONTAIN_TEST_WORKER"); }
};

TEST_F(WorkerTest, AWorkerThatDiesOrHangsIsReportedForItsJobAndReplaced) {
  emu::Worker worker({"contain-test-worker"});
  EXPECT_EQ(worker.run("one", 2000).payload, "echo one");
  const ChildVerdict crashed = worker.run("crash", 2000);
  EXPECT_EQ(crashed.outcome, emu::OutcomeKind::Crashed);
  EXPECT_EQ(crashed.crash.signal, SIGSEGV);
  EXPECT_EQ(worker.run("two", 2000).payload, "echo two");
  // No limit announced: the slack bounds the job.
  const ChildVerdict hung = worker.run("spin", 300);
  EXPECT_EQ(hung.outcome, emu::OutcomeKind::Hung) << hung.detail;
  EXPECT_EQ(worker.run("three", 2000).payload, "echo three");
  const ChildVerdict refused = worker.run("throw", 2000);
  EXPECT_TRUE(refused.threw);
  EXPECT_EQ(refused.payload, "refused: the job says so");
  EXPECT_EQ(worker.run("four", 2000).payload, "echo four");
}

// Jobs sent ahead are answered in the order they were sent, whatever ends
// the worker on the way: each job after a worker that died, hung, ended
// after its job or could not serve one is answered by a fresh worker, as
// the first job of a worker would be.
struct AheadCase {
  const char* name;
  std::vector<const char*> jobs;
  std::vector<const char*> answers;  // the word of the worker's answer, or "crashed", "hung", "refused: ..."
  std::vector<int> worker;           // which worker answered (0: the first, 1: the next); -1: none told
};

class WorkerAheadTest : public WorkerTest, public ::testing::WithParamInterface<AheadCase> {};

TEST_P(WorkerAheadTest, JobsSentAheadAreAnsweredInOrderEachByAWorkerNoEarlierJobSpoiled) {
  const AheadCase& c = GetParam();
  ASSERT_EQ(c.jobs.size(), c.answers.size());
  ASSERT_EQ(c.jobs.size(), c.worker.size());
  emu::Worker worker({"contain-test-worker"});
  for (const char* j : c.jobs) worker.send(j, std::string(j) == "spin" ? 300 : 5000);
  EXPECT_EQ(worker.waiting(), c.jobs.size());
  std::vector<std::string> pids;  // the workers in the order they answered
  for (std::size_t i = 0; i < c.jobs.size(); ++i) {
    const ChildVerdict verdict = worker.receive();
    std::string answer = verdict.threw ? "refused: " + verdict.payload : verdict.payload;
    if (verdict.outcome == emu::OutcomeKind::Crashed) answer = "crashed";
    if (verdict.outcome == emu::OutcomeKind::Hung) answer = "hung";
    int which = -1;
    if (const std::size_t at = answer.find('@'); at != std::string::npos) {
      const std::string pid = answer.substr(at + 1);
      answer.resize(at);
      if (std::find(pids.begin(), pids.end(), pid) == pids.end()) pids.push_back(pid);
      which = static_cast<int>(std::find(pids.begin(), pids.end(), pid) - pids.begin());
    }
    EXPECT_EQ(answer, c.answers[i]) << c.jobs[i];
    EXPECT_EQ(which, c.worker[i]) << c.jobs[i];
  }
  EXPECT_EQ(worker.waiting(), 0u);
  EXPECT_EQ(worker.run("who:after", 5000).payload.rfind("after@", 0), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, WorkerAheadTest,
    ::testing::Values(
        AheadCase{"all_answered", {"who:one", "who:two", "who:three"}, {"one", "two", "three"}, {0, 0, 0}},
        AheadCase{"a_crash_between", {"who:one", "crash", "who:two", "who:three"}, {"one", "crashed", "two", "three"},
                  {0, -1, 1, 1}},
        AheadCase{"a_hang_between", {"who:one", "spin", "who:two"}, {"one", "hung", "two"}, {0, -1, 1}},
        AheadCase{"a_refusal_keeps_the_worker", {"who:one", "throw", "who:two"},
                  {"one", "refused: refused: the job says so", "two"}, {0, -1, 0}},
        // The job after a spoiling one is given to a fresh worker, which
        // serves it as the first job of a worker would be served.
        AheadCase{"a_spoiled_worker_hands_the_job_on", {"spoil", "check", "who:two"}, {"spoil", "check", "two"},
                  {0, 1, 1}},
        AheadCase{"a_worker_that_ends_after_its_job", {"last", "who:two", "check"}, {"last", "two", "check"},
                  {0, 1, 1}}),
    [](const ::testing::TestParamInfo<AheadCase>& info) { return std::string(info.param.name); });

// Descriptors this process holds open.
int openDescriptorCount() {
  int count = 0;
  for (int fd = 0; fd < 1024; ++fd) count += ::fcntl(fd, F_GETFD) != -1 ? 1 : 0;
  return count;
}

// A worker that cannot be started (the system refuses the process) leaves
// no descriptor behind: the pipes made for it are closed again. The fork is
// refused for real, in a child of the test that may start no process
// (RLIMIT_NPROC 0, which binds only a user without privileges: a test run
// by root gives the child an unprivileged user first).
TEST_F(WorkerTest, AWorkerTheSystemRefusesLeavesNoDescriptorBehind) {
  enum : int { kNoLeak = 0, kLeaked = 1, kStarted = 2, kCannotDrop = 3 };
  const int child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(kCannotDrop);
    const rlimit none{0, 0};
    if (::setrlimit(RLIMIT_NPROC, &none) != 0) ::_exit(kCannotDrop);
    const int before = openDescriptorCount();
    for (int attempt = 0; attempt < 3; ++attempt) {
      try {
        emu::Worker worker({"contain-test-worker"});
        ::_exit(kStarted);
      } catch (const std::system_error&) {
      }
    }
    ::_exit(openDescriptorCount() == before ? kNoLeak : kLeaked);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  if (WEXITSTATUS(status) == kCannotDrop) GTEST_SKIP() << "the child could not give up the right to start processes";
  EXPECT_EQ(WEXITSTATUS(status), kNoLeak) << "1: descriptors left open, 2: the worker started";
}

std::string readWhole(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The resource limits of a contained process, read from its /proc folder:
// no new process, no file growth, few descriptors, no core file.
void expectContainedLimits(const std::string& proc) {
  const std::string limits = readWhole(proc + "/limits");
  for (const char* row : {"Max processes             0                    0",
                          "Max file size             0                    0",
                          "Max open files            8                    8",
                          "Max core file size        0                    0"}) {
    EXPECT_NE(limits.find(row), std::string::npos) << row << "\n" << limits;
  }
}

// What a contained worker holds, read from outside while it waits for its
// next job: the filter and no_new_privs, its pipes and standard error and
// nothing else, the resource limits, and namespaces of its own.
TEST_F(WorkerTest, AContainedWorkerHoldsNothingButItsPipes) {
  emu::Worker worker({"contain-test-worker"});
  ASSERT_EQ(worker.run("one", 2000).payload, "echo one");
  const std::string proc = "/proc/" + std::to_string(worker.pid());

  const std::string status = readWhole(proc + "/status");
  EXPECT_NE(status.find("NoNewPrivs:\t1"), std::string::npos) << status;
  EXPECT_NE(status.find("Seccomp:\t2"), std::string::npos) << status;

  std::set<int> descriptors;
  for (const auto& entry : std::filesystem::directory_iterator(proc + "/fd")) {
    descriptors.insert(std::stoi(entry.path().filename().string()));
  }
  // The job pipe (0), standard error and its copy as standard output (1, 2:
  // whatever the test runner gave), the report pipe.
  EXPECT_EQ(descriptors.size(), 4u);
  for (const int fd : descriptors) {
    const std::string target = std::filesystem::read_symlink(proc + "/fd/" + std::to_string(fd)).string();
    if (fd == STDIN_FILENO || fd > STDERR_FILENO) {
      EXPECT_EQ(target.rfind("pipe:", 0), 0u) << fd << " " << target;
    }
  }
  EXPECT_EQ(descriptors.count(STDIN_FILENO), 1u);

  expectContainedLimits(proc);

  // The namespaces it is alone in: those it says it made, and all of user,
  // network, IPC and UTS where this kernel lets a process make them.
  const int namespaces = std::stoi(worker.run("namespaces", 2000).payload);
  const int probe = ::fork();
  if (probe == 0) {
    ::_exit(::unshare(CLONE_NEWUSER) == 0 && ::unshare(CLONE_NEWNET | CLONE_NEWIPC | CLONE_NEWUTS) == 0 ? 0 : 1);
  }
  int probeStatus = 0;
  ::waitpid(probe, &probeStatus, 0);
  const bool kernelAllows = WIFEXITED(probeStatus) && WEXITSTATUS(probeStatus) == 0;
  for (const auto& [kind, flag] : std::vector<std::pair<const char*, int>>{
           {"user", CLONE_NEWUSER}, {"net", CLONE_NEWNET}, {"ipc", CLONE_NEWIPC}, {"uts", CLONE_NEWUTS}}) {
    const std::string ours = std::filesystem::read_symlink(std::string("/proc/self/ns/") + kind).string();
    const std::string its = std::filesystem::read_symlink(proc + "/ns/" + kind).string();
    EXPECT_EQ(ours != its, (namespaces & flag) != 0) << kind;
    if (kernelAllows) {
      EXPECT_NE(ours, its) << kind;
    }
  }
  EXPECT_EQ(worker.run("two", 2000).payload, "echo two");
}

// A worker that runs each job in a boot process of its own (sweep --fresh).
class FreshWorkerTest : public WorkerTest {
 protected:
  void SetUp() override {
    WorkerTest::SetUp();
    ::setenv("QOR_CONTAIN_TEST_FRESH", "1", 1);
  }
  void TearDown() override {
    ::unsetenv("QOR_CONTAIN_TEST_FRESH");
    WorkerTest::TearDown();
  }
};

// The boot process of a job, read from outside while it runs: the worker's
// one child, under the worker's filter and its own, with no job pipe (it
// can neither read the next job nor write a frame the worker does not pass
// on), no new process, and it dies when the worker is killed.
TEST_F(FreshWorkerTest, ABootProcessHoldsOnlyItsPipeAndDiesWithTheWorker) {
  emu::Worker worker({"contain-test-worker"});
  ASSERT_EQ(worker.run("one", 2000).payload, "echo one");
  const int workerPid = worker.pid();
  const std::string workerProc = "/proc/" + std::to_string(workerPid);
  worker.send("spin", 60000);
  ChildVerdict killed;
  std::thread receiver([&] { killed = worker.receive(); });
  // The boot process, once it is contained (its second filter installed,
  // after its descriptors and limits).
  int boot = -1;
  std::string status;
  for (int tries = 0; tries < 2000 && status.find("Seccomp_filters:\t2") == std::string::npos; ++tries) {
    const std::string children = readWhole(workerProc + "/task/" + std::to_string(workerPid) + "/children");
    if (!children.empty()) {
      boot = std::stoi(children);
      status = readWhole("/proc/" + std::to_string(boot) + "/status");
    }
    if (status.find("Seccomp_filters:\t2") == std::string::npos) ::usleep(10000);
  }
  const std::string proc = "/proc/" + std::to_string(boot);
  EXPECT_NE(status.find("Seccomp_filters:\t2"), std::string::npos) << "boot process " << boot << "\n" << status;
  EXPECT_NE(status.find("NoNewPrivs:\t1"), std::string::npos) << status;
  EXPECT_NE(status.find("Seccomp:\t2"), std::string::npos) << status;

  std::set<int> descriptors;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(proc + "/fd", error)) {
    descriptors.insert(std::stoi(entry.path().filename().string()));
  }
  // Standard error and its copy, and the pipe to the worker.
  EXPECT_EQ(descriptors, (std::set<int>{STDOUT_FILENO, STDERR_FILENO, 3})) << error.message();
  EXPECT_EQ(std::filesystem::read_symlink(proc + "/fd/3", error).string().rfind("pipe:", 0), 0u);

  expectContainedLimits(proc);

  // The worker is killed from outside: its boot process goes with it.
  ::kill(workerPid, SIGKILL);
  receiver.join();
  EXPECT_EQ(killed.outcome, emu::OutcomeKind::Crashed) << killed.detail;
  bool gone = false;
  for (int tries = 0; tries < 2000 && !gone; ++tries) {
    const std::string state = readWhole(proc + "/stat");
    gone = state.empty() || state.find(") Z ") != std::string::npos;
    if (!gone) ::usleep(10000);
  }
  EXPECT_TRUE(gone) << "the boot process outlived its worker";
  EXPECT_EQ(worker.run("two", 2000).payload, "echo two");
}

}  // namespace
}  // namespace qor::test
