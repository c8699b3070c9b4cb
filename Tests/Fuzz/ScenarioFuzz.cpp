// fuzz_scenario: the scenario reader over fuzzed TOML text. A scenario that
// cannot be used is refused with ScenarioError; any other exception, a
// crash or a hang is a finding. A scenario that is accepted must describe a
// platform the emulator can build: at most 255 sockets (SocketCount is one
// byte).
#include "Scenario/Scenario.h"

#include <fmt/format.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string_view>

namespace {

[[noreturn]] void finding(std::string_view what) {
  fmt::print(stderr, "FUZZ FINDING: {}\n", what);
  std::fflush(stderr);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    const qor::emu::Scenario scenario = qor::emu::parseScenario(text, "fuzz.toml");
    if (scenario.cpu.sockets.size() > 255) {
      finding(fmt::format("scenario accepted with {} sockets", scenario.cpu.sockets.size()));
    }
  } catch (const qor::emu::ScenarioError& error) {
    if (!std::string_view(error.what()).starts_with("fuzz.toml")) {
      finding(fmt::format("ScenarioError that does not name the file: {}", error.what()));
    }
  } catch (const std::exception& error) {
    finding(fmt::format("parseScenario threw something else than ScenarioError: {}", error.what()));
  } catch (...) {
    finding("parseScenario threw a non-standard exception");
  }
  return 0;
}
