// The call log rendered from the typed events (see CallLog.h).
#include "Record/CallLog.h"

#include "Uefi/Uefi.h"

#include <fmt/format.h>

#include <cstddef>
#include <type_traits>
#include <variant>

namespace qor::emu {

namespace {

// Renders typed boot events as the text lines of the call log. std::visit hands an event to the
// line() overload for its type, while protocol events go to protocolCallLine, because several of
// them in a row can stand for one call. callLog walks the list in order and shares its index with
// the visitor, so that merged events are passed over; eventLine renders a single event with the
// same helpers. The overloads test special cases before general ones, which also keeps optional
// fields from being read while empty. A new event type needs its own overload or branch, or the
// visitors do not compile.
std::string injectedLine(const std::string& call, EFI_STATUS status) {
  return fmt::format("{} -> {} (injected)", call, statusName(status));
}

std::string line(const PlatformDataEvent& e) {
  constexpr const char* kCall = "PlatformInfo.GetPlatformData";
  if (e.injected) {
    return injectedLine(kCall, e.status);
  }
  // The width of 6 counts the 0x prefix, so an id of 0x22 prints as 0x0022.
  if (e.platformId) {
    return fmt::format("{} -> {} (PlatformId {:#06x})", kCall, statusName(e.status), *e.platformId);
  }
  return fmt::format("{} -> {}{}", kCall, statusName(e.status), e.status == EFI_NOT_FOUND ? " (no data block)" : "");
}

std::string line(const FeatureEvent& e) {
  return fmt::format("PlatformInfo.IsFeatureSupported({}) -> {}", e.featureCode, e.answer);
}

std::string line(const SetupStringEvent& e) {
  constexpr const char* kService = "SetupString.GetString";
  // Must come first: the call text below dereferences offeredSize, so a call without a size has to
  // leave here, with neither name nor size in its line.
  if (e.answer == SetupAnswer::NullArgument || !e.offeredSize) {
    return fmt::format("{} -> {}", kService, statusName(e.status));
  }
  if (e.answer == SetupAnswer::NullBuffer) {
    return fmt::format("{} -> {} (NULL buffer)", kService, statusName(e.status));
  }
  const std::string call = fmt::format("{}({}, size {})", kService, e.name, *e.offeredSize);
  if (e.injected) {
    return injectedLine(call, e.status);
  }
  // Both sized answers print a missing answeredSize as 0 instead of dereferencing an empty
  // optional.
  switch (e.answer) {
    case SetupAnswer::TooSmall:
      return fmt::format("{} -> {} (needs {})", call, statusName(e.status), e.answeredSize.value_or(0));
    case SetupAnswer::Served:
      return fmt::format("{} -> {} ({} bytes)", call, statusName(e.status), e.answeredSize.value_or(0));
    default:
      return fmt::format("{} -> {}", call, statusName(e.status));
  }
}

std::string line(const CpuSummaryEvent& e) {
  constexpr const char* kCall = "CpuInfo.GetCpuSummary";
  if (e.injected) {
    return injectedLine(kCall, e.status);
  }
  if (e.nullSummary) {
    return fmt::format("{} -> {} (NULL summary)", kCall, statusName(e.status));
  }
  // Reached only when the answer was neither injected nor a NULL summary; a socket count of 0 is
  // still a recorded value and is printed.
  if (e.socketCount) {
    return fmt::format("{} -> {} (SocketCount {})", kCall, statusName(e.status), *e.socketCount);
  }
  return fmt::format("{} -> {}", kCall, statusName(e.status));
}

std::string line(const SocketRecordEvent& e) {
  constexpr const char* kService = "CpuInfo.GetSocketRecord";
  // A NULL index or record pointer is refused before the index is looked at.
  if (!e.index || (!e.injected && e.answer == SocketAnswer::Failed && e.status == EFI_INVALID_PARAMETER)) {
    return fmt::format("{} -> {}", kService, statusName(e.status));
  }
  // The test above has returned for an empty index, so the dereference holds.
  const std::string call = fmt::format("{}({})", kService, *e.index);
  if (e.injected) {
    return injectedLine(call, e.status);
  }
  switch (e.answer) {
    case SocketAnswer::Rating:
      return fmt::format("{} -> {} (PowerRating {})", call, statusName(e.status), e.rating.value_or(0));
    case SocketAnswer::Empty:
      return fmt::format("{} -> {} (empty socket)", call, statusName(e.status));
    case SocketAnswer::NullRecord:
      return fmt::format("{} -> {} (NULL record)", call, statusName(e.status));
    // A plain failure shares the return after the switch. Leaving out a default lets the compiler
    // point at an enumerator added later.
    case SocketAnswer::Failed:
      break;
  }
  return fmt::format("{} -> {}", call, statusName(e.status));
}

std::string line(const LocateEvent& e) {
  // A NULL GUID or interface pointer is refused before the database is looked at.
  if (!e.guid || (!e.injected && e.status == EFI_INVALID_PARAMETER)) {
    return fmt::format("LocateProtocol -> {}", statusName(e.status));
  }
  const std::string call = fmt::format("LocateProtocol({})", guidName(*e.guid));
  return e.injected ? injectedLine(call, e.status) : fmt::format("{} -> {}", call, statusName(e.status));
}

std::string line(const PoolEvent& e) {
  if (!e.allocate) {
    // A pool event carries its injection in the reason text, not in a flag, so this string must
    // match the recorded one exactly.
    if (e.reason == "injected") {
      return injectedLine("FreePool", e.status);
    }
    // The serial names the block freed, so it is printed only when the free succeeded.
    return e.status == EFI_SUCCESS ? fmt::format("FreePool(#{}) -> {}", e.serial, statusName(e.status))
                                   : fmt::format("FreePool -> {}", statusName(e.status));
  }
  const std::string call = fmt::format("AllocatePool({}, {})", e.type, e.size);
  if (e.reason == "injected") {
    return injectedLine(call, e.status);
  }
  if (e.status == EFI_SUCCESS) {
    return fmt::format("{} -> {} #{}", call, statusName(e.status), e.serial);
  }
  // Of the reasons of a failure, the log names the scenario's planned one.
  const bool planned = e.reason == fmt::format("allocation {} fails", e.serial);
  // A failure with serial 3 and reason "allocation 3 fails" gets that reason in brackets; with
  // another reason the line ends at the status.
  return fmt::format("{} -> {}{}", call, statusName(e.status), planned ? " (" + e.reason + ")" : "");
}

std::string line(const TplEvent& e) {
  // A raise answers the previous level, printed after the arrow; a restore answers nothing and has
  // no arrow.
  return e.raise ? fmt::format("RaiseTPL({}) -> {}", e.to, e.from) : fmt::format("RestoreTPL({})", e.to);
}

std::string line(const UnexpectedCallEvent& e) { return fmt::format("{} -> EFI_UNSUPPORTED (not provided)", e.member); }

std::string line(const SocketCountEvent& e) {
  return fmt::format("CPU information now reports {} sockets", e.socketCount);
}

// One install or uninstall call of the image: its events, one per pair
// (one of no pair for a call naming none).
std::string protocolCallLine(const ProtocolEvent* first, std::size_t count) {
  // The first event speaks for the whole call: service, status, handle and most reasons are read
  // from it alone. The count must therefore be at least 1, and the events passed must belong to
  // one call.
  const ProtocolEvent& call = *first;
  std::string list;
  const ProtocolEvent* atFault = nullptr;
  for (std::size_t i = 0; i < count; ++i) {
    const ProtocolEvent& e = first[i];
    // An event of a call that named no pair has no GUID to show, so the list stays empty.
    if (e.pairs != 0) {
      list += (list.empty() ? "" : ", ") + guidName(e.guid);
    }
    if (e.reason == "already on the handle" || e.reason == "not on the handle") {
      // Keeps the first pair at fault; later ones do not replace it.
      atFault = atFault != nullptr ? atFault : &e;
    }
  }
  const std::string& service = call.service;
  const std::string status = statusName(call.status);
  // The cases run from the most specific to the general one. An injected install still lists its
  // GUIDs, while an injected uninstall shows the service name alone.
  if (call.injected) {
    return call.install ? fmt::format("{}({}) -> {} (injected)", service, list, status)
                        : fmt::format("{} -> {} (injected)", service, status);
  }
  if (call.reason == "NULL handle") {
    return fmt::format("{}(NULL, {}) -> {}", service, list, status);
  }
  if (call.reason == "no such handle") {
    return call.install ? fmt::format("{}({}) -> {} (no such handle)", service, list, status)
                        : fmt::format("{} -> {} (no such handle)", service, status);
  }
  // An install lists all its GUIDs and then names the one at fault; an uninstall names just the
  // GUID at fault.
  if (atFault != nullptr) {
    return call.install ? fmt::format("{}({}) -> {} ({} already on the handle)", service, list, status,
                                      guidName(atFault->guid))
                        : fmt::format("{}({}) -> {}", service, guidName(atFault->guid), status);
  }
  return fmt::format("{}(handle {}, {}) -> {}", service, call.handle, list, status);
}

std::string line(const DebugMaskEvent& e) {
  // Three forms are possible: the value in hex, such as 0x1234, the word NULL for a null output
  // pointer, or empty brackets when neither was recorded.
  const std::string value = e.value ? fmt::format("{:#x}", *e.value) : std::string(e.nullOut ? "NULL" : "");
  return fmt::format("{}({}) -> {}", e.set ? "SetDebugMask" : "GetDebugMask", value, statusName(e.status));
}

std::string line(const ConsumerCallEvent& e) {
  return fmt::format("consumer {}{}", e.call, e.status ? " -> " + statusName(*e.status) : std::string());
}

std::string line(const EntryEvent& e) { return "entry returned -> " + statusName(e.status); }

}  // namespace

std::string eventLine(const BootEvent& event) {
  return std::visit(
      [](const auto& e) -> std::string {
        if constexpr (std::is_same_v<std::decay_t<decltype(e)>, ProtocolEvent>) {
          // ProtocolEvent has no line() overload, so it is passed as a call of one event; pairs of
          // the same call in other events are not looked up.
          return protocolCallLine(&e, 1);
        } else {
          return line(e);
        }
      },
      event);
}

std::vector<std::string> callLog(const std::vector<BootEvent>& events) {
  std::vector<std::string> out;
  // Without events even the "== entry" heading is left out, so an empty boot gives an empty log.
  if (events.empty()) {
    return out;
  }
  out.emplace_back("== entry");
  for (std::size_t i = 0; i < events.size(); ++i) {
    // The lambda captures the index by reference and may advance it; a return inside it ends only
    // the handling of this event, not the loop.
    std::visit(
        [&](const auto& e) {
          using Event = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<Event, EntryEvent>) {
            out.emplace_back("== consumer");
          } else if constexpr (std::is_same_v<Event, ProtocolEvent>) {
            // The firmware's own installs are no call of the image.
            if (e.by == "firmware") {
              return;
            }
            // The events of the call: this one and those after it that
            // carry the following pairs of the same call.
            std::vector<ProtocolEvent> call{e};
            // Merging needs the same service, direction and pair count, and a pair number exactly
            // one higher than the last. Three events numbered in a row with pairs 3 become one
            // line; an event whose number does not rise by one starts a new line. Testing i + 1
            // against the size keeps the look-ahead inside the vector.
            while (i + 1 < events.size()) {
              const auto* next = std::get_if<ProtocolEvent>(&events[i + 1]);
              if (next == nullptr || next->pair != call.back().pair + 1 || next->pairs != e.pairs ||
                  next->service != e.service || next->install != e.install) {
                break;
              }
              call.push_back(*next);
              // Moves the outer loop past the event just taken, which would otherwise be rendered
              // a second time.
              ++i;
            }
            out.push_back(protocolCallLine(call.data(), call.size()));
          } else if constexpr (std::is_same_v<Event, DebugMaskEvent> || std::is_same_v<Event, ConsumerCallEvent>) {
            // The consumer's calls into the image.
          } else {
            out.push_back(line(e));
          }
        },
        events[i]);
  }
  return out;
}

}  // namespace qor::emu
