/** @file
  Call-site contract of the CPU information protocol, a closed protocol of
  another driver of the platform.
**/
#ifndef QOR_KIT_PROTOCOL_CPU_INFO_H_
#define QOR_KIT_PROTOCOL_CPU_INFO_H_

#include <Uefi.h>

#define CPU_INFO_PROTOCOL_GUID \
  { 0x539F3BB3, 0x5B3F, 0x41BE, { 0xA3, 0x65, 0x03, 0x27, 0x3B, 0x4D, 0x47, 0xD1 } }

typedef struct _CPU_INFO_PROTOCOL CPU_INFO_PROTOCOL;

///
/// Summary block; byte 0 is the number of socket indexes to walk.
///
typedef struct {
  UINT8    SocketCount;
} CPU_INFO_SUMMARY;

static_assert (OFFSET_OF (CPU_INFO_SUMMARY, SocketCount) == 0, "SocketCount offset");

///
/// Per-socket processor data; only PowerRating is read.
///
typedef struct {
  UINT8     Reserved[0xB8];
  UINT64    PowerRating;
} CPU_INFO_SOCKET_DATA;

static_assert (OFFSET_OF (CPU_INFO_SOCKET_DATA, PowerRating) == 0xB8, "PowerRating offset");

///
/// Socket record; SocketData is NULL when the socket holds no processor.
///
typedef struct {
  UINT8                   Reserved[0x18];
  CPU_INFO_SOCKET_DATA    *SocketData;
} CPU_INFO_SOCKET_RECORD;

static_assert (OFFSET_OF (CPU_INFO_SOCKET_RECORD, SocketData) == 0x18, "SocketData offset");

/**
  Return the processor summary block.

  @param[in]  This     The protocol instance.
  @param[out] Summary  Receives the address of the summary block.

  @retval EFI_SUCCESS  The summary was returned.
  @return              Another status of the provider.
**/
typedef EFI_STATUS (EFIAPI *CPU_INFO_GET_CPU_SUMMARY)(IN CPU_INFO_PROTOCOL *This, OUT CPU_INFO_SUMMARY **Summary);

/**
  Return the record of one socket.

  @param[in]  This         The protocol instance.
  @param[in]  SocketIndex  The socket index asked about.
  @param[in]  Reserved1    Always 0.
  @param[in]  Reserved2    Always 0.
  @param[in]  Reserved3    Always 0.
  @param[out] Record       Receives the address of the socket record.

  @retval EFI_SUCCESS  The record was returned.
  @return              Another status of the provider.
**/
typedef EFI_STATUS (EFIAPI *CPU_INFO_GET_SOCKET_RECORD)(
  IN  CPU_INFO_PROTOCOL       *This,
  IN  UINT32                  *SocketIndex,
  IN  UINT64                  Reserved1,
  IN  UINT64                  Reserved2,
  IN  UINT64                  Reserved3,
  OUT CPU_INFO_SOCKET_RECORD  **Record
  );

struct _CPU_INFO_PROTOCOL {
  VOID                          *Member0;
  CPU_INFO_GET_CPU_SUMMARY      GetCpuSummary;
  CPU_INFO_GET_SOCKET_RECORD    GetSocketRecord;
};

static_assert (OFFSET_OF (CPU_INFO_PROTOCOL, GetCpuSummary) == 1 * 8, "GetCpuSummary is member 1");
static_assert (OFFSET_OF (CPU_INFO_PROTOCOL, GetSocketRecord) == 2 * 8, "GetSocketRecord is member 2");

extern EFI_GUID  gCpuInfoProtocolGuid;

#endif
