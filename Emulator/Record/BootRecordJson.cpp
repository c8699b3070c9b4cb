// The boot record's JSON form. Every field is written under its own name;
// an absent optional is an absent key, so a record read back is the record
// written. Text that is not UTF-8 (a UART's raw bytes) is carried as hex.
#include "Record/BootRecord.h"

#include "Uefi/Uefi.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <stdexcept>
#include <utility>

// GUIDs travel in their registry text form.
template <>
struct nlohmann::adl_serializer<EFI_GUID> {
  static void to_json(json& j, const EFI_GUID& guid) { j = qor::emu::guidText(guid); }
  static void from_json(const json& j, EFI_GUID& guid) {
    const auto parsed = qor::emu::parseGuid(j.get<std::string>());
    if (!parsed) {
      throw std::invalid_argument("boot record: bad GUID " + j.dump());
    }
    guid = *parsed;
  }
};

namespace qor::emu {

using nlohmann::json;

// Enums travel by name; a name not known is an error, not the first value.
#define QOR_RECORD_ENUM(Type, ...)                                                           \
  void to_json(json& j, const Type& value) {                                                 \
    static const std::pair<Type, const char*> kNames[] = __VA_ARGS__;                        \
    for (const auto& [v, name] : kNames) {                                                   \
      if (v == value) {                                                                      \
        j = name;                                                                            \
        return;                                                                              \
      }                                                                                      \
    }                                                                                        \
    j = static_cast<int>(value);                                                             \
  }                                                                                          \
  void from_json(const json& j, Type& value) {                                               \
    static const std::pair<Type, const char*> kNames[] = __VA_ARGS__;                        \
    for (const auto& [v, name] : kNames) {                                                   \
      if (j == name) {                                                                       \
        value = v;                                                                           \
        return;                                                                              \
      }                                                                                      \
    }                                                                                        \
    throw std::invalid_argument("boot record: " #Type " " + j.dump() + " is not known");   \
  }

QOR_RECORD_ENUM(Phase, {{Phase::Entry, "entry"}, {Phase::Consumer, "consumer"}})
QOR_RECORD_ENUM(SocketAnswer, {{SocketAnswer::Rating, "rating"},
                               {SocketAnswer::Empty, "empty"},
                               {SocketAnswer::NullRecord, "null"},
                               {SocketAnswer::Failed, "failed"}})
QOR_RECORD_ENUM(OutcomeKind, {{OutcomeKind::Ran, "ran"},
                              {OutcomeKind::Hung, "hung"},
                              {OutcomeKind::Crashed, "crashed"},
                              {OutcomeKind::Exited, "exited"}})
QOR_RECORD_ENUM(TraceOp, {{TraceOp::In, "in"},
                          {TraceOp::Out, "out"},
                          {TraceOp::MmioRead, "mmio_read"},
                          {TraceOp::MmioWrite, "mmio_write"}})

namespace {

template <typename T>
void put(json& j, const char* key, const T& value) {
  j[key] = value;
}
template <typename T>
void put(json& j, const char* key, const std::optional<T>& value) {
  if (value) {
    j[key] = *value;
  }
}
template <typename T>
void take(const json& j, const char* key, T& value) {
  if (j.contains(key)) {
    j.at(key).get_to(value);
  }
}
template <typename T>
void take(const json& j, const char* key, std::optional<T>& value) {
  if (j.contains(key) && !j.at(key).is_null()) {
    value = j.at(key).get<T>();
  } else {
    value.reset();
  }
}

// Text that the JSON writer accepts as it stands (strict UTF-8).
bool validUtf8(const std::string& s) {
  try {
    (void)json(s).dump();
    return true;
  } catch (const json::type_error&) {
    return false;
  }
}

std::string toHex(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    out += fmt::format("{:02x}", c);
  }
  return out;
}

std::string fromHex(const std::string& hex) {
  if (hex.size() % 2 != 0) {
    throw std::invalid_argument("boot record: odd hex text");
  }
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

}  // namespace

#define QOR_RECORD_PUT(field) put(j, #field, t.field);
#define QOR_RECORD_TAKE(field) take(j, #field, t.field);
#define QOR_RECORD_JSON(Type, ...)                                                                        \
  void to_json(json& j, const Type& t) {                                                                  \
    j = json::object();                                                                                   \
    NLOHMANN_JSON_EXPAND(NLOHMANN_JSON_PASTE(QOR_RECORD_PUT, __VA_ARGS__))                                \
  }                                                                                                       \
  void from_json(const json& j, Type& t) {                                                                \
    if (!j.is_object()) {                                                                                 \
      throw std::invalid_argument("boot record: " #Type " is not an object");                           \
    }                                                                                                     \
    NLOHMANN_JSON_EXPAND(NLOHMANN_JSON_PASTE(QOR_RECORD_TAKE, __VA_ARGS__))                               \
  }

QOR_RECORD_JSON(PlatformDataEvent, phase, status, injected, platformId)
QOR_RECORD_JSON(FeatureEvent, phase, featureCode, answer)
QOR_RECORD_JSON(SetupStringEvent, phase, name, setupNamespace, offeredSize, answeredSize, status, injected, value)
QOR_RECORD_JSON(CpuSummaryEvent, phase, status, injected, nullSummary, socketCount)
QOR_RECORD_JSON(SocketRecordEvent, phase, index, status, injected, answer, rating)
QOR_RECORD_JSON(ProtocolEvent, phase, install, guid, handle, imageHandle, by, status, injected, interface, service)
QOR_RECORD_JSON(LocateEvent, phase, guid, status, injected)
QOR_RECORD_JSON(DebugMaskEvent, phase, set, nullOut, value, status)
QOR_RECORD_JSON(PoolEvent, phase, allocate, serial, size, type, status, reason)
QOR_RECORD_JSON(TplEvent, phase, raise, from, to)
QOR_RECORD_JSON(UnexpectedCallEvent, phase, member)
QOR_RECORD_JSON(ConsumerCallEvent, call, status, value)
QOR_RECORD_JSON(EntryEvent, status)

void to_json(json& j, const PoolBlock& t) {
  j = json::object();
  put(j, "serial", t.serial);
  put(j, "address", t.address);
  put(j, "size", t.size);
  put(j, "type", static_cast<std::uint32_t>(t.type));
  put(j, "freed", t.freed);
  put(j, "phase", t.phase);
}
void from_json(const json& j, PoolBlock& t) {
  take(j, "serial", t.serial);
  take(j, "address", t.address);
  take(j, "size", t.size);
  std::uint32_t type = static_cast<std::uint32_t>(t.type);
  take(j, "type", type);
  t.type = static_cast<EFI_MEMORY_TYPE>(type);
  take(j, "freed", t.freed);
  take(j, "phase", t.phase);
}

QOR_RECORD_JSON(ProtocolRecord, handleIndex, handle, guid, interface, installedBy, onImageHandle)
QOR_RECORD_JSON(NodeView, address, bytes, inImage)
QOR_RECORD_JSON(ListCall, status, head, headWritten, nullOut, nodes, walkError)
QOR_RECORD_JSON(ImageInfo, kind, path, loadAddress, size, relocations)
QOR_RECORD_JSON(Outcome, kind, reason, instructionPointer, lastAccess, signal, faultAddress, registers, exitCode)
QOR_RECORD_JSON(ConsumerView, protocolInstalled, version, listCalls, debugMaskProtocol, debugMaskRevision, debugMask)
QOR_RECORD_JSON(SuperIoDevice, number, active, base, irq)
QOR_RECORD_JSON(SuperIoSnapshot, present, selectedDevice, devices, dataWrites)
QOR_RECORD_JSON(ChipsetSnapshot, windowPresent, windowBase, lpcRegister80, cf8, reg2770, reg2774, regWrites)
QOR_RECORD_JSON(TraceRecord, tNs, op, location, width, value, device, repeat, reg, selector, skipped, idleNs)
QOR_RECORD_JSON(IoSnapshot, trace, accesses, dropped, virtualTimeNs)
QOR_RECORD_JSON(HobListInfo, inConfigurationTable, debugLevel, debugLevelReadable)

void to_json(json& j, const UartSnapshot& t) {
  j = json::object();
  put(j, "base", t.base);
  if (validUtf8(t.text)) {
    put(j, "text", t.text);
  } else {
    put(j, "textHex", toHex(t.text));
  }
  put(j, "present", t.present);
  put(j, "lostBytes", t.lostBytes);
  put(j, "discardedBytes", t.discardedBytes);
  put(j, "lcr", t.lcr);
  put(j, "divisor", t.divisor);
  put(j, "fcr", t.fcr);
  put(j, "iir", t.iir);
  put(j, "lsr", t.lsr);
  put(j, "mcr", t.mcr);
  put(j, "textAtFirstBreakpoint", t.textAtFirstBreakpoint);
}
void from_json(const json& j, UartSnapshot& t) {
  take(j, "base", t.base);
  if (j.contains("textHex")) {
    t.text = fromHex(j.at("textHex").get<std::string>());
  } else {
    take(j, "text", t.text);
  }
  take(j, "present", t.present);
  take(j, "lostBytes", t.lostBytes);
  take(j, "discardedBytes", t.discardedBytes);
  take(j, "lcr", t.lcr);
  take(j, "divisor", t.divisor);
  take(j, "fcr", t.fcr);
  take(j, "iir", t.iir);
  take(j, "lsr", t.lsr);
  take(j, "mcr", t.mcr);
  take(j, "textAtFirstBreakpoint", t.textAtFirstBreakpoint);
}

QOR_RECORD_JSON(MachineSnapshot, uarts, superio, chipset, io, interruptFlag, breakpoints)

// The console and the banner are raw bytes of the firmware: hex where they
// are not UTF-8, as a UART's text.
void to_json(json& j, const QemuRunInfo& t) {
  j = json::object();
  put(j, "machine", t.machine);
  put(j, "accel", t.accel);
  put(j, "hostSeconds", t.hostSeconds);
  for (const auto& [key, text] : {std::pair{"firmwareConsole", &t.firmwareConsole},
                                  std::pair{"exceptionBanner", &t.exceptionBanner}}) {
    if (validUtf8(*text)) {
      put(j, key, *text);
    } else {
      put(j, (std::string(key) + "Hex").c_str(), toHex(*text));
    }
  }
  put(j, "workDirectory", t.workDirectory);
  put(j, "pciFc", t.pciFc);
  put(j, "loadStatus", t.loadStatus);
  put(j, "answerRecords", t.answerRecords);
}
void from_json(const json& j, QemuRunInfo& t) {
  if (!j.is_object()) {
    throw std::invalid_argument("boot record: QemuRunInfo is not an object");
  }
  take(j, "machine", t.machine);
  take(j, "accel", t.accel);
  take(j, "hostSeconds", t.hostSeconds);
  for (const auto& [key, text] : {std::pair{"firmwareConsole", &t.firmwareConsole},
                                  std::pair{"exceptionBanner", &t.exceptionBanner}}) {
    const std::string hexKey = std::string(key) + "Hex";
    if (j.contains(hexKey)) {
      *text = fromHex(j.at(hexKey).get<std::string>());
    } else {
      take(j, key, *text);
    }
  }
  take(j, "workDirectory", t.workDirectory);
  take(j, "pciFc", t.pciFc);
  take(j, "loadStatus", t.loadStatus);
  take(j, "answerRecords", t.answerRecords);
}

namespace {

template <std::size_t I = 0>
void eventFromJson(const json& j, const std::string& kind, BootEvent& event) {
  if constexpr (I < std::variant_size_v<BootEvent>) {
    using Event = std::variant_alternative_t<I, BootEvent>;
    if (kind == Event::kKind) {
      Event e;
      from_json(j, e);
      event = std::move(e);
      return;
    }
    eventFromJson<I + 1>(j, kind, event);
  } else {
    throw std::invalid_argument("boot record: unknown event kind " + kind);
  }
}

}  // namespace

void to_json(json& j, const BootEvent& event) {
  std::visit(
      [&](const auto& e) {
        to_json(j, e);
        j["kind"] = std::decay_t<decltype(e)>::kKind;
      },
      event);
}

void from_json(const json& j, BootEvent& event) {
  if (!j.is_object() || !j.contains("kind") || !j.at("kind").is_string()) {
    throw std::invalid_argument("boot record: an event without a kind");
  }
  eventFromJson(j, j.at("kind").get<std::string>(), event);
}

QOR_RECORD_JSON(BootRecord, format, platform, scenario, image, outcome, entryStatus, consumer, events, eventTimesNs,
                database, pool, finalTpl, hobList, calls, faults, machine, qemu)

json toJson(const BootRecord& record) {
  json j;
  to_json(j, record);
  return j;
}

BootRecord fromJson(const json& document) {
  if (!document.is_object() || !document.contains("format")) {
    throw std::invalid_argument("boot record: not a boot record");
  }
  if (document.at("format") != BootRecord::kFormat) {
    throw std::invalid_argument("boot record: format " + document.at("format").dump() + " is not " +
                                std::to_string(BootRecord::kFormat));
  }
  BootRecord record;
  try {
    from_json(document, record);
  } catch (const json::exception& error) {
    throw std::invalid_argument(std::string("boot record: ") + error.what());
  }
  return record;
}

bool operator==(const BootRecord& a, const BootRecord& b) { return toJson(a) == toJson(b); }

}  // namespace qor::emu
