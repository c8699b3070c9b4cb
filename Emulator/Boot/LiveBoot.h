// For tests of the emulator itself: a boot that also hands back the machine
// it ran on, for device state the record does not carry (a device's own
// registers, the trace log's counters). The qorvr command never uses it:
// it reads only records.
#pragma once

#include "Boot/Boot.h"
#include "Machine/Machine.h"

#include <memory>

namespace qor::emu {

struct LiveBoot {
  BootRecord record;
  std::shared_ptr<Machine> machine;
};

// As boot(), keeping the machine.
LiveBoot bootLive(const Scenario& scenario, const BootOptions& options);

}  // namespace qor::emu
