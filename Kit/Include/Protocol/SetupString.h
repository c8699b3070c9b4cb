/** @file
  Call-site contract of the setup string store, a closed protocol of another
  driver of the platform. Values are returned as raw bytes without a NUL.
**/
#ifndef QOR_KIT_PROTOCOL_SETUP_STRING_H_
#define QOR_KIT_PROTOCOL_SETUP_STRING_H_

#include <Uefi.h>

#define SETUP_STRING_PROTOCOL_GUID \
  { 0x85A3C2A8, 0x0B8A, 0x41D9, { 0x91, 0x53, 0x14, 0x47, 0xAC, 0x37, 0x5E, 0xFF } }

///
/// Namespace of the processor setup settings.
///
#define SETUP_STRING_NAMESPACE_GUID \
  { 0xDB4B9AA9, 0x459A, 0x488C, { 0xA3, 0xE6, 0x07, 0xE6, 0x3C, 0xF2, 0x03, 0x08 } }

typedef struct _SETUP_STRING_PROTOCOL SETUP_STRING_PROTOCOL;

/**
  Read the value of a setup setting.

  @param[in]     This       The protocol instance.
  @param[in]     Namespace  Namespace of the setting.
  @param[in]     Name       UTF-16 name of the setting.
  @param[in]     Reserved   Always 0.
  @param[in,out] Size       In: size of Buffer in bytes. Out: bytes of the value.
  @param[out]    Buffer     Receives the value.

  @retval EFI_SUCCESS           The value was copied.
  @retval EFI_BUFFER_TOO_SMALL  Buffer is short; Size holds the size needed.
  @return                       Another status of the provider.
**/
typedef EFI_STATUS (EFIAPI *SETUP_STRING_GET_STRING)(
  IN     SETUP_STRING_PROTOCOL  *This,
  IN     EFI_GUID               *Namespace,
  IN     CHAR16                 *Name,
  IN     UINT64                 Reserved,
  IN OUT UINT16                 *Size,
  OUT    VOID                   *Buffer
  );

struct _SETUP_STRING_PROTOCOL {
  VOID                       *Member0;
  SETUP_STRING_GET_STRING    GetString;
};

static_assert (OFFSET_OF (SETUP_STRING_PROTOCOL, GetString) == 1 * 8, "GetString is member 1");

extern EFI_GUID  gSetupStringProtocolGuid;
extern EFI_GUID  gSetupStringNamespaceGuid;

#endif
