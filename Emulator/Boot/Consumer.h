// The consumer of the driver's protocols, as a separately built driver
// would be: after the entry returns it finds the image's debug mask
// protocol and the setting-list protocol, calls them, and reads the nodes.
// Every pointer it takes from the image (system table members, interfaces,
// member functions, nodes) is checked against memory it knows before it is
// followed; a bad one is a fault of the image in the record.
#pragma once

#include "Firmware/Firmware.h"
#include "Loader/Image.h"
#include "Record/BootRecord.h"
#include "Scenario/Scenario.h"

namespace qor::emu {

// What the consumer saw, and the first pointer the image handed it that it
// would not follow (a rewritten system table, an interface or member
// outside the image): a fault of the image, so the boot ends as crashed.
struct ConsumerResult {
  ConsumerView view;
  std::optional<std::string> spoiledPointer;
};

// What the consumer does is steered by the scenario's [consumer] table.
void consume(Firmware& firmware, const ConsumerSpec& plan, const LoadedImage& image, ConsumerResult& result);

}  // namespace qor::emu
