// RaiseTPL and RestoreTPL.
#include "Firmware/TaskPriority.h"

#include <fmt/format.h>

namespace qor::emu {

// Keeps the current task priority level: raise() and restore() record a fault for a level out of
// order, yet still adopt it, and log each change as a TplEvent.
EFI_TPL TaskPriority::raise(EFI_TPL newTpl) {
  const EFI_TPL old = tpl_;
  if (newTpl < old) {
    events_.fault(fmt::format("RaiseTPL({}) below the current level {}", newTpl, old));
  }
  if (newTpl > TPL_HIGH_LEVEL) {
    events_.fault(fmt::format("RaiseTPL({}) above TPL_HIGH_LEVEL", newTpl));
  }
  tpl_ = newTpl;
  events_.add(TplEvent{.raise = true, .from = old, .to = newTpl});
  return old;
}

void TaskPriority::restore(EFI_TPL oldTpl) {
  if (oldTpl > tpl_) {
    events_.fault(fmt::format("RestoreTPL({}) above the current level {}", oldTpl, tpl_));
  }
  // Logged before tpl_ changes, because from must be the level being left.
  events_.add(TplEvent{.raise = false, .from = tpl_, .to = oldTpl});
  tpl_ = oldTpl;
}

}  // namespace qor::emu
