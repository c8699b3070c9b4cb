// The emulated UEFI firmware of one boot: its services composed from their
// configurations (a boot takes them from its scenario, Scenario::firmware).
// Each service owns one concern and takes its own configuration
// (handle database, pool, task priority, HOB list, system tables, and the
// three closed platform protocols); all of them append to one event log.
// Tests and fuzz harnesses that need only some services build those alone
// and install a FirmwareContext of their own.
#pragma once

#include "Firmware/Context.h"
#include "Firmware/CpuInfo.h"
#include "Firmware/EventLog.h"
#include "Firmware/HandleDatabase.h"
#include "Firmware/HobList.h"
#include "Firmware/PlatformInfo.h"
#include "Firmware/Pool.h"
#include "Firmware/SetupString.h"
#include "Firmware/SystemTables.h"
#include "Firmware/TaskPriority.h"
#include "Record/BootRecord.h"

#include <Uefi.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qor::emu {

// The configuration of every service.
struct FirmwareConfig {
  HandleDatabaseConfig database;
  PoolConfig pool;
  TaskPriorityConfig tpl;
  HobListConfig hob;
  bool configurationTables = true;
  std::vector<EFI_GUID> preinstalled;  // protocols in the database before the boot (stand-ins)
  std::optional<PlatformInfoConfig> platformInfo;  // nullopt: not installed
  std::optional<CpuInfoConfig> cpuInfo;
  std::optional<SetupStringConfig> setupString;
};

class Firmware {
 public:
  explicit Firmware(const FirmwareConfig& config);
  ~Firmware();
  Firmware(const Firmware&) = delete;
  Firmware& operator=(const Firmware&) = delete;

  // Makes this firmware the one the image's calls reach, for the scope.
  class Activation {
   public:
    explicit Activation(Firmware& firmware) : scope_(firmware.context_) {}

   private:
    ContextScope scope_;
  };

  EFI_SYSTEM_TABLE* systemTable() { return tables_->systemTable(); }
  // The boot services table as the firmware built it (the image may change
  // what the system table points at).
  EFI_BOOT_SERVICES* bootServices() { return tables_->bootServices(); }
  EFI_HANDLE imageHandle() const { return imageHandle_; }

  // The services.
  EventLog& events() { return events_; }
  const EventLog& events() const { return events_; }
  HandleDatabase& handles() { return *database_; }
  Pool& poolService() { return *pool_; }
  CpuInfoService* cpuInfo() { return cpuInfo_.get(); }
  FirmwareContext& context() { return context_; }
  [[nodiscard]] HobListInfo hobListInfo() const;

  void setPhase(Phase phase);
  // The socket count the CPU information protocol reports from now on
  // (never more than the configured sockets).
  void setSocketCount(std::uint8_t count);

  // What happened, for the record.
  std::vector<ProtocolRecord> database() const { return database_->records(); }
  const std::vector<PoolBlock>& pool() const { return pool_->blocks(); }
  const std::vector<std::string>& faults() const { return events_.faults(); }
  EFI_TPL tpl() const { return tpl_->current(); }

  // Interfaces installed under a GUID, in database order.
  std::vector<ProtocolRecord> find(const EFI_GUID& guid) const { return database_->find(guid); }
  // True when [address, address + size) lies inside one live pool block.
  bool inLivePool(std::uintptr_t address, std::size_t size) const { return pool_->inLive(address, size); }

  void fault(std::string line) { events_.fault(std::move(line)); }

 private:
  EventLog events_;
  std::unique_ptr<HandleDatabase> database_;
  std::unique_ptr<Pool> pool_;
  std::unique_ptr<TaskPriority> tpl_;
  std::unique_ptr<HobList> hobList_;
  std::unique_ptr<SystemTables> tables_;
  std::unique_ptr<PlatformInfoService> platformInfo_;
  std::unique_ptr<CpuInfoService> cpuInfo_;
  std::unique_ptr<SetupStringService> setupString_;
  FirmwareContext context_;
  EFI_HANDLE imageHandle_ = nullptr;
  std::vector<std::unique_ptr<std::uint8_t[]>> standIns_;  // interfaces of pre-installed protocols
};

}  // namespace qor::emu
