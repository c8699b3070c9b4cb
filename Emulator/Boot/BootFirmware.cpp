// The configuration of the firmware's services as a scenario describes them.
#include "Boot/BootFirmware.h"

#include "Firmware/FaultInjector.h"

namespace qor::emu {

// Builds the firmware's configuration by copying the scenario's sections, and splits its one set
// of fault statuses among the services by name prefix. The platform, CPU and setup services are
// configured only when their section is present.
FirmwareConfig firmwareConfigOf(const Scenario& s) {
  FirmwareConfig c;
  c.database.faults = FaultInjector::select(s.faults.statuses, "BootServices.");
  c.pool.failAt = s.faults.poolFailAt;
  // Reuses the "BootServices." selection, so the database's faults must be set first.
  c.pool.faults = c.database.faults;
  c.tpl.initial = s.firmware.tpl;
  c.hob = s.hob;
  c.configurationTables = s.firmware.configurationTables;
  c.preinstalled = s.firmware.installed;
  // When a section is absent, its fault statuses are not selected either.
  if (s.platform.present) {
    PlatformInfoConfig p;
    p.id = s.platform.id;
    p.vrFeature = s.platform.vrFeature;
    p.dataBlock = s.platform.dataBlock;
    p.faults = FaultInjector::select(s.faults.statuses, "PlatformInfo.");
    c.platformInfo = p;
  }
  if (s.cpu.present) {
    CpuInfoConfig p;
    p.summary = s.cpu.summary;
    // Unpopulated sockets are pushed too, so positions match the scenario's.
    for (const auto& socket : s.cpu.sockets) {
      p.sockets.push_back({socket.populated, socket.record, socket.power});
    }
    p.faults = FaultInjector::select(s.faults.statuses, "CpuInfo.");
    c.cpuInfo = p;
  }
  if (s.setup.present) {
    SetupStringConfig p;
    p.procPwrPerf = s.setup.procPwrPerf;
    // These overrides come from the fault section but need the setup section present.
    p.sizeAfterFirstRead = s.faults.setupSizeAfterFirstRead;
    p.reportedSize = s.faults.setupReportedSize;
    p.successStatus = s.faults.setupSuccessStatus;
    p.faults = FaultInjector::select(s.faults.statuses, "SetupString.");
    c.setupString = p;
  }
  return c;
}

}  // namespace qor::emu
