// Contained runs on their own: whatever the work in the child does (return,
// throw, fault, spin, make a system call from code mapped after the child
// entered containment, end the process), the parent gets a verdict; a
// worker that dies or hangs on a job is reported for that job and replaced.
//
// The worker is this test program started again with QOR_CONTAIN_TEST_WORKER
// set: a constructor below serves jobs before the tests' main runs.
#include "Contain/Contain.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>

namespace qor::test {
namespace {

using emu::ChildVerdict;

// A system call (getpid) from a page mapped at run time, as an image's
// would be: mov eax, 39; syscall; ret.
long syscallFromFreshCode() {
  static const std::uint8_t kCode[] = {0xB8, 0x27, 0x00, 0x00, 0x00, 0x0F, 0x05, 0xC3};
  void* page = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  std::memcpy(page, kCode, sizeof(kCode));
  ::mprotect(page, 4096, PROT_READ | PROT_EXEC);
  return reinterpret_cast<long (*)()>(page)();
}

// A store to a page without access rights (not a null pointer, which the
// undefined-behaviour sanitizer would report before the fault).
[[noreturn]] void faultInHostCode() {
  void* page = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  *static_cast<volatile int*>(page) = 1;
  std::abort();
}

std::string job(const std::string& what) {
  if (what == "crash") faultInHostCode();
  if (what == "spin") {
    std::atomic<int> spins{0};
    for (;;) spins.fetch_add(1, std::memory_order_relaxed);
  }
  if (what == "syscall") return std::to_string(syscallFromFreshCode());
  if (what == "throw") throw std::runtime_error("refused: the job says so");
  return "echo " + what;
}

__attribute__((constructor)) void serveWhenAWorker() {
  if (std::getenv("QOR_CONTAIN_TEST_WORKER") != nullptr) {
    ::_exit(emu::serveJobs(job));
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
                      ContainedCase{"exit", "exit", emu::OutcomeKind::Exited, false, "status 0 and no report", 0}),
    [](const ::testing::TestParamInfo<ContainedCase>& info) { return std::string(info.param.name); });

TEST(RunContainedTest, TheRefusedSystemCallIsNamedWithItsAddress) {
  const ChildVerdict verdict = emu::runContained([] { return job("syscall"); }, 2000);
  ASSERT_EQ(verdict.outcome, emu::OutcomeKind::Crashed);
  EXPECT_EQ(verdict.crash.syscall, 39);
  // si_call_addr: just past the syscall instruction, in the fresh page.
  EXPECT_EQ(verdict.crash.address, verdict.crash.registers[0]);
}

TEST(RunContainedTest, CodeMappedBeforeContainmentKeepsItsSystemCalls) {
  const ChildVerdict verdict =
      emu::runContained([] { return std::to_string(::getpid() > 0) + std::to_string(emu::contained()); }, 2000);
  ASSERT_TRUE(verdict.answered()) << verdict.detail;
  EXPECT_EQ(verdict.payload, "11");
  EXPECT_FALSE(emu::contained());  // the parent never enters containment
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

}  // namespace
}  // namespace qor::test
