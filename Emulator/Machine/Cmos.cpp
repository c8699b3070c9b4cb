// CMOS index and data ports.
#include "Machine/Cmos.h"

namespace qor::emu {

std::uint8_t Cmos::read(std::uint16_t port) const { return port == kIndexPort ? index_ : bytes_[index_]; }

void Cmos::write(std::uint16_t port, std::uint8_t value) {
  if (port == kIndexPort) {
    index_ = static_cast<std::uint8_t>(value & 0x7F);
    nmiDisabled_ = (value & 0x80) != 0;
  } else {
    bytes_[index_] = value;
  }
}

const char* Cmos::registerName(std::uint16_t port) {
  return port == kIndexPort ? "index register" : "data register";
}

}  // namespace qor::emu
