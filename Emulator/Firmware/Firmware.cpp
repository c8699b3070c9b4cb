// Emulated UEFI firmware: tables, boot services, handle database, pool,
// TPL, HOB list, and the closed platform protocols answering from the
// scenario.
#include "Firmware/Firmware.h"

#include <Guid/GenericVariable.h>
#include <Guid/HobList.h>
#include <Pi/PiHob.h>
#include <Protocol/QorCpuVrDxe.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace qor::emu {

namespace {

Firmware* gCurrent = nullptr;

constexpr EFI_GUID kLoadedImageGuid = {0x5B1B31A1, 0x9562, 0x11D2, {0x8E, 0x3F, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};
constexpr EFI_GUID kAcpi20TableGuid = {0x8868E871, 0xE4F1, 0x11D3, {0xBC, 0x22, 0x00, 0x80, 0xC7, 0x3C, 0x88, 0x81}};
constexpr EFI_GUID kForeignHobGuid = {0x1E6E1F5C, 0x3A7B, 0x4C2D, {0x9E, 0x10, 0x55, 0xAA, 0x01, 0x02, 0x03, 0x04}};
constexpr EFI_GUID kHobList = HOB_LIST_GUID;
constexpr EFI_GUID kGenericVariable = EFI_GENERIC_VARIABLE_GUID;
constexpr EFI_GUID kPlatformInfo = PLATFORM_INFO_PROTOCOL_GUID;
constexpr EFI_GUID kCpuInfo = CPU_INFO_PROTOCOL_GUID;
constexpr EFI_GUID kSetupString = SETUP_STRING_PROTOCOL_GUID;
constexpr EFI_GUID kSetupNamespace = SETUP_STRING_NAMESPACE_GUID;

// Pool contents before the caller writes them: a recognisable pattern, the
// same for both images, so that a read of uninitialised pool shows.
constexpr std::uint8_t kPoolFill = 0xAF;
// At most this many GUID/interface pairs in one variadic install call.
constexpr std::size_t kMaxPairs = 64;

std::uint32_t crc32(const void* data, std::size_t size) {
  std::uint32_t crc = 0xFFFFFFFFu;
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  for (std::size_t i = 0; i < size; ++i) {
    crc ^= bytes[i];
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
  }
  return ~crc;
}

template <typename Table>
void sealHeader(Table& table, std::uint64_t signature) {
  table.Hdr.Signature = signature;
  table.Hdr.Revision = (2u << 16) | 70u;
  table.Hdr.HeaderSize = sizeof(Table);
  table.Hdr.CRC32 = 0;
  table.Hdr.CRC32 = crc32(&table, sizeof(Table));
}

std::string utf16ToText(const CHAR16* s, std::size_t max = 256) {
  std::string out;
  if (s == nullptr) {
    return "(null)";
  }
  for (std::size_t i = 0; i < max && s[i] != 0; ++i) {
    out.push_back(s[i] < 0x80 ? static_cast<char>(s[i]) : '?');
  }
  return out;
}

// ---------------------------------------------------------------------------
// Boot services entry points (Microsoft x64 convention).
// ---------------------------------------------------------------------------
EFI_TPL EFIAPI BsRaiseTpl(EFI_TPL newTpl) { return Firmware::current().raiseTpl(newTpl); }
VOID EFIAPI BsRestoreTpl(EFI_TPL oldTpl) { Firmware::current().restoreTpl(oldTpl); }
EFI_STATUS EFIAPI BsAllocatePool(EFI_MEMORY_TYPE type, UINTN size, VOID** buffer) {
  return Firmware::current().allocatePool(type, size, buffer);
}
EFI_STATUS EFIAPI BsFreePool(VOID* buffer) { return Firmware::current().freePool(buffer); }
EFI_STATUS EFIAPI BsLocateProtocol(EFI_GUID* protocol, VOID* registration, VOID** interface) {
  return Firmware::current().locateProtocol(protocol, registration, interface);
}
EFI_STATUS EFIAPI BsHandleProtocol(EFI_HANDLE handle, EFI_GUID* protocol, VOID** interface) {
  return Firmware::current().handleProtocol(handle, protocol, interface);
}
EFI_STATUS EFIAPI BsInstallProtocolInterface(EFI_HANDLE* handle, EFI_GUID* protocol, EFI_INTERFACE_TYPE type,
                                             VOID* interface) {
  return Firmware::current().installProtocolInterface(handle, protocol, type, interface);
}
EFI_STATUS EFIAPI BsUninstallProtocolInterface(EFI_HANDLE handle, EFI_GUID* protocol, VOID* interface) {
  return Firmware::current().uninstallProtocolInterface(handle, protocol, interface);
}

std::vector<std::pair<EFI_GUID*, VOID*>> readPairs(VA_LIST& args, bool& overlong) {
  std::vector<std::pair<EFI_GUID*, VOID*>> pairs;
  overlong = false;
  for (;;) {
    auto* guid = VA_ARG(args, EFI_GUID*);
    if (guid == nullptr) {
      break;
    }
    if (pairs.size() == kMaxPairs) {
      overlong = true;
      break;
    }
    auto* interface = VA_ARG(args, VOID*);
    pairs.emplace_back(guid, interface);
  }
  return pairs;
}

EFI_STATUS EFIAPI BsInstallMultipleProtocolInterfaces(EFI_HANDLE* handle, ...) {
  VA_LIST args;
  VA_START(args, handle);
  bool overlong = false;
  auto pairs = readPairs(args, overlong);
  VA_END(args);
  if (overlong) {
    Firmware::current().fault("InstallMultipleProtocolInterfaces: list not ended by NULL within 64 pairs");
    return EFI_INVALID_PARAMETER;
  }
  return Firmware::current().installMultiple(handle, pairs);
}

EFI_STATUS EFIAPI BsUninstallMultipleProtocolInterfaces(EFI_HANDLE handle, ...) {
  VA_LIST args;
  VA_START(args, handle);
  bool overlong = false;
  auto pairs = readPairs(args, overlong);
  VA_END(args);
  if (overlong) {
    Firmware::current().fault("UninstallMultipleProtocolInterfaces: list not ended by NULL within 64 pairs");
    return EFI_INVALID_PARAMETER;
  }
  return Firmware::current().uninstallMultiple(handle, pairs);
}

EFI_STATUS EFIAPI BsCalculateCrc32(VOID* data, UINTN size, UINT32* crc) {
  if (data == nullptr || crc == nullptr || size == 0) {
    return EFI_INVALID_PARAMETER;
  }
  *crc = crc32(data, size);
  return EFI_SUCCESS;
}
VOID EFIAPI BsCopyMem(VOID* destination, VOID* source, UINTN length) { std::memmove(destination, source, length); }
VOID EFIAPI BsSetMem(VOID* buffer, UINTN size, UINT8 value) { std::memset(buffer, value, size); }

// A member the driver never calls: answer EFI_UNSUPPORTED and record it.
template <int Member>
EFI_STATUS EFIAPI Unexpected() {
  static constexpr const char* kNames[] = {
      "BootServices.AllocatePages",       "BootServices.FreePages",
      "BootServices.GetMemoryMap",        "BootServices.CreateEvent",
      "BootServices.SetTimer",            "BootServices.WaitForEvent",
      "BootServices.SignalEvent",         "BootServices.CloseEvent",
      "BootServices.CheckEvent",          "BootServices.ReinstallProtocolInterface",
      "BootServices.RegisterProtocolNotify", "BootServices.LocateHandle",
      "BootServices.LocateDevicePath",    "BootServices.InstallConfigurationTable",
      "BootServices.LoadImage",           "BootServices.StartImage",
      "BootServices.Exit",                "BootServices.UnloadImage",
      "BootServices.ExitBootServices",    "BootServices.GetNextMonotonicCount",
      "BootServices.Stall",               "BootServices.SetWatchdogTimer",
      "BootServices.ConnectController",   "BootServices.DisconnectController",
      "BootServices.OpenProtocol",        "BootServices.CloseProtocol",
      "BootServices.OpenProtocolInformation", "BootServices.ProtocolsPerHandle",
      "BootServices.LocateHandleBuffer",  "BootServices.CreateEventEx",
      "RuntimeServices.GetTime",          "RuntimeServices.SetTime",
      "RuntimeServices.GetWakeupTime",    "RuntimeServices.SetWakeupTime",
      "RuntimeServices.SetVirtualAddressMap", "RuntimeServices.ConvertPointer",
      "RuntimeServices.GetVariable",      "RuntimeServices.GetNextVariableName",
      "RuntimeServices.SetVariable",      "RuntimeServices.GetNextHighMonotonicCount",
      "RuntimeServices.ResetSystem",      "RuntimeServices.UpdateCapsule",
      "RuntimeServices.QueryCapsuleCapabilities", "RuntimeServices.QueryVariableInfo",
      "PlatformInfo.Member0",             "PlatformInfo.Member2",
      "PlatformInfo.Member3",             "PlatformInfo.Member4",
      "PlatformInfo.Member5",             "CpuInfo.Member0",
      "SetupString.Member0",              "StandIn.Member",
  };
  static_assert(Member >= 0 && Member < static_cast<int>(std::size(kNames)));
  Firmware::current().unexpectedCall(kNames[Member]);
  return EFI_UNSUPPORTED;
}

// The stand-in goes into a member of another function type; it never reads
// its arguments, and the Microsoft x64 convention leaves their clean-up to
// the caller, so any member may point at it.
template <typename T, int Member>
T unexpected() {
  return reinterpret_cast<T>(reinterpret_cast<void*>(&Unexpected<Member>));
}

// Platform protocol members.
EFI_STATUS EFIAPI PiGetPlatformData(PLATFORM_DATA_BLOCK** dataBlock) {
  return Firmware::current().getPlatformData(dataBlock);
}
UINT8 EFIAPI PiIsFeatureSupported(UINTN featureCode) { return Firmware::current().isFeatureSupported(featureCode); }
EFI_STATUS EFIAPI CiGetCpuSummary(CPU_INFO_PROTOCOL* self, CPU_INFO_SUMMARY** summary) {
  return Firmware::current().getCpuSummary(self, summary);
}
EFI_STATUS EFIAPI CiGetSocketRecord(CPU_INFO_PROTOCOL* self, UINT32* socketIndex, UINT64 r1, UINT64 r2, UINT64 r3,
                                    CPU_INFO_SOCKET_RECORD** record) {
  return Firmware::current().getSocketRecord(self, socketIndex, r1, r2, r3, record);
}
EFI_STATUS EFIAPI SsGetString(SETUP_STRING_PROTOCOL* self, EFI_GUID* ns, CHAR16* name, UINT64 reserved, UINT16* size,
                              VOID* buffer) {
  return Firmware::current().getString(self, ns, name, reserved, size, buffer);
}

// Stand-in for a protocol already in the database before the boot: every
// member answers EFI_UNSUPPORTED and is recorded as unexpected.
constexpr std::size_t kStandInMembers = 8;

}  // namespace

// ---------------------------------------------------------------------------

Firmware& Firmware::current() {
  if (gCurrent == nullptr) {
    throw std::logic_error("no firmware is active");
  }
  return *gCurrent;
}

Firmware* Firmware::currentOrNull() { return gCurrent; }

Firmware::Activation::Activation(Firmware& firmware) {
  if (gCurrent != nullptr) {
    throw std::logic_error("a firmware is already active");
  }
  gCurrent = &firmware;
}

Firmware::Activation::~Activation() { gCurrent = nullptr; }

Firmware::Firmware(const Scenario& scenario) : scenario_(scenario), tpl_(scenario.firmware.tpl) {
  auto& bs = bootServices_;
  bs.RaiseTPL = BsRaiseTpl;
  bs.RestoreTPL = BsRestoreTpl;
  bs.AllocatePages = unexpected<EFI_ALLOCATE_PAGES, 0>();
  bs.FreePages = unexpected<EFI_FREE_PAGES, 1>();
  bs.GetMemoryMap = unexpected<EFI_GET_MEMORY_MAP, 2>();
  bs.AllocatePool = BsAllocatePool;
  bs.FreePool = BsFreePool;
  bs.CreateEvent = unexpected<EFI_CREATE_EVENT, 3>();
  bs.SetTimer = unexpected<EFI_SET_TIMER, 4>();
  bs.WaitForEvent = unexpected<EFI_WAIT_FOR_EVENT, 5>();
  bs.SignalEvent = unexpected<EFI_SIGNAL_EVENT, 6>();
  bs.CloseEvent = unexpected<EFI_CLOSE_EVENT, 7>();
  bs.CheckEvent = unexpected<EFI_CHECK_EVENT, 8>();
  bs.InstallProtocolInterface = BsInstallProtocolInterface;
  bs.ReinstallProtocolInterface = unexpected<EFI_REINSTALL_PROTOCOL_INTERFACE, 9>();
  bs.UninstallProtocolInterface = BsUninstallProtocolInterface;
  bs.HandleProtocol = BsHandleProtocol;
  bs.Reserved = nullptr;
  bs.RegisterProtocolNotify = unexpected<EFI_REGISTER_PROTOCOL_NOTIFY, 10>();
  bs.LocateHandle = unexpected<EFI_LOCATE_HANDLE, 11>();
  bs.LocateDevicePath = unexpected<EFI_LOCATE_DEVICE_PATH, 12>();
  bs.InstallConfigurationTable = unexpected<EFI_INSTALL_CONFIGURATION_TABLE, 13>();
  bs.LoadImage = unexpected<EFI_IMAGE_LOAD, 14>();
  bs.StartImage = unexpected<EFI_IMAGE_START, 15>();
  bs.Exit = unexpected<EFI_EXIT, 16>();
  bs.UnloadImage = unexpected<EFI_IMAGE_UNLOAD, 17>();
  bs.ExitBootServices = unexpected<EFI_EXIT_BOOT_SERVICES, 18>();
  bs.GetNextMonotonicCount = unexpected<EFI_GET_NEXT_MONOTONIC_COUNT, 19>();
  bs.Stall = unexpected<EFI_STALL, 20>();
  bs.SetWatchdogTimer = unexpected<EFI_SET_WATCHDOG_TIMER, 21>();
  bs.ConnectController = unexpected<EFI_CONNECT_CONTROLLER, 22>();
  bs.DisconnectController = unexpected<EFI_DISCONNECT_CONTROLLER, 23>();
  bs.OpenProtocol = unexpected<EFI_OPEN_PROTOCOL, 24>();
  bs.CloseProtocol = unexpected<EFI_CLOSE_PROTOCOL, 25>();
  bs.OpenProtocolInformation = unexpected<EFI_OPEN_PROTOCOL_INFORMATION, 26>();
  bs.ProtocolsPerHandle = unexpected<EFI_PROTOCOLS_PER_HANDLE, 27>();
  bs.LocateHandleBuffer = unexpected<EFI_LOCATE_HANDLE_BUFFER, 28>();
  bs.LocateProtocol = BsLocateProtocol;
  bs.InstallMultipleProtocolInterfaces = BsInstallMultipleProtocolInterfaces;
  bs.UninstallMultipleProtocolInterfaces = BsUninstallMultipleProtocolInterfaces;
  bs.CalculateCrc32 = BsCalculateCrc32;
  bs.CopyMem = BsCopyMem;
  bs.SetMem = BsSetMem;
  bs.CreateEventEx = unexpected<EFI_CREATE_EVENT_EX, 29>();
  sealHeader(bs, EFI_BOOT_SERVICES_SIGNATURE);

  auto& rt = runtimeServices_;
  rt.GetTime = unexpected<EFI_GET_TIME, 30>();
  rt.SetTime = unexpected<EFI_SET_TIME, 31>();
  rt.GetWakeupTime = unexpected<EFI_GET_WAKEUP_TIME, 32>();
  rt.SetWakeupTime = unexpected<EFI_SET_WAKEUP_TIME, 33>();
  rt.SetVirtualAddressMap = unexpected<EFI_SET_VIRTUAL_ADDRESS_MAP, 34>();
  rt.ConvertPointer = unexpected<EFI_CONVERT_POINTER, 35>();
  rt.GetVariable = unexpected<EFI_GET_VARIABLE, 36>();
  rt.GetNextVariableName = unexpected<EFI_GET_NEXT_VARIABLE_NAME, 37>();
  rt.SetVariable = unexpected<EFI_SET_VARIABLE, 38>();
  rt.GetNextHighMonotonicCount = unexpected<EFI_GET_NEXT_HIGH_MONO_COUNT, 39>();
  rt.ResetSystem = unexpected<EFI_RESET_SYSTEM, 40>();
  rt.UpdateCapsule = unexpected<EFI_UPDATE_CAPSULE, 41>();
  rt.QueryCapsuleCapabilities = unexpected<EFI_QUERY_CAPSULE_CAPABILITIES, 42>();
  rt.QueryVariableInfo = unexpected<EFI_QUERY_VARIABLE_INFO, 43>();
  sealHeader(rt, EFI_RUNTIME_SERVICES_SIGNATURE);

  platformInfo_.Member0 = reinterpret_cast<VOID*>(&Unexpected<44>);
  platformInfo_.GetPlatformData = PiGetPlatformData;
  platformInfo_.Member2 = reinterpret_cast<VOID*>(&Unexpected<45>);
  platformInfo_.Member3 = reinterpret_cast<VOID*>(&Unexpected<46>);
  platformInfo_.Member4 = reinterpret_cast<VOID*>(&Unexpected<47>);
  platformInfo_.Member5 = reinterpret_cast<VOID*>(&Unexpected<48>);
  platformInfo_.IsFeatureSupported = PiIsFeatureSupported;
  cpuInfo_.Member0 = reinterpret_cast<VOID*>(&Unexpected<49>);
  cpuInfo_.GetCpuSummary = CiGetCpuSummary;
  cpuInfo_.GetSocketRecord = CiGetSocketRecord;
  setupString_.Member0 = reinterpret_cast<VOID*>(&Unexpected<50>);
  setupString_.GetString = SsGetString;

  // Platform data: a zeroed block carrying only the identifier.
  platformData_.PlatformId = scenario.platform.id;
  summary_.SocketCount = static_cast<UINT8>(scenario.cpu.sockets.size());
  socketRecords_.resize(scenario.cpu.sockets.size());
  socketData_.resize(scenario.cpu.sockets.size());
  for (std::size_t i = 0; i < scenario.cpu.sockets.size(); ++i) {
    std::memset(&socketRecords_[i], 0, sizeof(CPU_INFO_SOCKET_RECORD));
    std::memset(&socketData_[i], 0, sizeof(CPU_INFO_SOCKET_DATA));
    socketData_[i].PowerRating = scenario.cpu.sockets[i].power;
    socketRecords_[i].SocketData = scenario.cpu.sockets[i].populated ? &socketData_[i] : nullptr;
  }

  buildHobList();
  buildTables();

  // The image handle carries the loaded-image protocol, as the DXE core
  // installs it before it starts an image.
  imageHandle_ = newHandle();
  standIns_.push_back(std::make_unique<std::uint8_t[]>(96));
  lookup(imageHandle_)->protocols.push_back({kLoadedImageGuid, standIns_.back().get(), "firmware"});

  installPlatformProtocols();
}

Firmware::~Firmware() = default;

void Firmware::buildHobList() {
  hobList_.clear();
  if (!scenario_.hob.list) {
    return;
  }
  std::vector<std::uint8_t> bytes;
  auto append = [&](const void* data, std::size_t size) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    bytes.insert(bytes.end(), p, p + size);
  };
  auto header = [](std::uint16_t type, std::uint16_t length) {
    EFI_HOB_GENERIC_HEADER h{};
    h.HobType = type;
    h.HobLength = length;
    return h;
  };
  auto guidHob = [&](const EFI_GUID& name, std::uint64_t item, std::uint16_t length) {
    EFI_HOB_GUID_TYPE hob{};
    hob.Header = header(EFI_HOB_TYPE_GUID_EXTENSION, length);
    hob.Name = name;
    std::vector<std::uint8_t> body(std::max<std::size_t>(length, sizeof(hob) + 8), 0);
    std::memcpy(body.data(), &hob, sizeof(hob));
    std::memcpy(body.data() + sizeof(hob), &item, sizeof(item));
    // A short length is what the HOB claims; the bytes after it still follow
    // so that a reader that honours the length sees the next HOB there.
    body.resize(length);
    append(body.data(), body.size());
  };

  // The handoff HOB first; its end-of-list address is patched below.
  EFI_HOB_HANDOFF_INFO_TABLE phit{};
  phit.Header = header(EFI_HOB_TYPE_HANDOFF, sizeof(phit));
  phit.Version = EFI_HOB_HANDOFF_TABLE_VERSION;
  phit.BootMode = 0;  // full configuration
  phit.EfiMemoryTop = 0x7F000000;
  phit.EfiMemoryBottom = 0x7E000000;
  phit.EfiFreeMemoryTop = 0x7EF00000;
  phit.EfiFreeMemoryBottom = 0x7E100000;
  append(&phit, sizeof(phit));

  EFI_HOB_RESOURCE_DESCRIPTOR resource{};
  resource.Header = header(EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, sizeof(resource));
  resource.ResourceType = 0;  // system memory
  resource.ResourceAttribute = 0x07;
  resource.PhysicalStart = 0x00100000;
  resource.ResourceLength = 0x7FF00000;
  append(&resource, sizeof(resource));

  EFI_HOB_MEMORY_ALLOCATION allocation{};
  allocation.Header = header(EFI_HOB_TYPE_MEMORY_ALLOCATION, sizeof(allocation));
  allocation.AllocDescriptor.MemoryBaseAddress = 0x7EF00000;
  allocation.AllocDescriptor.MemoryLength = 0x00100000;
  allocation.AllocDescriptor.MemoryType = EfiBootServicesData;
  append(&allocation, sizeof(allocation));

  EFI_HOB_FIRMWARE_VOLUME fv{};
  fv.Header = header(EFI_HOB_TYPE_FV, sizeof(fv));
  fv.BaseAddress = 0xFF800000;
  fv.Length = 0x00800000;
  append(&fv, sizeof(fv));

  EFI_HOB_CPU cpu{};
  cpu.Header = header(EFI_HOB_TYPE_CPU, sizeof(cpu));
  cpu.SizeOfMemorySpace = 46;
  cpu.SizeOfIoSpace = 16;
  append(&cpu, sizeof(cpu));

  if (scenario_.hob.zeroLengthBefore) {
    auto zero = header(EFI_HOB_TYPE_MEMORY_ALLOCATION, 0);
    append(&zero, sizeof(zero));
  }
  if (scenario_.hob.foreignGuidBefore) {
    guidHob(kForeignHobGuid, 0x1234, 32);
  }
  if (scenario_.hob.debugLevel) {
    guidHob(kGenericVariable, *scenario_.hob.debugLevel, scenario_.hob.debugLevelHobLength.value_or(32));
  }
  const std::size_t endOffset = bytes.size();
  if (scenario_.hob.end) {
    auto end = header(EFI_HOB_TYPE_END_OF_HOB_LIST, sizeof(EFI_HOB_GENERIC_HEADER));
    append(&end, sizeof(end));
  }
  // Room after the list, so a walk without an end HOB reads zeros of this
  // buffer rather than whatever follows it.
  bytes.resize(bytes.size() + 64, 0);

  hobList_.resize((bytes.size() + 7) / 8);
  std::memcpy(hobList_.data(), bytes.data(), bytes.size());
  auto* head = reinterpret_cast<EFI_HOB_HANDOFF_INFO_TABLE*>(hobList_.data());
  head->EfiEndOfHobList = reinterpret_cast<std::uintptr_t>(hobList_.data()) + endOffset;
}

void Firmware::buildTables() {
  configurationTables_.clear();
  if (scenario_.firmware.configurationTables) {
    acpiStandIn_.assign(36, 0);
    std::memcpy(acpiStandIn_.data(), "RSD PTR ", 8);
    configurationTables_.push_back({kAcpi20TableGuid, acpiStandIn_.data()});
    if (scenario_.hob.list) {
      configurationTables_.push_back({kHobList, hobList_.data()});
    }
  }
  systemTable_.FirmwareVendor = vendor_.data();
  systemTable_.FirmwareRevision = 0x00010000;
  systemTable_.RuntimeServices = &runtimeServices_;
  systemTable_.BootServices = &bootServices_;
  systemTable_.NumberOfTableEntries = configurationTables_.size();
  systemTable_.ConfigurationTable = configurationTables_.empty() ? nullptr : configurationTables_.data();
  sealHeader(systemTable_, EFI_SYSTEM_TABLE_SIGNATURE);
}

void Firmware::installPlatformProtocols() {
  auto installOnNewHandle = [&](const EFI_GUID& guid, VOID* interface) {
    EFI_HANDLE h = newHandle();
    lookup(h)->protocols.push_back({guid, interface, "firmware"});
  };
  if (scenario_.platform.present) {
    installOnNewHandle(kPlatformInfo, &platformInfo_);
  }
  if (scenario_.cpu.present) {
    installOnNewHandle(kCpuInfo, &cpuInfo_);
  }
  if (scenario_.setup.present) {
    installOnNewHandle(kSetupString, &setupString_);
  }
  for (const auto& guid : scenario_.firmware.installed) {
    auto block = std::make_unique<std::uint8_t[]>(kStandInMembers * sizeof(void*));
    auto* members = reinterpret_cast<void**>(block.get());
    for (std::size_t i = 0; i < kStandInMembers; ++i) {
      members[i] = reinterpret_cast<void*>(&Unexpected<51>);
    }
    installOnNewHandle(guid, block.get());
    standIns_.push_back(std::move(block));
  }
}

EFI_HANDLE Firmware::newHandle() {
  auto handle = std::make_unique<Handle>();
  handle->index = handles_.size() + 1;
  handles_.push_back(std::move(handle));
  return handles_.back().get();
}

Firmware::Handle* Firmware::lookup(EFI_HANDLE handle) {
  for (auto& h : handles_) {
    if (h.get() == handle && !h->removed) {
      return h.get();
    }
  }
  return nullptr;
}

std::optional<EFI_STATUS> Firmware::injected(const std::string& target, const EFI_GUID* guid) {
  const std::uint64_t n = ++callCounts_[target];
  for (const auto& f : scenario_.faults.statuses) {
    if (f.target != target) {
      continue;
    }
    if (f.guid && (guid == nullptr || !(*f.guid == *guid))) {
      continue;
    }
    if (f.guid) {
      // Count the calls of this GUID only.
      const std::uint64_t m = ++callCounts_[target + "/" + guidText(*f.guid)];
      if (f.call == 0 || f.call == m) {
        return f.status;
      }
      continue;
    }
    if (f.call == 0 || f.call == n) {
      return f.status;
    }
  }
  return std::nullopt;
}

std::vector<ProtocolRecord> Firmware::database() const {
  std::vector<ProtocolRecord> out;
  for (const auto& h : handles_) {
    if (h->removed) {
      continue;
    }
    for (const auto& p : h->protocols) {
      ProtocolRecord r;
      r.handleIndex = h->index;
      r.handle = reinterpret_cast<std::uintptr_t>(h.get());
      r.guid = p.guid;
      r.interface = reinterpret_cast<std::uintptr_t>(p.interface);
      r.installedBy = p.installedBy;
      r.onImageHandle = h.get() == imageHandle_;
      out.push_back(r);
    }
  }
  return out;
}

std::vector<ProtocolRecord> Firmware::find(const EFI_GUID& guid) const {
  std::vector<ProtocolRecord> out;
  for (const auto& r : database()) {
    if (r.guid == guid) {
      out.push_back(r);
    }
  }
  return out;
}

bool Firmware::inLivePool(std::uintptr_t address, std::size_t size) const {
  auto it = livePool_.upper_bound(address);
  if (it == livePool_.begin()) {
    return false;
  }
  --it;
  const auto& block = poolRecords_[livePoolRecord_.at(it->first)];
  return address >= block.address && address + size <= block.address + block.size;
}

void Firmware::setSocketCount(std::uint8_t count) {
  summary_.SocketCount = static_cast<UINT8>(std::min<std::size_t>(count, socketRecords_.size()));
  log(fmt::format("CPU information now reports {} sockets", summary_.SocketCount));
}

// --- TPL --------------------------------------------------------------------

EFI_TPL Firmware::raiseTpl(EFI_TPL newTpl) {
  const EFI_TPL old = tpl_;
  if (newTpl < old) {
    fault(fmt::format("RaiseTPL({}) below the current level {}", newTpl, old));
  }
  if (newTpl > TPL_HIGH_LEVEL) {
    fault(fmt::format("RaiseTPL({}) above TPL_HIGH_LEVEL", newTpl));
  }
  tpl_ = newTpl;
  log(fmt::format("RaiseTPL({}) -> {}", newTpl, old));
  return old;
}

void Firmware::restoreTpl(EFI_TPL oldTpl) {
  if (oldTpl > tpl_) {
    fault(fmt::format("RestoreTPL({}) above the current level {}", oldTpl, tpl_));
  }
  tpl_ = oldTpl;
  log(fmt::format("RestoreTPL({})", oldTpl));
}

// --- Pool -------------------------------------------------------------------

EFI_STATUS Firmware::allocatePool(EFI_MEMORY_TYPE type, UINTN size, VOID** buffer) {
  const std::uint64_t serial = ++poolSerial_;
  if (buffer == nullptr) {
    log(fmt::format("AllocatePool({}, {}) -> EFI_INVALID_PARAMETER", static_cast<unsigned>(type), size));
    return EFI_INVALID_PARAMETER;
  }
  if (auto status = injected("BootServices.AllocatePool")) {
    log(fmt::format("AllocatePool({}, {}) -> {} (injected)", static_cast<unsigned>(type), size, statusName(*status)));
    return *status;
  }
  if (scenario_.faults.poolFailAt != 0 && serial == scenario_.faults.poolFailAt) {
    log(fmt::format("AllocatePool({}, {}) -> EFI_OUT_OF_RESOURCES (allocation {} fails)", static_cast<unsigned>(type),
                    size, serial));
    return EFI_OUT_OF_RESOURCES;
  }
  if (static_cast<unsigned>(type) >= EfiMaxMemoryType || type == EfiConventionalMemory) {
    log(fmt::format("AllocatePool({}, {}) -> EFI_INVALID_PARAMETER", static_cast<unsigned>(type), size));
    return EFI_INVALID_PARAMETER;
  }
  if (size > (1u << 24)) {
    log(fmt::format("AllocatePool({}, {}) -> EFI_OUT_OF_RESOURCES", static_cast<unsigned>(type), size));
    return EFI_OUT_OF_RESOURCES;
  }
  // A zero-byte request still gets a unique address.
  auto memory = std::make_unique<std::uint8_t[]>(std::max<std::size_t>(size, 1));
  std::memset(memory.get(), kPoolFill, std::max<std::size_t>(size, 1));
  const auto address = reinterpret_cast<std::uintptr_t>(memory.get());
  PoolBlock record;
  record.serial = serial;
  record.address = address;
  record.size = size;
  record.type = type;
  record.phase = phase_;
  livePoolRecord_[address] = poolRecords_.size();
  poolRecords_.push_back(record);
  livePool_[address] = std::move(memory);
  *buffer = reinterpret_cast<VOID*>(address);
  log(fmt::format("AllocatePool({}, {}) -> EFI_SUCCESS #{}", static_cast<unsigned>(type), size, serial));
  return EFI_SUCCESS;
}

EFI_STATUS Firmware::freePool(VOID* buffer) {
  const auto address = reinterpret_cast<std::uintptr_t>(buffer);
  if (auto status = injected("BootServices.FreePool")) {
    log(fmt::format("FreePool -> {} (injected)", statusName(*status)));
    return *status;
  }
  auto it = livePool_.find(address);
  if (it == livePool_.end()) {
    const bool freedBefore = std::any_of(poolRecords_.begin(), poolRecords_.end(),
                                         [&](const PoolBlock& b) { return b.freed && b.address == address; });
    fault(freedBefore ? fmt::format("FreePool({:#x}): pool freed twice", address)
                      : fmt::format("FreePool({:#x}): pool that was never allocated", address));
    log("FreePool -> EFI_INVALID_PARAMETER");
    return EFI_INVALID_PARAMETER;
  }
  const std::size_t index = livePoolRecord_.at(address);
  poolRecords_[index].freed = true;
  livePoolRecord_.erase(address);
  livePool_.erase(it);
  log(fmt::format("FreePool(#{}) -> EFI_SUCCESS", poolRecords_[index].serial));
  return EFI_SUCCESS;
}

// --- Handle database --------------------------------------------------------

EFI_STATUS Firmware::locateProtocol(EFI_GUID* protocol, VOID* registration, VOID** interface) {
  (void)registration;
  if (protocol == nullptr || interface == nullptr) {
    log("LocateProtocol -> EFI_INVALID_PARAMETER");
    return EFI_INVALID_PARAMETER;
  }
  if (auto status = injected("BootServices.LocateProtocol", protocol)) {
    *interface = nullptr;
    log(fmt::format("LocateProtocol({}) -> {} (injected)", guidName(*protocol), statusName(*status)));
    return *status;
  }
  for (const auto& h : handles_) {
    if (h->removed) {
      continue;
    }
    for (const auto& p : h->protocols) {
      if (p.guid == *protocol) {
        *interface = p.interface;
        log(fmt::format("LocateProtocol({}) -> EFI_SUCCESS", guidName(*protocol)));
        return EFI_SUCCESS;
      }
    }
  }
  *interface = nullptr;
  log(fmt::format("LocateProtocol({}) -> EFI_NOT_FOUND", guidName(*protocol)));
  return EFI_NOT_FOUND;
}

EFI_STATUS Firmware::handleProtocol(EFI_HANDLE handle, EFI_GUID* protocol, VOID** interface) {
  if (protocol == nullptr || interface == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  Handle* h = lookup(handle);
  if (h == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  for (const auto& p : h->protocols) {
    if (p.guid == *protocol) {
      *interface = p.interface;
      return EFI_SUCCESS;
    }
  }
  *interface = nullptr;
  return EFI_UNSUPPORTED;
}

EFI_STATUS Firmware::installProtocolInterface(EFI_HANDLE* handle, EFI_GUID* protocol, EFI_INTERFACE_TYPE type,
                                              VOID* interface) {
  if (type != EFI_NATIVE_INTERFACE) {
    return EFI_INVALID_PARAMETER;
  }
  return installMultiple(handle, {{protocol, interface}});
}

EFI_STATUS Firmware::uninstallProtocolInterface(EFI_HANDLE handle, EFI_GUID* protocol, VOID* interface) {
  return uninstallMultiple(handle, {{protocol, interface}});
}

EFI_STATUS Firmware::installMultiple(EFI_HANDLE* handle, const std::vector<std::pair<EFI_GUID*, VOID*>>& pairs) {
  auto describe = [&] {
    std::string list;
    for (const auto& [guid, iface] : pairs) {
      list += (list.empty() ? "" : ", ") + (guid != nullptr ? guidName(*guid) : std::string("NULL"));
    }
    return list;
  };
  if (handle == nullptr) {
    log(fmt::format("InstallMultipleProtocolInterfaces(NULL, {}) -> EFI_INVALID_PARAMETER", describe()));
    return EFI_INVALID_PARAMETER;
  }
  if (auto status = injected("BootServices.InstallMultipleProtocolInterfaces")) {
    log(fmt::format("InstallMultipleProtocolInterfaces({}) -> {} (injected)", describe(), statusName(*status)));
    return *status;
  }
  Handle* target = nullptr;
  if (*handle != nullptr) {
    target = lookup(*handle);
    if (target == nullptr) {
      log(fmt::format("InstallMultipleProtocolInterfaces({}) -> EFI_INVALID_PARAMETER (no such handle)", describe()));
      return EFI_INVALID_PARAMETER;
    }
  }
  // Refuse a GUID already on the handle, or given twice: nothing is installed.
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    const EFI_GUID* guid = pairs[i].first;
    bool duplicate = false;
    if (target != nullptr) {
      duplicate = std::any_of(target->protocols.begin(), target->protocols.end(),
                              [&](const ProtocolEntry& p) { return p.guid == *guid; });
    }
    for (std::size_t j = 0; j < i && !duplicate; ++j) {
      duplicate = *pairs[j].first == *guid;
    }
    if (duplicate) {
      log(fmt::format("InstallMultipleProtocolInterfaces({}) -> EFI_INVALID_PARAMETER ({} already on the handle)",
                      describe(), guidName(*guid)));
      return EFI_INVALID_PARAMETER;
    }
  }
  if (target == nullptr) {
    *handle = newHandle();
    target = lookup(*handle);
  }
  for (const auto& [guid, iface] : pairs) {
    target->protocols.push_back({*guid, iface, "image"});
  }
  log(fmt::format("InstallMultipleProtocolInterfaces(handle {}, {}) -> EFI_SUCCESS", target->index, describe()));
  return EFI_SUCCESS;
}

EFI_STATUS Firmware::uninstallMultiple(EFI_HANDLE handle, const std::vector<std::pair<EFI_GUID*, VOID*>>& pairs) {
  if (auto status = injected("BootServices.UninstallMultipleProtocolInterfaces")) {
    log(fmt::format("UninstallMultipleProtocolInterfaces -> {} (injected)", statusName(*status)));
    return *status;
  }
  Handle* target = lookup(handle);
  if (target == nullptr) {
    log("UninstallMultipleProtocolInterfaces -> EFI_INVALID_PARAMETER (no such handle)");
    return EFI_INVALID_PARAMETER;
  }
  // Every pair must be present with that interface, or nothing is removed.
  auto& ps = target->protocols;
  auto entryOf = [&](const std::pair<EFI_GUID*, VOID*>& pair) {
    return std::find_if(ps.begin(), ps.end(),
                        [&](const ProtocolEntry& p) { return p.guid == *pair.first && p.interface == pair.second; });
  };
  for (const auto& pair : pairs) {
    if (entryOf(pair) == ps.end()) {
      log(fmt::format("UninstallMultipleProtocolInterfaces({}) -> EFI_INVALID_PARAMETER", guidName(*pair.first)));
      return EFI_INVALID_PARAMETER;
    }
  }
  std::string list;
  for (const auto& pair : pairs) {
    ps.erase(entryOf(pair));
    list += (list.empty() ? "" : ", ") + guidName(*pair.first);
  }
  if (target->protocols.empty()) {
    target->removed = true;
  }
  log(fmt::format("UninstallMultipleProtocolInterfaces(handle {}, {}) -> EFI_SUCCESS", target->index, list));
  return EFI_SUCCESS;
}

void Firmware::unexpectedCall(const char* member) {
  fault(fmt::format("unexpected call of {}", member));
  log(fmt::format("{} -> EFI_UNSUPPORTED (not provided)", member));
}

// --- Platform protocols -----------------------------------------------------

EFI_STATUS Firmware::getPlatformData(PLATFORM_DATA_BLOCK** dataBlock) {
  if (auto status = injected("PlatformInfo.GetPlatformData")) {
    log(fmt::format("PlatformInfo.GetPlatformData -> {} (injected)", statusName(*status)));
    return *status;
  }
  if (dataBlock == nullptr) {
    log("PlatformInfo.GetPlatformData -> EFI_INVALID_PARAMETER");
    return EFI_INVALID_PARAMETER;
  }
  if (!scenario_.platform.dataBlock) {
    log("PlatformInfo.GetPlatformData -> EFI_NOT_FOUND (no data block)");
    return EFI_NOT_FOUND;
  }
  *dataBlock = &platformData_;
  log(fmt::format("PlatformInfo.GetPlatformData -> EFI_SUCCESS (PlatformId {:#06x})", platformData_.PlatformId));
  return EFI_SUCCESS;
}

UINT8 Firmware::isFeatureSupported(UINTN featureCode) {
  const UINT8 answer = featureCode == PLATFORM_FEATURE_CPU_VR ? scenario_.platform.vrFeature : 0;
  log(fmt::format("PlatformInfo.IsFeatureSupported({}) -> {}", featureCode, answer));
  return answer;
}

EFI_STATUS Firmware::getCpuSummary(CPU_INFO_PROTOCOL* self, CPU_INFO_SUMMARY** summary) {
  if (self != &cpuInfo_) {
    fault("CpuInfo.GetCpuSummary called with another interface pointer");
  }
  if (auto status = injected("CpuInfo.GetCpuSummary")) {
    log(fmt::format("CpuInfo.GetCpuSummary -> {} (injected)", statusName(*status)));
    return *status;
  }
  if (summary == nullptr) {
    log("CpuInfo.GetCpuSummary -> EFI_INVALID_PARAMETER");
    return EFI_INVALID_PARAMETER;
  }
  if (!scenario_.cpu.summary) {
    *summary = nullptr;
    log("CpuInfo.GetCpuSummary -> EFI_SUCCESS (NULL summary)");
    return EFI_SUCCESS;
  }
  *summary = &summary_;
  log(fmt::format("CpuInfo.GetCpuSummary -> EFI_SUCCESS (SocketCount {})", summary_.SocketCount));
  return EFI_SUCCESS;
}

EFI_STATUS Firmware::getSocketRecord(CPU_INFO_PROTOCOL* self, UINT32* socketIndex, UINT64 r1, UINT64 r2, UINT64 r3,
                                     CPU_INFO_SOCKET_RECORD** record) {
  if (self != &cpuInfo_) {
    fault("CpuInfo.GetSocketRecord called with another interface pointer");
  }
  if (r1 != 0 || r2 != 0 || r3 != 0) {
    fault(fmt::format("CpuInfo.GetSocketRecord reserved arguments {:#x} {:#x} {:#x} are not zero", r1, r2, r3));
  }
  if (socketIndex == nullptr || record == nullptr) {
    log("CpuInfo.GetSocketRecord -> EFI_INVALID_PARAMETER");
    return EFI_INVALID_PARAMETER;
  }
  const UINT32 index = *socketIndex;
  if (auto status = injected("CpuInfo.GetSocketRecord")) {
    log(fmt::format("CpuInfo.GetSocketRecord({}) -> {} (injected)", index, statusName(*status)));
    return *status;
  }
  if (index >= socketRecords_.size()) {
    log(fmt::format("CpuInfo.GetSocketRecord({}) -> EFI_NOT_FOUND", index));
    return EFI_NOT_FOUND;
  }
  if (!scenario_.cpu.sockets[index].record) {
    *record = nullptr;
    log(fmt::format("CpuInfo.GetSocketRecord({}) -> EFI_SUCCESS (NULL record)", index));
    return EFI_SUCCESS;
  }
  *record = &socketRecords_[index];
  log(fmt::format("CpuInfo.GetSocketRecord({}) -> EFI_SUCCESS ({})", index,
                  socketRecords_[index].SocketData != nullptr
                      ? fmt::format("PowerRating {}", socketData_[index].PowerRating)
                      : std::string("empty socket")));
  return EFI_SUCCESS;
}

EFI_STATUS Firmware::getString(SETUP_STRING_PROTOCOL* self, EFI_GUID* ns, CHAR16* name, UINT64 reserved,
                               UINT16* size, VOID* buffer) {
  if (self != &setupString_) {
    fault("SetupString.GetString called with another interface pointer");
  }
  if (reserved != 0) {
    fault(fmt::format("SetupString.GetString fourth argument {:#x} is not zero", reserved));
  }
  const std::uint64_t call = ++getStringCalls_;
  if (ns == nullptr || name == nullptr || size == nullptr) {
    log("SetupString.GetString -> EFI_INVALID_PARAMETER");
    return EFI_INVALID_PARAMETER;
  }
  const std::string nameText = utf16ToText(name);
  const UINT16 offered = *size;
  if (auto status = injected("SetupString.GetString")) {
    log(fmt::format("SetupString.GetString({}, size {}) -> {} (injected)", nameText, offered, statusName(*status)));
    return *status;
  }
  if (!(*ns == kSetupNamespace) || nameText != "ProcPwrPerf" || !scenario_.setup.procPwrPerf) {
    log(fmt::format("SetupString.GetString({}, size {}) -> EFI_NOT_FOUND", nameText, offered));
    return EFI_NOT_FOUND;
  }
  std::vector<std::uint8_t> value = *scenario_.setup.procPwrPerf;
  if (call > 1 && scenario_.faults.setupSizeAfterFirstRead) {
    const std::size_t n = *scenario_.faults.setupSizeAfterFirstRead;
    std::vector<std::uint8_t> changed(n, 0);
    for (std::size_t i = 0; i < n && !value.empty(); ++i) {
      changed[i] = value[i % value.size()];
    }
    value = std::move(changed);
  }
  if (value.size() > offered) {
    *size = static_cast<UINT16>(value.size());
    log(fmt::format("SetupString.GetString({}, size {}) -> EFI_BUFFER_TOO_SMALL (needs {})", nameText, offered,
                    value.size()));
    return EFI_BUFFER_TOO_SMALL;
  }
  if (buffer == nullptr && !value.empty()) {
    log("SetupString.GetString -> EFI_INVALID_PARAMETER (NULL buffer)");
    return EFI_INVALID_PARAMETER;
  }
  if (!value.empty()) {
    std::memcpy(buffer, value.data(), value.size());
  }
  *size = scenario_.faults.setupReportedSize.value_or(static_cast<UINT16>(value.size()));
  const EFI_STATUS status = scenario_.faults.setupSuccessStatus;
  log(fmt::format("SetupString.GetString({}, size {}) -> {} ({} bytes)", nameText, offered, statusName(status), *size));
  return status;
}

}  // namespace qor::emu
