// The emulated machine the driver's port I/O, MMIO, cli/sti and int3 land
// on: the I/O bus with its devices, the memory map, the virtual clock and
// the trace of every access.
#pragma once

#include "Machine/ChipsetWindow.h"
#include "Machine/Cmos.h"
#include "Machine/Device.h"
#include "Machine/MachineConfig.h"
#include "Machine/PciConfigMechanism.h"
#include "Machine/Region.h"
#include "Machine/Snapshot.h"
#include "Machine/SuperIo.h"
#include "Machine/Trace.h"
#include "Machine/Uart16550.h"
#include "Machine/VirtualCpu.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qor::emu {

// One register in the memory map.
struct MmioRegister {
  std::uint64_t address = 0;
  std::string name;
};

// The machine holds a list of devices (Device.h) built from the
// configuration: the CMOS, the configured UARTs, the PCI configuration
// mechanism, the super-I/O and the chipset window, in that order. The
// address map is the table of the regions (Region.h) they declare, one per
// device range:
//   I/O   0x70-0x71  CMOS                 base-base+7  each UART (the
//         0x4E-0x4F  super-I/O                         platform's COM1, COM2)
//         0xCF8-0xCFF PCI configuration mechanism 1
//   MMIO  W+0xEF2770, W+0xEF2774  the chipset window registers (when the
//         window is present)
// A device configured absent has no region. Any port no region decodes
// reads all ones and ignores writes. A 16- or 32-bit access to the
// byte-wide devices is split into byte accesses of consecutive ports
// (little-endian), as the LPC bus does; the PCI ports take the access
// whole. Either way it is one access of the CPU: one trace record, one
// portCostNs. Any MMIO address no region maps reads 0xFFFFFFFF, drops
// writes and is recorded as a fault.
//
// Virtual clock: it starts at 0; an access takes place at the current time
// (its trace time) and then advances the clock by portCostNs or mmioCostNs.
// Nothing else advances it (cli/sti and breakpoints are free) and nothing
// reads the wall clock. Once the time is past budgetNs the machine reports
// itself hung, with the register last polled; it keeps answering as before,
// the caller decides to stop.
//
// Idle skipping (config idleSkip): a read of the same port, width and value
// as the access just before it (nothing else in between: no write, no MMIO,
// no cli/sti, no breakpoint) is a spin-wait. When the region knows when the
// register can next answer differently (the LSR of a transmitting UART),
// the machine answers this read as the guest's poll at that time would be
// answered and advances the clock past the polls in between, which would
// all have read the same value: a guest that spins on the register sees the
// same values and makes every other access at the same virtual time as
// when it polls each time, only fewer polls. The skipped polls fold into the
// run's trace record (skipped, idleNs). A wait that would run past the
// budget ends at the same poll and the same time as without skipping, hung
// with the same reason. A guest that counts its polls would count fewer;
// idleSkip = false keeps every poll.
//
// Faults are invariant violations of the driver's accesses: unmapped MMIO,
// a port access of a width other than 1, 2 or 4, CONFIG_ADDRESS accessed
// with other than 32 bits, a CONFIG_DATA access running past port 0xCFF.
class Machine {
 public:
  static constexpr std::size_t kFaultLimit = 256;  // fault texts kept; the rest are counted

  explicit Machine(const MachineConfig& config);
  // The region table's callbacks hold the machine's own devices.
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  // Port access of 1, 2 or 4 bytes. Absent ports read all ones
  // (0xFF / 0xFFFF / 0xFFFFFFFF).
  std::uint32_t portRead(std::uint16_t port, std::uint8_t width);
  void portWrite(std::uint16_t port, std::uint8_t width, std::uint32_t value);
  // Unmapped: reads 0xFFFFFFFF and is recorded as a fault.
  std::uint32_t mmioRead32(std::uint64_t address);
  void mmioWrite32(std::uint64_t address, std::uint32_t value);

  [[nodiscard]] bool interruptFlag() const { return cpu_.interruptFlag(); }
  // cli/sti. Interrupts are masked around a configuration access that saves
  // and restores 0xCF8; when they come back on, 0xCF8 must hold what it held
  // when they went off, or another user of the address register is broken.
  void setInterruptFlag(bool enabled);
  // Records one breakpoint (count and virtual time) and tells the devices
  // (each UART keeps how many bytes it had accepted at the first one, which
  // is where real firmware, whose breakpoint handler never returns, ends the
  // driver's text).
  void breakpoint();
  [[nodiscard]] std::uint32_t breakpoints() const { return cpu_.breakpoints(); }

  [[nodiscard]] std::uint64_t nowNs() const { return nowNs_; }
  [[nodiscard]] std::uint64_t budgetNs() const { return config_.budgetNs; }
  // Virtual time went past the budget.
  [[nodiscard]] bool hung() const { return hung_; }
  // Fixed when the machine became hung, e.g. "polled LSR of UART 0x3F8
  // (port 0x3FD) past the 10 s budget"; empty while not hung.
  [[nodiscard]] std::string hangReason() const { return hangReason_; }
  // The last access for people, e.g. "a read of LSR of UART 0x3F8 (port
  // 0x3FD) at 1200 us"; "no access" before the first one.
  [[nodiscard]] std::string lastAccessText() const;

  [[nodiscard]] const std::vector<TraceRecord>& trace() const { return trace_.records(); }
  [[nodiscard]] const TraceLog& traceLog() const { return trace_; }
  // The fault texts in order; past kFaultLimit a last line tells how many
  // more there were.
  [[nodiscard]] std::vector<std::string> faults() const;
  [[nodiscard]] std::uint64_t faultCount() const { return faultCount_; }

  // Runs the lazily timed devices (the UART transmitters) up to the current
  // time, without an access and without advancing the clock; for reading
  // their state after a boot.
  void settle();

  // Checks of the end of a boot, recorded as faults: what the devices find
  // of their state (bytes lost on a UART line), the interrupt flag not
  // restored to its value at reset.
  void checkEndOfBoot();

  // What the devices hold now, each writing its own part, with the I/O
  // trace, the interrupt flag and the breakpoints.
  [[nodiscard]] MachineSnapshot snapshot() const;

  // The devices, in the order of the address map.
  [[nodiscard]] const std::vector<std::unique_ptr<Device>>& devices() const { return devices_; }
  Cmos& cmos() { return *cmos_; }
  [[nodiscard]] const Cmos& cmos() const { return *cmos_; }
  // A configured UART by its base; throws std::out_of_range for any other.
  Uart16550& uart(std::uint16_t base);
  [[nodiscard]] const Uart16550& uart(std::uint16_t base) const;
  PciConfigMechanism& pci() { return *pci_; }
  [[nodiscard]] const PciConfigMechanism& pci() const { return *pci_; }
  SuperIo& superio() { return *superio_; }
  [[nodiscard]] const SuperIo& superio() const { return *superio_; }
  ChipsetWindow& chipset() { return *chipset_; }
  [[nodiscard]] const ChipsetWindow& chipset() const { return *chipset_; }
  VirtualCpu& cpu() { return cpu_; }
  [[nodiscard]] const VirtualCpu& cpu() const { return cpu_; }

  // The mapped MMIO registers (empty when the chipset window is absent).
  [[nodiscard]] std::vector<MmioRegister> mmioRegisters() const;
  // The address map, in the order the regions were added.
  [[nodiscard]] const std::vector<Region>& regions() const { return regions_; }
  // The region that decodes a location, or nullptr.
  [[nodiscard]] const Region* regionAt(AddressSpace space, std::uint64_t location) const;
  [[nodiscard]] const MachineConfig& config() const { return config_; }

 private:
  // What an access reached, kept for the hang reason.
  struct AccessNote {
    bool valid = false;
    bool isRead = false;
    bool mmio = false;
    const Region* region = nullptr;
    std::uint64_t location = 0;
    const char* reg = nullptr;
  };

  // The read just made, while nothing else followed it (a poll in progress).
  struct PollRun {
    bool valid = false;
    std::uint16_t port = 0;
    std::uint8_t width = 0;
    std::uint32_t value = 0;
  };

  // Takes a device into the list; the typed pointer stays valid as long as the machine.
  template <class D>
  D* add(std::unique_ptr<D> device) {
    D* raw = device.get();
    devices_.push_back(std::move(device));
    return raw;
  }
  void addRegion(Region region);
  std::uint8_t readByte(std::uint16_t port);
  void writeByte(std::uint16_t port, std::uint8_t value);
  std::uint32_t readPort(const Region* region, std::uint16_t port, std::uint8_t width);
  // Polls a spin-wait on `port` would still make before its register can
  // change, as of now; 0 when the wait is not skipped.
  std::uint64_t skippablePolls(const Region* region, std::uint16_t port) const;
  void note(bool isRead, bool mmio, const Region* region, std::uint64_t location, const char* reg);
  void advance(std::uint64_t costNs);
  void addFault(std::string text);
  std::uint32_t cf8AtCli_ = 0;
  [[nodiscard]] std::string describe(const AccessNote& access) const;
  [[nodiscard]] std::string describeHang() const;

  MachineConfig config_;
  std::vector<std::unique_ptr<Device>> devices_;
  // The devices the bus itself asks (CONFIG_ADDRESS around cli/sti) and the
  // typed accessors hand out; they are in devices_.
  Cmos* cmos_ = nullptr;
  std::vector<Uart16550*> uarts_;
  PciConfigMechanism* pci_ = nullptr;
  SuperIo* superio_ = nullptr;
  ChipsetWindow* chipset_ = nullptr;
  VirtualCpu cpu_;
  TraceLog trace_;
  std::vector<Region> regions_;
  // Per I/O port below kDecodedPorts (where every device of the machine
  // sits): 1 + the index of the region that decodes it, or 0. A port above
  // is looked up in the region table. Kept small: the machine is built
  // afresh for every boot, and clearing a table of all 64 Ki ports cost as
  // much as a short boot's port accesses.
  static constexpr std::size_t kDecodedPorts = 0x1000;
  std::array<std::uint8_t, kDecodedPorts> portRegion_{};
  PollRun poll_;

  std::uint64_t nowNs_ = 0;
  bool hung_ = false;
  std::string hangReason_;
  AccessNote lastAccess_;
  AccessNote lastRead_;
  std::vector<std::string> faults_;
  std::uint64_t faultCount_ = 0;
};

// A duration for people: "10 s", "250 ms", "12 us", "1500 ns".
std::string formatDuration(std::uint64_t ns);

}  // namespace qor::emu
