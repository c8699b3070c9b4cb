// The boot record's own lookups and the names of its enums. Its JSON form
// is in BootRecordJson.cpp.
#include "Record/BootRecord.h"

namespace qor::emu {

std::uint64_t NodeView::next() const {
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) {
    value = (value << 8) | bytes[8 + static_cast<std::size_t>(i)];
  }
  return value;
}

const UartSnapshot* BootRecord::uart(std::uint16_t base) const {
  if (!machine) {
    return nullptr;
  }
  for (const auto& u : machine->uarts) {
    if (u.base == base) {
      return &u;
    }
  }
  return nullptr;
}

const char* phaseName(Phase phase) { return phase == Phase::Entry ? "entry" : "consumer"; }

const char* socketAnswerName(SocketAnswer answer) {
  switch (answer) {
    case SocketAnswer::Rating:
      return "rating";
    case SocketAnswer::Empty:
      return "empty";
    case SocketAnswer::NullRecord:
      return "null";
    case SocketAnswer::Failed:
      return "failed";
  }
  return "?";
}

}  // namespace qor::emu
