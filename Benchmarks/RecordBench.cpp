// The boot record crossing from a boot process to its parent: its binary
// form written and read back, against its JSON text (the file format), for
// the record of the default boot of each image.
#include "Boot/Boot.h"
#include "Record/BootRecord.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

namespace {

// Each benchmark boots its image before the timed loop and then converts that one record over and
// over, so the boot stays out of the figures. The round trips also report the size of their form,
// to be read beside the time.
qor::emu::BootRecord defaultRecord(const char* image) {
  qor::emu::BootOptions options;
  options.image = image;
  return qor::emu::boot(qor::emu::defaultScenario(), options);
}

void RecordBinary(benchmark::State& state, const char* image) {
  const qor::emu::BootRecord record = defaultRecord(image);
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::string form = qor::emu::encodeRecord(record);
    const qor::emu::BootRecord back = qor::emu::decodeRecord(form);
    benchmark::DoNotOptimize(back.events.size());
    // Assigned, not summed: the counter is the size of one form, however many iterations run.
    bytes = form.size();
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}

// Writing alone; taken from RecordBinary's time for the same image, it leaves roughly the cost of
// reading back.
void RecordEncode(benchmark::State& state, const char* image) {
  const qor::emu::BootRecord record = defaultRecord(image);
  for (auto _ : state) {
    const std::string form = qor::emu::encodeRecord(record);
    benchmark::DoNotOptimize(form.data());
  }
}

void RecordJson(benchmark::State& state, const char* image) {
  const qor::emu::BootRecord record = defaultRecord(image);
  std::size_t bytes = 0;
  for (auto _ : state) {
    // The time covers the JSON tree as well as the text, in both directions.
    const std::string text = qor::emu::toJson(record).dump();
    const qor::emu::BootRecord back = qor::emu::fromJson(nlohmann::json::parse(text));
    benchmark::DoNotOptimize(back.events.size());
    bytes = text.size();
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}

// The second argument only names the run (RecordBinary/host); the string is what reaches
// BootOptions::image.
BENCHMARK_CAPTURE(RecordBinary, host, "host")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(RecordBinary, efi, "efi")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(RecordEncode, host, "host")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(RecordEncode, efi, "efi")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(RecordJson, host, "host")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(RecordJson, efi, "efi")->Unit(benchmark::kMicrosecond);

}  // namespace
