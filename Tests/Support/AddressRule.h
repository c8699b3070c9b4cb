// The system-call rule the containment's filter replaced, for the tests that
// show what it would let through: a call is allowed when its instruction
// lies in code mapped when the process was contained (the program, the C and
// C++ libraries, the dynamic loader, the vDSO), whatever the call. An image
// that jumps to a syscall instruction of that code passes it. Built by the
// tests only; installed with emu::replaceFilterForTesting().
#pragma once

#include "Contain/SystemCallFilter.h"

#include <link.h>
#include <linux/filter.h>
#include <linux/seccomp.h>

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace qor::test {

inline std::vector<sock_filter> addressRule(const emu::FilterPolicy&) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) -> int {
        auto* out = static_cast<std::vector<std::pair<std::uint64_t, std::uint64_t>>*>(data);
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const auto& ph = info->dlpi_phdr[i];
          if (ph.p_type == PT_LOAD && (ph.p_flags & PF_X) != 0 && ph.p_memsz != 0) {
            out->emplace_back(info->dlpi_addr + ph.p_vaddr, info->dlpi_addr + ph.p_vaddr + ph.p_memsz);
          }
        }
        return 0;
      },
      &ranges);
  std::vector<sock_filter> program;
  const auto ipLow = static_cast<std::uint32_t>(offsetof(seccomp_data, instruction_pointer));
  for (const auto& [begin, end] : ranges) {
    // Each range within one 4 GiB line (the program's and the libraries' are).
    program.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, ipLow + 4));
    program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(begin >> 32), 0, 4));
    program.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, ipLow));
    program.push_back(BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, static_cast<std::uint32_t>(begin), 0, 2));
    program.push_back(BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, static_cast<std::uint32_t>(end), 1, 0));
    program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  }
  program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRAP));
  return program;
}

}  // namespace qor::test
