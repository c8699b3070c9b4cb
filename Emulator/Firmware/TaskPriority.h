// Task priority: the current level, RaiseTPL and RestoreTPL, and the faults
// of a caller that lowers the level by raising it, raises it past
// TPL_HIGH_LEVEL, or restores a level above the current one.
#pragma once

#include "Firmware/EventLog.h"

#include <Uefi.h>

namespace qor::emu {

struct TaskPriorityConfig {
  EFI_TPL initial = TPL_APPLICATION;  // the level the image runs at
};

class TaskPriority {
 public:
  TaskPriority(const TaskPriorityConfig& config, EventLog& events) : events_(events), tpl_(config.initial) {}

  EFI_TPL raise(EFI_TPL newTpl);
  void restore(EFI_TPL oldTpl);
  [[nodiscard]] EFI_TPL current() const { return tpl_; }
  // The level the firmware runs the image's next call at (an event
  // notification, a call from a driver at another level); not a call of
  // the image, so no event.
  void set(EFI_TPL level) { tpl_ = level; }

 private:
  EventLog& events_;
  EFI_TPL tpl_;
};

}  // namespace qor::emu
