// The I/O trace: folding of polls and the bound on stored records.
#include "Machine/Trace.h"

#include <algorithm>

namespace qor::emu {

// Stores accesses as compact entries and converts them to full records only on demand. record()
// appends an entry or folds a repeated read into the last one, and skip() adds to that same entry.
// Both lower built_ when they alter the last entry, so that records() converts it again.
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
  // Comparing with the last entry is enough: a write in between would either be that entry or, if
  // dropped, have cleared lastIsTail_.
  if (isRead && lastIsTail_) {
    Entry& last = entries_.back();
    if (last.op == op && last.location == location && last.width == width && last.value == value) {
      ++last.repeat;
      touchLast();
      return;
    }
  }
  if (entries_.size() >= limit_) {
    ++dropped_;
    // The last stored entry is no longer the previous access, so a later equal read must not fold
    // into it.
    lastIsTail_ = false;
    return;
  }
  if (entries_.capacity() == 0) {
    entries_.reserve(std::min<std::size_t>(limit_, kInitialCapacity));
  }
  Entry e;
  e.tNs = tNs;
  e.location = location;
  e.device = device;
  e.reg = reg;
  e.value = value;
  e.selector = selector;
  e.op = op;
  e.width = width;
  entries_.push_back(e);
  lastIsTail_ = true;
}

void TraceLog::skip(std::uint64_t polls, std::uint64_t idleNs) {
  skipped_ += polls;
  if (lastIsTail_) {
    entries_.back().skipped += polls;
    entries_.back().idleNs += idleNs;
    touchLast();
  }
}

TraceRecord TraceLog::recordOf(const Entry& e) const {
  TraceRecord r{e.tNs, e.op, e.location, e.width, e.value, std::string(e.device), e.repeat, std::string(e.reg), e.selector};
  r.skipped = e.skipped;
  r.idleNs = e.idleNs;
  return r;
}

const std::vector<TraceRecord>& TraceLog::records() const {
  if (built_ != entries_.size() || records_.size() != built_) {
    // Cuts off a record that touchLast() made stale: with 5 entries built, a fold lowers built_ to
    // 4, the fifth record goes, and the loop builds it anew.
    records_.resize(built_);
    records_.reserve(entries_.size());
    for (std::size_t i = built_; i < entries_.size(); ++i) {
      records_.push_back(recordOf(entries_[i]));
    }
    built_ = entries_.size();
  }
  return records_;
}

std::vector<TraceRecord> TraceLog::copyRecords() const {
  if (built_ == entries_.size() && records_.size() == built_) {
    return records_;
  }
  std::vector<TraceRecord> out;
  out.reserve(entries_.size());
  for (const Entry& e : entries_) {
    out.push_back(recordOf(e));
  }
  return out;
}

}  // namespace qor::emu
