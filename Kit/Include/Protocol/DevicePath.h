/** @file
  EFI_DEVICE_PATH_PROTOCOL: a device path is a packed run of nodes, each a
  4-byte header (type, sub-type, little-endian length of the whole node)
  and its data, ended by the end-of-path node.
**/
#ifndef QOR_KIT_PROTOCOL_DEVICE_PATH_H_
#define QOR_KIT_PROTOCOL_DEVICE_PATH_H_

#include <Uefi.h>

#define EFI_DEVICE_PATH_PROTOCOL_GUID \
  { 0x09576E91, 0x6D3F, 0x11D2, { 0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B } }

struct _EFI_DEVICE_PATH_PROTOCOL {
  UINT8    Type;
  UINT8    SubType;
  UINT8    Length[2];
};

static_assert (sizeof (EFI_DEVICE_PATH_PROTOCOL) == 4, "EFI_DEVICE_PATH_PROTOCOL header");

#define MEDIA_DEVICE_PATH            0x04
#define MEDIA_FILEPATH_DP            0x04   ///< Data: NUL-terminated UTF-16 path name.
#define END_DEVICE_PATH_TYPE         0x7F
#define END_ENTIRE_DEVICE_PATH_SUBTYPE  0xFF

extern EFI_GUID  gEfiDevicePathProtocolGuid;

#endif
