// The I/O trace: folding of polls and the bound on stored records.
#include "Machine/Trace.h"

#include <algorithm>

namespace qor::emu {

std::string_view traceOpName(TraceOp op) {
  switch (op) {
    case TraceOp::In:
      return "in";
    case TraceOp::Out:
      return "out";
    case TraceOp::MmioRead:
      return "mmio_read";
    case TraceOp::MmioWrite:
      return "mmio_write";
  }
  return "?";
}

void TraceLog::record(std::uint64_t tNs, TraceOp op, std::uint64_t location, std::uint8_t width, std::uint32_t value,
                      std::string_view device, std::string_view reg, std::uint32_t selector) {
  ++accesses_;
  const bool isRead = op == TraceOp::In || op == TraceOp::MmioRead;
  if (isRead && lastIsTail_) {
    TraceRecord& last = records_.back();
    if (last.op == op && last.location == location && last.width == width && last.value == value) {
      ++last.repeat;
      return;
    }
  }
  if (records_.size() >= limit_) {
    ++dropped_;
    lastIsTail_ = false;
    return;
  }
  if (records_.capacity() == 0) {
    records_.reserve(std::min<std::size_t>(limit_, kInitialCapacity));
  }
  records_.push_back(TraceRecord{tNs, op, location, width, value, std::string(device), 1, std::string(reg), selector, 0, 0});
  lastIsTail_ = true;
}

void TraceLog::skip(std::uint64_t polls, std::uint64_t idleNs) {
  skipped_ += polls;
  if (lastIsTail_) {
    records_.back().skipped += polls;
    records_.back().idleNs += idleNs;
  }
}

}  // namespace qor::emu
