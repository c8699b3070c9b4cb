// The bridge of EmulatorBridge.h: the host image's IoLib, PciCf8Lib and
// BaseLib bindings land here, and so do the trapped instructions of the
// firmware image. It reaches the machine of the boot in progress.
#pragma once

#include "Machine/Machine.h"

namespace qor::emu {

// The machine the bridge functions drive; nullptr between boots (reads then
// answer all ones, writes go nowhere).
void setBridgeMachine(Machine* machine);

}  // namespace qor::emu
