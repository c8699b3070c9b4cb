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

// One event in the call log's words: the line callLog() gives a call made
// of this one event, and for the events the log leaves out the same words
// for the debug mask ("SetDebugMask(0x1234) -> EFI_SUCCESS"), a consumer
// call ("consumer GetVersion -> EFI_SUCCESS") and the entry's return
// ("entry returned -> EFI_SUCCESS"). The timeline names its events so.
std::string eventLine(const BootEvent& event);

}  // namespace qor::emu
