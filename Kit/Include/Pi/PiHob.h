/** @file
  Hand-off block (HOB) layouts of the PI specification (x64).
**/
#ifndef QOR_KIT_PI_HOB_H_
#define QOR_KIT_PI_HOB_H_

#include <Uefi.h>

// Gives the byte layout of the records that hand early boot state to DXE as one contiguous list.
// Each complete record starts with the same 8-byte header, so a reader looks at HobType first,
// casts to the matching struct, then steps on by HobLength. The static assertions stop the build
// when a checked size or offset moves, since producer and consumer may be compiled separately.
#define EFI_HOB_TYPE_HANDOFF              0x0001
#define EFI_HOB_TYPE_MEMORY_ALLOCATION    0x0002
#define EFI_HOB_TYPE_RESOURCE_DESCRIPTOR  0x0003
#define EFI_HOB_TYPE_GUID_EXTENSION       0x0004
#define EFI_HOB_TYPE_FV                   0x0005
#define EFI_HOB_TYPE_CPU                  0x0006
// Ends the walk: test for this type before stepping on, as no record follows it.
#define EFI_HOB_TYPE_END_OF_HOB_LIST      0xFFFF

typedef UINT32 EFI_BOOT_MODE;
typedef UINT32 EFI_RESOURCE_TYPE;
typedef UINT32 EFI_RESOURCE_ATTRIBUTE_TYPE;

// HobLength counts the whole record, header included, so the next one lies at this address plus
// HobLength.
typedef struct {
  UINT16    HobType;
  UINT16    HobLength;
  UINT32    Reserved;
} EFI_HOB_GENERIC_HEADER;

static_assert (sizeof (EFI_HOB_GENERIC_HEADER) == 8, "HOB header");
static_assert (OFFSET_OF (EFI_HOB_GENERIC_HEADER, HobLength) == 2 && OFFSET_OF (EFI_HOB_GENERIC_HEADER, Reserved) == 4, "HOB header layout");

#define EFI_HOB_HANDOFF_TABLE_VERSION  0x0009

// Two 32-bit fields fill offsets 8 to 15, which keeps the five addresses 8-byte aligned without
// hidden padding: 16 + 5 * 8 = 56.
typedef struct {
  EFI_HOB_GENERIC_HEADER    Header;
  UINT32                    Version;
  EFI_BOOT_MODE             BootMode;
  EFI_PHYSICAL_ADDRESS      EfiMemoryTop;
  EFI_PHYSICAL_ADDRESS      EfiMemoryBottom;
  EFI_PHYSICAL_ADDRESS      EfiFreeMemoryTop;
  EFI_PHYSICAL_ADDRESS      EfiFreeMemoryBottom;
  EFI_PHYSICAL_ADDRESS      EfiEndOfHobList;
} EFI_HOB_HANDOFF_INFO_TABLE;

static_assert (sizeof (EFI_HOB_HANDOFF_INFO_TABLE) == 56, "PHIT HOB size");
static_assert (OFFSET_OF (EFI_HOB_HANDOFF_INFO_TABLE, Version) == 8 && OFFSET_OF (EFI_HOB_HANDOFF_INFO_TABLE, BootMode) == 12 &&
               OFFSET_OF (EFI_HOB_HANDOFF_INFO_TABLE, EfiMemoryTop) == 16 && OFFSET_OF (EFI_HOB_HANDOFF_INFO_TABLE, EfiMemoryBottom) == 24 &&
               OFFSET_OF (EFI_HOB_HANDOFF_INFO_TABLE, EfiFreeMemoryTop) == 32 && OFFSET_OF (EFI_HOB_HANDOFF_INFO_TABLE, EfiFreeMemoryBottom) == 40 &&
               OFFSET_OF (EFI_HOB_HANDOFF_INFO_TABLE, EfiEndOfHobList) == 48, "PHIT HOB layout");

// Reserved spells out the tail that alignment would add anyway: 16 + 8 + 8 + 4 + 4 = 40, or 48
// with the generic header.
typedef struct {
  EFI_GUID                Name;
  EFI_PHYSICAL_ADDRESS    MemoryBaseAddress;
  UINT64                  MemoryLength;
  EFI_MEMORY_TYPE         MemoryType;
  UINT8                   Reserved[4];
} EFI_HOB_MEMORY_ALLOCATION_HEADER;

typedef struct {
  EFI_HOB_GENERIC_HEADER              Header;
  EFI_HOB_MEMORY_ALLOCATION_HEADER    AllocDescriptor;
} EFI_HOB_MEMORY_ALLOCATION;

static_assert (sizeof (EFI_HOB_MEMORY_ALLOCATION) == 48, "memory allocation HOB size");

typedef struct {
  EFI_HOB_GENERIC_HEADER         Header;
  EFI_GUID                       Owner;
  EFI_RESOURCE_TYPE              ResourceType;
  EFI_RESOURCE_ATTRIBUTE_TYPE    ResourceAttribute;
  EFI_PHYSICAL_ADDRESS           PhysicalStart;
  UINT64                         ResourceLength;
} EFI_HOB_RESOURCE_DESCRIPTOR;

static_assert (sizeof (EFI_HOB_RESOURCE_DESCRIPTOR) == 48, "resource descriptor HOB size");

// The payload size is HobLength minus 24, including any alignment padding; a 64-bit item gives a
// HobLength of 32.
typedef struct {
  EFI_HOB_GENERIC_HEADER    Header;
  EFI_GUID                  Name;
  // Data follows, from offset 24.
} EFI_HOB_GUID_TYPE;

static_assert (sizeof (EFI_HOB_GUID_TYPE) == 24, "GUID HOB header size");
static_assert (OFFSET_OF (EFI_HOB_GUID_TYPE, Name) == 8, "GUID HOB name");

// Both sizes are address widths in bits, not bytes.
typedef struct {
  EFI_HOB_GENERIC_HEADER    Header;
  UINT8                     SizeOfMemorySpace;
  UINT8                     SizeOfIoSpace;
  UINT8                     Reserved[6];
} EFI_HOB_CPU;

static_assert (sizeof (EFI_HOB_CPU) == 16, "CPU HOB size");

// Has the same 24 bytes as a GUID record without data, so only HobType tells them apart.
typedef struct {
  EFI_HOB_GENERIC_HEADER    Header;
  EFI_PHYSICAL_ADDRESS      BaseAddress;
  UINT64                    Length;
} EFI_HOB_FIRMWARE_VOLUME;

static_assert (sizeof (EFI_HOB_FIRMWARE_VOLUME) == 24, "FV HOB size");

#endif
