# Library instances of the diagnostic path linked into the image: the debug
# level mask (with EFI_DEBUG_MASK_PROTOCOL), the dual serial console and the
# serial platform hook it calls first.
set(QOR_FW_DIAGNOSTIC_LIBRARIES
  DxeDebugPrintLevelLib
  DualSerialPortLib
  SerialPlatformHookLib)
