/** @file
  Processor-binding and base types of the firmware kit (x64).

  Every type here has the width the UEFI and PI layouts give it on x64, and
  every interface function uses the Microsoft x64 calling convention, in the
  firmware image and in the host image alike.
**/
#ifndef QOR_KIT_BASE_H_
#define QOR_KIT_BASE_H_

#include <stddef.h>
#include <stdint.h>

typedef uint8_t   UINT8;
typedef uint16_t  UINT16;
typedef uint32_t  UINT32;
typedef uint64_t  UINT64;
typedef int8_t    INT8;
typedef int16_t   INT16;
typedef int32_t   INT32;
typedef int64_t   INT64;
typedef uint64_t  UINTN;
typedef int64_t   INTN;
typedef uint8_t   BOOLEAN;
typedef char      CHAR8;
typedef char16_t  CHAR16;
typedef void      VOID;

static_assert (sizeof (UINTN) == 8, "x64 only");
static_assert (sizeof (VOID *) == 8, "x64 only");
static_assert (sizeof (BOOLEAN) == 1, "BOOLEAN is one byte");
static_assert (sizeof (CHAR16) == 2, "CHAR16 is UTF-16");

#define TRUE   ((BOOLEAN)(1 == 1))
#define FALSE  ((BOOLEAN)(0 == 1))

#define IN
#define OUT
#define OPTIONAL
#define CONST     const
#define STATIC    static
#define GLOBAL_REMOVE_IF_UNREFERENCED

///
/// The Microsoft x64 calling convention, used by every firmware interface.
///
#define EFIAPI  __attribute__ ((ms_abi))

///
/// Variable argument lists of EFIAPI functions. These are the Microsoft x64
/// lists; the host's own va_list has another layout and must never be used
/// for an EFIAPI variadic function.
///
typedef __builtin_ms_va_list VA_LIST;
#define VA_START(Marker, Parameter)  __builtin_ms_va_start (Marker, Parameter)
#define VA_ARG(Marker, TYPE)         __builtin_va_arg (Marker, TYPE)
#define VA_END(Marker)               __builtin_ms_va_end (Marker)
#define VA_COPY(Dest, Start)         __builtin_ms_va_copy (Dest, Start)

#define MAX_BIT      0x8000000000000000ULL
#define MAX_UINT8    0xFFU
#define MAX_UINT16   0xFFFFU
#define MAX_UINT32   0xFFFFFFFFU
#define MAX_UINT64   0xFFFFFFFFFFFFFFFFULL
#define MAX_UINTN    MAX_UINT64

#define BIT0   0x00000001U
#define BIT1   0x00000002U
#define BIT2   0x00000004U
#define BIT3   0x00000008U
#define BIT4   0x00000010U
#define BIT5   0x00000020U
#define BIT6   0x00000040U
#define BIT7   0x00000080U

#define ARRAY_SIZE(Array)  (sizeof (Array) / sizeof ((Array)[0]))
#define OFFSET_OF(TYPE, Field)  ((UINTN) __builtin_offsetof (TYPE, Field))

#define SIGNATURE_16(A, B)  ((UINT16)((UINT16)(UINT8)(A) | ((UINT16)(UINT8)(B) << 8)))
#define SIGNATURE_32(A, B, C, D) \
  ((UINT32)((UINT32)SIGNATURE_16 (A, B) | ((UINT32)SIGNATURE_16 (C, D) << 16)))
#define SIGNATURE_64(A, B, C, D, E, F, G, H) \
  ((UINT64)((UINT64)SIGNATURE_32 (A, B, C, D) | ((UINT64)SIGNATURE_32 (E, F, G, H) << 32)))

///
/// Status codes shared by the base libraries (the same encoding as EFI_STATUS).
///
typedef UINTN RETURN_STATUS;

#define ENCODE_ERROR(StatusCode)    ((RETURN_STATUS)(MAX_BIT | (StatusCode)))
#define ENCODE_WARNING(StatusCode)  ((RETURN_STATUS)(StatusCode))
#define RETURN_ERROR(StatusCode)    (((INTN)(RETURN_STATUS)(StatusCode)) < 0)

#define RETURN_SUCCESS               ((RETURN_STATUS)0)
#define RETURN_LOAD_ERROR            ENCODE_ERROR (1)
#define RETURN_INVALID_PARAMETER     ENCODE_ERROR (2)
#define RETURN_UNSUPPORTED           ENCODE_ERROR (3)
#define RETURN_BAD_BUFFER_SIZE       ENCODE_ERROR (4)
#define RETURN_BUFFER_TOO_SMALL      ENCODE_ERROR (5)
#define RETURN_NOT_READY             ENCODE_ERROR (6)
#define RETURN_DEVICE_ERROR          ENCODE_ERROR (7)
#define RETURN_WRITE_PROTECTED       ENCODE_ERROR (8)
#define RETURN_OUT_OF_RESOURCES      ENCODE_ERROR (9)
#define RETURN_VOLUME_CORRUPTED      ENCODE_ERROR (10)
#define RETURN_VOLUME_FULL           ENCODE_ERROR (11)
#define RETURN_NO_MEDIA              ENCODE_ERROR (12)
#define RETURN_MEDIA_CHANGED         ENCODE_ERROR (13)
#define RETURN_NOT_FOUND             ENCODE_ERROR (14)
#define RETURN_ACCESS_DENIED         ENCODE_ERROR (15)
#define RETURN_NO_RESPONSE           ENCODE_ERROR (16)
#define RETURN_NO_MAPPING            ENCODE_ERROR (17)
#define RETURN_TIMEOUT               ENCODE_ERROR (18)
#define RETURN_NOT_STARTED           ENCODE_ERROR (19)
#define RETURN_ALREADY_STARTED       ENCODE_ERROR (20)
#define RETURN_ABORTED               ENCODE_ERROR (21)
#define RETURN_ICMP_ERROR            ENCODE_ERROR (22)
#define RETURN_TFTP_ERROR            ENCODE_ERROR (23)
#define RETURN_PROTOCOL_ERROR        ENCODE_ERROR (24)
#define RETURN_INCOMPATIBLE_VERSION  ENCODE_ERROR (25)
#define RETURN_SECURITY_VIOLATION    ENCODE_ERROR (26)
#define RETURN_CRC_ERROR             ENCODE_ERROR (27)
#define RETURN_END_OF_MEDIA          ENCODE_ERROR (28)
#define RETURN_END_OF_FILE           ENCODE_ERROR (31)
#define RETURN_INVALID_LANGUAGE      ENCODE_ERROR (32)
#define RETURN_COMPROMISED_DATA      ENCODE_ERROR (33)

#define RETURN_WARN_UNKNOWN_GLYPH     ENCODE_WARNING (1)
#define RETURN_WARN_DELETE_FAILURE    ENCODE_WARNING (2)
#define RETURN_WARN_WRITE_FAILURE     ENCODE_WARNING (3)
#define RETURN_WARN_BUFFER_TOO_SMALL  ENCODE_WARNING (4)
#define RETURN_WARN_STALE_DATA        ENCODE_WARNING (5)

static_assert (RETURN_INVALID_PARAMETER == 0x8000000000000002ULL, "error encoding");
static_assert (RETURN_OUT_OF_RESOURCES == 0x8000000000000009ULL, "error encoding");
static_assert (!RETURN_ERROR (RETURN_WARN_STALE_DATA), "warnings are not errors");

///
/// 128-bit GUID, laid out as the UEFI specification gives it.
///
typedef struct {
  UINT32    Data1;
  UINT16    Data2;
  UINT16    Data3;
  UINT8     Data4[8];
} GUID;

static_assert (sizeof (GUID) == 16, "GUID is 16 bytes");
static_assert (OFFSET_OF (GUID, Data2) == 4 && OFFSET_OF (GUID, Data3) == 6 && OFFSET_OF (GUID, Data4) == 8, "GUID layout");

typedef UINT64 PHYSICAL_ADDRESS;

#endif
