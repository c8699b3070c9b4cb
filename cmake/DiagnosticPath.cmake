# Library instances of the diagnostic path linked into the image: the debug
# level mask (with EFI_DEBUG_MASK_PROTOCOL), the dual serial console and the
# serial platform hook it calls first.
set(QOR_FW_DIAGNOSTIC_SOURCES
  Library/DebugPrintLevelLib/DebugPrintLevelLib.cpp
  Library/DualSerialPortLib/DualSerialPortLib.cpp
  Library/SerialPlatformHookLib/SerialPlatformHookLib.cpp)

# The image glue calls the debug level library's constructor and destructor,
# declared in the library's own header.
list(APPEND QOR_FW_INCLUDE_DIRS ${PROJECT_SOURCE_DIR}/Library/DebugPrintLevelLib)
