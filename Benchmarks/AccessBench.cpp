// One port access of each image, side by side: the firmware image's `in`
// faults in user mode and the trap performs it on the emulated bus (signal
// delivery, decode, the bus, return); the host image's IoRead8 calls the
// bridge function, which performs it on the same bus. Both read the line
// status register of the UART at 0x3F8, as the serial console polls it.
#include "Loader/Image.h"
#include "Loader/Trap.h"
#include "Machine/Machine.h"
#include "Machine/MachineConfig.h"

#include <benchmark/benchmark.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace {

constexpr std::uint16_t kLineStatusPort = 0x3FD;

std::unique_ptr<qor::emu::Machine> gMachine;

std::uint32_t portRead(std::uint16_t port, std::uint8_t width) { return gMachine->portRead(port, width); }
void portWrite(std::uint16_t port, std::uint8_t width, std::uint32_t value) { gMachine->portWrite(port, width, value); }
std::uint32_t mmioRead32(std::uint64_t address) { return gMachine->mmioRead32(address); }
void mmioWrite32(std::uint64_t address, std::uint32_t value) { gMachine->mmioWrite32(address, value); }
void setInterruptFlag(std::uint8_t enabled) { gMachine->setInterruptFlag(enabled != 0); }
void breakpoint() { gMachine->breakpoint(); }
[[noreturn]] void crash(const char* reason) { throw std::runtime_error(reason); }

qor::emu::MachineConfig benchConfig() {
  qor::emu::MachineConfig config;
  config.budgetNs = ~std::uint64_t{0};  // never hung, however many accesses
  config.traceLimit = 0;                // the trace counts, keeps nothing
  return config;
}

// One page of code standing for the image: `mov edx, edi; in al, dx;
// movzx eax, al; ret`, called as a function of the port.
class CodePage final : public qor::emu::LoadedImage {
 public:
  CodePage() {
    size_ = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    void* page = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) {
      throw std::runtime_error("mmap of the code page failed");
    }
    static constexpr std::uint8_t kCode[] = {0x89, 0xFA, 0xEC, 0x0F, 0xB6, 0xC0, 0xC3};
    std::memcpy(page, kCode, sizeof(kCode));
    ::mprotect(page, size_, PROT_READ | PROT_EXEC);
    base_ = static_cast<std::uint8_t*>(page);
  }
  ~CodePage() override { ::munmap(base_, size_); }
  CodePage(const CodePage&) = delete;
  CodePage& operator=(const CodePage&) = delete;

  using ReadPort = std::uint32_t (*)(std::uint32_t port);
  [[nodiscard]] ReadPort readPort() const { return reinterpret_cast<ReadPort>(base_); }

  [[nodiscard]] EFI_IMAGE_ENTRY_POINT entry() const override { return nullptr; }
  [[nodiscard]] std::string kind() const override { return "efi"; }
  [[nodiscard]] std::filesystem::path path() const override { return "<code page>"; }
  [[nodiscard]] std::uintptr_t loadAddress() const override { return reinterpret_cast<std::uintptr_t>(base_); }
  [[nodiscard]] std::size_t imageSize() const override { return size_; }
  [[nodiscard]] std::size_t relocationsApplied() const override { return 0; }
  [[nodiscard]] bool containsCode(std::uintptr_t address) const override {
    return address >= loadAddress() && address < loadAddress() + size_;
  }

 private:
  std::uint8_t* base_ = nullptr;
  std::size_t size_ = 0;
};

void TrappedPortAccess(benchmark::State& state) {
  gMachine = std::make_unique<qor::emu::Machine>(benchConfig());
  CodePage code;
  qor::emu::TrapHooks hooks;
  hooks.portRead = portRead;
  hooks.portWrite = portWrite;
  hooks.mmioRead32 = mmioRead32;
  hooks.mmioWrite32 = mmioWrite32;
  hooks.setInterruptFlag = setInterruptFlag;
  hooks.breakpoint = breakpoint;
  hooks.crash = crash;
  qor::emu::TrapScope scope(code, hooks);
  const auto readPort = code.readPort();
  for (auto _ : state) {
    benchmark::DoNotOptimize(readPort(kLineStatusPort));
  }
  gMachine.reset();
}

void HostPortAccess(benchmark::State& state) {
  gMachine = std::make_unique<qor::emu::Machine>(benchConfig());
  // Through a pointer the compiler cannot see through, as the host image
  // reaches the bridge function across the shared object's boundary.
  std::uint32_t (*volatile bridge)(std::uint16_t, std::uint8_t) = portRead;
  for (auto _ : state) {
    benchmark::DoNotOptimize(bridge(kLineStatusPort, 1));
  }
  gMachine.reset();
}

BENCHMARK(TrappedPortAccess)->Unit(benchmark::kNanosecond);
BENCHMARK(HostPortAccess)->Unit(benchmark::kNanosecond);

}  // namespace
