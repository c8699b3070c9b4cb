// How a boot ended: the one outcome of a boot, whichever process, machine
// or firmware ran it. The boot runner ends a boot with it, the containment
// says with it how a boot process ended that sent no record, and the boot
// record carries it.
#pragma once

#include <cstdint>

namespace qor::emu {

enum class OutcomeKind : std::uint8_t {
  Ran,      // the entry returned and the consumer finished
  Hung,     // stopped by the virtual-time budget or a host watchdog
  Crashed,  // a fault of the image (signal, invalid pointer, breakpoint that never returned)
  Exited,   // the image tried to leave the process
};

// "ran", "hung", "crashed", "exited": the word the record's JSON and every
// report carry.
constexpr const char* outcomeName(OutcomeKind kind) {
  switch (kind) {
    case OutcomeKind::Ran:
      return "ran";
    case OutcomeKind::Hung:
      return "hung";
    case OutcomeKind::Crashed:
      return "crashed";
    case OutcomeKind::Exited:
      return "exited";
  }
  return "?";
}

}  // namespace qor::emu
