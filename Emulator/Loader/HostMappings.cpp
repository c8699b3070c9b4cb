// What the trap reads of the host's memory map (see HostMappings.h).
#include "Loader/HostMappings.h"

#include <pthread.h>

#include <fstream>
#include <sstream>
#include <string>

namespace qor::emu {
namespace {

// Parses /proc/self/maps and drops the ranges with access rights, so that a coverage query can
// walk the rest with a cursor. The query rereads the map at each call until a snapshot is kept in
// the process-wide globals. Stack bounds come from pthread instead and are cached in this
// per-thread variable.
constinit thread_local ThreadStack tThreadStack;

struct Reservation {
  std::uint64_t begin = 0;
  std::uint64_t end = 0;
};

// Tells a kept but empty list from none kept.
bool gReservationsKept = false;
std::vector<Reservation> gReservations;

// The ranges of /proc/self/maps without access rights, in address order.
std::vector<Reservation> readReservations() {
  std::vector<Reservation> reservations;
  for (const HostMapping& mapping : hostMappings()) {
    if (mapping.perms.rfind("---", 0) == 0) reservations.push_back({mapping.begin, mapping.end});
  }
  return reservations;
}

}  // namespace

std::vector<HostMapping> hostMappings() {
  std::vector<HostMapping> mappings;
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    std::istringstream fields(line);
    HostMapping mapping;
    char dash = 0;
    // For "1000-3000 ---p", hex extraction stops at the dash; a line that does not parse is
    // skipped.
    if (fields >> std::hex >> mapping.begin >> dash >> mapping.end >> mapping.perms) mappings.push_back(mapping);
  }
  return mappings;
}

ThreadStack threadStack() {
  if (!tThreadStack.read) {
    // Set before the calls, so a failure leaves zero bounds and is not retried.
    tThreadStack.read = true;
    pthread_attr_t attributes;
    if (::pthread_getattr_np(::pthread_self(), &attributes) == 0) {
      void* low = nullptr;
      std::size_t size = 0;
      if (::pthread_attr_getstack(&attributes, &low, &size) == 0) {
        tThreadStack.low = reinterpret_cast<std::uintptr_t>(low);
        tThreadStack.top = tThreadStack.low + size;
      }
      ::pthread_attr_destroy(&attributes);
    }
  }
  return tThreadStack;
}

bool reservedWithoutAccess(std::uint64_t base, std::uint64_t length) {
  const std::vector<Reservation> read = gReservationsKept ? std::vector<Reservation>{} : readReservations();
  const std::vector<Reservation>& reservations = gReservationsKept ? gReservations : read;
  std::uint64_t cursor = base;
  const std::uint64_t end = base + length;
  for (const Reservation& range : reservations) {
    if (cursor >= end) break;
    // In address order, a range beginning past the cursor leaves a gap no later range fills, so
    // the cursor stays short of the end.
    if (range.end <= cursor || range.begin > cursor) continue;
    cursor = range.end;
  }
  return cursor >= end;
}

void keepReservationsWithoutAccess() {
  gReservations = readReservations();
  gReservationsKept = true;
}

}  // namespace qor::emu
