/** @file
  Debug library: messages filtered by level, and assertions.

  The build's debug property mask and fixed print-level filter are tested
  where each message is issued (the macros below); DebugPrint then applies
  the run-time level mask of GetDebugPrintErrorLevel.
**/
#ifndef QOR_KIT_DEBUG_LIB_H_
#define QOR_KIT_DEBUG_LIB_H_

#include <Uefi.h>

//
// Error levels.
//
#define DEBUG_INIT      0x00000001U
#define DEBUG_WARN      0x00000002U
#define DEBUG_LOAD      0x00000004U
#define DEBUG_FS        0x00000008U
#define DEBUG_POOL      0x00000010U
#define DEBUG_PAGE      0x00000020U
#define DEBUG_INFO      0x00000040U
#define DEBUG_DISPATCH  0x00000080U
#define DEBUG_VARIABLE  0x00000100U
#define DEBUG_BM        0x00000400U
#define DEBUG_BLKIO     0x00001000U
#define DEBUG_NET       0x00004000U
#define DEBUG_UNDI      0x00010000U
#define DEBUG_LOADFILE  0x00020000U
#define DEBUG_EVENT     0x00080000U
#define DEBUG_GCD       0x00100000U
#define DEBUG_CACHE     0x00200000U
#define DEBUG_VERBOSE   0x00400000U
#define DEBUG_ERROR     0x80000000U

//
// Debug property mask bits.
//
#define DEBUG_PROPERTY_DEBUG_ASSERT_ENABLED       0x01
#define DEBUG_PROPERTY_DEBUG_PRINT_ENABLED        0x02
#define DEBUG_PROPERTY_DEBUG_CODE_ENABLED         0x04
#define DEBUG_PROPERTY_CLEAR_MEMORY_ENABLED       0x08
#define DEBUG_PROPERTY_ASSERT_BREAKPOINT_ENABLED  0x10
#define DEBUG_PROPERTY_ASSERT_DEADLOOP_ENABLED    0x20

///
/// Debug property mask of this build.
///
#define PCD_DEBUG_PROPERTY_MASK  0x1F

///
/// Fixed print-level filter of this build: every level passes.
///
#define PCD_FIXED_DEBUG_PRINT_ERROR_LEVEL  0xFFFFFFFFU

///
/// Size of the buffer a message or an assertion is formatted into.
///
#define MAX_DEBUG_MESSAGE_LENGTH  0x100

/**
  Print a message when its level passes the run-time level mask.

  @param[in] ErrorLevel  The level of the message.
  @param[in] Format      The format, followed by its arguments.
**/
VOID EFIAPI DebugPrint (IN UINTN ErrorLevel, IN CONST CHAR8 *Format, ...);

/**
  Report a failed assertion: print "ASSERT file(line): description" and,
  as the property mask says, stop at a breakpoint or loop.

  @param[in] FileName     Source file of the assertion.
  @param[in] LineNumber   Line of the assertion.
  @param[in] Description  The failed expression.
**/
VOID EFIAPI DebugAssert (IN CONST CHAR8 *FileName, IN UINTN LineNumber, IN CONST CHAR8 *Description);

/** @retval TRUE Assertions are enabled in the property mask. **/
BOOLEAN EFIAPI DebugAssertEnabled (VOID);

/** @retval TRUE Debug messages are enabled in the property mask. **/
BOOLEAN EFIAPI DebugPrintEnabled (VOID);

/** @retval TRUE Debug code is enabled in the property mask. **/
BOOLEAN EFIAPI DebugCodeEnabled (VOID);

/**
  Test a level against the build's fixed print-level filter.

  @param[in] ErrorLevel  The level.

  @retval TRUE  The level passes the fixed filter.
**/
BOOLEAN EFIAPI DebugPrintLevelEnabled (IN CONST UINTN ErrorLevel);

/**
  Constructor of the serial instance: prepares the serial port.

  @return  The status of SerialPortInitialize.
**/
RETURN_STATUS EFIAPI BaseDebugLibSerialPortConstructor (VOID);

#define _ASSERT(Expression)  DebugAssert (__FILE__, __LINE__, #Expression)

//
// ASSERT names the expression as written: it is stringized here, before its
// macros (NULL above all, whose expansion differs between the compilers of
// the two images) are expanded.
//
#define ASSERT(Expression)                                   \
  do {                                                       \
    if (DebugAssertEnabled ()) {                             \
      if (!(Expression)) {                                   \
        DebugAssert (__FILE__, __LINE__, #Expression);       \
      }                                                      \
    }                                                        \
  } while (FALSE)

#define _DEBUG_PRINT(PrintLevel, ...)              \
  do {                                             \
    if (DebugPrintLevelEnabled (PrintLevel)) {     \
      DebugPrint (PrintLevel, ##__VA_ARGS__);      \
    }                                              \
  } while (FALSE)

#define _DEBUG(Expression)  _DEBUG_PRINT Expression

#define DEBUG(Expression)          \
  do {                             \
    if (DebugPrintEnabled ()) {    \
      _DEBUG (Expression);         \
    }                              \
  } while (FALSE)

#define ASSERT_EFI_ERROR(StatusParameter)                                              \
  do {                                                                                 \
    if (DebugAssertEnabled ()) {                                                       \
      if (EFI_ERROR (StatusParameter)) {                                               \
        DEBUG ((DEBUG_ERROR, "\nASSERT_EFI_ERROR (Status = %r)\n", StatusParameter));  \
        _ASSERT (!EFI_ERROR (StatusParameter));                                        \
      }                                                                                \
    }                                                                                  \
  } while (FALSE)

#define ASSERT_RETURN_ERROR(StatusParameter)                                              \
  do {                                                                                    \
    if (DebugAssertEnabled ()) {                                                          \
      if (RETURN_ERROR (StatusParameter)) {                                               \
        DEBUG ((DEBUG_ERROR, "\nASSERT_RETURN_ERROR (Status = %r)\n", StatusParameter));  \
        _ASSERT (!RETURN_ERROR (StatusParameter));                                        \
      }                                                                                   \
    }                                                                                     \
  } while (FALSE)

/**
  Assert that a protocol is not yet in the handle database. With Handle NULL
  the whole database is searched with LocateProtocol; the assertion text is
  the protocol expression followed by " already installed in database".
  Needs gBS (UefiBootServicesTableLib).
**/
#define ASSERT_PROTOCOL_ALREADY_INSTALLED(Handle, Guid)                                   \
  do {                                                                                    \
    if (DebugAssertEnabled ()) {                                                          \
      VOID  *Instance;                                                                    \
      if ((Handle) == NULL) {                                                             \
        if (!EFI_ERROR (gBS->LocateProtocol ((EFI_GUID *)(Guid), NULL, &Instance))) {     \
          _ASSERT (Guid already installed in database);                                   \
        }                                                                                 \
      } else {                                                                            \
        if (!EFI_ERROR (gBS->HandleProtocol ((Handle), (EFI_GUID *)(Guid), &Instance))) { \
          _ASSERT (Guid already installed on Handle);                                     \
        }                                                                                 \
      }                                                                                   \
    }                                                                                     \
  } while (FALSE)

#endif
