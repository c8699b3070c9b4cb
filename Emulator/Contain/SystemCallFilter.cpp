// The system-call filter of a contained boot process (see SystemCallFilter.h).
#include "Contain/SystemCallFilter.h"

#include <linux/audit.h>
#include <linux/futex.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <time.h>

#include <cstddef>
#include <stdexcept>

namespace qor::emu {

namespace {

constexpr std::uint32_t kNumberAt = offsetof(seccomp_data, nr);
constexpr std::uint32_t kArchAt = offsetof(seccomp_data, arch);
// The x32 system calls share the x86-64 entry with this bit set.
constexpr std::uint32_t kX32Bit = 0x40000000u;

// The low and high 32 bits of argument `index` (little-endian).
constexpr std::uint32_t lowWordOf(unsigned index) {
  return static_cast<std::uint32_t>(offsetof(seccomp_data, args) + 8 * index);
}
constexpr std::uint32_t highWordOf(unsigned index) { return lowWordOf(index) + 4; }

// The instructions that check one system call's arguments. A check that
// fails jumps to the block's refusal; the block ends with "allow" and then
// that refusal, so it never falls through into the next call's block.
class CallBlock {
 public:
  // The low word of the argument is one of `values` (an int argument: the
  // kernel reads only its low 32 bits).
  CallBlock& oneOf(unsigned index, const std::vector<int>& values) { return oneOf(index, ~0u, values); }

  // The low word of the argument, with only the bits of `mask` kept, is
  // one of `values` (an operation with flags that do not change what it
  // does).
  CallBlock& oneOf(unsigned index, std::uint32_t mask, const std::vector<int>& values) {
    load(lowWordOf(index));
    if (mask != ~0u) add(BPF_STMT(BPF_ALU | BPF_AND | BPF_K, mask), Fail::None);
    for (std::size_t i = 0; i < values.size(); ++i) {
      // Equal: skip the other comparisons and the refusal after them.
      const auto skip = static_cast<std::uint8_t>(values.size() - i);
      add(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(values[i]), skip, 0), Fail::None);
    }
    add(BPF_STMT(BPF_JMP | BPF_JA, 0), Fail::Always);
    return *this;
  }

  // None of `mask`'s bits is set in the argument's low word.
  CallBlock& clear(unsigned index, std::uint32_t mask) {
    load(lowWordOf(index));
    add(BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, mask, 0, 0), Fail::OnTrue);
    return *this;
  }

  // Every bit of `mask` is set in the argument's low word.
  CallBlock& set(unsigned index, std::uint32_t mask) {
    load(lowWordOf(index));
    add(BPF_STMT(BPF_ALU | BPF_AND | BPF_K, mask), Fail::None);
    add(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, mask, 0, 0), Fail::OnFalse);
    return *this;
  }

  // When argument `index`'s low word is `value`, argument `pointer` is a
  // null pointer (e.g. rt_sigaction of SIGSYS only asks, never sets).
  CallBlock& nullWhen(unsigned index, std::uint32_t value, unsigned pointer) {
    load(lowWordOf(index));
    add(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, value, 0, 4), Fail::None);
    load(lowWordOf(pointer));
    add(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, 0), Fail::OnFalse);
    load(highWordOf(pointer));
    add(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, 0), Fail::OnFalse);
    return *this;
  }

  // The block's instructions, the refusal jumps resolved.
  [[nodiscard]] std::vector<sock_filter> finish() const {
    std::vector<sock_filter> out = code_;
    out.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    const std::size_t refusal = out.size();
    out.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRAP));
    for (std::size_t i = 0; i < code_.size(); ++i) {
      const std::size_t distance = refusal - (i + 1);
      if (fails_[i] != Fail::None && distance > 255) {
        throw std::logic_error("a system-call check block is too long for a conditional jump");
      }
      switch (fails_[i]) {
        case Fail::None:
          break;
        case Fail::OnTrue:
          out[i].jt = static_cast<std::uint8_t>(distance);
          break;
        case Fail::OnFalse:
          out[i].jf = static_cast<std::uint8_t>(distance);
          break;
        case Fail::Always:
          out[i].k = static_cast<std::uint32_t>(distance);
          break;
      }
    }
    return out;
  }

 private:
  enum class Fail { None, OnTrue, OnFalse, Always };

  void load(std::uint32_t offset) { add(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offset), Fail::None); }
  void add(sock_filter instruction, Fail fail) {
    code_.push_back(instruction);
    fails_.push_back(fail);
  }

  std::vector<sock_filter> code_;
  std::vector<Fail> fails_;
};

// Appends "if the number is `number`, run `block`" to a program whose
// accumulator holds the system call's number.
void addCall(std::vector<sock_filter>& program, int number, const CallBlock& block) {
  const std::vector<sock_filter> body = block.finish();
  if (body.size() > 255) {
    throw std::logic_error("a system-call check block is too long for a conditional jump");
  }
  program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(number), 0,
                             static_cast<std::uint8_t>(body.size())));
  program.insert(program.end(), body.begin(), body.end());
}

}  // namespace

std::vector<sock_filter> systemCallFilter(const FilterPolicy& policy) {
  std::vector<sock_filter> program;
  // Only the x86-64 entry with its own numbers: an int 0x80 (i386 numbers)
  // or an x32 call is refused as a whole.
  program.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kArchAt));
  program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0));
  program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRAP));
  program.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kNumberAt));
  program.push_back(BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, kX32Bit, 0, 1));
  program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRAP));

  // The pipes.
  addCall(program, SYS_read, CallBlock().oneOf(0, policy.readFds));
  addCall(program, SYS_write, CallBlock().oneOf(0, policy.writeFds));
  // Memory: the heap and anonymous mappings, never executable.
  addCall(program, SYS_brk, CallBlock());
  addCall(program, SYS_mmap, CallBlock().clear(2, PROT_EXEC).set(3, MAP_ANONYMOUS));
  addCall(program, SYS_mprotect, CallBlock().clear(2, PROT_EXEC));
  addCall(program, SYS_munmap, CallBlock());
  addCall(program, SYS_mremap, CallBlock());
  addCall(program, SYS_madvise, CallBlock());
  // Signals: the trap's and the containment's handlers and stacks, the
  // masks siglongjmp restores, and signals to the process's own thread.
  addCall(program, SYS_rt_sigaction, CallBlock().nullWhen(0, SIGSYS, 1));
  addCall(program, SYS_rt_sigprocmask, CallBlock());
  addCall(program, SYS_rt_sigreturn, CallBlock());
  addCall(program, SYS_sigaltstack, CallBlock());
  addCall(program, SYS_tgkill, CallBlock().oneOf(0, {policy.pid}).oneOf(1, {policy.tid}));
  addCall(program, SYS_tkill, CallBlock().oneOf(0, {policy.tid}));
  // The watchdog's timer on the boot thread's CPU clock.
  // The watchdog's timer on the boot thread's CPU clock (the C library
  // passes the calling thread's CPU clock as -2: CPUCLOCK_SCHED of thread 0
  // with the per-thread bit).
  constexpr int kCallingThreadCpuClock = -2;
  addCall(program, SYS_timer_create, CallBlock().oneOf(0, {CLOCK_THREAD_CPUTIME_ID, kCallingThreadCpuClock}));
  addCall(program, SYS_timer_settime, CallBlock());
  addCall(program, SYS_timer_gettime, CallBlock());
  addCall(program, SYS_timer_delete, CallBlock());
  // Clocks and identity (the vDSO serves the clocks but may fall back).
  addCall(program, SYS_clock_gettime, CallBlock());
  addCall(program, SYS_gettimeofday, CallBlock());
  addCall(program, SYS_getpid, CallBlock());
  addCall(program, SYS_gettid, CallBlock());
  // Locks and scheduling of the runtime (one thread: never a wait on
  // another process).
  // Waits and wakes only (a private or shared word, either clock): no
  // priority-inheritance lock, which names its owner by thread id (one of
  // another process), nor a requeue.
  addCall(program, SYS_futex,
          CallBlock().oneOf(1, ~static_cast<std::uint32_t>(FUTEX_PRIVATE_FLAG | FUTEX_CLOCK_REALTIME),
                            {FUTEX_WAIT, FUTEX_WAKE, FUTEX_WAIT_BITSET, FUTEX_WAKE_BITSET}));
  addCall(program, SYS_sched_yield, CallBlock());
  // The end of the process, with the containment's own statuses only.
  addCall(program, SYS_exit_group, CallBlock().oneOf(0, policy.exitStatuses));
  if (policy.startsBoots) {
    // fork() of the C library: a new process, nothing shared but what fork
    // copies (clone's flags are its low 32 bits).
    addCall(program, SYS_clone,
            CallBlock().oneOf(0, {CLONE_CHILD_SETTID | CLONE_CHILD_CLEARTID | SIGCHLD}));
    // The child's side of fork(): its robust-futex list.
    addCall(program, SYS_set_robust_list, CallBlock());
    addCall(program, SYS_pipe2, CallBlock());
    addCall(program, SYS_close, CallBlock());
    addCall(program, SYS_close_range, CallBlock());
    addCall(program, SYS_dup2, CallBlock());
    addCall(program, SYS_wait4, CallBlock());
    addCall(program, SYS_kill, CallBlock().oneOf(1, {SIGKILL}));
    addCall(program, SYS_getppid, CallBlock());
    addCall(program, SYS_prctl, CallBlock().oneOf(0, {PR_SET_PDEATHSIG, PR_SET_NO_NEW_PRIVS}));
    addCall(program, SYS_seccomp, CallBlock().oneOf(0, {SECCOMP_SET_MODE_FILTER}));
    // getrlimit and setrlimit of the process itself (pid 0).
    addCall(program, SYS_prlimit64, CallBlock().oneOf(0, {0}));
  }

  program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRAP));
  if (program.size() > BPF_MAXINSNS) {
    throw std::logic_error("the system-call filter is too long");
  }
  return program;
}

}  // namespace qor::emu
