# Library instances of the diagnostic path linked into the image.
# Until the serial console exists the image links the kit's serial-port
# instance that writes nowhere and the fixed print-level instance.
set(QOR_FW_DIAGNOSTIC_SOURCES
  Kit/Library/SerialPortLibNull/SerialPortLibNull.cpp
  Kit/Library/DebugPrintErrorLevelLibFixed/DebugPrintErrorLevelLibFixed.cpp)
