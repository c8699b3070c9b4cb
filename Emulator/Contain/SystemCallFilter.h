// The system-call filter of a contained boot process.
//
// An image shares its process with the emulator, so any code of the
// process can be made to run a `syscall` instruction with the image's
// arguments: the image can jump to one in the C library. Where a call comes
// from therefore says nothing; the filter decides by the call's number and
// arguments alone. It lets through only what the emulator's services and
// the C and C++ runtime do while a boot runs (and a worker does between
// boots), each with its arguments checked:
//  - read only from the job pipe, write only to the report pipe and
//    standard error;
//  - mmap only anonymous memory and never executable, mprotect never adding
//    execution (nothing is loaded once the process is contained);
//  - signals only to the process's own thread, signal handlers and masks
//    but never a handler of SIGSYS (the filter's own report);
//  - the watchdog's timer on the thread's CPU clock;
//  - the end of the process only with the statuses the containment itself
//    ends it with (exitStatuses), so an image's exit is reported, not made.
// Everything else (open, openat, creat, execve, execveat, fork, vfork,
// clone, kill, ptrace, process_vm_readv/writev, socket, connect, ioctl,
// prctl, ...) is not made: it raises SIGSYS with the call's number, which
// the boot runner reports as a refused system call, naming it.
#pragma once

#include <linux/filter.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qor::emu {

struct FilterPolicy {
  int pid = 0;                  // the contained process
  int tid = 0;                  // its one thread
  std::vector<int> readFds;     // descriptors it may read (a worker's job pipe)
  std::vector<int> writeFds;    // descriptors it may write (its report pipe, standard error)
  std::vector<int> exitStatuses;  // statuses it may end with
  // A worker: it runs no image itself but starts one boot process per job
  // (fork with the C library's flags, the boot's pipe, waiting for it and
  // ending it), and that process reduces itself under this filter before
  // it installs its own (its descriptors, its limits, its death with the
  // worker, its filter).
  bool startsBoots = false;
};

// The filter's program for `policy` (cBPF, for SECCOMP_SET_MODE_FILTER).
std::vector<sock_filter> systemCallFilter(const FilterPolicy& policy);

// "openat", "execve", ...; nullptr for a number the x86-64 table lacks.
const char* systemCallName(int number);

// A refused call as its reason names it, from the number and the entry
// (seccomp's arch) the kernel reports: "openat (257)" for the x86-64 entry,
// "x32 openat (0x40000101)" with the x32 bit, "32-bit exit (1), int 0x80"
// for the i386 entry (its own numbers). Async-signal-safe.
void describeSystemCall(char* out, std::size_t size, int number, std::uint32_t arch);

// True for a call that ends the process (exit or exit_group of any entry).
bool endsProcess(int number, std::uint32_t arch);

}  // namespace qor::emu
