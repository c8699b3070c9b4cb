// The firmware of a boot composed from its scenario: what each service of
// the emulated firmware is configured with, taken from the scenario's
// platform, setup store, CPU, HOB list, firmware and fault sections.
#pragma once

#include "Firmware/Firmware.h"
#include "Scenario/Scenario.h"

namespace qor::emu {

FirmwareConfig firmwareConfigOf(const Scenario& scenario);

}  // namespace qor::emu
