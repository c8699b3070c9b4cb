// The serial-heavy boot (607 bytes on each UART) on each image at each baud
// rate, with idle skipping on and off; on the firmware image also with
// idle skipping and without the trap's run-ahead (one trap per access).
// Counters: the virtual time of one
// boot, its ratio to the host time, and the line-status polls (of both
// UARTs) per byte of text.
#include "Boot/Boot.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

namespace {

const char* const kFixtures = QOR_BENCH_FIXTURE_DIR;

void SerialBoot(benchmark::State& state, const char* image, const char* fixture, bool idleSkip, bool runAhead = true) {
  qor::emu::Scenario scenario = qor::emu::loadScenario(std::string(kFixtures) + "/" + fixture);
  scenario.machine.idleSkip = idleSkip;
  scenario.run.runAhead = runAhead;
  qor::emu::BootOptions options;
  options.image = image;
  std::uint64_t virtualNs = 0;
  std::uint64_t polls = 0;
  std::uint64_t bytes = 0;
  double hostNs = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto record = qor::emu::boot(scenario, options);
    hostNs += std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    if (record.outcome.kind != qor::emu::OutcomeKind::Ran) {
      state.SkipWithError("the boot did not run");
      break;
    }
    virtualNs = record.machine->io->virtualTimeNs;
    polls = 0;
    for (const auto& t : record.machine->io->trace) {
      if (t.op == qor::emu::TraceOp::In && (t.location == 0x3FD || t.location == 0x2FD)) {
        polls += t.repeat;
      }
    }
    bytes = record.uart(0x3F8)->text.size();  // bytes of text (each went to both UARTs)
  }
  if (state.iterations() > 0 && hostNs > 0) {
    state.counters["virtual_ms"] = static_cast<double>(virtualNs) / 1e6;
    state.counters["virtual_per_host"] = static_cast<double>(virtualNs) * static_cast<double>(state.iterations()) / hostNs;
    state.counters["polls_per_byte"] = bytes != 0 ? static_cast<double>(polls) / static_cast<double>(bytes) : 0.0;
  }
}

#define QOR_SERIAL_BENCH(name, fixture)                                                            \
  BENCHMARK_CAPTURE(SerialBoot, host_##name##_skip, "host", fixture, true)->Unit(benchmark::kMicrosecond); \
  BENCHMARK_CAPTURE(SerialBoot, host_##name##_literal, "host", fixture, false)->Unit(benchmark::kMicrosecond); \
  BENCHMARK_CAPTURE(SerialBoot, efi_##name##_skip, "efi", fixture, true)->Unit(benchmark::kMicrosecond); \
  BENCHMARK_CAPTURE(SerialBoot, efi_##name##_literal, "efi", fixture, false)->Unit(benchmark::kMicrosecond); \
  BENCHMARK_CAPTURE(SerialBoot, efi_##name##_skip_trap_per_access, "efi", fixture, true, false)->Unit(benchmark::kMicrosecond)

QOR_SERIAL_BENCH(115200, "serial-heavy.toml");
QOR_SERIAL_BENCH(57600, "serial-heavy-57600.toml");
QOR_SERIAL_BENCH(19200, "serial-heavy-19200.toml");
QOR_SERIAL_BENCH(9600, "serial-heavy-9600.toml");

}  // namespace
