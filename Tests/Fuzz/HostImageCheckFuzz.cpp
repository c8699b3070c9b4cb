// fuzz_host_image_check: the host image loader's load-time check over
// mutated shared objects. Whatever the input, the check reads only its
// bytes (the sanitizers check every read), answers the same twice, and a
// refusal is one line that says why. Seeds: the driver's host image of
// both compilers and small test objects with a relocation, a constructor
// and an indirect function.
#include "Loader/HostImageCheck.h"

#include <fmt/format.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string_view>

namespace {

[[noreturn]] void finding(std::string_view what) {
  fmt::print(stderr, "FUZZ FINDING: {}\n", what);
  std::fflush(stderr);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> file(data, size);
  const auto reason = qor::emu::codeRunAtLoad(file);
  if (qor::emu::codeRunAtLoad(file) != reason) {
    finding("the check answered the same object two ways");
  }
  if (reason && (reason->empty() || reason->find('\n') != std::string::npos)) {
    finding(fmt::format("a refusal that is not one line: '{}'", *reason));
  }
  return 0;
}
