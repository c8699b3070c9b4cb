// The owner of signal handling: the order of a signal's chain, where a
// signal no handler takes goes, the alternate stack, the signals' names.
//
// A signal's chain and its installed handler are process state: every case
// that registers runs in a child process of its own.
#include "Signal/Signals.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace qor::emu {
namespace {

// What each handler of a case does when it sees the signal, and the order
// they saw it in.
std::string gSeen;
bool gFilterTakes = false;
bool gHandlerTakes = false;
bool gLateTakes = false;
bool gOnAlternateStack = true;

bool onStack(const void* local) {
  stack_t current{};
  if (::sigaltstack(nullptr, &current) != 0 || (current.ss_flags & SS_DISABLE) != 0) return false;
  const auto at = reinterpret_cast<std::uintptr_t>(local);
  const auto base = reinterpret_cast<std::uintptr_t>(current.ss_sp);
  return at >= base && at < base + current.ss_size;
}

bool filter(int, siginfo_t*, ucontext_t*) {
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

void previous(int) { gSeen += 'P'; }
void replacement(int) { gSeen += 'R'; }

void installRaw(void (*function)(int)) {
  struct sigaction action {};
  action.sa_handler = function;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGUSR1, &action, nullptr);
}

int gChildFailures = 0;
void childCheck(bool ok, const std::string& what) {
  if (!ok) {
    ++gChildFailures;
    fmt::print(stderr, "check failed: {}\n", what);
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
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_P(SignalChainTest, OffersTheSignalToTheFiltersThenTheHandlersUntilOneTakesIt) {
  const ChainCase& c = GetParam();
  const auto body = [&c] {
    installRaw(previous);
    useAlternateSignalStack();
    // Registered out of order: the handlers first, the filter last, and
    // each of them twice.
    for (int round = 0; round < 2; ++round) {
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
    std::_Exit(gChildFailures == 0 ? 0 : 1);
  };
  EXPECT_EXIT(body(), ::testing::ExitedWithCode(0), "");
}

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
    installRaw(replacement);
    ::raise(SIGUSR1);
    childCheck(gSeen == "R", fmt::format("over the dispatcher only the replacement runs, seen \"{}\"", gSeen));
    gSeen.clear();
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
    addSignalHandler(SIGUSR1, SignalStage::kHandler, handler);
    ::raise(SIGUSR1);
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
    childCheck(second.ss_sp == first.ss_sp && second.ss_size == first.ss_size, "the same stack the second time");
    std::_Exit(gChildFailures == 0 ? 0 : 1);
  };
  EXPECT_EXIT(body(), ::testing::ExitedWithCode(0), "");
}

TEST(SignalOwnerTest, RefusesAHandlerItCannotInstall) {
  EXPECT_THROW(addSignalHandler(0, SignalStage::kHandler, handler), std::invalid_argument);
  EXPECT_THROW(addSignalHandler(NSIG, SignalStage::kHandler, handler), std::invalid_argument);
  EXPECT_THROW(addSignalHandler(SIGUSR2, SignalStage::kHandler, nullptr), std::invalid_argument);
  // SIGKILL's action cannot be changed.
  EXPECT_THROW(addSignalHandler(SIGKILL, SignalStage::kHandler, handler), std::system_error);
}

TEST(SignalOwnerTest, NamesTheSignalsItReportsAndNumbersTheOthers) {
  struct Name {
    int signal;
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
