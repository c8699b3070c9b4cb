/** @file
  UEFI base types, status codes, the system table and the boot- and
  runtime-services tables (x64). Layouts are pinned with static_assert: these
  tables are handed over by the firmware and must match it to the byte.
**/
#ifndef QOR_KIT_UEFI_H_
#define QOR_KIT_UEFI_H_

#include <Base.h>

// These aliases add no type checking of their own. EFI_STATUS is RETURN_STATUS under another name,
// so a library result can be returned from a firmware callback without conversion.
typedef GUID              EFI_GUID;
typedef RETURN_STATUS     EFI_STATUS;
// Handles and events are both VOID *, so the compiler cannot tell one from the other. Passing the
// address of a handle where the handle itself is wanted compiles too, because object pointers
// convert to VOID *.
typedef VOID              *EFI_HANDLE;
typedef VOID              *EFI_EVENT;
typedef UINTN             EFI_TPL;
typedef UINT64            EFI_LBA;
// An address of this kind is an integer, not a pointer. Memory obtained through AllocatePages has
// to be cast before it can be dereferenced.
typedef UINT64            EFI_PHYSICAL_ADDRESS;
typedef UINT64            EFI_VIRTUAL_ADDRESS;

// Error codes carry bit 63 and warnings do not, so EFI_WARN_STALE_DATA (5) does not count as an
// error here. Code that must tell a warning from full success has to compare with EFI_SUCCESS.
#define EFI_ERROR(StatusCode)  RETURN_ERROR (StatusCode)

#define EFI_SUCCESS               RETURN_SUCCESS
#define EFI_LOAD_ERROR            RETURN_LOAD_ERROR
#define EFI_INVALID_PARAMETER     RETURN_INVALID_PARAMETER
#define EFI_UNSUPPORTED           RETURN_UNSUPPORTED
#define EFI_BAD_BUFFER_SIZE       RETURN_BAD_BUFFER_SIZE
#define EFI_BUFFER_TOO_SMALL      RETURN_BUFFER_TOO_SMALL
#define EFI_NOT_READY             RETURN_NOT_READY
#define EFI_DEVICE_ERROR          RETURN_DEVICE_ERROR
#define EFI_WRITE_PROTECTED       RETURN_WRITE_PROTECTED
#define EFI_OUT_OF_RESOURCES      RETURN_OUT_OF_RESOURCES
#define EFI_VOLUME_CORRUPTED      RETURN_VOLUME_CORRUPTED
#define EFI_VOLUME_FULL           RETURN_VOLUME_FULL
#define EFI_NO_MEDIA              RETURN_NO_MEDIA
#define EFI_MEDIA_CHANGED         RETURN_MEDIA_CHANGED
#define EFI_NOT_FOUND             RETURN_NOT_FOUND
#define EFI_ACCESS_DENIED         RETURN_ACCESS_DENIED
#define EFI_NO_RESPONSE           RETURN_NO_RESPONSE
#define EFI_NO_MAPPING            RETURN_NO_MAPPING
#define EFI_TIMEOUT               RETURN_TIMEOUT
#define EFI_NOT_STARTED           RETURN_NOT_STARTED
#define EFI_ALREADY_STARTED       RETURN_ALREADY_STARTED
#define EFI_ABORTED               RETURN_ABORTED
#define EFI_ICMP_ERROR            RETURN_ICMP_ERROR
#define EFI_TFTP_ERROR            RETURN_TFTP_ERROR
#define EFI_PROTOCOL_ERROR        RETURN_PROTOCOL_ERROR
#define EFI_INCOMPATIBLE_VERSION  RETURN_INCOMPATIBLE_VERSION
#define EFI_SECURITY_VIOLATION    RETURN_SECURITY_VIOLATION
#define EFI_CRC_ERROR             RETURN_CRC_ERROR
#define EFI_END_OF_MEDIA          RETURN_END_OF_MEDIA
#define EFI_END_OF_FILE           RETURN_END_OF_FILE
#define EFI_INVALID_LANGUAGE      RETURN_INVALID_LANGUAGE
#define EFI_COMPROMISED_DATA      RETURN_COMPROMISED_DATA

#define EFI_WARN_UNKNOWN_GLYPH     RETURN_WARN_UNKNOWN_GLYPH
#define EFI_WARN_DELETE_FAILURE    RETURN_WARN_DELETE_FAILURE
#define EFI_WARN_WRITE_FAILURE     RETURN_WARN_WRITE_FAILURE
#define EFI_WARN_BUFFER_TOO_SMALL  RETURN_WARN_BUFFER_TOO_SMALL
#define EFI_WARN_STALE_DATA        RETURN_WARN_STALE_DATA

// An error is bit 63 plus a small code: 0x8000000000000000 + 5 gives EFI_BUFFER_TOO_SMALL. The
// firmware returns these numbers, so a differing value in Base.h must stop the build rather than
// make comparisons fail at run time.
static_assert (EFI_LOAD_ERROR == 0x8000000000000001ULL, "EFI_LOAD_ERROR");
static_assert (EFI_INVALID_PARAMETER == 0x8000000000000002ULL, "EFI_INVALID_PARAMETER");
static_assert (EFI_UNSUPPORTED == 0x8000000000000003ULL, "EFI_UNSUPPORTED");
static_assert (EFI_BAD_BUFFER_SIZE == 0x8000000000000004ULL, "EFI_BAD_BUFFER_SIZE");
static_assert (EFI_BUFFER_TOO_SMALL == 0x8000000000000005ULL, "EFI_BUFFER_TOO_SMALL");
static_assert (EFI_NOT_READY == 0x8000000000000006ULL, "EFI_NOT_READY");
static_assert (EFI_DEVICE_ERROR == 0x8000000000000007ULL, "EFI_DEVICE_ERROR");
static_assert (EFI_WRITE_PROTECTED == 0x8000000000000008ULL, "EFI_WRITE_PROTECTED");
static_assert (EFI_OUT_OF_RESOURCES == 0x8000000000000009ULL, "EFI_OUT_OF_RESOURCES");
// The low part is hexadecimal, so this is code 14. The jump from 9 skips the volume and media
// codes, which are aliased above but not pinned here.
static_assert (EFI_NOT_FOUND == 0x800000000000000EULL, "EFI_NOT_FOUND");
static_assert (EFI_ACCESS_DENIED == 0x800000000000000FULL, "EFI_ACCESS_DENIED");
static_assert (EFI_TIMEOUT == 0x8000000000000012ULL, "EFI_TIMEOUT");
static_assert (EFI_ALREADY_STARTED == 0x8000000000000014ULL, "EFI_ALREADY_STARTED");
static_assert (EFI_ABORTED == 0x8000000000000015ULL, "EFI_ABORTED");
// Warnings are plain small numbers without bit 63, which is what keeps them out of the error
// range.
static_assert (EFI_WARN_UNKNOWN_GLYPH == 1 && EFI_WARN_DELETE_FAILURE == 2 && EFI_WARN_WRITE_FAILURE == 3 &&
               EFI_WARN_BUFFER_TOO_SMALL == 4 && EFI_WARN_STALE_DATA == 5, "warning codes");

///
/// Task priority levels.
///
#define TPL_APPLICATION  ((EFI_TPL)4)
// A higher number preempts a lower one. Code running at this level or above must not wait with
// WaitForEvent, which works only at TPL_APPLICATION.
#define TPL_CALLBACK     ((EFI_TPL)8)
#define TPL_NOTIFY       ((EFI_TPL)16)
// The highest level, at which timer interrupts are held off. Work done here has to be short, and
// few boot services may be called.
#define TPL_HIGH_LEVEL   ((EFI_TPL)31)

///
/// Pool and page memory types.
///
typedef enum : UINT32 {
  // The numbers are written out because the firmware reports the same values in
  // EFI_MEMORY_DESCRIPTOR.Type. Renumbering an entry would misread the memory map and request the
  // wrong kind of memory.
  EfiReservedMemoryType      = 0,
  EfiLoaderCode              = 1,
  EfiLoaderData              = 2,
  EfiBootServicesCode        = 3,
  // Boot services memory becomes free for the operating system after ExitBootServices. Data that
  // must outlive that point belongs in a runtime type.
  EfiBootServicesData        = 4,
  EfiRuntimeServicesCode     = 5,
  EfiRuntimeServicesData     = 6,
  EfiConventionalMemory      = 7,
  EfiUnusableMemory          = 8,
  // The operating system may reuse this memory once it has consumed the ACPI tables, whereas
  // EfiACPIMemoryNVS has to be preserved.
  EfiACPIReclaimMemory       = 9,
  EfiACPIMemoryNVS           = 10,
  EfiMemoryMappedIO          = 11,
  EfiMemoryMappedIOPortSpace = 12,
  EfiPalCode                 = 13,
  EfiPersistentMemory        = 14,
  // Evaluates to 15, one past the last type listed. It is a bound for range checks, not a type to
  // allocate.
  EfiMaxMemoryType
} EFI_MEMORY_TYPE;

// The fixed underlying type makes the size certain. EFI_LOADED_IMAGE_PROTOCOL depends on it: its
// two memory types sit at 80 and 84, which puts Unload at 88 and gives the asserted size of 96.
static_assert (sizeof (EFI_MEMORY_TYPE) == 4, "EFI_MEMORY_TYPE is a UINT32");

// The type decides how AllocatePages reads the address passed in: ignored for AllocateAnyPages, an
// upper limit for AllocateMaxAddress, the exact start for AllocateAddress. The last enumerator, 3,
// only bounds the range.
typedef enum : UINT32 {
  AllocateAnyPages,
  AllocateMaxAddress,
  AllocateAddress,
  MaxAllocateType
} EFI_ALLOCATE_TYPE;

typedef enum : UINT32 {
  EFI_NATIVE_INTERFACE
} EFI_INTERFACE_TYPE;

// The value selects which optional argument of LocateHandle counts. AllHandles uses neither,
// ByRegisterNotify reads SearchKey as the registration from RegisterProtocolNotify, and ByProtocol
// reads the GUID.
typedef enum : UINT32 {
  AllHandles,
  ByRegisterNotify,
  ByProtocol
} EFI_LOCATE_SEARCH_TYPE;

// SetTimer takes its time in units of 100 ns, so 1 ms is 10000. TimerCancel ignores the time,
// TimerPeriodic repeats and TimerRelative fires once.
typedef enum : UINT32 {
  TimerCancel,
  TimerPeriodic,
  TimerRelative
} EFI_TIMER_DELAY;

typedef enum : UINT32 {
  EfiResetCold,
  EfiResetWarm,
  EfiResetShutdown,
  EfiResetPlatformSpecific
} EFI_RESET_TYPE;

// Type is followed by 4 bytes of padding, so PhysicalStart lies at offset 8 and the structure
// takes 40 bytes. The firmware may use larger descriptors: step through a map by the
// DescriptorSize it returned, never by sizeof.
typedef struct {
  UINT32                  Type;
  EFI_PHYSICAL_ADDRESS    PhysicalStart;
  EFI_VIRTUAL_ADDRESS     VirtualStart;
  // Counted in 4 KB pages whatever the processor's paging does: 16 pages are 65536 bytes.
  UINT64                  NumberOfPages;
  UINT64                  Attribute;
} EFI_MEMORY_DESCRIPTOR;

// Pad1 fills byte 7 so that Nanosecond starts at 8, and Pad2 rounds the structure to 16 bytes. No
// assert covers this layout, so keep the field order and widths.
typedef struct {
  UINT16    Year;
  UINT8     Month;
  UINT8     Day;
  UINT8     Hour;
  UINT8     Minute;
  UINT8     Second;
  UINT8     Pad1;
  UINT32    Nanosecond;
  // Signed offset in minutes, with UTC equal to local time plus this value: 480 means eight hours
  // behind UTC. The value 2047 means that no zone is given.
  INT16     TimeZone;
  UINT8     Daylight;
  UINT8     Pad2;
} EFI_TIME;

typedef struct {
  // Resolution is in counts per second, so 1 is a clock that ticks once a second. Accuracy is in
  // millionths of a part per million: 50 ppm is 50000000.
  UINT32     Resolution;
  UINT32     Accuracy;
  BOOLEAN    SetsToZero;
} EFI_TIME_CAPABILITIES;

// These types stay incomplete here, which is enough for pointers in the tables. The protocol
// headers include this one and complete the structures, so a user who dereferences ConOut must
// also include SimpleTextOut.h.
typedef struct _EFI_DEVICE_PATH_PROTOCOL  EFI_DEVICE_PATH_PROTOCOL;
typedef struct _EFI_SIMPLE_TEXT_INPUT_PROTOCOL   EFI_SIMPLE_TEXT_INPUT_PROTOCOL;
typedef struct _EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL;
typedef struct _EFI_CAPSULE_HEADER        EFI_CAPSULE_HEADER;
typedef struct _EFI_OPEN_PROTOCOL_INFORMATION_ENTRY  EFI_OPEN_PROTOCOL_INFORMATION_ENTRY;

// Context is the NotifyContext pointer given when the event was created. What it points to must
// stay valid until the event is closed, and the function runs at the NotifyTpl chosen there.
typedef VOID (EFIAPI *EFI_EVENT_NOTIFY)(IN EFI_EVENT Event, IN VOID *Context);

///
/// Common header of the system table and the service tables.
///
typedef struct {
  UINT64    Signature;
  UINT32    Revision;
  // Covers the whole table, not just this header: a boot services table of the form declared below
  // has 376 here, not 24.
  UINT32    HeaderSize;
  // Computed over HeaderSize bytes with this field taken as zero. Code that replaces a service
  // pointer in a table has to zero the field, recompute the sum and store it, or the table no
  // longer verifies.
  UINT32    CRC32;
  UINT32    Reserved;
} EFI_TABLE_HEADER;

static_assert (sizeof (EFI_TABLE_HEADER) == 24, "EFI_TABLE_HEADER");
static_assert (OFFSET_OF (EFI_TABLE_HEADER, Revision) == 8 && OFFSET_OF (EFI_TABLE_HEADER, HeaderSize) == 12 &&
               OFFSET_OF (EFI_TABLE_HEADER, CRC32) == 16 && OFFSET_OF (EFI_TABLE_HEADER, Reserved) == 20,
               "EFI_TABLE_HEADER layout");

//
// Boot services.
//
typedef EFI_TPL (EFIAPI *EFI_RAISE_TPL)(IN EFI_TPL NewTpl);
// Takes the value that RaiseTPL returned. Calls must nest: restore the inner level before the
// outer one.
typedef VOID (EFIAPI *EFI_RESTORE_TPL)(IN EFI_TPL OldTpl);
// Pages counts 4 KB units, so 5000 bytes need 2. Memory is read as well as written unless any
// address will do, so set it before the call for the other two allocation types.
typedef EFI_STATUS (EFIAPI *EFI_ALLOCATE_PAGES)(IN EFI_ALLOCATE_TYPE Type, IN EFI_MEMORY_TYPE MemoryType, IN UINTN Pages, IN OUT EFI_PHYSICAL_ADDRESS *Memory);
// The firmware does not look up the length, so the caller has to keep the page count along with
// the address.
typedef EFI_STATUS (EFIAPI *EFI_FREE_PAGES)(IN EFI_PHYSICAL_ADDRESS Memory, IN UINTN Pages);
// Called first with a short buffer, it returns EFI_BUFFER_TOO_SMALL and the size needed.
// Allocating that buffer can itself add descriptors, so leave room for a few more. MapKey
// identifies this state of the map for ExitBootServices.
typedef EFI_STATUS (EFIAPI *EFI_GET_MEMORY_MAP)(IN OUT UINTN *MemoryMapSize, OUT EFI_MEMORY_DESCRIPTOR *MemoryMap, OUT UINTN *MapKey, OUT UINTN *DescriptorSize, OUT UINT32 *DescriptorVersion);
typedef EFI_STATUS (EFIAPI *EFI_ALLOCATE_POOL)(IN EFI_MEMORY_TYPE PoolType, IN UINTN Size, OUT VOID **Buffer);
typedef EFI_STATUS (EFIAPI *EFI_FREE_POOL)(IN VOID *Buffer);
typedef EFI_STATUS (EFIAPI *EFI_CREATE_EVENT)(IN UINT32 Type, IN EFI_TPL NotifyTpl, IN EFI_EVENT_NOTIFY NotifyFunction OPTIONAL, IN VOID *NotifyContext OPTIONAL, OUT EFI_EVENT *Event);
typedef EFI_STATUS (EFIAPI *EFI_SET_TIMER)(IN EFI_EVENT Event, IN EFI_TIMER_DELAY Type, IN UINT64 TriggerTime);
// Index receives the position of the signaled event in the array, so several events can share one
// wait.
typedef EFI_STATUS (EFIAPI *EFI_WAIT_FOR_EVENT)(IN UINTN NumberOfEvents, IN EFI_EVENT *Event, OUT UINTN *Index);
typedef EFI_STATUS (EFIAPI *EFI_SIGNAL_EVENT)(IN EFI_EVENT Event);
typedef EFI_STATUS (EFIAPI *EFI_CLOSE_EVENT)(IN EFI_EVENT Event);
// Does not block: it returns EFI_NOT_READY while the event is unsignaled. Success also clears the
// signaled state, so a second check does not see the same signal.
typedef EFI_STATUS (EFIAPI *EFI_CHECK_EVENT)(IN EFI_EVENT Event);
// A NULL handle value asks for a new handle, which is stored back through the pointer. Initialize
// the variable, because leftover contents would be taken for an existing handle.
typedef EFI_STATUS (EFIAPI *EFI_INSTALL_PROTOCOL_INTERFACE)(IN OUT EFI_HANDLE *Handle, IN EFI_GUID *Protocol, IN EFI_INTERFACE_TYPE InterfaceType, IN VOID *Interface);
typedef EFI_STATUS (EFIAPI *EFI_REINSTALL_PROTOCOL_INTERFACE)(IN EFI_HANDLE Handle, IN EFI_GUID *Protocol, IN VOID *OldInterface, IN VOID *NewInterface);
typedef EFI_STATUS (EFIAPI *EFI_UNINSTALL_PROTOCOL_INTERFACE)(IN EFI_HANDLE Handle, IN EFI_GUID *Protocol, IN VOID *Interface);
typedef EFI_STATUS (EFIAPI *EFI_HANDLE_PROTOCOL)(IN EFI_HANDLE Handle, IN EFI_GUID *Protocol, OUT VOID **Interface);
typedef EFI_STATUS (EFIAPI *EFI_REGISTER_PROTOCOL_NOTIFY)(IN EFI_GUID *Protocol, IN EFI_EVENT Event, OUT VOID **Registration);
// BufferSize is in bytes, not handles: three handles need 24. LocateHandleBuffer returns a count
// instead and allocates the array, which the caller releases with FreePool.
typedef EFI_STATUS (EFIAPI *EFI_LOCATE_HANDLE)(IN EFI_LOCATE_SEARCH_TYPE SearchType, IN EFI_GUID *Protocol OPTIONAL, IN VOID *SearchKey OPTIONAL, IN OUT UINTN *BufferSize, OUT EFI_HANDLE *Buffer);
// On success DevicePath is moved forward to the part that the found device does not cover. Pass a
// copy of the pointer if the start of the path is still needed, for example to free it.
typedef EFI_STATUS (EFIAPI *EFI_LOCATE_DEVICE_PATH)(IN EFI_GUID *Protocol, IN OUT EFI_DEVICE_PATH_PROTOCOL **DevicePath, OUT EFI_HANDLE *Device);
typedef EFI_STATUS (EFIAPI *EFI_INSTALL_CONFIGURATION_TABLE)(IN EFI_GUID *Guid, IN VOID *Table);
typedef EFI_STATUS (EFIAPI *EFI_IMAGE_LOAD)(IN BOOLEAN BootPolicy, IN EFI_HANDLE ParentImageHandle, IN EFI_DEVICE_PATH_PROTOCOL *DevicePath OPTIONAL, IN VOID *SourceBuffer OPTIONAL, IN UINTN SourceSize, OUT EFI_HANDLE *ImageHandle);
typedef EFI_STATUS (EFIAPI *EFI_IMAGE_START)(IN EFI_HANDLE ImageHandle, OUT UINTN *ExitDataSize, OUT CHAR16 **ExitData OPTIONAL);
typedef EFI_STATUS (EFIAPI *EFI_EXIT)(IN EFI_HANDLE ImageHandle, IN EFI_STATUS ExitStatus, IN UINTN ExitDataSize, IN CHAR16 *ExitData OPTIONAL);
typedef EFI_STATUS (EFIAPI *EFI_IMAGE_UNLOAD)(IN EFI_HANDLE ImageHandle);
// Fails with EFI_INVALID_PARAMETER when MapKey is stale, since any allocation in between can
// change the map. Fetch the map again and retry; after success no boot service may be called.
typedef EFI_STATUS (EFIAPI *EFI_EXIT_BOOT_SERVICES)(IN EFI_HANDLE ImageHandle, IN UINTN MapKey);
typedef EFI_STATUS (EFIAPI *EFI_GET_NEXT_MONOTONIC_COUNT)(OUT UINT64 *Count);
// Busy-waits in microseconds, while SetTimer counts 100 ns units: the same 1 ms is 1000 here and
// 10000 there.
typedef EFI_STATUS (EFIAPI *EFI_STALL)(IN UINTN Microseconds);
// Timeout is in seconds, and 0 turns the watchdog off.
typedef EFI_STATUS (EFIAPI *EFI_SET_WATCHDOG_TIMER)(IN UINTN Timeout, IN UINT64 WatchdogCode, IN UINTN DataSize, IN CHAR16 *WatchdogData OPTIONAL);
// DriverImageHandle is a list of handles ended by a NULL entry, not a single handle as in
// DisconnectController.
typedef EFI_STATUS (EFIAPI *EFI_CONNECT_CONTROLLER)(IN EFI_HANDLE ControllerHandle, IN EFI_HANDLE *DriverImageHandle OPTIONAL, IN EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath OPTIONAL, IN BOOLEAN Recursive);
typedef EFI_STATUS (EFIAPI *EFI_DISCONNECT_CONTROLLER)(IN EFI_HANDLE ControllerHandle, IN EFI_HANDLE DriverImageHandle OPTIONAL, IN EFI_HANDLE ChildHandle OPTIONAL);
typedef EFI_STATUS (EFIAPI *EFI_OPEN_PROTOCOL)(IN EFI_HANDLE Handle, IN EFI_GUID *Protocol, OUT VOID **Interface OPTIONAL, IN EFI_HANDLE AgentHandle, IN EFI_HANDLE ControllerHandle, IN UINT32 Attributes);
typedef EFI_STATUS (EFIAPI *EFI_CLOSE_PROTOCOL)(IN EFI_HANDLE Handle, IN EFI_GUID *Protocol, IN EFI_HANDLE AgentHandle, IN EFI_HANDLE ControllerHandle);
typedef EFI_STATUS (EFIAPI *EFI_OPEN_PROTOCOL_INFORMATION)(IN EFI_HANDLE Handle, IN EFI_GUID *Protocol, OUT EFI_OPEN_PROTOCOL_INFORMATION_ENTRY **EntryBuffer, OUT UINTN *EntryCount);
// The caller frees the returned array with FreePool, but not the GUIDs its entries point to.
typedef EFI_STATUS (EFIAPI *EFI_PROTOCOLS_PER_HANDLE)(IN EFI_HANDLE Handle, OUT EFI_GUID ***ProtocolBuffer, OUT UINTN *ProtocolBufferCount);
typedef EFI_STATUS (EFIAPI *EFI_LOCATE_HANDLE_BUFFER)(IN EFI_LOCATE_SEARCH_TYPE SearchType, IN EFI_GUID *Protocol OPTIONAL, IN VOID *SearchKey OPTIONAL, OUT UINTN *NoHandles, OUT EFI_HANDLE **Buffer);
// Returns one matching instance without saying which handle carries it. Use LocateHandleBuffer
// when several instances may exist and the choice matters.
typedef EFI_STATUS (EFIAPI *EFI_LOCATE_PROTOCOL)(IN EFI_GUID *Protocol, IN VOID *Registration OPTIONAL, OUT VOID **Interface);
// The variable arguments are pairs of GUID pointer and interface, ended by a NULL of pointer
// width. If one installation fails, those already made by the call are undone.
typedef EFI_STATUS (EFIAPI *EFI_INSTALL_MULTIPLE_PROTOCOL_INTERFACES)(IN OUT EFI_HANDLE *Handle, ...);
typedef EFI_STATUS (EFIAPI *EFI_UNINSTALL_MULTIPLE_PROTOCOL_INTERFACES)(IN EFI_HANDLE Handle, ...);
typedef EFI_STATUS (EFIAPI *EFI_CALCULATE_CRC32)(IN VOID *Data, IN UINTN DataSize, OUT UINT32 *Crc32);
typedef VOID (EFIAPI *EFI_COPY_MEM)(IN VOID *Destination, IN VOID *Source, IN UINTN Length);
// Size comes before Value, the reverse of the C memset order. Swapped arguments can still compile,
// since both are integers.
typedef VOID (EFIAPI *EFI_SET_MEM)(IN VOID *Buffer, IN UINTN Size, IN UINT8 Value);
typedef EFI_STATUS (EFIAPI *EFI_CREATE_EVENT_EX)(IN UINT32 Type, IN EFI_TPL NotifyTpl, IN EFI_EVENT_NOTIFY NotifyFunction OPTIONAL, IN CONST VOID *NotifyContext OPTIONAL, IN CONST EFI_GUID *EventGroup OPTIONAL, OUT EFI_EVENT *Event);

// The text is stored lowest byte first: 'B' (0x42) is the last pair of digits and 'V' (0x56) the
// first. The assert ties the literal to its readable form.
#define EFI_BOOT_SERVICES_SIGNATURE  0x56524553544F4F42ULL
static_assert (EFI_BOOT_SERVICES_SIGNATURE == SIGNATURE_64 ('B', 'O', 'O', 'T', 'S', 'E', 'R', 'V'), "BOOTSERV");

// Callers reach a service purely by position: after the 24-byte header, entry n lies at 24 + 8 *
// n. AllocatePages is entry 2, hence 40. Inserting, removing or swapping a member would make calls
// land in a different firmware function.
typedef struct {
  EFI_TABLE_HEADER                              Hdr;
  EFI_RAISE_TPL                                 RaiseTPL;
  EFI_RESTORE_TPL                               RestoreTPL;
  EFI_ALLOCATE_PAGES                            AllocatePages;
  EFI_FREE_PAGES                                FreePages;
  EFI_GET_MEMORY_MAP                            GetMemoryMap;
  EFI_ALLOCATE_POOL                             AllocatePool;
  EFI_FREE_POOL                                 FreePool;
  EFI_CREATE_EVENT                              CreateEvent;
  EFI_SET_TIMER                                 SetTimer;
  EFI_WAIT_FOR_EVENT                            WaitForEvent;
  EFI_SIGNAL_EVENT                              SignalEvent;
  EFI_CLOSE_EVENT                               CloseEvent;
  EFI_CHECK_EVENT                               CheckEvent;
  EFI_INSTALL_PROTOCOL_INTERFACE                InstallProtocolInterface;
  EFI_REINSTALL_PROTOCOL_INTERFACE              ReinstallProtocolInterface;
  EFI_UNINSTALL_PROTOCOL_INTERFACE              UninstallProtocolInterface;
  EFI_HANDLE_PROTOCOL                           HandleProtocol;
  // Keeps its slot so that later services stay in place. Without it RegisterProtocolNotify would
  // move from 168 to 160.
  VOID                                          *Reserved;
  EFI_REGISTER_PROTOCOL_NOTIFY                  RegisterProtocolNotify;
  EFI_LOCATE_HANDLE                             LocateHandle;
  EFI_LOCATE_DEVICE_PATH                        LocateDevicePath;
  EFI_INSTALL_CONFIGURATION_TABLE               InstallConfigurationTable;
  EFI_IMAGE_LOAD                                LoadImage;
  EFI_IMAGE_START                               StartImage;
  EFI_EXIT                                      Exit;
  EFI_IMAGE_UNLOAD                              UnloadImage;
  EFI_EXIT_BOOT_SERVICES                        ExitBootServices;
  EFI_GET_NEXT_MONOTONIC_COUNT                  GetNextMonotonicCount;
  EFI_STALL                                     Stall;
  EFI_SET_WATCHDOG_TIMER                        SetWatchdogTimer;
  EFI_CONNECT_CONTROLLER                        ConnectController;
  EFI_DISCONNECT_CONTROLLER                     DisconnectController;
  EFI_OPEN_PROTOCOL                             OpenProtocol;
  EFI_CLOSE_PROTOCOL                            CloseProtocol;
  EFI_OPEN_PROTOCOL_INFORMATION                 OpenProtocolInformation;
  EFI_PROTOCOLS_PER_HANDLE                      ProtocolsPerHandle;
  EFI_LOCATE_HANDLE_BUFFER                      LocateHandleBuffer;
  EFI_LOCATE_PROTOCOL                           LocateProtocol;
  EFI_INSTALL_MULTIPLE_PROTOCOL_INTERFACES      InstallMultipleProtocolInterfaces;
  EFI_UNINSTALL_MULTIPLE_PROTOCOL_INTERFACES    UninstallMultipleProtocolInterfaces;
  EFI_CALCULATE_CRC32                           CalculateCrc32;
  EFI_COPY_MEM                                  CopyMem;
  EFI_SET_MEM                                   SetMem;
  EFI_CREATE_EVENT_EX                           CreateEventEx;
} EFI_BOOT_SERVICES;

// The header and 44 pointers give 24 + 44 * 8 = 376. The size alone would not reveal two swapped
// members, since all pointers are equally wide, so each offset is pinned as well.
static_assert (sizeof (EFI_BOOT_SERVICES) == 376, "EFI_BOOT_SERVICES size");
static_assert (OFFSET_OF (EFI_BOOT_SERVICES, RaiseTPL) == 24, "RaiseTPL");
static_assert (OFFSET_OF (EFI_BOOT_SERVICES, RestoreTPL) == 32, "RestoreTPL");
static_assert (OFFSET_OF (EFI_BOOT_SERVICES, AllocatePages) == 40, "AllocatePages");
static_assert (OFFSET_OF (EFI_BOOT_SERVICES, FreePages) == 48, "FreePages");
static_assert (OFFSET_OF (EFI_BOOT_SERVICES, GetMemoryMap) == 56, "GetMemoryMap");
static_assert (OFFSET_OF (EFI_BOOT_SERVICES, AllocatePool) == 64, "AllocatePool");
static_assert (OFFSET_OF (EFI_BOOT_SERVICES, FreePool) == 72, "FreePool");
static_assert (OFFSET_OF (EFI_BOOT_SERVICES, CreateEvent) == 80, "CreateEvent");
static_assert (OFFSET_OF (EFI_BOOT_SERVICES, SetTimer) == 88, "SetTimer");
static_assert (OFFSET_OF (EFI_BOOT_SERVICES, WaitForEvent) == 96, "WaitForEvent");
static_assert (OFFSET_OF (EFI_BOOT_SERVICES, SignalEvent) == 104, "SignalEvent");
static_assert (OFFSET_OF (EFI_BOOT_SERVICES, CloseEvent) == 112, "CloseEvent");
static_assert (OFFSET_OF (EFI_BOOT_SERVICES, CheckEvent) == 120, "CheckEvent");
static_assert (OFFSET_OF (EFI_BOOT_SERVICES, InstallProtocolInterface) == 128, "InstallProtocolInterface");
static_assert (OFFSET_OF (EFI_BOOT_SERVICES, ReinstallProtocolInterface) == 136, "ReinstallProtocolInterface");
static_assert (OFFSET_OF (EFI_BOOT_SERVICES, UninstallProtocolInterface) == 144, "UninstallProtocolInterface");
static_assert (OFFSET_OF (EFI_BOOT_SERVICES, HandleProtocol) == 152, "HandleProtocol");
static_assert (OFFSET_OF (EFI_BOOT_SERVICES, Reserved) == 160, "Reserved");
static_assert (OFFSET_OF (EFI_BOOT_SERVICES, RegisterProtocolNotify) == 168, "RegisterProtocolNotify");
static_assert (OFFSET_OF (EFI_BOOT_SERVICES, LocateHandle) == 176, "LocateHandle");
static_assert (OFFSET_OF (EFI_BOOT_SERVICES, LocateDevicePath) == 184, "LocateDevicePath");
static_assert (OFFSET_OF (EFI_BOOT_SERVICES, InstallConfigurationTable) == 192, "InstallConfigurationTable");
static_assert (OFFSET_OF (EFI_BOOT_SERVICES, LoadImage) == 200, "LoadImage");
static_assert (OFFSET_OF (EFI_BOOT_SERVICES, StartImage) == 208, "StartImage");
static_assert (OFFSET_OF (EFI_BOOT_SERVICES, Exit) == 216, "Exit");
static_assert (OFFSET_OF (EFI_BOOT_SERVICES, UnloadImage) == 224, "UnloadImage");
static_assert (OFFSET_OF (EFI_BOOT_SERVICES, ExitBootServices) == 232, "ExitBootServices");
static_assert (OFFSET_OF (EFI_BOOT_SERVICES, GetNextMonotonicCount) == 240, "GetNextMonotonicCount");
static_assert (OFFSET_OF (EFI_BOOT_SERVICES, Stall) == 248, "Stall");
static_assert (OFFSET_OF (EFI_BOOT_SERVICES, SetWatchdogTimer) == 256, "SetWatchdogTimer");
static_assert (OFFSET_OF (EFI_BOOT_SERVICES, ConnectController) == 264, "ConnectController");
static_assert (OFFSET_OF (EFI_BOOT_SERVICES, DisconnectController) == 272, "DisconnectController");
static_assert (OFFSET_OF (EFI_BOOT_SERVICES, OpenProtocol) == 280, "OpenProtocol");
static_assert (OFFSET_OF (EFI_BOOT_SERVICES, CloseProtocol) == 288, "CloseProtocol");
static_assert (OFFSET_OF (EFI_BOOT_SERVICES, OpenProtocolInformation) == 296, "OpenProtocolInformation");
static_assert (OFFSET_OF (EFI_BOOT_SERVICES, ProtocolsPerHandle) == 304, "ProtocolsPerHandle");
static_assert (OFFSET_OF (EFI_BOOT_SERVICES, LocateHandleBuffer) == 312, "LocateHandleBuffer");
static_assert (OFFSET_OF (EFI_BOOT_SERVICES, LocateProtocol) == 320, "LocateProtocol");
static_assert (OFFSET_OF (EFI_BOOT_SERVICES, InstallMultipleProtocolInterfaces) == 328, "InstallMultipleProtocolInterfaces");
static_assert (OFFSET_OF (EFI_BOOT_SERVICES, UninstallMultipleProtocolInterfaces) == 336, "UninstallMultipleProtocolInterfaces");
static_assert (OFFSET_OF (EFI_BOOT_SERVICES, CalculateCrc32) == 344, "CalculateCrc32");
static_assert (OFFSET_OF (EFI_BOOT_SERVICES, CopyMem) == 352, "CopyMem");
static_assert (OFFSET_OF (EFI_BOOT_SERVICES, SetMem) == 360, "SetMem");
static_assert (OFFSET_OF (EFI_BOOT_SERVICES, CreateEventEx) == 368, "CreateEventEx");

//
// Runtime services.
//
typedef EFI_STATUS (EFIAPI *EFI_GET_TIME)(OUT EFI_TIME *Time, OUT EFI_TIME_CAPABILITIES *Capabilities OPTIONAL);
typedef EFI_STATUS (EFIAPI *EFI_SET_TIME)(IN EFI_TIME *Time);
typedef EFI_STATUS (EFIAPI *EFI_GET_WAKEUP_TIME)(OUT BOOLEAN *Enabled, OUT BOOLEAN *Pending, OUT EFI_TIME *Time);
typedef EFI_STATUS (EFIAPI *EFI_SET_WAKEUP_TIME)(IN BOOLEAN Enable, IN EFI_TIME *Time OPTIONAL);
// Usable only after ExitBootServices, and only once. It makes the firmware switch its runtime
// pointers to the new mapping.
typedef EFI_STATUS (EFIAPI *EFI_SET_VIRTUAL_ADDRESS_MAP)(IN UINTN MemoryMapSize, IN UINTN DescriptorSize, IN UINT32 DescriptorVersion, IN EFI_MEMORY_DESCRIPTOR *VirtualMap);
// Valid only while SetVirtualAddressMap is notifying drivers. It rewrites the pointer in place, so
// convert each stored pointer once.
typedef EFI_STATUS (EFIAPI *EFI_CONVERT_POINTER)(IN UINTN DebugDisposition, IN OUT VOID **Address);
// DataSize holds the buffer size on entry and the variable's size on return. When the buffer is
// short the call gives EFI_BUFFER_TOO_SMALL, which allows a size query before allocating.
typedef EFI_STATUS (EFIAPI *EFI_GET_VARIABLE)(IN CHAR16 *VariableName, IN EFI_GUID *VendorGuid, OUT UINT32 *Attributes OPTIONAL, IN OUT UINTN *DataSize, OUT VOID *Data OPTIONAL);
// Start with an empty name, then pass back the name and GUID just returned, until EFI_NOT_FOUND
// ends the walk. VariableNameSize is in bytes and must again hold the full buffer size before each
// call.
typedef EFI_STATUS (EFIAPI *EFI_GET_NEXT_VARIABLE_NAME)(IN OUT UINTN *VariableNameSize, IN OUT CHAR16 *VariableName, IN OUT EFI_GUID *VendorGuid);
// Outside an append write, a DataSize of 0 deletes the variable instead of storing an empty one.
typedef EFI_STATUS (EFIAPI *EFI_SET_VARIABLE)(IN CHAR16 *VariableName, IN EFI_GUID *VendorGuid, IN UINT32 Attributes, IN UINTN DataSize, IN VOID *Data);
typedef EFI_STATUS (EFIAPI *EFI_GET_NEXT_HIGH_MONO_COUNT)(OUT UINT32 *HighCount);
typedef VOID (EFIAPI *EFI_RESET_SYSTEM)(IN EFI_RESET_TYPE ResetType, IN EFI_STATUS ResetStatus, IN UINTN DataSize, IN VOID *ResetData OPTIONAL);
typedef EFI_STATUS (EFIAPI *EFI_UPDATE_CAPSULE)(IN EFI_CAPSULE_HEADER **CapsuleHeaderArray, IN UINTN CapsuleCount, IN EFI_PHYSICAL_ADDRESS ScatterGatherList OPTIONAL);
typedef EFI_STATUS (EFIAPI *EFI_QUERY_CAPSULE_CAPABILITIES)(IN EFI_CAPSULE_HEADER **CapsuleHeaderArray, IN UINTN CapsuleCount, OUT UINT64 *MaximumCapsuleSize, OUT EFI_RESET_TYPE *ResetType);
typedef EFI_STATUS (EFIAPI *EFI_QUERY_VARIABLE_INFO)(IN UINT32 Attributes, OUT UINT64 *MaximumVariableStorageSize, OUT UINT64 *RemainingVariableStorageSize, OUT UINT64 *MaximumVariableSize);

#define EFI_RUNTIME_SERVICES_SIGNATURE  SIGNATURE_64 ('R', 'U', 'N', 'T', 'S', 'E', 'R', 'V')

// The order is fixed as in the boot services table: GetVariable is entry 6, so 24 + 6 * 8 = 72.
typedef struct {
  EFI_TABLE_HEADER                  Hdr;
  EFI_GET_TIME                      GetTime;
  EFI_SET_TIME                      SetTime;
  EFI_GET_WAKEUP_TIME               GetWakeupTime;
  EFI_SET_WAKEUP_TIME               SetWakeupTime;
  EFI_SET_VIRTUAL_ADDRESS_MAP       SetVirtualAddressMap;
  EFI_CONVERT_POINTER               ConvertPointer;
  EFI_GET_VARIABLE                  GetVariable;
  EFI_GET_NEXT_VARIABLE_NAME        GetNextVariableName;
  EFI_SET_VARIABLE                  SetVariable;
  EFI_GET_NEXT_HIGH_MONO_COUNT      GetNextHighMonotonicCount;
  EFI_RESET_SYSTEM                  ResetSystem;
  EFI_UPDATE_CAPSULE                UpdateCapsule;
  EFI_QUERY_CAPSULE_CAPABILITIES    QueryCapsuleCapabilities;
  EFI_QUERY_VARIABLE_INFO           QueryVariableInfo;
} EFI_RUNTIME_SERVICES;

// Fourteen services follow the header: 24 + 14 * 8 = 136. Only two positions are pinned besides
// the size, so the order of the other members has to be kept by hand.
static_assert (sizeof (EFI_RUNTIME_SERVICES) == 136, "EFI_RUNTIME_SERVICES size");
static_assert (OFFSET_OF (EFI_RUNTIME_SERVICES, GetVariable) == 72, "GetVariable");
static_assert (OFFSET_OF (EFI_RUNTIME_SERVICES, QueryVariableInfo) == 128, "QueryVariableInfo");

//
// System table.
//
typedef struct {
  EFI_GUID    VendorGuid;
  // What this points to depends on VendorGuid, so compare the GUID before casting.
  VOID        *VendorTable;
} EFI_CONFIGURATION_TABLE;

static_assert (sizeof (EFI_CONFIGURATION_TABLE) == 24, "EFI_CONFIGURATION_TABLE size");
static_assert (OFFSET_OF (EFI_CONFIGURATION_TABLE, VendorTable) == 16, "VendorTable");

// Lowest byte first, as with BOOTSERV: 'I' (0x49) ends the literal and 'T' (0x54) begins it.
#define EFI_SYSTEM_TABLE_SIGNATURE  0x5453595320494249ULL
static_assert (EFI_SYSTEM_TABLE_SIGNATURE == SIGNATURE_64 ('I', 'B', 'I', ' ', 'S', 'Y', 'S', 'T'), "IBI SYST");

typedef struct {
  EFI_TABLE_HEADER                   Hdr;
  CHAR16                             *FirmwareVendor;
  // Four bytes of padding follow, because the next handle needs 8-byte alignment: the field ends
  // at 36 and ConsoleInHandle starts at 40.
  UINT32                             FirmwareRevision;
  EFI_HANDLE                         ConsoleInHandle;
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL     *ConIn;
  EFI_HANDLE                         ConsoleOutHandle;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL    *ConOut;
  EFI_HANDLE                         StandardErrorHandle;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL    *StdErr;
  EFI_RUNTIME_SERVICES               *RuntimeServices;
  // Becomes NULL when ExitBootServices succeeds, together with the console handles and protocols.
  // Code that can run later must not go through it.
  EFI_BOOT_SERVICES                  *BootServices;
  // The number of elements in ConfigurationTable, not bytes. The array has no terminating entry,
  // so this count is the only bound for a search, and it can change when tables are installed.
  UINTN                              NumberOfTableEntries;
  EFI_CONFIGURATION_TABLE            *ConfigurationTable;
} EFI_SYSTEM_TABLE;

// The last pointer starts at 112 and ends at 120. Offsets are pinned too, since swapping two
// pointers, such as ConOut and StdErr, would leave the size unchanged.
static_assert (sizeof (EFI_SYSTEM_TABLE) == 120, "EFI_SYSTEM_TABLE size");
static_assert (OFFSET_OF (EFI_SYSTEM_TABLE, FirmwareVendor) == 24, "FirmwareVendor");
static_assert (OFFSET_OF (EFI_SYSTEM_TABLE, FirmwareRevision) == 32, "FirmwareRevision");
static_assert (OFFSET_OF (EFI_SYSTEM_TABLE, ConsoleInHandle) == 40, "ConsoleInHandle");
static_assert (OFFSET_OF (EFI_SYSTEM_TABLE, ConIn) == 48, "ConIn");
static_assert (OFFSET_OF (EFI_SYSTEM_TABLE, ConsoleOutHandle) == 56, "ConsoleOutHandle");
static_assert (OFFSET_OF (EFI_SYSTEM_TABLE, ConOut) == 64, "ConOut");
static_assert (OFFSET_OF (EFI_SYSTEM_TABLE, StandardErrorHandle) == 72, "StandardErrorHandle");
static_assert (OFFSET_OF (EFI_SYSTEM_TABLE, StdErr) == 80, "StdErr");
static_assert (OFFSET_OF (EFI_SYSTEM_TABLE, RuntimeServices) == 88, "RuntimeServices");
static_assert (OFFSET_OF (EFI_SYSTEM_TABLE, BootServices) == 96, "BootServices");
static_assert (OFFSET_OF (EFI_SYSTEM_TABLE, NumberOfTableEntries) == 104, "NumberOfTableEntries");
static_assert (OFFSET_OF (EFI_SYSTEM_TABLE, ConfigurationTable) == 112, "ConfigurationTable");

///
/// Image entry point of a UEFI driver.
///
typedef EFI_STATUS (EFIAPI *EFI_IMAGE_ENTRY_POINT)(IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable);

#endif
