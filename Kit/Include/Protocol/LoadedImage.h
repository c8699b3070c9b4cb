/** @file
  EFI_LOADED_IMAGE_PROTOCOL: what the firmware knows of a loaded image; the
  firmware installs it on every image handle.
**/
#ifndef QOR_KIT_PROTOCOL_LOADED_IMAGE_H_
#define QOR_KIT_PROTOCOL_LOADED_IMAGE_H_

#include <Uefi.h>

#define EFI_LOADED_IMAGE_PROTOCOL_GUID \
  { 0x5B1B31A1, 0x9562, 0x11D2, { 0x8E, 0x3F, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B } }

#define EFI_LOADED_IMAGE_PROTOCOL_REVISION  0x1000

typedef struct {
  UINT32                      Revision;
  EFI_HANDLE                  ParentHandle;
  EFI_SYSTEM_TABLE            *SystemTable;
  EFI_HANDLE                  DeviceHandle;   ///< The device the image was loaded from.
  EFI_DEVICE_PATH_PROTOCOL    *FilePath;      ///< The image's file on that device.
  VOID                        *Reserved;
  UINT32                      LoadOptionsSize;
  VOID                        *LoadOptions;
  VOID                        *ImageBase;
  UINT64                      ImageSize;
  EFI_MEMORY_TYPE             ImageCodeType;
  EFI_MEMORY_TYPE             ImageDataType;
  VOID                        *Unload;
} EFI_LOADED_IMAGE_PROTOCOL;

static_assert (OFFSET_OF (EFI_LOADED_IMAGE_PROTOCOL, DeviceHandle) == 24, "DeviceHandle");
static_assert (OFFSET_OF (EFI_LOADED_IMAGE_PROTOCOL, FilePath) == 32, "FilePath");
static_assert (OFFSET_OF (EFI_LOADED_IMAGE_PROTOCOL, ImageBase) == 64, "ImageBase");
static_assert (OFFSET_OF (EFI_LOADED_IMAGE_PROTOCOL, ImageSize) == 72, "ImageSize");
static_assert (sizeof (EFI_LOADED_IMAGE_PROTOCOL) == 96, "EFI_LOADED_IMAGE_PROTOCOL size");

extern EFI_GUID  gEfiLoadedImageProtocolGuid;

#endif
