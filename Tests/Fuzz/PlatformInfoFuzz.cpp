// fuzz_platform_info: GetPlatformId and IsVrFeatureSupported of the setting
// provider over fuzzed answers of the platform information protocol.
//
// Input:
//   byte 0      bits 0-1  0: GetPlatformId; 1: IsVrFeatureSupported; 2: both;
//                         3: GetPlatformId with a NULL pointer first, then both
//   byte 1      bits 0-2  LocateProtocol status: SUCCESS, SUCCESS,
//                         WARN_STALE_DATA, WARN_UNKNOWN_GLYPH, NOT_FOUND,
//                         DEVICE_ERROR, INVALID_PARAMETER, UNSUPPORTED
//               bit 3     a LocateProtocol that does not succeed still writes
//                         the interface (the caller must not use it)
//   byte 2      bits 0-2  GetPlatformData status (same table; the caller does
//                         not look at it)
//               bit 3     GetPlatformData leaves the block pointer unwritten
//               bit 4     GetPlatformData writes a NULL block pointer
//               bits 5-6  the data block: 0, 1: exactly 0x34 bytes (it ends
//                         with PlatformId); 2: 0x100 bytes; 3: 0x34 bytes at
//                         the end of a page-sized block
//   bytes 3-4   PlatformId
//   byte 5      the byte IsFeatureSupported answers
//
// The data block is a heap block of exactly its size with every byte but
// PlatformId poisoned for AddressSanitizer, so a read of anything else of
// the block, or past it, is a report. Members other than GetPlatformData
// and IsFeatureSupported stop the run. The harness checks each query's
// result, the calls it made (one lookup of the platform information GUID,
// no registration; then at most one call of the member it needs) and that a
// failed GetPlatformId leaves the identifier unwritten. The boot services
// are the emulator's (FuzzFirmware.h): the protocol is installed on a
// firmware handle, and the lookup answers the input's status through the
// handle database's injected faults.
#include "FuzzSupport.h"

#include "FuzzFirmware.h"
#include "Uefi/Uefi.h"

#include <sanitizer/asan_interface.h>

#include <memory>
#include <vector>

#include "QorCpuVrDxe.h"

#include <Library/UefiBootServicesTableLib.h>

namespace qor::emu::fuzz {
namespace {

constexpr EFI_STATUS kStatuses[] = {EFI_SUCCESS,      EFI_SUCCESS,      EFI_WARN_STALE_DATA,   EFI_WARN_UNKNOWN_GLYPH,
                                    EFI_NOT_FOUND,    EFI_DEVICE_ERROR, EFI_INVALID_PARAMETER, EFI_UNSUPPORTED};
constexpr EFI_GUID kPlatformInfoGuid = PLATFORM_INFO_PROTOCOL_GUID;
constexpr std::size_t kIdOffset = OFFSET_OF(PLATFORM_DATA_BLOCK, PlatformId);
constexpr std::size_t kShortBlock = kIdOffset + sizeof(UINT16);
constexpr UINT16 kUnwrittenId = 0x5A5A;

struct Platform {
  PLATFORM_INFO_PROTOCOL protocol{};
  EFI_STATUS locate = EFI_SUCCESS;
  bool writesOnFailure = false;
  EFI_STATUS dataStatus = EFI_SUCCESS;
  bool leavesUnwritten = false;
  bool writesNull = false;
  PLATFORM_DATA_BLOCK* block = nullptr;
  UINT8 feature = 0;
  std::size_t lookupsBefore = 0;  // lookups made before the query under test
  unsigned dataCalls = 0;
  unsigned featureCalls = 0;
};

Platform gPlatform;

// The data block with only PlatformId readable.
class DataBlock {
 public:
  DataBlock(std::size_t size, std::size_t offset, UINT16 id) : bytes_(std::make_unique<std::uint8_t[]>(size)), size_(size), offset_(offset) {
    std::memset(bytes_.get(), 0xA5, size);
    std::memcpy(bytes_.get() + offset + kIdOffset, &id, sizeof(id));
    ASAN_POISON_MEMORY_REGION(bytes_.get(), size);
    ASAN_UNPOISON_MEMORY_REGION(bytes_.get() + offset + kIdOffset, sizeof(id));
  }
  ~DataBlock() { ASAN_UNPOISON_MEMORY_REGION(bytes_.get(), size_); }
  DataBlock(const DataBlock&) = delete;
  DataBlock& operator=(const DataBlock&) = delete;

  PLATFORM_DATA_BLOCK* get() { return reinterpret_cast<PLATFORM_DATA_BLOCK*>(bytes_.get() + offset_); }

 private:
  std::unique_ptr<std::uint8_t[]> bytes_;
  std::size_t size_;
  std::size_t offset_;
};

// The lookups made since the last resetCalls(): each of the platform
// information protocol, answering the input's status. Their number.
unsigned lookups() {
  const auto events = firmware().eventsOf<LocateEvent>();
  for (std::size_t i = gPlatform.lookupsBefore; i < events.size(); ++i) {
    if (!events[i].guid || !(*events[i].guid == kPlatformInfoGuid)) {
      fail("LocateProtocol of another protocol than the platform information protocol");
    }
    if (events[i].status != gPlatform.locate) {
      fail("LocateProtocol answered {:#x}, not {:#x}", events[i].status, gPlatform.locate);
    }
  }
  return static_cast<unsigned>(events.size() - gPlatform.lookupsBefore);
}

EFIAPI EFI_STATUS getPlatformData(OUT PLATFORM_DATA_BLOCK** DataBlock) {
  if (DataBlock == nullptr) fail("GetPlatformData without a block pointer");
  if (*DataBlock != nullptr) fail("GetPlatformData with a block pointer not preset to NULL");
  ++gPlatform.dataCalls;
  if (gPlatform.writesNull) {
    *DataBlock = nullptr;
  } else if (!gPlatform.leavesUnwritten) {
    *DataBlock = gPlatform.block;
  }
  return gPlatform.dataStatus;
}

EFIAPI UINT8 isFeatureSupported(IN UINTN FeatureCode) {
  if (FeatureCode != PLATFORM_FEATURE_CPU_VR) fail("IsFeatureSupported({}), expected feature {}", FeatureCode, PLATFORM_FEATURE_CPU_VR);
  ++gPlatform.featureCalls;
  return gPlatform.feature;
}

template <int Member>
EFIAPI void unexpectedMember() {
  fail("unexpected call of platform information member {}", Member);
}

void resetCalls() {
  gPlatform.lookupsBefore = firmware().eventsOf<LocateEvent>().size();
  gPlatform.dataCalls = 0;
  gPlatform.featureCalls = 0;
}

void checkGetPlatformId(UINT16 expectedId, bool blockReturned) {
  resetCalls();
  UINT16 id = kUnwrittenId;
  const EFI_STATUS status = GetPlatformId(&id);
  firmware().check();
  firmware().allowOnly<ProtocolEvent, LocateEvent>("GetPlatformId");
  const unsigned locates = lookups();
  if (locates != 1) fail("GetPlatformId made {} lookups, expected 1", locates);
  if (gPlatform.featureCalls != 0) fail("GetPlatformId asked the feature query");
  if (gPlatform.locate != EFI_SUCCESS) {
    // Warnings included: the lookup's status comes back unchanged.
    if (status != gPlatform.locate) fail("GetPlatformId returned {:#x} after a lookup status {:#x}", status, gPlatform.locate);
    if (gPlatform.dataCalls != 0) fail("GetPlatformId called GetPlatformData after a lookup status {:#x}", gPlatform.locate);
    if (id != kUnwrittenId) fail("a failed GetPlatformId wrote the identifier");
    return;
  }
  if (gPlatform.dataCalls != 1) fail("GetPlatformId made {} GetPlatformData calls, expected 1", gPlatform.dataCalls);
  if (!blockReturned) {
    if (status != EFI_DEVICE_ERROR) fail("GetPlatformId without a data block returned {:#x}", status);
    if (id != kUnwrittenId) fail("GetPlatformId without a data block wrote the identifier");
    return;
  }
  // The block's status is not looked at.
  if (status != EFI_SUCCESS) fail("GetPlatformId returned {:#x} with a data block (its status {:#x})", status, gPlatform.dataStatus);
  if (id != expectedId) fail("GetPlatformId read {:#06x}, the block holds {:#06x}", id, expectedId);
}

void checkFeature() {
  resetCalls();
  const BOOLEAN supported = IsVrFeatureSupported();
  firmware().check();
  firmware().allowOnly<ProtocolEvent, LocateEvent>("IsVrFeatureSupported");
  const unsigned locates = lookups();
  if (locates != 1) fail("IsVrFeatureSupported made {} lookups, expected 1", locates);
  if (gPlatform.dataCalls != 0) fail("IsVrFeatureSupported asked for the platform data");
  const bool expected = gPlatform.locate == EFI_SUCCESS && gPlatform.feature == 1;
  const unsigned featureCalls = gPlatform.locate == EFI_SUCCESS ? 1 : 0;
  if (gPlatform.featureCalls != featureCalls) {
    fail("IsVrFeatureSupported made {} feature queries after a lookup status {:#x}", gPlatform.featureCalls, gPlatform.locate);
  }
  if ((supported != FALSE) != expected) {
    fail("IsVrFeatureSupported answered {} for the byte {} after a lookup status {:#x}", supported, gPlatform.feature,
         gPlatform.locate);
  }
}

}  // namespace
}  // namespace qor::emu::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qor::emu::fuzz;

  InputReader input({data, size});
  const unsigned mode = input.u8() & 3;
  const std::uint8_t locateBits = input.u8();
  const std::uint8_t dataBits = input.u8();
  const UINT16 platformId = input.u16();
  const UINT8 feature = input.u8();

  gPlatform = Platform{};
  gPlatform.locate = kStatuses[locateBits & 7];
  gPlatform.writesOnFailure = (locateBits & 8) != 0;
  gPlatform.dataStatus = kStatuses[dataBits & 7];
  gPlatform.leavesUnwritten = (dataBits & 8) != 0;
  gPlatform.writesNull = (dataBits & 0x10) != 0;
  gPlatform.feature = feature;
  const unsigned shape = (dataBits >> 5) & 3;
  const std::size_t blockSize = shape == 2 ? 0x100 : (shape == 3 ? 0x1000 : kShortBlock);
  const std::size_t blockOffset = shape == 3 ? 0x1000 - kShortBlock : 0;
  DataBlock block(blockSize, blockOffset, platformId);
  gPlatform.block = block.get();
  const bool blockReturned = !gPlatform.leavesUnwritten && !gPlatform.writesNull;

  gPlatform.protocol.Member0 = reinterpret_cast<VOID*>(&unexpectedMember<0>);
  gPlatform.protocol.GetPlatformData = getPlatformData;
  gPlatform.protocol.Member2 = reinterpret_cast<VOID*>(&unexpectedMember<2>);
  gPlatform.protocol.Member3 = reinterpret_cast<VOID*>(&unexpectedMember<3>);
  gPlatform.protocol.Member4 = reinterpret_cast<VOID*>(&unexpectedMember<4>);
  gPlatform.protocol.Member5 = reinterpret_cast<VOID*>(&unexpectedMember<5>);
  gPlatform.protocol.IsFeatureSupported = isFeatureSupported;

  HarnessFirmwareConfig config;
  if (gPlatform.locate != EFI_SUCCESS) {
    config.faults.push_back({.target = "BootServices.LocateProtocol", .status = gPlatform.locate, .guid = kPlatformInfoGuid});
  }
  config.interfaceOnError = gPlatform.writesOnFailure;
  HarnessFirmware fw(config);
  fw.installByFirmware(kPlatformInfoGuid, &gPlatform.protocol);
  gBS = fw.bootServices();

  if (mode == 3) {
    resetCalls();
    if (GetPlatformId(nullptr) != EFI_INVALID_PARAMETER) fail("GetPlatformId(NULL) is not EFI_INVALID_PARAMETER");
    fw.check();
    if (lookups() != 0) fail("GetPlatformId(NULL) looked the protocol up");
  }
  if (mode != 1) {
    checkGetPlatformId(platformId, blockReturned);
  }
  if (mode != 0) {
    checkFeature();
  }

  gBS = nullptr;
  return 0;
}
