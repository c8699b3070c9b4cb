// Where the firmware services write what the image asked and what they
// answered: typed events of the boot record (the call log is rendered
// from them, Record/CallLog.h), and the faults of the image they noticed. One log per boot, shared by the
// services of that boot.
#pragma once

#include "Record/BootRecord.h"

#include <cstdint>
#include <functional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace qor::emu {

class EventLog {
 public:
  // Entry while the image's entry runs, Consumer afterwards.
  void setPhase(Phase phase) { phase_ = phase; }
  [[nodiscard]] Phase phase() const { return phase_; }
  [[nodiscard]] std::string phaseText() const { return phaseName(phase_); }

  // The virtual clock events are stamped with (the machine's); without
  // one every event is at time 0.
  void setClock(std::function<std::uint64_t()> clock) { clock_ = std::move(clock); }

  // Called with every event as it is appended, in call order: a test
  // that keeps its own record of the image's other doings (the port
  // accesses of a scripted bus) merges the firmware's calls into it.
  using Observer = std::function<void(const BootEvent&)>;
  void setObserver(Observer observer) { observer_ = std::move(observer); }

  // Appends an event, stamped with the current phase when it carries one,
  // and with the virtual time, and hands it to the observer.
  template <typename Event>
  void add(Event event) {
    if constexpr (requires { event.phase; }) {
      event.phase = phase_;
    }
    events_.emplace_back(std::move(event));
    times_.push_back(clock_ ? clock_() : 0);
    if (observer_) {
      observer_(events_.back());
    }
  }
  void fault(std::string line) { faults_.push_back(std::move(line)); }

  [[nodiscard]] const std::vector<BootEvent>& events() const { return events_; }
  // The virtual time of each event, in nanoseconds, parallel to events().
  [[nodiscard]] const std::vector<std::uint64_t>& times() const { return times_; }
  [[nodiscard]] const std::vector<std::string>& faults() const { return faults_; }

 private:
  Phase phase_ = Phase::Entry;
  std::vector<BootEvent> events_;
  std::vector<std::uint64_t> times_;
  std::function<std::uint64_t()> clock_;
  Observer observer_;
  std::vector<std::string> faults_;
};

}  // namespace qor::emu
