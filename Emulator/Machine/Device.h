// A device of the emulated machine as the machine sees it: the ranges it
// decodes, what it does at a breakpoint and at the end of a boot, and its
// part of the machine's snapshot. How it decodes its own trace records
// (without the device, from the record alone) is a static function of each
// device class that Machine/Decode.cpp lists with the device's trace name.
#pragma once

#include "Machine/Region.h"
#include "Machine/Snapshot.h"

#include <cstdint>
#include <string>
#include <vector>

namespace qor::emu {

struct DecodedAccess;  // Machine/Decode.h

class Device {
 public:
  virtual ~Device() = default;
  Device() = default;
  // The regions' callbacks refer to the device.
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  // The ranges the device decodes, for the machine's address map; their
  // callbacks refer to the device, which outlives the map. Empty for a
  // device configured absent.
  [[nodiscard]] virtual std::vector<Region> regions() = 0;
  // Runs lazily timed state up to nowNs, without an access.
  virtual void advanceTo(std::uint64_t nowNs) { static_cast<void>(nowNs); }
  // The processor reached a breakpoint.
  virtual void breakpoint() {}
  // Faults of the device's state at the end of a boot, appended as texts.
  virtual void endOfBootFaults(std::vector<std::string>& faults) const { static_cast<void>(faults); }
  // Writes the device's part of the snapshot (nothing for a device the
  // snapshot does not show).
  virtual void snapshot(MachineSnapshot& out) const { static_cast<void>(out); }
};

}  // namespace qor::emu
