// fuzz_setup_string: ReadSetupString and IsMaxPerfProfile of the setting
// provider over fuzzed answers of the setup string store.
//
// Input:
//   byte 0      bit 0     0: ReadSetupString (u"ProcPwrPerf"), 1: IsMaxPerfProfile
//               bits 1-2  the Nth pool allocation of the input fails (0: none)
//               bit 3     first each NULL argument of ReadSetupString and
//                         GetSetupStringRaw (EFI_INVALID_PARAMETER, nothing asked)
//   3 bytes     the store's answer to the first read, then 3 for the second:
//               byte      bits 0-2  GetString status: SUCCESS, SUCCESS,
//                                   WARN_UNKNOWN_GLYPH, WARN_STALE_DATA,
//                                   BUFFER_TOO_SMALL, BUFFER_TOO_SMALL,
//                                   DEVICE_ERROR, NOT_FOUND
//                         bits 3-4  LocateProtocol status: SUCCESS, SUCCESS,
//                                   WARN_STALE_DATA, NOT_FOUND
//                         bit 5     the store leaves the buffer alone
//               2 bytes   the size the store reports (little-endian), any
//                         value: larger than the buffer, changing between reads
//   the rest    the value bytes; the store writes as many as the buffer it
//               is told about holds
//
// The boot services, the pool and the lookup are the emulator's
// (FuzzFirmware.h): the store is installed on a firmware handle and each
// lookup answers its status through the handle database's injected faults.
// Every pool block is an exactly sized heap allocation. The harness works
// out from the answers what the reader must return, and checks the status,
// the string (NUL-terminated inside its block, the store's bytes before the
// NUL), the calls made of the store, and that no block outlives the input
// (the caller's result included: the harness frees it, IsMaxPerfProfile
// frees its own).
#include "FuzzSupport.h"

#include <optional>
#include <string>
#include <vector>

#include "FuzzFirmware.h"
#include "Uefi/Uefi.h"
#include "QorCpuVrDxe.h"

#include <Library/MemoryAllocationLib.h>
#include <Library/UefiBootServicesTableLib.h>

namespace qor::emu::fuzz {
namespace {

constexpr EFI_STATUS kGetStringStatuses[] = {EFI_SUCCESS,          EFI_SUCCESS,          EFI_WARN_UNKNOWN_GLYPH,
                                             EFI_WARN_STALE_DATA,  EFI_BUFFER_TOO_SMALL, EFI_BUFFER_TOO_SMALL,
                                             EFI_DEVICE_ERROR,     EFI_NOT_FOUND};
constexpr EFI_STATUS kLocateStatuses[] = {EFI_SUCCESS, EFI_SUCCESS, EFI_WARN_STALE_DATA, EFI_NOT_FOUND};
constexpr EFI_GUID kSetupStringGuid = SETUP_STRING_PROTOCOL_GUID;
constexpr EFI_GUID kNamespaceGuid = SETUP_STRING_NAMESPACE_GUID;
constexpr std::size_t kFirstSize = 32;
constexpr std::u16string_view kSettingName = u"ProcPwrPerf";

struct Answer {
  EFI_STATUS locate = EFI_SUCCESS;
  EFI_STATUS status = EFI_SUCCESS;
  bool writes = true;
  std::uint16_t size = 0;
};

struct Store {
  SETUP_STRING_PROTOCOL protocol{};
  Answer answers[2];
  std::vector<std::uint8_t> value;
  unsigned reads = 0;
};

Store gStore;

// The lookups of the store so far: each of the setup string protocol, with
// no registration key, answering the status of its answer.
unsigned checkLookups() {
  const auto lookups = firmware().eventsOf<LocateEvent>();
  if (lookups.size() > 2) fail("a third lookup of the setup string store");
  for (std::size_t i = 0; i < lookups.size(); ++i) {
    if (!lookups[i].guid || !(*lookups[i].guid == kSetupStringGuid)) {
      fail("LocateProtocol of another protocol than the setup string store");
    }
    if (lookups[i].status != gStore.answers[i].locate) {
      fail("LocateProtocol {} answered {:#x}, not {:#x}", i + 1, lookups[i].status, gStore.answers[i].locate);
    }
  }
  return static_cast<unsigned>(lookups.size());
}

EFIAPI EFI_STATUS getString(IN SETUP_STRING_PROTOCOL* This, IN EFI_GUID* Namespace, IN CHAR16* Name, IN UINT64 Reserved,
                            IN OUT UINT16* Size, OUT VOID* Buffer) {
  if (This != &gStore.protocol) fail("GetString on another interface");
  if (!sameGuid(Namespace, kNamespaceGuid)) fail("GetString outside the processor setup namespace");
  if (Name == nullptr || std::u16string_view(Name) != kSettingName) fail("GetString of another setting");
  if (Reserved != 0) fail("GetString with reserved argument {:#x}", Reserved);
  if (Size == nullptr || Buffer == nullptr) fail("GetString without a size or a buffer");
  if (gStore.reads + 1 != checkLookups()) fail("GetString without its own lookup of the store");
  const auto block = firmware().sizeOf(Buffer);
  if (!block || *block != *Size) {
    fail("GetString told the buffer holds {} bytes; it is {}", *Size, block ? fmt::format("a block of {}", *block) : "no pool block");
  }
  static const std::vector<std::uint8_t> zeros(MAX_UINT16, 0);
  if (*block != 0 && std::memcmp(Buffer, zeros.data(), *block) != 0) fail("GetString handed a buffer that is not zero-filled");

  const Answer& answer = gStore.answers[gStore.reads++];
  const std::size_t written = std::min<std::size_t>(*Size, gStore.value.size());
  if (answer.writes && written != 0) std::memcpy(Buffer, gStore.value.data(), written);
  *Size = answer.size;
  return answer.status;
}

// What ReadSetupString must give for the answers of this input.
struct Expected {
  EFI_STATUS status = EFI_SUCCESS;
  unsigned reads = 0;
  unsigned locates = 0;
  std::vector<std::uint8_t> result;  // the first 2 * (size / 2) + 2 bytes of the result block
  std::size_t resultBlock = 0;       // size of the result block
};

Expected expect(std::uint32_t failAt) {
  Expected e;
  std::uint32_t allocation = 0;
  std::size_t bufferSize = kFirstSize;
  std::uint16_t reported = 0;
  // One GetSetupStringRaw: its status, and the reported size through `reported`.
  auto read = [&]() -> EFI_STATUS {
    const Answer& answer = gStore.answers[e.locates++];
    if (EFI_ERROR(answer.locate)) return answer.locate;
    ++e.reads;
    reported = answer.size;
    return EFI_ERROR(answer.status) ? answer.status : EFI_SUCCESS;
  };
  auto finish = [&](EFI_STATUS status) {
    e.status = status;
    return e;
  };

  if (++allocation == failAt) return finish(EFI_OUT_OF_RESOURCES);
  EFI_STATUS status = read();
  if (status == EFI_BUFFER_TOO_SMALL) {
    bufferSize = reported;
    if (++allocation == failAt) return finish(EFI_OUT_OF_RESOURCES);
    status = read();
  }
  if (EFI_ERROR(status)) return finish(status);
  if (reported > bufferSize) return finish(EFI_DEVICE_ERROR);
  if (++allocation == failAt) return finish(EFI_OUT_OF_RESOURCES);

  // The scratch buffer: zero-filled, then what the store of the last read wrote.
  std::vector<std::uint8_t> scratch(bufferSize, 0);
  const std::size_t written = std::min(bufferSize, gStore.value.size());
  if (gStore.answers[e.reads - 1].writes && written != 0) std::memcpy(scratch.data(), gStore.value.data(), written);
  const std::size_t characters = reported / 2;
  e.result.assign(scratch.begin(), scratch.begin() + reported);
  e.result.resize(2 * characters + 2, 0);
  e.result[2 * characters] = 0;
  e.result[2 * characters + 1] = 0;
  e.resultBlock = static_cast<std::size_t>(reported) + 2;
  return e;
}

bool isMaxPerf(const std::vector<std::uint8_t>& result) {
  std::u16string text;
  for (std::size_t i = 0; i + 1 < result.size(); i += 2) {
    const auto c = static_cast<char16_t>(result[i] | (result[i + 1] << 8));
    if (c == 0) break;
    text += c;
  }
  return text == u"MaxPerf";
}

}  // namespace
}  // namespace qor::emu::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qor::emu;
  using namespace qor::emu::fuzz;

  InputReader input({data, size});
  const std::uint8_t control = input.u8();
  const bool wholeQuery = (control & 1) != 0;
  const std::uint32_t failAt = (control >> 1) & 3;
  gStore = Store{};
  for (Answer& answer : gStore.answers) {
    const std::uint8_t bits = input.u8();
    answer.status = kGetStringStatuses[bits & 7];
    answer.locate = kLocateStatuses[(bits >> 3) & 3];
    answer.writes = (bits & 0x20) == 0;
    answer.size = input.u16();
  }
  const auto rest = input.rest();
  gStore.value.assign(rest.begin(), rest.end());
  gStore.protocol.GetString = getString;

  HarnessFirmwareConfig config;
  config.failAt = failAt;
  for (std::uint64_t call = 1; call <= 2; ++call) {
    const EFI_STATUS locate = gStore.answers[call - 1].locate;
    if (locate != EFI_SUCCESS) {
      config.faults.push_back(
          {.target = "BootServices.LocateProtocol", .status = locate, .call = call, .guid = kSetupStringGuid});
    }
  }
  HarnessFirmware fw(config);
  fw.installByFirmware(kSetupStringGuid, &gStore.protocol);
  gBS = fw.bootServices();

  if ((control & 8) != 0) {
    CHAR16* value = nullptr;
    UINT16 rawSize = 4;
    std::uint8_t raw[4] = {};
    if (ReadSetupString(nullptr, &value) != EFI_INVALID_PARAMETER ||
        ReadSetupString(kSettingName.data(), nullptr) != EFI_INVALID_PARAMETER ||
        GetSetupStringRaw(nullptr, raw, &rawSize) != EFI_INVALID_PARAMETER ||
        GetSetupStringRaw(kSettingName.data(), nullptr, &rawSize) != EFI_INVALID_PARAMETER ||
        GetSetupStringRaw(kSettingName.data(), raw, nullptr) != EFI_INVALID_PARAMETER) {
      fail("a NULL argument is not EFI_INVALID_PARAMETER");
    }
    fw.check();
    if (checkLookups() != 0 || fw.allocations() != 0) fail("a call with a NULL argument went on");
  }

  const Expected expected = expect(failAt);

  if (wholeQuery) {
    const BOOLEAN answer = IsMaxPerfProfile();
    fw.check();
    const bool maxPerf = expected.status == EFI_SUCCESS && isMaxPerf(expected.result);
    if ((answer != FALSE) != maxPerf) fail("IsMaxPerfProfile gave {}, expected {}", answer != FALSE, maxPerf);
  } else {
    CHAR16* value = reinterpret_cast<CHAR16*>(static_cast<std::uintptr_t>(0x5A5A));
    const EFI_STATUS status = ReadSetupString(kSettingName.data(), &value);
    fw.check();
    if (status != expected.status) fail("ReadSetupString returned {:#x}, expected {:#x}", status, expected.status);
    if (status != EFI_SUCCESS) {
      if (value != nullptr) fail("a failed ReadSetupString left the result {}", fmt::ptr(value));
    } else {
      const auto block = fw.sizeOf(value);
      if (!block || *block != expected.resultBlock) fail("the result is not a pool block of {} bytes", expected.resultBlock);
      std::size_t nul = 0;
      while (nul < *block / 2 && value[nul] != 0) ++nul;
      if (nul == *block / 2) fail("the result of {} bytes holds no NUL", *block);
      if (std::memcmp(value, expected.result.data(), expected.result.size()) != 0) {
        fail("the result differs from the bytes the store gave");
      }
      FreePool(value);
      fw.check();
    }
  }

  fw.allowOnly<ProtocolEvent, LocateEvent, PoolEvent>("the setup string reader");
  if (fw.eventsOf<ProtocolEvent>().size() != 1) fail("the reader installed or uninstalled a protocol");
  const unsigned locates = checkLookups();
  if (locates != expected.locates || gStore.reads != expected.reads) {
    fail("{} lookups and {} reads of the store, expected {} and {}", locates, gStore.reads, expected.locates,
         expected.reads);
  }
  if (fw.liveCount() != 0) fail("{} pool blocks not freed", fw.liveCount());
  gBS = nullptr;
  return 0;
}
