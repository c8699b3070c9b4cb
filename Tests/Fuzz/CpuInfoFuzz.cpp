// fuzz_cpu_info: GetMinSocketPower and GetVrSettingList of the setting
// provider over fuzzed answers of the CPU information protocol.
//
// Input:
//   byte 0      bits 0-1  0: GetMinSocketPower; 1: GetVrSettingList; 2: both;
//                         3: GetVrSettingList twice (the second call
//                         rebuilds the chain; nodes of the first stay as
//                         they were)
//               bit 2     first call each function with a NULL pointer
//   byte 1      bit 0     mVrEnabled
//   bytes 2-3   mSelectedSetting
//   byte 4      bits 0-1  LocateProtocol status: SUCCESS, SUCCESS,
//                         WARN_STALE_DATA, NOT_FOUND
//               bits 2-3  GetCpuSummary status: SUCCESS, SUCCESS,
//                         WARN_STALE_DATA, DEVICE_ERROR
//               bit 4     GetCpuSummary answers a NULL summary
//               bits 5-7  the Nth pool allocation of each call fails (0: none)
//   byte 5      SocketCount
//   bytes 6-13  the power value GetMinSocketPower starts from
//   3 bytes per socket index from 0 (missing ones: a populated socket rated 0):
//               byte      bits 0-1  GetSocketRecord status: SUCCESS, SUCCESS,
//                                   WARN_STALE_DATA, DEVICE_ERROR
//                         bit 2     the record is NULL
//                         bit 3     the record pointer is left unwritten
//                         bit 4     SocketData is NULL (empty socket)
//                         bits 5-7  PowerRating bits 16-18
//               2 bytes   PowerRating bits 0-15
//
// The summary, every record and every socket data block are heap blocks of
// exactly their size, so a read past a field the driver may read shows. The
// blocks of each socket index are taken once and rewritten for every input.
// The boot services, the pool and the lookup are the emulator's
// (FuzzFirmware.h): the protocol is installed on a firmware handle and the
// lookup answers its status through the handle database's injected faults.
// List nodes come from that pool and are freed by the harness after the
// input (the driver never frees them).
//
// The driver's translation unit is part of this one, so the harness sets
// mVrEnabled and mSelectedSetting (fixed by the entry routine in a boot)
// and checks the static head node itself.
#include "FuzzSupport.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include "FuzzFirmware.h"
#include "Uefi/Uefi.h"
#include "QorCpuVrDxe.cpp"

namespace qor::emu::fuzz {
namespace {

constexpr EFI_STATUS kStatuses[] = {EFI_SUCCESS, EFI_SUCCESS, EFI_WARN_STALE_DATA, EFI_DEVICE_ERROR};
constexpr EFI_STATUS kLocateStatuses[] = {EFI_SUCCESS, EFI_SUCCESS, EFI_WARN_STALE_DATA, EFI_NOT_FOUND};
constexpr EFI_GUID kCpuInfoGuid = CPU_INFO_PROTOCOL_GUID;

constexpr std::uint8_t kDeviceAddress[] = {0xC0, 0xC4, 0xC8, 0xCC};
constexpr std::uint8_t kDeviceGroup[] = {0x04, 0x04, 0x1C, 0x1C};

struct SocketAnswer {
  EFI_STATUS status = EFI_SUCCESS;
  bool nullRecord = false;
  bool unwritten = false;
  bool empty = false;
  std::uint64_t power = 0;
};

struct Provider {
  CPU_INFO_PROTOCOL protocol{};
  EFI_STATUS locate = EFI_SUCCESS;
  EFI_STATUS summaryStatus = EFI_SUCCESS;
  bool nullSummary = false;
  std::unique_ptr<CPU_INFO_SUMMARY> summary;
  std::vector<SocketAnswer> sockets;
  std::vector<CPU_INFO_SOCKET_RECORD*> records;  // by socket index; NULL for a NULL record
  std::uint32_t nextIndex = 0;  // the socket index the walk must ask next
  std::size_t lookupsBefore = 0;  // lookups made before the call under test
  unsigned summaries = 0;
  unsigned recordCalls = 0;
};

Provider gProvider;

// The record and socket data blocks of every socket index.
struct SocketBlocks {
  std::unique_ptr<CPU_INFO_SOCKET_RECORD> record = std::make_unique<CPU_INFO_SOCKET_RECORD>();
  std::unique_ptr<CPU_INFO_SOCKET_DATA> data = std::make_unique<CPU_INFO_SOCKET_DATA>();
};

SocketBlocks& socketBlocks(std::size_t index) {
  static std::vector<SocketBlocks> blocks(256);
  return blocks[index];
}

// The lookups made since lookup `from`: each of the CPU information
// protocol, answering the input's status. Their number.
unsigned lookupsSince(std::size_t from) {
  const auto lookups = firmware().eventsOf<LocateEvent>();
  for (std::size_t i = from; i < lookups.size(); ++i) {
    if (!lookups[i].guid || !(*lookups[i].guid == kCpuInfoGuid)) {
      fail("LocateProtocol of another protocol than the CPU information protocol");
    }
    if (lookups[i].status != gProvider.locate) {
      fail("LocateProtocol answered {:#x}, not {:#x}", lookups[i].status, gProvider.locate);
    }
  }
  return static_cast<unsigned>(lookups.size() - from);
}

EFIAPI EFI_STATUS getCpuSummary(IN CPU_INFO_PROTOCOL* This, OUT CPU_INFO_SUMMARY** Summary) {
  if (This != &gProvider.protocol || Summary == nullptr) fail("GetCpuSummary on another interface or without a pointer");
  ++gProvider.summaries;
  *Summary = gProvider.nullSummary ? nullptr : gProvider.summary.get();
  return gProvider.summaryStatus;
}

EFIAPI EFI_STATUS getSocketRecord(IN CPU_INFO_PROTOCOL* This, IN UINT32* SocketIndex, IN UINT64 Reserved1,
                                  IN UINT64 Reserved2, IN UINT64 Reserved3, OUT CPU_INFO_SOCKET_RECORD** Record) {
  if (This != &gProvider.protocol) fail("GetSocketRecord on another interface");
  if (SocketIndex == nullptr || Record == nullptr) fail("GetSocketRecord without an index or a record pointer");
  if (Reserved1 != 0 || Reserved2 != 0 || Reserved3 != 0) fail("GetSocketRecord with reserved arguments set");
  if (*SocketIndex != gProvider.nextIndex) fail("GetSocketRecord of index {}, expected {}", *SocketIndex, gProvider.nextIndex);
  if (*SocketIndex >= gProvider.sockets.size()) fail("GetSocketRecord of index {} past SocketCount", *SocketIndex);
  ++gProvider.nextIndex;
  ++gProvider.recordCalls;
  const SocketAnswer& answer = gProvider.sockets[*SocketIndex];
  if (!answer.unwritten) *Record = gProvider.records[*SocketIndex];
  return answer.status;
}

// The record the driver holds after asking index `index`, given the one it
// held before (the pointer is preset to NULL once, before the walk).
const CPU_INFO_SOCKET_RECORD* recordAfter(std::size_t index, const CPU_INFO_SOCKET_RECORD* held) {
  return gProvider.sockets[index].unwritten ? held : gProvider.records[index];
}

std::uint64_t ratingOf(const CPU_INFO_SOCKET_RECORD* record) {
  return record->SocketData == nullptr ? 0 : record->SocketData->PowerRating;
}

struct PowerExpected {
  EFI_STATUS status = EFI_SUCCESS;
  std::uint64_t power = 0;
  unsigned recordCalls = 0;
};

PowerExpected expectPower(std::uint64_t start) {
  PowerExpected e{EFI_SUCCESS, start, 0};
  if (EFI_ERROR(gProvider.locate)) return {gProvider.locate, start, 0};
  if (EFI_ERROR(gProvider.summaryStatus) || gProvider.nullSummary) return {EFI_DEVICE_ERROR, start, 0};
  const CPU_INFO_SOCKET_RECORD* held = nullptr;
  bool found = false;
  for (std::size_t i = 0; i < gProvider.sockets.size(); ++i) {
    ++e.recordCalls;
    held = recordAfter(i, held);
    if (EFI_ERROR(gProvider.sockets[i].status) || held == nullptr) return {EFI_DEVICE_ERROR, e.power, e.recordCalls};
    if (held->SocketData == nullptr) continue;
    if (!found || ratingOf(held) <= e.power) {
      e.power = ratingOf(held);
      found = true;
    }
  }
  return e;
}

struct ListExpected {
  EFI_STATUS status = EFI_SUCCESS;
  bool headRewritten = false;      // the call got past GetCpuSummary
  std::vector<std::size_t> nodes;  // socket indexes of the pool nodes linked, in order
  unsigned recordCalls = 0;
};

ListExpected expectList(std::uint32_t failAt) {
  ListExpected e;
  if (EFI_ERROR(gProvider.locate)) return {gProvider.locate, false, {}, 0};
  if (EFI_ERROR(gProvider.summaryStatus) || gProvider.nullSummary) return {EFI_DEVICE_ERROR, false, {}, 0};
  e.headRewritten = true;
  const CPU_INFO_SOCKET_RECORD* held = nullptr;
  std::uint32_t allocation = 0;
  for (std::size_t j = 1; j < gProvider.sockets.size(); ++j) {
    ++e.recordCalls;
    held = recordAfter(j, held);
    if (EFI_ERROR(gProvider.sockets[j].status) || held == nullptr) {
      e.status = EFI_DEVICE_ERROR;
      return e;
    }
    if (held->SocketData == nullptr || j >= 4) continue;
    if (++allocation == failAt) {
      e.status = EFI_OUT_OF_RESOURCES;
      return e;
    }
    e.nodes.push_back(j);
  }
  return e;
}

void checkNode(const VR_SETTING_NODE* node, std::size_t socket, const char* what) {
  if (node->Enabled != mVrEnabled || node->SettingCount != 1 || node->Setting != mSelectedSetting ||
      node->Reserved != 0 || node->DeviceAddress != kDeviceAddress[socket] || node->DeviceGroup != kDeviceGroup[socket]) {
    fail("{} for socket {}: enabled {} count {} setting {:#x} reserved {:#x} address {:#x} group {:#x}", what, socket,
         node->Enabled, node->SettingCount, node->Setting, node->Reserved, node->DeviceAddress, node->DeviceGroup);
  }
}

// Walks the chain behind the head. Whatever the answers: at most 4 nodes,
// every Next NULL or a node allocated during this call. Then, for these
// answers: exactly the nodes allocated during this call, in order, with the
// device rows of their socket indexes, the last one ending the list.
void checkChain(const ListExpected& expected, const std::vector<void*>& before) {
  checkNode(&mSocket0Node, 0, "head node");
  std::vector<void*> allocated;
  for (void* block : firmware().liveBlocks()) {
    if (std::find(before.begin(), before.end(), block) == before.end()) allocated.push_back(block);
  }
  std::size_t count = 1;
  for (const VR_SETTING_NODE* link = mSocket0Node.Next; link != nullptr; link = link->Next) {
    if (std::find(allocated.begin(), allocated.end(), link) == allocated.end()) {
      fail("Next of node {} is {}, no node allocated during this call", count, fmt::ptr(link));
    }
    if (++count > 4) fail("more than 4 nodes in the list");
  }
  if (allocated.size() != expected.nodes.size()) {
    fail("{} nodes allocated during the call, expected {}", allocated.size(), expected.nodes.size());
  }
  const VR_SETTING_NODE* node = mSocket0Node.Next;
  for (std::size_t k = 0; k < expected.nodes.size(); ++k) {
    if (node != allocated[k]) fail("link {} of the chain is not the node allocated {}th during this call", k + 1, k + 1);
    if (firmware().sizeOf(node) != sizeof(VR_SETTING_NODE)) fail("node {} is not a 16-byte pool block", k + 1);
    checkNode(node, expected.nodes[k], "node");
    node = node->Next;
  }
  if (node != nullptr) fail("the chain does not end after {} nodes", expected.nodes.size());
}

}  // namespace
}  // namespace qor::emu::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using qor::emu::LocateEvent;
  using qor::emu::PoolEvent;
  using qor::emu::ProtocolEvent;
  using namespace qor::emu::fuzz;

  InputReader input({data, size});
  const std::uint8_t control = input.u8();
  const unsigned mode = control & 3;
  const bool nullFirst = (control & 4) != 0;
  mVrEnabled = input.u8() & 1;
  mSelectedSetting = input.u16();
  const std::uint8_t protocolBits = input.u8();
  const std::uint8_t socketCount = input.u8();
  const std::uint64_t startPower = input.u64();

  gProvider = Provider{};
  gProvider.locate = kLocateStatuses[protocolBits & 3];
  gProvider.summaryStatus = kStatuses[(protocolBits >> 2) & 3];
  gProvider.nullSummary = (protocolBits & 0x10) != 0;
  const std::uint32_t failAt = protocolBits >> 5;
  gProvider.summary = std::make_unique<CPU_INFO_SUMMARY>();
  gProvider.summary->SocketCount = socketCount;
  for (unsigned i = 0; i < socketCount; ++i) {
    const std::uint8_t bits = input.u8();
    SocketAnswer answer;
    answer.status = kStatuses[bits & 3];
    answer.nullRecord = (bits & 4) != 0;
    answer.unwritten = (bits & 8) != 0;
    answer.empty = (bits & 0x10) != 0;
    answer.power = (static_cast<std::uint64_t>(bits >> 5) << 16) | input.u16();
    gProvider.sockets.push_back(answer);
    CPU_INFO_SOCKET_RECORD* record = nullptr;
    if (!answer.nullRecord) {
      SocketBlocks& blocks = socketBlocks(i);
      record = blocks.record.get();
      blocks.data->PowerRating = answer.power;
      record->SocketData = answer.empty ? nullptr : blocks.data.get();
    }
    gProvider.records.push_back(record);
  }
  gProvider.protocol.GetCpuSummary = getCpuSummary;
  gProvider.protocol.GetSocketRecord = getSocketRecord;

  HarnessFirmwareConfig config;
  if (gProvider.locate != EFI_SUCCESS) {
    config.faults.push_back({.target = "BootServices.LocateProtocol", .status = gProvider.locate, .guid = kCpuInfoGuid});
  }
  HarnessFirmware fw(config);
  fw.installByFirmware(kCpuInfoGuid, &gProvider.protocol);
  gBS = fw.bootServices();

  auto startCall = [&](std::uint32_t firstIndex) {
    gProvider.nextIndex = firstIndex;
    gProvider.recordCalls = 0;
    gProvider.lookupsBefore = fw.eventsOf<LocateEvent>().size();
    gProvider.summaries = 0;
  };
  // Each call locates the protocol afresh and asks for the summary once.
  auto checkQueries = [&](const char* function) {
    fw.check();
    fw.allowOnly<ProtocolEvent, LocateEvent, PoolEvent>(function);
    if (fw.eventsOf<ProtocolEvent>().size() != 1) fail("{}: a protocol installed or uninstalled", function);
    const unsigned summaries = EFI_ERROR(gProvider.locate) ? 0 : 1;
    const unsigned locates = lookupsSince(gProvider.lookupsBefore);
    if (locates != 1 || gProvider.summaries != summaries) {
      fail("{}: {} lookups and {} summaries, expected 1 and {}", function, locates, gProvider.summaries, summaries);
    }
  };

  if (mode == 0 || mode == 2) {
    if (nullFirst && GetMinSocketPower(nullptr) != EFI_INVALID_PARAMETER) {
      fail("GetMinSocketPower(NULL) is not EFI_INVALID_PARAMETER");
    }
    if (fw.liveCount() != 0) fail("GetMinSocketPower(NULL) left pool blocks");
    fw.armFailure(failAt);
    startCall(0);
    const PowerExpected expected = expectPower(startPower);
    UINT64 power = startPower;
    const EFI_STATUS status = GetMinSocketPower(&power);
    if (status != expected.status) fail("GetMinSocketPower returned {:#x}, expected {:#x}", status, expected.status);
    if (power != expected.power) fail("GetMinSocketPower left the power at {}, expected {}", power, expected.power);
    if (gProvider.recordCalls != expected.recordCalls) {
      fail("{} GetSocketRecord calls, expected {}", gProvider.recordCalls, expected.recordCalls);
    }
    checkQueries("GetMinSocketPower");
    if (fw.liveCount() != 0) fail("GetMinSocketPower left {} pool blocks", fw.liveCount());
  }

  if (mode != 0) {
    if (nullFirst && QorCpuVrGetVrSettingList(nullptr) != EFI_INVALID_PARAMETER) {
      fail("GetVrSettingList(NULL) is not EFI_INVALID_PARAMETER");
    }
    if (fw.liveCount() != 0) fail("pool blocks live before GetVrSettingList");
    // Nodes of the call before, and their bytes as that call left them.
    std::vector<void*> earlierNodes;
    std::vector<VR_SETTING_NODE> earlierBytes;
    const unsigned calls = mode == 3 ? 2 : 1;
    for (unsigned call = 0; call < calls; ++call) {
      const std::vector<void*> before = firmware().liveBlocks();
      fw.armFailure(failAt);
      startCall(1);
      const ListExpected expected = expectList(failAt);
      VR_SETTING_NODE* const untouched = reinterpret_cast<VR_SETTING_NODE*>(static_cast<std::uintptr_t>(0x5A5A));
      VR_SETTING_NODE* list = untouched;
      const EFI_STATUS status = QorCpuVrGetVrSettingList(&list);
      if (status != expected.status) fail("GetVrSettingList returned {:#x}, expected {:#x}", status, expected.status);
      if (gProvider.recordCalls != expected.recordCalls) {
        fail("{} GetSocketRecord calls, expected {}", gProvider.recordCalls, expected.recordCalls);
      }
      checkQueries("GetVrSettingList");
      if (status == EFI_SUCCESS) {
        if (list != &mSocket0Node) fail("GetVrSettingList did not hand out the head node");
      } else if (list != untouched) {
        fail("a failed GetVrSettingList wrote the out pointer");
      }
      if (expected.headRewritten) checkChain(expected, before);
      for (std::size_t k = 0; k < earlierNodes.size(); ++k) {
        if (std::memcmp(earlierNodes[k], &earlierBytes[k], sizeof(VR_SETTING_NODE)) != 0) {
          fail("node {} of the earlier call changed", k + 1);
        }
      }
      earlierNodes.clear();
      earlierBytes.clear();
      for (void* block : firmware().liveBlocks()) {
        if (std::find(before.begin(), before.end(), block) != before.end()) continue;
        earlierNodes.push_back(block);
        earlierBytes.push_back(*static_cast<const VR_SETTING_NODE*>(block));
      }
    }
  }

  fw.releaseAll();
  gBS = nullptr;
  return 0;
}
