// A whole boot of each image on the default platform: take the process's
// kept image with its writable bytes put back (a fresh load the first
// time), run the constructors and the entry, and read the list as a
// consumer.
// Run with --benchmark_repetitions=N to get the median of both images in
// one run.
#include "Boot/Boot.h"

#include <benchmark/benchmark.h>

namespace {

void BootImage(benchmark::State& state, const char* image) {
  const qor::emu::Scenario scenario = qor::emu::defaultScenario();
  qor::emu::BootOptions options;
  options.image = image;
  for (auto _ : state) {
    auto record = qor::emu::boot(scenario, options);
    benchmark::DoNotOptimize(record.entryStatus);
    if (record.outcome.kind != qor::emu::OutcomeKind::Ran) {
      state.SkipWithError("the boot did not run");
      break;
    }
  }
}

BENCHMARK_CAPTURE(BootImage, host, "host")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BootImage, efi, "efi")->Unit(benchmark::kMicrosecond);

}  // namespace
