// The host-time watchdog (see Watchdog.h).
#include "Contain/Watchdog.h"

#include "Signal/Sanitizer.h"
#include "Signal/Signals.h"

#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <stdexcept>
#include <system_error>


namespace qor::emu {

namespace {

constexpr int kSignal = SIGALRM;
// Also the unit in which the grace period is counted, so it must not be 0: arm(0) would disarm the
// timer.
constexpr std::uint64_t kRetryMs = 5;

// Shared between the boot thread and the signal handler that interrupts it, hence the atomics. The
// plain fields are written before `armed` is set.
struct WatchdogState {
  WatchdogHooks hooks;
  std::uint64_t limitMs = 0;
  timer_t timer{};
  bool timerCreated = false;
  std::atomic<bool> armed{false};
  std::atomic<bool> expired{false};
  std::atomic<std::uint64_t> retries{0};
};

WatchdogState gState;
void (*gStuckHook)(std::uintptr_t) = nullptr;
bool gHandlerInstalled = false;

// One shot, as it_interval stays zero; the handler arms the next one itself. 2500 ms becomes 2 s
// and 500,000,000 ns.
void arm(std::uint64_t ms) {
  itimerspec timeout{};
  timeout.it_value.tv_sec = static_cast<time_t>(ms / 1000);
  timeout.it_value.tv_nsec = static_cast<long>((ms % 1000) * 1'000'000);
  ::timer_settime(gState.timer, 0, &timeout, nullptr);
}

// The handler of SIGALRM: it takes every one (a SIGALRM of no armed
// watchdog is dropped).
bool onAlarm(int, siginfo_t* info, ucontext_t* context) {
  // SI_TIMER marks a POSIX timer's signal, so a SIGALRM sent by kill is dropped even while armed.
  if (!gState.armed.load(std::memory_order_acquire) || info->si_code != SI_TIMER) {
    return true;
  }
  const int saved = errno;
  const auto pc = static_cast<std::uintptr_t>(context->uc_mcontext.gregs[REG_RIP]);
  if (gState.hooks.inImage != nullptr && gState.hooks.inImage(pc)) {
    // Disarmed before the hook, which does not return: a further alarm is then dropped instead of
    // stopping the boot twice.
    gState.armed.store(false, std::memory_order_release);
    gState.expired.store(true, std::memory_order_release);
    gState.hooks.stopInImage(pc, static_cast<std::uintptr_t>(context->uc_mcontext.gregs[REG_RSP]));
  }
  gState.expired.store(true, std::memory_order_release);
  const std::uint64_t retries = gState.retries.fetch_add(1) + 1;
  // With 5 ms a retry, the 100th alarm outside the image reaches the 500 ms of grace.
  if (retries * kRetryMs >= Watchdog::kGraceMs && gStuckHook != nullptr) {
    gStuckHook(pc);
  }
  arm(kRetryMs);
  errno = saved;
  return true;
}

}  // namespace

Watchdog::Watchdog(std::uint64_t limitMs, const WatchdogHooks& hooks) {
  if (gState.armed.load() || gState.timerCreated) {
    throw std::logic_error("another watchdog is armed");
  }
  if (hooks.inImage == nullptr || hooks.stopInImage == nullptr) {
    throw std::invalid_argument("the watchdog needs both hooks");
  }
  gState.hooks = hooks;
  gState.limitMs = limitMs;
  gState.expired.store(false);
  gState.retries.store(0);
  if (limitMs == 0) {
    return;
  }
  if (!gHandlerInstalled) {
    // Installed once and kept after the watchdog is gone, so a late SIGALRM does not meet the
    // default action, which ends the process.
    addSignalHandler(kSignal, SignalStage::kHandler, onAlarm, SA_RESTART);
    gHandlerInstalled = true;
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, kSignal);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);

  sigevent event{};
  event.sigev_notify = SIGEV_THREAD_ID;
  event.sigev_signo = kSignal;
  // The signal has to reach the thread whose CPU clock is measured, since the handler judges by
  // the interrupted registers.
  event._sigev_un._tid = static_cast<pid_t>(::syscall(SYS_gettid));
  if (::timer_create(CLOCK_THREAD_CPUTIME_ID, &event, &gState.timer) != 0) {
    throw std::system_error(errno, std::generic_category(), "cannot create the watchdog's timer");
  }
  gState.timerCreated = true;
  // Set before the timer starts, or the handler could drop the first alarm and nothing would arm
  // another.
  gState.armed.store(true, std::memory_order_release);
  arm(limitMs);
}

Watchdog::~Watchdog() {
  // Comes first so that an alarm during the teardown is dropped before it can use the timer or the
  // hooks.
  gState.armed.store(false, std::memory_order_release);
  if (gState.timerCreated) {
    ::timer_delete(gState.timer);
    gState.timerCreated = false;
  }
  gState.expired.store(false);
  gState.hooks = {};
}

std::uint64_t Watchdog::defaultLimitMs() {
#if defined(QOR_ASAN)
  return 4 * 10'000;
#else
  return 10'000;
#endif
}

bool Watchdog::expired() { return gState.expired.load(std::memory_order_acquire); }

std::uint64_t Watchdog::limitMs() { return gState.limitMs; }

// Independent of any one watchdog: the destructor leaves this hook in place.
void Watchdog::setStuckHook(void (*stuck)(std::uintptr_t pc)) { gStuckHook = stuck; }

}  // namespace qor::emu
