/** @file
  QOR_CPU_VR_DXE_PROTOCOL: the CPU voltage-regulator setting list.

  A consumer locates the protocol, calls GetVrSettingList and walks one
  VR_SETTING_NODE per populated processor socket. The list belongs to the
  producer; the consumer reads it and frees nothing. The node layout is a
  fixed memory layout shared with drivers built separately.
**/
#ifndef QOR_CPU_VR_DXE_PROTOCOL_H_
#define QOR_CPU_VR_DXE_PROTOCOL_H_

#include <Uefi.h>

#define QOR_CPU_VR_DXE_PROTOCOL_GUID \
  { 0x78260A2A, 0x3C55, 0x4ABF, { 0x9A, 0xEE, 0x0E, 0xB5, 0xCD, 0x8C, 0x0B, 0x61 } }

///
/// Version returned by GetVersion.
///
#define QOR_CPU_VR_DXE_PROTOCOL_VERSION  0x10

///
/// One node of the setting list: 16 bytes, natural alignment, little-endian.
///
typedef struct _VR_SETTING_NODE VR_SETTING_NODE;

struct _VR_SETTING_NODE {
  UINT8              Enabled;        ///< 1: the setting is in force; 0: not.
  UINT8              SettingCount;   ///< Always 1: one setting word follows.
  UINT16             Setting;        ///< Setting word; low byte 0xF9, high byte the step.
  UINT16             Reserved;       ///< Always 0.
  UINT8              DeviceAddress;  ///< Voltage-regulator device address of the socket.
  UINT8              DeviceGroup;    ///< Voltage-regulator device group of the socket.
  VR_SETTING_NODE    *Next;          ///< Next node; NULL at the end.
};

static_assert (sizeof (VR_SETTING_NODE) == 16, "VR_SETTING_NODE is 16 bytes");
static_assert (OFFSET_OF (VR_SETTING_NODE, Enabled) == 0, "Enabled @0");
static_assert (OFFSET_OF (VR_SETTING_NODE, SettingCount) == 1, "SettingCount @1");
static_assert (OFFSET_OF (VR_SETTING_NODE, Setting) == 2, "Setting @2");
static_assert (OFFSET_OF (VR_SETTING_NODE, Reserved) == 4, "Reserved @4");
static_assert (OFFSET_OF (VR_SETTING_NODE, DeviceAddress) == 6, "DeviceAddress @6");
static_assert (OFFSET_OF (VR_SETTING_NODE, DeviceGroup) == 7, "DeviceGroup @7");
static_assert (OFFSET_OF (VR_SETTING_NODE, Next) == 8, "Next @8");

/**
  Return the version of the protocol.

  @return  QOR_CPU_VR_DXE_PROTOCOL_VERSION.
**/
typedef UINT32 (EFIAPI *QOR_CPU_VR_GET_VERSION)(VOID);

/**
  Build the setting list: one node per populated processor socket.

  @param[out] List  Receives the head of the list.

  @retval EFI_SUCCESS            The list was built.
  @retval EFI_INVALID_PARAMETER  List is NULL.
  @retval EFI_DEVICE_ERROR       The processor information could not be read.
  @retval EFI_OUT_OF_RESOURCES   A node could not be allocated.
  @return                        The status of the processor information lookup.
**/
typedef EFI_STATUS (EFIAPI *QOR_CPU_VR_GET_VR_SETTING_LIST)(OUT VR_SETTING_NODE **List);

typedef struct {
  QOR_CPU_VR_GET_VERSION            GetVersion;
  QOR_CPU_VR_GET_VR_SETTING_LIST    GetVrSettingList;
} QOR_CPU_VR_DXE_PROTOCOL;

static_assert (sizeof (QOR_CPU_VR_DXE_PROTOCOL) == 16, "QOR_CPU_VR_DXE_PROTOCOL size");
static_assert (OFFSET_OF (QOR_CPU_VR_DXE_PROTOCOL, GetVersion) == 0, "GetVersion first");
static_assert (OFFSET_OF (QOR_CPU_VR_DXE_PROTOCOL, GetVrSettingList) == 8, "GetVrSettingList second");

extern EFI_GUID  gQorCpuVrDxeProtocolGuid;

#endif
