/** @file
  What a QorPlatformDxe image tells the tool that booted it: one answer
  record for each thing it served or saw, in the order it happened, on a
  port of its own (QOR_PLATFORM_ANSWER_PORT, a QEMU debug console device
  the tool captures to a file), so that nothing it says mixes with the
  firmware's console or the driver's text on the UARTs, and nothing waits
  in a buffer while the driver runs.

  Framing: each record is one line of lower-case hexadecimal digits after
  the prefix "QA ", ended by '\n':

    QA <hex of QOR_PLATFORM_ANSWER_HEADER, then Length bytes of payload>

  The payload of each tag is the structure named beside the tag, then the
  variable part that structure's fields count. Sequence numbers the records
  from 0 without a gap; the last record is QorAnswerDone, whose Records is
  the number of records before it. A reader that misses a number, finds a
  line that is not whole or a payload of the wrong size, or no Done record
  knows the exchange is not whole. No record has a length limit.

  Both sides include this header: the player writes the records, the host
  parses them with the same structures. Every field is little-endian and
  every structure is packed by its layout (no padding left to the
  compiler).
**/
#ifndef QOR_PLATFORM_ANSWER_H_
#define QOR_PLATFORM_ANSWER_H_

#include <Uefi.h>

///
/// The I/O port the records are written to, one byte at a time.
///
#define QOR_PLATFORM_ANSWER_PORT  0x0403

///
/// The prefix of every record line.
///
#define QOR_PLATFORM_ANSWER_PREFIX  "QA "

///
/// Whose call the platform served: the driver's entry (until StartImage
/// returns), or the consumer's calls into the driver afterwards.
///
#define QOR_PLATFORM_PHASE_ENTRY     0
#define QOR_PLATFORM_PHASE_CONSUMER  1

typedef enum {
  QorAnswerMachine      = 1,   ///< QOR_PLATFORM_ANSWER_MACHINE
  QorAnswerLoad         = 2,   ///< QOR_PLATFORM_ANSWER_STATUS: LoadImage of the driver
  QorAnswerStart        = 3,   ///< QOR_PLATFORM_ANSWER_STATUS: StartImage, the driver's entry status
  QorAnswerMaskProtocol = 4,   ///< QOR_PLATFORM_ANSWER_MASK_PROTOCOL
  QorAnswerSetMask      = 5,   ///< QOR_PLATFORM_ANSWER_MASK: SetDebugMask, when the scenario asks
  QorAnswerGetMask      = 6,   ///< QOR_PLATFORM_ANSWER_MASK: GetDebugMask
  QorAnswerGetMaskNull  = 7,   ///< QOR_PLATFORM_ANSWER_STATUS: GetDebugMask with a NULL out pointer
  QorAnswerProtocol     = 8,   ///< QOR_PLATFORM_ANSWER_PROTOCOL
  QorAnswerVersion      = 9,   ///< QOR_PLATFORM_ANSWER_VERSION
  QorAnswerList         = 10,  ///< QOR_PLATFORM_ANSWER_LIST: one GetVrSettingList call
  QorAnswerNode         = 11,  ///< QOR_PLATFORM_ANSWER_NODE: one node of that call's list
  QorAnswerWalk         = 12,  ///< QOR_PLATFORM_ANSWER_WALK: how the walk of that list ended
  QorAnswerUart         = 13,  ///< QOR_PLATFORM_ANSWER_UART: a UART read back after the consumer
  QorAnswerLocate       = 14,  ///< QOR_PLATFORM_ANSWER_LOCATE: LocateProtocol of the driver
  QorAnswerPlatformData = 15,  ///< QOR_PLATFORM_ANSWER_PLATFORM_DATA
  QorAnswerFeature      = 16,  ///< QOR_PLATFORM_ANSWER_FEATURE
  QorAnswerSetup        = 17,  ///< QOR_PLATFORM_ANSWER_SETUP, then the value, then the name
  QorAnswerCpuSummary   = 18,  ///< QOR_PLATFORM_ANSWER_CPU_SUMMARY
  QorAnswerSocketRecord = 19,  ///< QOR_PLATFORM_ANSWER_SOCKET_RECORD
  QorAnswerLayoutError  = 20,  ///< QOR_PLATFORM_ANSWER_LAYOUT_ERROR: the scenario block is of another layout
  QorAnswerDone         = 21,  ///< QOR_PLATFORM_ANSWER_DONE: every record was written
  QorAnswerDebugWait    = 22,  ///< QOR_PLATFORM_ANSWER_DEBUG_WAIT: the driver loaded, the player waits for the debugger
  QorAnswerTagLimit
} QOR_PLATFORM_ANSWER_TAG;

typedef struct {
  UINT16    Tag;        ///< QOR_PLATFORM_ANSWER_TAG
  UINT16    Reserved;
  UINT32    Sequence;   ///< from 0, one more for each record
  UINT32    Length;     ///< payload bytes after the header
} QOR_PLATFORM_ANSWER_HEADER;

typedef struct {
  UINT8    PciFc;         ///< byte 0xFC of PCI 00:00.0 before the driver
  UINT8    Reserved[7];
} QOR_PLATFORM_ANSWER_MACHINE;

typedef struct {
  UINT64    Status;
} QOR_PLATFORM_ANSWER_STATUS;

typedef struct {
  UINT8     Present;       ///< EFI_DEBUG_MASK_PROTOCOL on the driver's image handle
  UINT8     Reserved[7];
  UINT64    Revision;
} QOR_PLATFORM_ANSWER_MASK_PROTOCOL;

typedef struct {
  UINT64    Status;
  UINT64    Value;         ///< the mask set, or the mask read back
} QOR_PLATFORM_ANSWER_MASK;

typedef struct {
  UINT8    Present;        ///< an instance of the driver's protocol besides the stand-ins
  UINT8    Reserved[7];
} QOR_PLATFORM_ANSWER_PROTOCOL;

typedef struct {
  UINT32    Version;
  UINT32    Reserved;
} QOR_PLATFORM_ANSWER_VERSION;

typedef struct {
  UINT32    Call;          ///< from 1
  UINT8     HeadInImage;   ///< the head node lies in the driver's image
  UINT8     Reserved[3];
  UINT64    Status;
} QOR_PLATFORM_ANSWER_LIST;

typedef struct {
  UINT32    Call;
  UINT32    Index;         ///< from 0 along the list
  UINT8     Bytes[16];     ///< the node's raw bytes
} QOR_PLATFORM_ANSWER_NODE;

typedef struct {
  UINT32    Call;
  UINT8     Ended;         ///< 1: a NULL Next ended the list; 0: it went on past the walk's limit
  UINT8     Reserved[3];
  UINT32    Limit;         ///< the walk's limit in nodes
  UINT32    Reserved2;
} QOR_PLATFORM_ANSWER_WALK;

typedef struct {
  UINT16    Base;
  UINT16    Divisor;
  UINT8     Lcr;
  UINT8     Iir;
  UINT8     Mcr;
  UINT8     Reserved;
} QOR_PLATFORM_ANSWER_UART;

typedef struct {
  UINT8       Phase;       ///< QOR_PLATFORM_PHASE_*
  UINT8       HasGuid;     ///< 0: a NULL GUID pointer
  UINT8       Reserved[6];
  EFI_GUID    Guid;
  UINT64      Status;
} QOR_PLATFORM_ANSWER_LOCATE;

typedef struct {
  UINT8     Phase;
  UINT8     HasPlatformId; ///< 0: no block was handed out
  UINT16    PlatformId;
  UINT8     Reserved[4];
  UINT64    Status;
} QOR_PLATFORM_ANSWER_PLATFORM_DATA;

typedef struct {
  UINT8     Phase;
  UINT8     Answer;
  UINT8     Reserved[6];
  UINT64    FeatureCode;
} QOR_PLATFORM_ANSWER_FEATURE;

///
/// GetString; the payload goes on with ValueSize bytes of the value copied
/// into the caller's buffer, then NameLength CHAR16 of the name asked for.
///
typedef struct {
  UINT8     Phase;
  UINT8     SetupNamespace;  ///< asked in the setup namespace
  UINT8     HasOffered;      ///< 0: a NULL size pointer
  UINT8     HasAnswered;     ///< the call wrote *Size
  UINT8     NameNull;        ///< 1: a NULL name (NameLength is 0)
  UINT8     Reserved[3];
  UINT16    Offered;
  UINT16    Answered;
  UINT32    ValueSize;       ///< bytes of the value that follow
  UINT64    Status;
  UINT32    NameLength;      ///< CHAR16 of the name after the value, without the NUL
  UINT32    Reserved2;
} QOR_PLATFORM_ANSWER_SETUP;

#define QOR_PLATFORM_SUMMARY_FAILED  0   ///< an error status; *Summary not written
#define QOR_PLATFORM_SUMMARY_NULL    1   ///< success with *Summary = NULL
#define QOR_PLATFORM_SUMMARY_SERVED  2   ///< the summary handed out

typedef struct {
  UINT8     Phase;
  UINT8     Answer;          ///< QOR_PLATFORM_SUMMARY_*
  UINT8     SocketCount;
  UINT8     Reserved[5];
  UINT64    Status;
} QOR_PLATFORM_ANSWER_CPU_SUMMARY;

#define QOR_PLATFORM_SOCKET_RATING  0   ///< a record whose SocketData carries PowerRating
#define QOR_PLATFORM_SOCKET_EMPTY   1   ///< a record with SocketData NULL
#define QOR_PLATFORM_SOCKET_NULL    2   ///< success with *Record = NULL
#define QOR_PLATFORM_SOCKET_FAILED  3   ///< an error status; *Record not written

typedef struct {
  UINT8     Phase;
  UINT8     HasIndex;        ///< 0: a NULL index pointer
  UINT8     Answer;          ///< QOR_PLATFORM_SOCKET_*
  UINT8     Reserved[5];
  UINT32    Index;
  UINT32    Reserved2;
  UINT64    Status;
  UINT64    Rating;          ///< PowerRating when Answer is QOR_PLATFORM_SOCKET_RATING
} QOR_PLATFORM_ANSWER_SOCKET_RECORD;

typedef struct {
  UINT32    Size;            ///< the Size field the block holds
  UINT32    Expected;        ///< sizeof (QOR_PLATFORM_SCENARIO) of this image
} QOR_PLATFORM_ANSWER_LAYOUT_ERROR;

typedef struct {
  UINT32    Records;         ///< records written before this one
  UINT32    Reserved;
} QOR_PLATFORM_ANSWER_DONE;

///
/// Only when the scenario block asks the player to wait for a debugger,
/// right after the driver's LoadImage: the player then waits, before the
/// driver's entry runs, until the debugger clears the byte at
/// ReleaseAddress.
///
typedef struct {
  UINT64    ImageBase;       ///< where the firmware loaded the driver
  UINT64    ReleaseAddress;  ///< the byte the debugger clears to let the player go on
} QOR_PLATFORM_ANSWER_DEBUG_WAIT;

static_assert (sizeof (QOR_PLATFORM_ANSWER_HEADER) == 12, "QOR_PLATFORM_ANSWER_HEADER size");
static_assert (sizeof (QOR_PLATFORM_ANSWER_MACHINE) == 8, "QOR_PLATFORM_ANSWER_MACHINE size");
static_assert (sizeof (QOR_PLATFORM_ANSWER_STATUS) == 8, "QOR_PLATFORM_ANSWER_STATUS size");
static_assert (sizeof (QOR_PLATFORM_ANSWER_MASK_PROTOCOL) == 16, "QOR_PLATFORM_ANSWER_MASK_PROTOCOL size");
static_assert (sizeof (QOR_PLATFORM_ANSWER_MASK) == 16, "QOR_PLATFORM_ANSWER_MASK size");
static_assert (sizeof (QOR_PLATFORM_ANSWER_PROTOCOL) == 8, "QOR_PLATFORM_ANSWER_PROTOCOL size");
static_assert (sizeof (QOR_PLATFORM_ANSWER_VERSION) == 8, "QOR_PLATFORM_ANSWER_VERSION size");
static_assert (sizeof (QOR_PLATFORM_ANSWER_LIST) == 16, "QOR_PLATFORM_ANSWER_LIST size");
static_assert (sizeof (QOR_PLATFORM_ANSWER_NODE) == 24, "QOR_PLATFORM_ANSWER_NODE size");
static_assert (sizeof (QOR_PLATFORM_ANSWER_WALK) == 16, "QOR_PLATFORM_ANSWER_WALK size");
static_assert (sizeof (QOR_PLATFORM_ANSWER_UART) == 8, "QOR_PLATFORM_ANSWER_UART size");
static_assert (sizeof (QOR_PLATFORM_ANSWER_LOCATE) == 32, "QOR_PLATFORM_ANSWER_LOCATE size");
static_assert (sizeof (QOR_PLATFORM_ANSWER_PLATFORM_DATA) == 16, "QOR_PLATFORM_ANSWER_PLATFORM_DATA size");
static_assert (sizeof (QOR_PLATFORM_ANSWER_FEATURE) == 16, "QOR_PLATFORM_ANSWER_FEATURE size");
static_assert (sizeof (QOR_PLATFORM_ANSWER_SETUP) == 32, "QOR_PLATFORM_ANSWER_SETUP size");
static_assert (sizeof (QOR_PLATFORM_ANSWER_CPU_SUMMARY) == 16, "QOR_PLATFORM_ANSWER_CPU_SUMMARY size");
static_assert (sizeof (QOR_PLATFORM_ANSWER_SOCKET_RECORD) == 32, "QOR_PLATFORM_ANSWER_SOCKET_RECORD size");
static_assert (sizeof (QOR_PLATFORM_ANSWER_LAYOUT_ERROR) == 8, "QOR_PLATFORM_ANSWER_LAYOUT_ERROR size");
static_assert (sizeof (QOR_PLATFORM_ANSWER_DONE) == 8, "QOR_PLATFORM_ANSWER_DONE size");
static_assert (sizeof (QOR_PLATFORM_ANSWER_DEBUG_WAIT) == 16, "QOR_PLATFORM_ANSWER_DEBUG_WAIT size");

#endif
