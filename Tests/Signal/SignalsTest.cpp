// The owner of signal handling: the order of a signal's chain, where a
// signal no handler takes goes, the alternate stack, the signals' names.
//
// A signal's chain and its installed handler are process state: every case
// that registers runs in a child process of its own.
#include "Signal/GuardedAccess.h"
#include "Signal/Signals.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace qor::emu {
namespace {

// What each handler of a case does when it sees the signal, and the order
// they saw it in.
std::string gSeen;
// The three answers start as false, so a test that leaves them alone has handlers that decline the
// signal.
bool gFilterTakes = false;
bool gHandlerTakes = false;
bool gLateTakes = false;
// Starts true and is only ever ANDed, so one run off the alternate stack is remembered. It also
// stays true if the filter never runs, so the check on gSeen has to show that it did.
bool gOnAlternateStack = true;

// Tells whether a local variable's address lies in the calling thread's alternate stack. A null
// first argument makes sigaltstack() report the current setting without changing it; with no stack
// installed the answer is false.
bool onStack(const void* local) {
  stack_t current{};
  if (::sigaltstack(nullptr, &current) != 0 || (current.ss_flags & SS_DISABLE) != 0) return false;
  const auto at = reinterpret_cast<std::uintptr_t>(local);
  const auto base = reinterpret_cast<std::uintptr_t>(current.ss_sp);
  return at >= base && at < base + current.ss_size;
}

bool filter(int, siginfo_t*, ucontext_t*) {
  // Exists for its address, which shows the stack this call runs on.
  const int local = 0;
  gOnAlternateStack = gOnAlternateStack && onStack(&local);
  gSeen += 'F';
  return gFilterTakes;
}

bool handler(int, siginfo_t*, ucontext_t*) {
  gSeen += 'H';
  return gHandlerTakes;
}

bool lateHandler(int, siginfo_t*, ucontext_t*) {
  gSeen += 'L';
  return gLateTakes;
}

// A plain one-argument handler, standing for one installed before the dispatcher; it has no way to
// say whether it took the signal.
void previous(int) { gSeen += 'P'; }
void replacement(int) { gSeen += 'R'; }

// Sets the action with sigaction() directly, past addSignalHandler(), and so replaces whatever is
// installed, the dispatcher included. The flags stay zero, so the one-argument sa_handler form is
// used.
void installRaw(void (*function)(int)) {
  struct sigaction action {};
  action.sa_handler = function;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGUSR1, &action, nullptr);
}

// Counted in the child process, whose memory the parent does not see; the exit code carries the
// result back.
int gChildFailures = 0;
// Does not stop at a failure, so one run of the child reports each check that failed.
void childCheck(bool ok, const std::string& what) {
  if (!ok) {
    ++gChildFailures;
    // Goes to standard error, which GoogleTest captures from the child and shows when the death
    // test fails.
    const std::string line = "check failed: " + what + "\n";
    (void)!::write(2, line.data(), line.size());
  }
}

struct ChainCase {
  const char* name;
  bool filterTakes;
  bool handlerTakes;
  bool lateTakes;
  const char* seen;  // F filter, H and L the handlers in their order, P the handler before the dispatcher
};

class SignalChainTest : public ::testing::TestWithParam<ChainCase> {
 protected:
  // The threadsafe style starts the test program anew for the child instead of only forking, so
  // the chain and these globals begin in their initial state.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_P(SignalChainTest, OffersTheSignalToTheFiltersThenTheHandlersUntilOneTakesIt) {
  const ChainCase& c = GetParam();
  const auto body = [&c] {
    // Has to come before the first registration, so that the dispatcher finds this handler as the
    // action it replaces.
    installRaw(previous);
    useAlternateSignalStack();
    // Registered out of order: the handlers first, the filter last, and
    // each of them twice.
    for (int round = 0; round < 2; ++round) {
      // Within a stage the order of registration counts, so H comes before L. The second round
      // must add nothing: the expected strings hold each letter once.
      addSignalHandler(SIGUSR1, SignalStage::kHandler, handler);
      addSignalHandler(SIGUSR1, SignalStage::kHandler, lateHandler);
      addSignalHandler(SIGUSR1, SignalStage::kFirstChance, filter);
    }
    gFilterTakes = c.filterTakes;
    gHandlerTakes = c.handlerTakes;
    gLateTakes = c.lateTakes;
    ::raise(SIGUSR1);
    childCheck(gSeen == c.seen, fmt::format("seen \"{}\", expected \"{}\"", gSeen, c.seen));
    childCheck(gOnAlternateStack, "the filter ran on the alternate stack");
    // Ends the child without running destructors or exit handlers, and turns the count of failures
    // into the code the parent checks.
    std::_Exit(gChildFailures == 0 ? 0 : 1);
  };
  EXPECT_EXIT(body(), ::testing::ExitedWithCode(0), "");
}

// The first row leaves the later answers true to show that they are not asked. In the second the
// filter declines and the first handler takes the signal, giving "FH", with neither L nor P.
INSTANTIATE_TEST_SUITE_P(Cases, SignalChainTest,
                         ::testing::Values(ChainCase{"filter_takes", true, true, true, "F"},
                                           ChainCase{"first_handler_takes", false, true, true, "FH"},
                                           ChainCase{"second_handler_takes", false, false, true, "FHL"},
                                           ChainCase{"none_takes", false, false, false, "FHLP"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SignalOwnerDeathTest, AHandlerInstalledOverTheDispatcherIsWhereUntakenSignalsGoAfterTheNextRegistration) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto body = [] {
    installRaw(previous);
    addSignalHandler(SIGUSR1, SignalStage::kFirstChance, filter);
    // Overwrites the dispatcher behind its back, so the next signal does not reach the filter.
    installRaw(replacement);
    ::raise(SIGUSR1);
    childCheck(gSeen == "R", fmt::format("over the dispatcher only the replacement runs, seen \"{}\"", gSeen));
    // Without this the second check would see "RFR".
    gSeen.clear();
    // The filter is already in the chain, so this call adds no second F; its effect is to put the
    // dispatcher back with the replacement as its fallback. The result "FR" also shows that the
    // first handler, P, is no longer called.
    addSignalHandler(SIGUSR1, SignalStage::kFirstChance, filter);
    ::raise(SIGUSR1);
    childCheck(gSeen == "FR", fmt::format("the dispatcher again, then the replacement, seen \"{}\"", gSeen));
    std::_Exit(gChildFailures == 0 ? 0 : 1);
  };
  EXPECT_EXIT(body(), ::testing::ExitedWithCode(0), "");
}

TEST(SignalOwnerDeathTest, ASignalNoHandlerTakesKillsTheProcessWhenItsActionWasTheDefault) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto body = [] {
    ::signal(SIGUSR1, SIG_DFL);
    // gHandlerTakes is still false, so the handler declines and the signal falls through to the
    // default action, which for SIGUSR1 ends the process.
    addSignalHandler(SIGUSR1, SignalStage::kHandler, handler);
    ::raise(SIGUSR1);
    // Reached only if the process survived the signal; a normal exit then fails the parent's
    // KilledBySignal check.
    std::_Exit(0);
  };
  EXPECT_EXIT(body(), ::testing::KilledBySignal(SIGUSR1), "");
}

TEST(SignalOwnerDeathTest, OneAlternateStackPerThreadKeptAcrossCalls) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto body = [] {
    useAlternateSignalStack();
    stack_t first{};
    ::sigaltstack(nullptr, &first);
    childCheck((first.ss_flags & SS_DISABLE) == 0, "a stack is installed");
    childCheck(first.ss_size == alternateSignalStackSize(), "of the stated size");
    useAlternateSignalStack();
    stack_t second{};
    ::sigaltstack(nullptr, &second);
    // Comparing the address as well as the size shows that the second call did not swap in a new
    // stack of equal size.
    childCheck(second.ss_sp == first.ss_sp && second.ss_size == first.ss_size, "the same stack the second time");
    std::_Exit(gChildFailures == 0 ? 0 : 1);
  };
  EXPECT_EXIT(body(), ::testing::ExitedWithCode(0), "");
}

// Needs no child process, because each registration is expected to fail. The exception types
// differ: invalid_argument for a bad argument, system_error where the system refuses the change.
TEST(SignalOwnerTest, RefusesAHandlerItCannotInstall) {
  EXPECT_THROW(addSignalHandler(0, SignalStage::kHandler, handler), std::invalid_argument);
  // NSIG is one past the highest signal number, the first value out of range at the top.
  EXPECT_THROW(addSignalHandler(NSIG, SignalStage::kHandler, handler), std::invalid_argument);
  EXPECT_THROW(addSignalHandler(SIGUSR2, SignalStage::kHandler, nullptr), std::invalid_argument);
  // SIGKILL's action cannot be changed.
  EXPECT_THROW(addSignalHandler(SIGKILL, SignalStage::kHandler, handler), std::system_error);
}

TEST(SignalOwnerTest, NamesTheSignalsItReportsAndNumbersTheOthers) {
  struct Name {
    int signal;
    // Null means that knownSignalName() has no name for the signal, and signalName() must fall
    // back to its number.
    const char* known;
    std::string name;
  };
  const std::vector<Name> names = {
      {SIGSEGV, "SIGSEGV", "SIGSEGV"}, {SIGBUS, "SIGBUS", "SIGBUS"},   {SIGILL, "SIGILL", "SIGILL"},
      {SIGFPE, "SIGFPE", "SIGFPE"},    {SIGTRAP, "SIGTRAP", "SIGTRAP"}, {SIGSYS, "SIGSYS", "SIGSYS"},
      {SIGABRT, "SIGABRT", "SIGABRT"}, {SIGKILL, "SIGKILL", "SIGKILL"}, {SIGUSR1, nullptr, fmt::format("signal {}", SIGUSR1)},
  };
  for (const Name& n : names) {
    SCOPED_TRACE(n.signal);
    if (n.known == nullptr) {
      EXPECT_EQ(knownSignalName(n.signal), nullptr);
    } else {
      EXPECT_STREQ(knownSignalName(n.signal), n.known);
    }
    EXPECT_EQ(signalName(n.signal), n.name);
  }
}

}  // namespace
}  // namespace qor::emu

namespace qor::emu {
namespace {

// Leaves no letter in gSeen, so an entry there could come only from handler().
bool neverTakes(int, siginfo_t*, ucontext_t*) { return false; }

// Reads and writes of each width on readable, read-only, inaccessible and
// unmapped memory: a faulting access reports the fault as the processor
// raised it and changes nothing; one that does not fault is done. No
// handler of the chain sees the faults.
TEST(GuardedAccessDeathTest, ReportsTheFaultOfAnAccessInsteadOfDyingOfIt) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto body = [] {
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    // Three pages in a row: the first stays writable, the second becomes read-only and the third
    // is unmapped to form the hole.
    auto* mapping =
        static_cast<std::uint8_t*>(::mmap(nullptr, 3 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    // Neighbouring bytes differ, so a wrong width or byte order shows: two bytes read at offset 5
    // are 06 07, or 0x0706. The second page keeps the zeros of an anonymous mapping.
    for (std::size_t i = 0; i < page; ++i) mapping[i] = static_cast<std::uint8_t>(i + 1);
    ::mprotect(mapping + page, page, PROT_READ);
    auto* inaccessible =
        static_cast<std::uint8_t*>(::mmap(nullptr, page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    // The hole is made after the other mappings, so none of them lands in it.
    ::munmap(mapping + 2 * page, page);
    useAlternateSignalStack();
    addSignalHandler(SIGSEGV, SignalStage::kHandler, handler);
    addSignalHandler(SIGSEGV, SignalStage::kFirstChance, neverTakes);
    gSeen.clear();
    const auto at = [](const std::uint8_t* p) { return reinterpret_cast<std::uintptr_t>(p); };
    struct Row {
      const char* what;
      std::uintptr_t address;
      bool write;
      // SEGV_ACCERR means the page is mapped but forbids the access; SEGV_MAPERR means nothing is
      // mapped there.
      int code;  // 0: no fault
    };
    // Most offsets are odd, so the wider accesses are unaligned, yet none crosses a page. The
    // unmapped rows start exactly at the hole, so the fault's address equals the row's address.
    const std::vector<Row> rows = {
        {"a read of writable memory", at(mapping + 5), false, 0},
        {"a write of writable memory", at(mapping + 9), true, 0},
        {"a read of read-only memory", at(mapping + page + 3), false, 0},
        {"a write of read-only memory", at(mapping + page + 3), true, SEGV_ACCERR},
        {"a read of inaccessible memory", at(inaccessible + 1), false, SEGV_ACCERR},
        {"a write of inaccessible memory", at(inaccessible + 1), true, SEGV_ACCERR},
        {"a read of unmapped memory", at(mapping + 2 * page), false, SEGV_MAPERR},
        {"a write of unmapped memory", at(mapping + 2 * page), true, SEGV_MAPERR},
    };
    for (const unsigned width : {1u, 2u, 4u}) {
      for (const Row& row : rows) {
        const std::string what = fmt::format("{} of {} bytes", row.what, width);
        GuardedFault fault;
        // Zeroed because the copy below fills only the low bytes for widths 1 and 2.
        std::uint32_t before = 0;
        if (row.address < at(inaccessible) || row.address >= at(inaccessible) + page) {
          // Looks at memory directly, so it must skip the rows where this copy would itself fault:
          // the inaccessible page and the hole.
          if (row.code != SEGV_MAPERR) std::memcpy(&before, reinterpret_cast<const void*>(row.address), width);
        }
        const std::uint32_t written = 0xC1C2C3C4u;
        std::uint32_t value = 0;
        const bool done = row.write ? guardedWrite(row.address, width, written, fault)
                                    : guardedRead(row.address, width, value, fault);
        childCheck(done == (row.code == 0), what + ": done only without a fault");
        if (row.code != 0) {
          childCheck(fault.signal == SIGSEGV && fault.code == row.code && fault.address == row.address,
                     fmt::format("{}: the fault (signal {}, code {}, address {:#x})", what, fault.signal, fault.code,
                                 fault.address));
          // Only the read-only page can be read back after a refused write; on the others this
          // check would fault.
          if (row.write && row.code == SEGV_ACCERR && row.address >= at(mapping) && row.address < at(mapping) + 2 * page) {
            std::uint32_t after = 0;
            std::memcpy(&after, reinterpret_cast<const void*>(row.address), width);
            childCheck(after == before, what + ": nothing written");
          }
        } else if (row.write) {
          std::uint32_t after = 0;
          std::memcpy(&after, reinterpret_cast<const void*>(row.address), width);
          // Width 1 keeps 0xC4 and width 2 keeps 0xC3C4. Width 4 is handled apart because shifting
          // a 32-bit value by 32 is undefined.
          const std::uint32_t mask = width == 4 ? 0xFFFFFFFFu : (1u << (8 * width)) - 1;
          childCheck(after == (written & mask), what + ": written");
        } else {
          // The upper bytes of before are zero, so a narrow read must leave the upper bits of
          // value zero too.
          childCheck(value == before, what + ": the bytes read, little-endian");
        }
      }
    }
    childCheck(gSeen.empty(), fmt::format("no handler saw a guarded fault, seen \"{}\"", gSeen));
    std::_Exit(gChildFailures == 0 ? 0 : 1);
  };
  EXPECT_EXIT(body(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace qor::emu
