// The system table, boot services, runtime services and configuration table.
#include "Firmware/SystemTables.h"

#include "Firmware/Context.h"
#include "Firmware/HandleDatabase.h"
#include "Firmware/Pool.h"
#include "Firmware/TaskPriority.h"

#include <Guid/HobList.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace qor::emu {

namespace {

// Builds the UEFI tables that an image under emulation is handed, and the functions their members
// point to. The constructor fills the boot services, then the runtime services, then the
// configuration table, and last the system table that points to all three. Each table is sealed
// with a CRC32 once its members are final, so a later change to a member would leave its header
// wrong. A call from the image lands in a Bs function, which in most cases goes through serve() to
// the handle database, pool or task priority of the active firmware context.
constexpr EFI_GUID kAcpi20TableGuid = {0x8868E871, 0xE4F1, 0x11D3, {0xBC, 0x22, 0x00, 0x80, 0xC7, 0x3C, 0x88, 0x81}};
constexpr EFI_GUID kHobList = HOB_LIST_GUID;

// At most this many GUID/interface pairs in one variadic install call.
constexpr std::size_t kMaxPairs = 64;

// These names are arrays rather than literals because a string literal cannot be a template
// argument, and unexpectedMember takes the name as one. provideOnly() also cuts the
// "BootServices." prefix off by its length, so a boot service name has to keep that prefix
// exactly.
constexpr char kBootServicesRaiseTpl[] = "BootServices.RaiseTPL";
constexpr char kBootServicesRestoreTpl[] = "BootServices.RestoreTPL";
constexpr char kBootServicesAllocatePool[] = "BootServices.AllocatePool";
constexpr char kBootServicesFreePool[] = "BootServices.FreePool";
constexpr char kBootServicesInstallProtocolInterface[] = "BootServices.InstallProtocolInterface";
constexpr char kBootServicesUninstallProtocolInterface[] = "BootServices.UninstallProtocolInterface";
constexpr char kBootServicesHandleProtocol[] = "BootServices.HandleProtocol";
constexpr char kBootServicesLocateProtocol[] = "BootServices.LocateProtocol";
constexpr char kBootServicesInstallMultipleProtocolInterfaces[] = "BootServices.InstallMultipleProtocolInterfaces";
constexpr char kBootServicesUninstallMultipleProtocolInterfaces[] = "BootServices.UninstallMultipleProtocolInterfaces";
constexpr char kBootServicesCalculateCrc32[] = "BootServices.CalculateCrc32";
constexpr char kBootServicesCopyMem[] = "BootServices.CopyMem";
constexpr char kBootServicesSetMem[] = "BootServices.SetMem";
constexpr char kBootServicesAllocatePages[] = "BootServices.AllocatePages";
constexpr char kBootServicesFreePages[] = "BootServices.FreePages";
constexpr char kBootServicesGetMemoryMap[] = "BootServices.GetMemoryMap";
constexpr char kBootServicesCreateEvent[] = "BootServices.CreateEvent";
constexpr char kBootServicesSetTimer[] = "BootServices.SetTimer";
constexpr char kBootServicesWaitForEvent[] = "BootServices.WaitForEvent";
constexpr char kBootServicesSignalEvent[] = "BootServices.SignalEvent";
constexpr char kBootServicesCloseEvent[] = "BootServices.CloseEvent";
constexpr char kBootServicesCheckEvent[] = "BootServices.CheckEvent";
constexpr char kBootServicesReinstallProtocolInterface[] = "BootServices.ReinstallProtocolInterface";
constexpr char kBootServicesRegisterProtocolNotify[] = "BootServices.RegisterProtocolNotify";
constexpr char kBootServicesLocateHandle[] = "BootServices.LocateHandle";
constexpr char kBootServicesLocateDevicePath[] = "BootServices.LocateDevicePath";
constexpr char kBootServicesInstallConfigurationTable[] = "BootServices.InstallConfigurationTable";
constexpr char kBootServicesLoadImage[] = "BootServices.LoadImage";
constexpr char kBootServicesStartImage[] = "BootServices.StartImage";
constexpr char kBootServicesExit[] = "BootServices.Exit";
constexpr char kBootServicesUnloadImage[] = "BootServices.UnloadImage";
constexpr char kBootServicesExitBootServices[] = "BootServices.ExitBootServices";
constexpr char kBootServicesGetNextMonotonicCount[] = "BootServices.GetNextMonotonicCount";
constexpr char kBootServicesStall[] = "BootServices.Stall";
constexpr char kBootServicesSetWatchdogTimer[] = "BootServices.SetWatchdogTimer";
constexpr char kBootServicesConnectController[] = "BootServices.ConnectController";
constexpr char kBootServicesDisconnectController[] = "BootServices.DisconnectController";
constexpr char kBootServicesOpenProtocol[] = "BootServices.OpenProtocol";
constexpr char kBootServicesCloseProtocol[] = "BootServices.CloseProtocol";
constexpr char kBootServicesOpenProtocolInformation[] = "BootServices.OpenProtocolInformation";
constexpr char kBootServicesProtocolsPerHandle[] = "BootServices.ProtocolsPerHandle";
constexpr char kBootServicesLocateHandleBuffer[] = "BootServices.LocateHandleBuffer";
constexpr char kBootServicesCreateEventEx[] = "BootServices.CreateEventEx";
constexpr char kRuntimeServicesGetTime[] = "RuntimeServices.GetTime";
constexpr char kRuntimeServicesSetTime[] = "RuntimeServices.SetTime";
constexpr char kRuntimeServicesGetWakeupTime[] = "RuntimeServices.GetWakeupTime";
constexpr char kRuntimeServicesSetWakeupTime[] = "RuntimeServices.SetWakeupTime";
constexpr char kRuntimeServicesSetVirtualAddressMap[] = "RuntimeServices.SetVirtualAddressMap";
constexpr char kRuntimeServicesConvertPointer[] = "RuntimeServices.ConvertPointer";
constexpr char kRuntimeServicesGetVariable[] = "RuntimeServices.GetVariable";
constexpr char kRuntimeServicesGetNextVariableName[] = "RuntimeServices.GetNextVariableName";
constexpr char kRuntimeServicesSetVariable[] = "RuntimeServices.SetVariable";
constexpr char kRuntimeServicesGetNextHighMonotonicCount[] = "RuntimeServices.GetNextHighMonotonicCount";
constexpr char kRuntimeServicesResetSystem[] = "RuntimeServices.ResetSystem";
constexpr char kRuntimeServicesUpdateCapsule[] = "RuntimeServices.UpdateCapsule";
constexpr char kRuntimeServicesQueryCapsuleCapabilities[] = "RuntimeServices.QueryCapsuleCapabilities";
constexpr char kRuntimeServicesQueryVariableInfo[] = "RuntimeServices.QueryVariableInfo";

// Fills the common header of a table. Call it after the last change to the table: the checksum
// runs over the whole structure, function pointers included, not just over the header.
template <typename Table>
void sealHeader(Table& table, std::uint64_t signature) {
  table.Hdr.Signature = signature;
  // UEFI keeps the major revision in the upper 16 bits and the minor in the lower, so this is
  // 0x00020046.
  table.Hdr.Revision = (2u << 16) | 70u;
  table.Hdr.HeaderSize = sizeof(Table);
  // The checksum field lies inside the range being summed, so it has to be zero during the
  // calculation. Whoever verifies the table must zero it in the same way.
  table.Hdr.CRC32 = 0;
  table.Hdr.CRC32 = SystemTables::crc32(&table, sizeof(Table));
}

// ---------------------------------------------------------------------------
// Boot services entry points (Microsoft x64 convention).
// ---------------------------------------------------------------------------
EFI_TPL EFIAPI BsRaiseTpl(EFI_TPL newTpl) {
  return serve("BootServices.RaiseTPL", EFI_TPL{TPL_HIGH_LEVEL},
               [&](FirmwareContext& c) { return need(c.tpl, "BootServices.RaiseTPL").raise(newTpl); });
}
VOID EFIAPI BsRestoreTpl(EFI_TPL oldTpl) {
  // The member returns nothing, but the callable given to serve() yields a value here, so a dummy
  // 0 stands in and is dropped.
  serve("BootServices.RestoreTPL", 0, [&](FirmwareContext& c) {
    need(c.tpl, "BootServices.RestoreTPL").restore(oldTpl);
    return 0;
  });
}
// The status handed to serve() is written as EFI_STATUS{...} so that it has the same type as the
// result of the lambda. Here it is an error that UEFI defines for AllocatePool; the other entry
// points likewise name one of their own errors.
EFI_STATUS EFIAPI BsAllocatePool(EFI_MEMORY_TYPE type, UINTN size, VOID** buffer) {
  return serve("BootServices.AllocatePool", EFI_STATUS{EFI_OUT_OF_RESOURCES},
               [&](FirmwareContext& c) { return need(c.pool, "BootServices.AllocatePool").allocate(type, size, buffer); });
}
EFI_STATUS EFIAPI BsFreePool(VOID* buffer) {
  return serve("BootServices.FreePool", EFI_STATUS{EFI_INVALID_PARAMETER},
               [&](FirmwareContext& c) { return need(c.pool, "BootServices.FreePool").free(buffer); });
}
EFI_STATUS EFIAPI BsLocateProtocol(EFI_GUID* protocol, VOID* registration, VOID** interface) {
  return serve("BootServices.LocateProtocol", EFI_STATUS{EFI_NOT_FOUND}, [&](FirmwareContext& c) {
    return need(c.database, "BootServices.LocateProtocol").locateProtocol(protocol, registration, interface);
  });
}
EFI_STATUS EFIAPI BsHandleProtocol(EFI_HANDLE handle, EFI_GUID* protocol, VOID** interface) {
  return serve("BootServices.HandleProtocol", EFI_STATUS{EFI_UNSUPPORTED}, [&](FirmwareContext& c) {
    return need(c.database, "BootServices.HandleProtocol").handleProtocol(handle, protocol, interface);
  });
}
// The handle is passed by pointer because UEFI lets the caller point at a NULL handle to have a
// new one created. Uninstalling takes the handle itself.
EFI_STATUS EFIAPI BsInstallProtocolInterface(EFI_HANDLE* handle, EFI_GUID* protocol, EFI_INTERFACE_TYPE type,
                                             VOID* interface) {
  return serve("BootServices.InstallProtocolInterface", EFI_STATUS{EFI_OUT_OF_RESOURCES}, [&](FirmwareContext& c) {
    return need(c.database, "BootServices.InstallProtocolInterface")
        .installProtocolInterface(handle, protocol, type, interface);
  });
}
EFI_STATUS EFIAPI BsUninstallProtocolInterface(EFI_HANDLE handle, EFI_GUID* protocol, VOID* interface) {
  return serve("BootServices.UninstallProtocolInterface", EFI_STATUS{EFI_INVALID_PARAMETER}, [&](FirmwareContext& c) {
    return need(c.database, "BootServices.UninstallProtocolInterface")
        .uninstallProtocolInterface(handle, protocol, interface);
  });
}

// The GUID/interface pairs of a variadic call, up to the NULL that ends
// them. Reading stops after kMaxPairs: a list without its NULL is refused
// rather than read without end.
bool readPairs(VA_LIST& args, HandleDatabase::Pairs& pairs) {
  for (;;) {
    auto* guid = VA_ARG(args, EFI_GUID*);
    // Tested before the interface is read, because the closing NULL stands alone with no interface
    // after it. Only a NULL GUID ends the list; a NULL interface is stored like any other.
    if (guid == nullptr) {
      return true;
    }
    // Comes after the NULL test, so exactly 64 pairs followed by NULL are accepted, and a 65th
    // GUID is what gets the list refused.
    if (pairs.size() == kMaxPairs) {
      return false;
    }
    auto* interface = VA_ARG(args, VOID*);
    pairs.emplace_back(guid, interface);
  }
}

EFI_STATUS EFIAPI BsInstallMultipleProtocolInterfaces(EFI_HANDLE* handle, ...) {
  // The pairs are read here, in the frame the image called, before any
  // service code runs; reading them allocates and cannot throw past the
  // image because serve() guards it.
  VA_LIST args;
  // VA_START works only in the variadic function itself, so the list is opened here and the lambda
  // reads it through a reference capture.
  VA_START(args, handle);
  HandleDatabase::Pairs pairs;
  bool ended = false;
  const EFI_STATUS status = serve("BootServices.InstallMultipleProtocolInterfaces", EFI_STATUS{EFI_OUT_OF_RESOURCES},
                                  [&](FirmwareContext& c) {
                                    // The whole list is collected before the database sees any of
                                    // it, so a list without its end installs nothing at all.
                                    ended = readPairs(args, pairs);
                                    if (!ended) {
                                      need(c.events, "BootServices.InstallMultipleProtocolInterfaces")
                                          .fault("InstallMultipleProtocolInterfaces: list not ended by NULL within 64 pairs");
                                      return EFI_STATUS{EFI_INVALID_PARAMETER};
                                    }
                                    return need(c.database, "BootServices.InstallMultipleProtocolInterfaces")
                                        .installMultiple(handle, pairs);
                                  });
  // Placed after serve() rather than inside the lambda, so the early return for an unended list is
  // covered by the same VA_END.
  VA_END(args);
  return status;
}

// Reads its pairs the same way as the install call, and likewise refuses an unended list before
// the database removes anything.
EFI_STATUS EFIAPI BsUninstallMultipleProtocolInterfaces(EFI_HANDLE handle, ...) {
  VA_LIST args;
  VA_START(args, handle);
  HandleDatabase::Pairs pairs;
  const EFI_STATUS status = serve("BootServices.UninstallMultipleProtocolInterfaces", EFI_STATUS{EFI_INVALID_PARAMETER},
                                  [&](FirmwareContext& c) {
                                    if (!readPairs(args, pairs)) {
                                      need(c.events, "BootServices.UninstallMultipleProtocolInterfaces")
                                          .fault("UninstallMultipleProtocolInterfaces: list not ended by NULL within 64 pairs");
                                      return EFI_STATUS{EFI_INVALID_PARAMETER};
                                    }
                                    return need(c.database, "BootServices.UninstallMultipleProtocolInterfaces")
                                        .uninstallMultiple(handle, pairs);
                                  });
  VA_END(args);
  return status;
}

// Answers directly, without serve() or a firmware context, as the result depends only on the
// arguments. It uses the same crc32() that seals the tables, so an image that zeroes the CRC32
// field of a copied table and sums HeaderSize bytes gets the stored value back.
EFI_STATUS EFIAPI BsCalculateCrc32(VOID* data, UINTN size, UINT32* crc) {
  if (data == nullptr || crc == nullptr || size == 0) {
    return EFI_INVALID_PARAMETER;
  }
  *crc = SystemTables::crc32(data, size);
  return EFI_SUCCESS;
}
// UEFI allows the two ranges of CopyMem to overlap, which memmove handles and memcpy does not.
VOID EFIAPI BsCopyMem(VOID* destination, VOID* source, UINTN length) { std::memmove(destination, source, length); }
// The order differs from the C function: SetMem takes the size before the value, memset the value
// before the size.
VOID EFIAPI BsSetMem(VOID* buffer, UINTN size, UINT8 value) { std::memset(buffer, value, size); }

// Keeps the provided members named in `names` and makes every other one
// answer as a member the firmware does not provide.
void provideOnly(EFI_BOOT_SERVICES& bs, const std::vector<std::string>& names) {
  // Starts as a copy of all requested names; keep() strikes out each one it meets, so what is left
  // at the end matches no provided member.
  std::vector<std::string> unknown = names;
  auto keep = [&](const char* member) {
    // Drops the 13 characters of the prefix: "BootServices.RaiseTPL" is compared as "RaiseTPL".
    const std::string name = std::string(member).substr(std::strlen("BootServices."));
    // Removes every copy of the name, so a name listed twice is not reported as unknown.
    unknown.erase(std::remove(unknown.begin(), unknown.end(), name), unknown.end());
    return std::find(names.begin(), names.end(), name) != names.end();
  };
// Each line below pairs a table field with its function type and name. The list has to match the
// members that the constructor points at a Bs function. One missing here would stay callable when
// it was not requested, and would be refused as unknown when it was.
#define QOR_PROVIDE_ONLY(field, Type, member)  \
  if (!keep(member)) {                          \
    bs.field = unexpectedMember<Type, member>(); \
  }
  QOR_PROVIDE_ONLY(RaiseTPL, EFI_RAISE_TPL, kBootServicesRaiseTpl)
  QOR_PROVIDE_ONLY(RestoreTPL, EFI_RESTORE_TPL, kBootServicesRestoreTpl)
  QOR_PROVIDE_ONLY(AllocatePool, EFI_ALLOCATE_POOL, kBootServicesAllocatePool)
  QOR_PROVIDE_ONLY(FreePool, EFI_FREE_POOL, kBootServicesFreePool)
  QOR_PROVIDE_ONLY(InstallProtocolInterface, EFI_INSTALL_PROTOCOL_INTERFACE, kBootServicesInstallProtocolInterface)
  QOR_PROVIDE_ONLY(UninstallProtocolInterface, EFI_UNINSTALL_PROTOCOL_INTERFACE,
                   kBootServicesUninstallProtocolInterface)
  QOR_PROVIDE_ONLY(HandleProtocol, EFI_HANDLE_PROTOCOL, kBootServicesHandleProtocol)
  QOR_PROVIDE_ONLY(LocateProtocol, EFI_LOCATE_PROTOCOL, kBootServicesLocateProtocol)
  QOR_PROVIDE_ONLY(InstallMultipleProtocolInterfaces, EFI_INSTALL_MULTIPLE_PROTOCOL_INTERFACES,
                   kBootServicesInstallMultipleProtocolInterfaces)
  QOR_PROVIDE_ONLY(UninstallMultipleProtocolInterfaces, EFI_UNINSTALL_MULTIPLE_PROTOCOL_INTERFACES,
                   kBootServicesUninstallMultipleProtocolInterfaces)
  QOR_PROVIDE_ONLY(CalculateCrc32, EFI_CALCULATE_CRC32, kBootServicesCalculateCrc32)
  QOR_PROVIDE_ONLY(CopyMem, EFI_COPY_MEM, kBootServicesCopyMem)
  QOR_PROVIDE_ONLY(SetMem, EFI_SET_MEM, kBootServicesSetMem)
#undef QOR_PROVIDE_ONLY
  if (!unknown.empty()) {
    // A member that exists in the table but is not provided, such as "Stall", ends up here too.
    // The exception leaves the SystemTables constructor, so no object with a half-restricted table
    // comes into being. Only the first unknown name is reported.
    throw std::invalid_argument("the firmware provides no boot service " + unknown.front());
  }
}

}  // namespace

namespace {

// The reflected CRC-32 (polynomial 0xEDB88320) of every byte value: the
// table form of the bit-by-bit division, eight times fewer steps. Sealing
// the three tables of each boot and checking the boot-services table on
// every LocateProtocol went bit by bit before.
constexpr std::array<std::uint32_t, 256> kCrc32Table = [] {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t n = 0; n < 256; ++n) {
    std::uint32_t c = n;
    for (int bit = 0; bit < 8; ++bit) {
      // Subtracting the low bit from zero gives all ones or all zeros, so the polynomial is
      // applied only when the bit shifted out was 1. For n = 128 seven shifts leave 1, and the
      // eighth step gives 0xEDB88320 as the table entry.
      c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
    }
    table[n] = c;
  }
  return table;
}();

}  // namespace

// Starts from all ones and inverts at the end, as the standard CRC-32 does; the nine bytes
// "123456789" give 0xCBF43926. With size 0 the loop does not run and the result is 0, without data
// being read.
std::uint32_t SystemTables::crc32(const void* data, std::size_t size) {
  std::uint32_t crc = 0xFFFFFFFFu;
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  for (std::size_t i = 0; i < size; ++i) {
    // One lookup replaces eight single-bit steps: the low byte of the running value, combined with
    // the data byte, selects the entry, and the other three bytes move down. A first byte of 0x00
    // selects entry 0xFF, because the value starts as all ones.
    crc = (crc >> 8) ^ kCrc32Table[(crc ^ bytes[i]) & 0xFFu];
  }
  return ~crc;
}

// The configuration is copied into config_ first, and the system table later points into that
// copy. The finished tables also hold addresses of other members of this object, so it has to
// outlive every user of the tables.
SystemTables::SystemTables(const SystemTablesConfig& config) : config_(config) {
  auto& bs = bootServices_;
  bs.RaiseTPL = BsRaiseTpl;
  bs.RestoreTPL = BsRestoreTpl;
  // A member that is not provided still gets a function rather than a null pointer, so that a call
  // to it is answered and recorded instead of jumping to address zero.
  bs.AllocatePages = unexpectedMember<EFI_ALLOCATE_PAGES, kBootServicesAllocatePages>();
  bs.FreePages = unexpectedMember<EFI_FREE_PAGES, kBootServicesFreePages>();
  bs.GetMemoryMap = unexpectedMember<EFI_GET_MEMORY_MAP, kBootServicesGetMemoryMap>();
  bs.AllocatePool = BsAllocatePool;
  bs.FreePool = BsFreePool;
  bs.CreateEvent = unexpectedMember<EFI_CREATE_EVENT, kBootServicesCreateEvent>();
  bs.SetTimer = unexpectedMember<EFI_SET_TIMER, kBootServicesSetTimer>();
  bs.WaitForEvent = unexpectedMember<EFI_WAIT_FOR_EVENT, kBootServicesWaitForEvent>();
  bs.SignalEvent = unexpectedMember<EFI_SIGNAL_EVENT, kBootServicesSignalEvent>();
  bs.CloseEvent = unexpectedMember<EFI_CLOSE_EVENT, kBootServicesCloseEvent>();
  bs.CheckEvent = unexpectedMember<EFI_CHECK_EVENT, kBootServicesCheckEvent>();
  bs.InstallProtocolInterface = BsInstallProtocolInterface;
  bs.ReinstallProtocolInterface = unexpectedMember<EFI_REINSTALL_PROTOCOL_INTERFACE, kBootServicesReinstallProtocolInterface>();
  bs.UninstallProtocolInterface = BsUninstallProtocolInterface;
  bs.HandleProtocol = BsHandleProtocol;
  // A data field of the UEFI table, not a service, so it has no function to point to.
  bs.Reserved = nullptr;
  bs.RegisterProtocolNotify = unexpectedMember<EFI_REGISTER_PROTOCOL_NOTIFY, kBootServicesRegisterProtocolNotify>();
  bs.LocateHandle = unexpectedMember<EFI_LOCATE_HANDLE, kBootServicesLocateHandle>();
  bs.LocateDevicePath = unexpectedMember<EFI_LOCATE_DEVICE_PATH, kBootServicesLocateDevicePath>();
  bs.InstallConfigurationTable = unexpectedMember<EFI_INSTALL_CONFIGURATION_TABLE, kBootServicesInstallConfigurationTable>();
  bs.LoadImage = unexpectedMember<EFI_IMAGE_LOAD, kBootServicesLoadImage>();
  bs.StartImage = unexpectedMember<EFI_IMAGE_START, kBootServicesStartImage>();
  bs.Exit = unexpectedMember<EFI_EXIT, kBootServicesExit>();
  bs.UnloadImage = unexpectedMember<EFI_IMAGE_UNLOAD, kBootServicesUnloadImage>();
  bs.ExitBootServices = unexpectedMember<EFI_EXIT_BOOT_SERVICES, kBootServicesExitBootServices>();
  bs.GetNextMonotonicCount = unexpectedMember<EFI_GET_NEXT_MONOTONIC_COUNT, kBootServicesGetNextMonotonicCount>();
  bs.Stall = unexpectedMember<EFI_STALL, kBootServicesStall>();
  bs.SetWatchdogTimer = unexpectedMember<EFI_SET_WATCHDOG_TIMER, kBootServicesSetWatchdogTimer>();
  bs.ConnectController = unexpectedMember<EFI_CONNECT_CONTROLLER, kBootServicesConnectController>();
  bs.DisconnectController = unexpectedMember<EFI_DISCONNECT_CONTROLLER, kBootServicesDisconnectController>();
  bs.OpenProtocol = unexpectedMember<EFI_OPEN_PROTOCOL, kBootServicesOpenProtocol>();
  bs.CloseProtocol = unexpectedMember<EFI_CLOSE_PROTOCOL, kBootServicesCloseProtocol>();
  bs.OpenProtocolInformation = unexpectedMember<EFI_OPEN_PROTOCOL_INFORMATION, kBootServicesOpenProtocolInformation>();
  bs.ProtocolsPerHandle = unexpectedMember<EFI_PROTOCOLS_PER_HANDLE, kBootServicesProtocolsPerHandle>();
  bs.LocateHandleBuffer = unexpectedMember<EFI_LOCATE_HANDLE_BUFFER, kBootServicesLocateHandleBuffer>();
  bs.LocateProtocol = BsLocateProtocol;
  bs.InstallMultipleProtocolInterfaces = BsInstallMultipleProtocolInterfaces;
  bs.UninstallMultipleProtocolInterfaces = BsUninstallMultipleProtocolInterfaces;
  bs.CalculateCrc32 = BsCalculateCrc32;
  bs.CopyMem = BsCopyMem;
  bs.SetMem = BsSetMem;
  bs.CreateEventEx = unexpectedMember<EFI_CREATE_EVENT_EX, kBootServicesCreateEventEx>();
  // Has to come after all members are set and before the table is sealed, since it replaces
  // function pointers that the checksum covers. A present but empty list differs from none: it
  // withdraws all the provided services.
  if (config_.bootServices) {
    provideOnly(bs, *config_.bootServices);
  }
  sealHeader(bs, EFI_BOOT_SERVICES_SIGNATURE);

  auto& rt = runtimeServices_;
  rt.GetTime = unexpectedMember<EFI_GET_TIME, kRuntimeServicesGetTime>();
  rt.SetTime = unexpectedMember<EFI_SET_TIME, kRuntimeServicesSetTime>();
  rt.GetWakeupTime = unexpectedMember<EFI_GET_WAKEUP_TIME, kRuntimeServicesGetWakeupTime>();
  rt.SetWakeupTime = unexpectedMember<EFI_SET_WAKEUP_TIME, kRuntimeServicesSetWakeupTime>();
  rt.SetVirtualAddressMap = unexpectedMember<EFI_SET_VIRTUAL_ADDRESS_MAP, kRuntimeServicesSetVirtualAddressMap>();
  rt.ConvertPointer = unexpectedMember<EFI_CONVERT_POINTER, kRuntimeServicesConvertPointer>();
  rt.GetVariable = unexpectedMember<EFI_GET_VARIABLE, kRuntimeServicesGetVariable>();
  rt.GetNextVariableName = unexpectedMember<EFI_GET_NEXT_VARIABLE_NAME, kRuntimeServicesGetNextVariableName>();
  rt.SetVariable = unexpectedMember<EFI_SET_VARIABLE, kRuntimeServicesSetVariable>();
  rt.GetNextHighMonotonicCount = unexpectedMember<EFI_GET_NEXT_HIGH_MONO_COUNT, kRuntimeServicesGetNextHighMonotonicCount>();
  rt.ResetSystem = unexpectedMember<EFI_RESET_SYSTEM, kRuntimeServicesResetSystem>();
  rt.UpdateCapsule = unexpectedMember<EFI_UPDATE_CAPSULE, kRuntimeServicesUpdateCapsule>();
  rt.QueryCapsuleCapabilities = unexpectedMember<EFI_QUERY_CAPSULE_CAPABILITIES, kRuntimeServicesQueryCapsuleCapabilities>();
  rt.QueryVariableInfo = unexpectedMember<EFI_QUERY_VARIABLE_INFO, kRuntimeServicesQueryVariableInfo>();
  sealHeader(rt, EFI_RUNTIME_SERVICES_SIGNATURE);


  configurationTables_.clear();
  // Explicit entries win over the other settings: the configurationTables flag and hobList are
  // then ignored, and the entries are offered exactly as given, in their order.
  if (config_.entries) {
    configurationTables_ = *config_.entries;
    // An entry counts only when it has the HOB list GUID and a table pointer. One with a NULL
    // VendorTable is still offered to the image, but the flag stays false.
    hobListInTable_ = std::any_of(configurationTables_.begin(), configurationTables_.end(),
                                  [](const EFI_CONFIGURATION_TABLE& e) {
                                    return std::memcmp(&e.VendorGuid, &kHobList, sizeof(EFI_GUID)) == 0 &&
                                           e.VendorTable != nullptr;
                                  });
  } else if (config_.configurationTables) {
    // Only the 8-byte signature, with its trailing space, is filled in; the remaining 28 bytes
    // stay zero, checksums included. The buffer must not be resized after this, as the entry below
    // keeps its address.
    acpiStandIn_.assign(36, 0);
    std::memcpy(acpiStandIn_.data(), "RSD PTR ", 8);
    configurationTables_.push_back({kAcpi20TableGuid, acpiStandIn_.data()});
    // Without a HOB list the entry is left out altogether rather than added with a NULL pointer,
    // so the table then holds the ACPI entry alone.
    if (config_.hobList != nullptr) {
      configurationTables_.push_back({kHobList, config_.hobList});
      hobListInTable_ = true;
    }
  }
  // Points into config_.vendor, which belongs to this object, and not into the string the caller
  // passed, which may be gone by the time an image reads it.
  systemTable_.FirmwareVendor = config_.vendor.data();
  systemTable_.FirmwareRevision = config_.firmwareRevision;
  systemTable_.RuntimeServices = &runtimeServices_;
  systemTable_.BootServices = &bootServices_;
  systemTable_.NumberOfTableEntries = configurationTables_.size();
  // Taken only now that the list is complete, because adding an entry can move the vector's
  // storage and leave an earlier address dangling. An empty list gives a count of 0 and a null
  // pointer.
  systemTable_.ConfigurationTable = configurationTables_.empty() ? nullptr : configurationTables_.data();
  // Sealed last, because the checksum covers the pointers and the entry count set just above. It
  // covers the addresses of the other tables but not their contents, which have checksums of their
  // own or, for the configuration table, none.
  sealHeader(systemTable_, EFI_SYSTEM_TABLE_SIGNATURE);
}

}  // namespace qor::emu
