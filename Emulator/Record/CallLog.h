// The firmware's call log of a boot: one line for each call the image (or
// the consumer) made of the firmware's services, in call order, rendered
// from the record's typed events alone. The record's JSON form and the
// report carry these lines; nothing else writes them.
#pragma once

#include "Record/BootRecord.h"

#include <string>
#include <vector>

namespace qor::emu {

// The lines of the events, in order: "== entry" first (the firmware's own
// installs before it are not calls of the image), "== consumer" where the
// entry returned, then a line for each call of a service. One line stands
// for all the events of one protocol call (one per GUID it named); the
// debug mask and the consumer's calls into the image leave none (they are
// the consumer's, not the firmware's).
std::vector<std::string> callLog(const std::vector<BootEvent>& events);

}  // namespace qor::emu
