// The emulated UEFI firmware a driver image boots on: system table, boot
// services with a handle database, pool with accounting and failure
// injection, task priority levels, the configuration table with the HOB
// list, and the three closed platform protocols answering from a scenario.
#pragma once

#include "Scenario/Scenario.h"

#include <Uefi.h>
#include <Protocol/CpuInfo.h>
#include <Protocol/PlatformInfo.h>
#include <Protocol/SetupString.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace qor::emu {

// One pool allocation, kept after it is freed.
struct PoolBlock {
  std::uint64_t serial = 0;  // allocation number, from 1
  std::uintptr_t address = 0;
  std::size_t size = 0;
  EFI_MEMORY_TYPE type = EfiBootServicesData;
  bool freed = false;
  std::string phase;  // "entry" or "consumer"
};

// One protocol interface in the handle database.
struct ProtocolRecord {
  std::size_t handleIndex = 0;  // handles numbered in creation order, from 1
  std::uintptr_t handle = 0;
  EFI_GUID guid{};
  std::uintptr_t interface = 0;
  std::string installedBy;      // "firmware" or "image"
  bool onImageHandle = false;
};

class Firmware {
 public:
  explicit Firmware(const Scenario& scenario);
  ~Firmware();
  Firmware(const Firmware&) = delete;
  Firmware& operator=(const Firmware&) = delete;

  // The firmware the image is currently calling; set while a boot runs.
  static Firmware& current();
  static Firmware* currentOrNull();
  class Activation {
   public:
    explicit Activation(Firmware& firmware);
    ~Activation();
    Activation(const Activation&) = delete;
    Activation& operator=(const Activation&) = delete;
  };

  EFI_SYSTEM_TABLE* systemTable() { return &systemTable_; }
  EFI_HANDLE imageHandle() const { return imageHandle_; }

  // "entry" while the image's entry runs, "consumer" afterwards.
  void setPhase(std::string phase) {
    phase_ = std::move(phase);
    calls_.push_back("== " + phase_);
  }
  // The socket count the CPU information protocol reports from now on
  // (never more than the scenario's sockets).
  void setSocketCount(std::uint8_t count);
  const std::string& phase() const { return phase_; }

  // What happened, for the report.
  std::vector<ProtocolRecord> database() const;
  const std::vector<PoolBlock>& pool() const { return poolRecords_; }
  const std::vector<std::string>& calls() const { return calls_; }
  const std::vector<std::string>& faults() const { return faults_; }
  EFI_TPL tpl() const { return tpl_; }

  // Interfaces installed under a GUID, in database order.
  std::vector<ProtocolRecord> find(const EFI_GUID& guid) const;
  // True when [address, address + size) lies inside one live pool block.
  bool inLivePool(std::uintptr_t address, std::size_t size) const;

  // Boot services, called through the table by the image.
  EFI_TPL raiseTpl(EFI_TPL newTpl);
  void restoreTpl(EFI_TPL oldTpl);
  EFI_STATUS allocatePool(EFI_MEMORY_TYPE type, UINTN size, VOID** buffer);
  EFI_STATUS freePool(VOID* buffer);
  EFI_STATUS locateProtocol(EFI_GUID* protocol, VOID* registration, VOID** interface);
  EFI_STATUS handleProtocol(EFI_HANDLE handle, EFI_GUID* protocol, VOID** interface);
  EFI_STATUS installProtocolInterface(EFI_HANDLE* handle, EFI_GUID* protocol, EFI_INTERFACE_TYPE type, VOID* interface);
  EFI_STATUS uninstallProtocolInterface(EFI_HANDLE handle, EFI_GUID* protocol, VOID* interface);
  EFI_STATUS installMultiple(EFI_HANDLE* handle, const std::vector<std::pair<EFI_GUID*, VOID*>>& pairs);
  EFI_STATUS uninstallMultiple(EFI_HANDLE handle, const std::vector<std::pair<EFI_GUID*, VOID*>>& pairs);
  void unexpectedCall(const char* member);

  // Platform protocols.
  EFI_STATUS getPlatformData(PLATFORM_DATA_BLOCK** dataBlock);
  UINT8 isFeatureSupported(UINTN featureCode);
  EFI_STATUS getCpuSummary(CPU_INFO_PROTOCOL* self, CPU_INFO_SUMMARY** summary);
  EFI_STATUS getSocketRecord(CPU_INFO_PROTOCOL* self, UINT32* socketIndex, UINT64 r1, UINT64 r2, UINT64 r3,
                             CPU_INFO_SOCKET_RECORD** record);
  EFI_STATUS getString(SETUP_STRING_PROTOCOL* self, EFI_GUID* ns, CHAR16* name, UINT64 reserved, UINT16* size,
                       VOID* buffer);

  void log(std::string line) { calls_.push_back(std::move(line)); }
  void fault(std::string line) { faults_.push_back(std::move(line)); }

 private:
  struct ProtocolEntry {
    EFI_GUID guid{};
    VOID* interface = nullptr;
    std::string installedBy;
  };
  struct Handle {
    std::size_t index = 0;
    std::vector<ProtocolEntry> protocols;
    bool removed = false;
  };

  Handle* lookup(EFI_HANDLE handle);
  EFI_HANDLE newHandle();
  // The status a fault of the scenario makes this call answer, if any.
  std::optional<EFI_STATUS> injected(const std::string& target, const EFI_GUID* guid = nullptr);
  void buildHobList();
  void buildTables();
  void installPlatformProtocols();

  const Scenario& scenario_;
  std::string phase_ = "entry";
  EFI_TPL tpl_;

  EFI_SYSTEM_TABLE systemTable_{};
  EFI_BOOT_SERVICES bootServices_{};
  EFI_RUNTIME_SERVICES runtimeServices_{};
  std::vector<EFI_CONFIGURATION_TABLE> configurationTables_;
  std::vector<std::uint64_t> hobList_;
  std::vector<std::uint8_t> acpiStandIn_;
  std::u16string vendor_ = u"QorCpuVr emulated firmware";

  std::vector<std::unique_ptr<Handle>> handles_;
  EFI_HANDLE imageHandle_ = nullptr;
  std::vector<std::unique_ptr<std::uint8_t[]>> standIns_;  // interfaces of pre-installed protocols

  std::map<std::uintptr_t, std::unique_ptr<std::uint8_t[]>> livePool_;
  std::map<std::uintptr_t, std::size_t> livePoolRecord_;  // address -> index in poolRecords_
  std::vector<PoolBlock> poolRecords_;
  std::uint64_t poolSerial_ = 0;

  std::map<std::string, std::uint64_t> callCounts_;
  std::vector<std::string> calls_;
  std::vector<std::string> faults_;

  // Platform protocol data.
  PLATFORM_INFO_PROTOCOL platformInfo_{};
  CPU_INFO_PROTOCOL cpuInfo_{};
  SETUP_STRING_PROTOCOL setupString_{};
  PLATFORM_DATA_BLOCK platformData_{};
  CPU_INFO_SUMMARY summary_{};
  std::vector<CPU_INFO_SOCKET_RECORD> socketRecords_;
  std::vector<CPU_INFO_SOCKET_DATA> socketData_;
  std::uint64_t getStringCalls_ = 0;
};

}  // namespace qor::emu
