// The boot record's JSON form. Every field is written under its own name;
// an absent optional is an absent key, so a record read back is the record
// written. Text that is not UTF-8 (a UART's raw bytes) is carried as hex.
#include "Record/BootRecord.h"

#include "Record/CallLog.h"
#include "Uefi/Uefi.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <initializer_list>
#include <limits>
#include <map>
#include <stdexcept>
#include <type_traits>
#include <utility>

// GUIDs travel in their registry text form.
template <>
struct nlohmann::adl_serializer<EFI_GUID> {
  // The assignment stores the text as a JSON string, which is the one form from_json below
  // accepts.
  static void to_json(json& j, const EFI_GUID& guid) { j = qor::emu::guidText(guid); }
  static void from_json(const json& j, EFI_GUID& guid) {
    if (!j.is_string()) {
      throw std::invalid_argument("boot record: a GUID must be a string, not " + j.dump());
    }
    // parseGuid's result is tested before it is dereferenced, so guid keeps its old value when the
    // text is refused.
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

// Each table serves both directions, so a new enumerator needs its entry here. Without one,
// to_json writes the bare integer, and read() refuses an enum that is not a string.
QOR_RECORD_ENUM(Phase, {{Phase::Entry, "entry"}, {Phase::Consumer, "consumer"}})
QOR_RECORD_ENUM(SocketAnswer, {{SocketAnswer::Rating, "rating"},
                               {SocketAnswer::Empty, "empty"},
                               {SocketAnswer::NullRecord, "null"},
                               {SocketAnswer::Failed, "failed"}})
QOR_RECORD_ENUM(SetupAnswer, {{SetupAnswer::Served, "served"},
                              {SetupAnswer::NullArgument, "null_argument"},
                              {SetupAnswer::NotFound, "not_found"},
                              {SetupAnswer::TooSmall, "too_small"},
                              {SetupAnswer::NullBuffer, "null_buffer"},
                              {SetupAnswer::Failed, "failed"}})
QOR_RECORD_ENUM(OutcomeKind, {{OutcomeKind::Ran, "ran"},
                              {OutcomeKind::Hung, "hung"},
                              {OutcomeKind::Crashed, "crashed"},
                              {OutcomeKind::Exited, "exited"}})
QOR_RECORD_ENUM(TraceOp, {{TraceOp::In, "in"},
                          {TraceOp::Out, "out"},
                          {TraceOp::MmioRead, "mmio_read"},
                          {TraceOp::MmioWrite, "mmio_write"}})

namespace {

// Chosen for plain values. The assignment converts through the value's own to_json, so nested
// sections, vectors and maps need no code here.
template <typename T>
void put(json& j, const char* key, const T& value) {
  j[key] = value;
}
// Partial ordering prefers this overload for an optional, so the key is created only when there is
// a value. That is why the plain overload must never see an optional: j[key] would create the key
// whatever the value.
template <typename T>
void put(json& j, const char* key, const std::optional<T>& value) {
  if (value) {
    j[key] = *value;
  }
}

// Reading is strict: a record is what the writer writes, or it is refused
// naming the key. Every key the writer always writes must be there; an
// optional one may be absent or null. Every value must have its field's
// type: an integer field takes only an integer in its range (never 1.5,
// 1e300 or a negative count), a flag only true or false, text only a
// string.

// A key that is missing or holds what its field cannot: `path` grows from
// the key at fault outwards as the error passes the enclosing objects.
class KeyError : public std::invalid_argument {
 public:
  // The base class gets a fixed text because the final message is not known yet. Code that finds a
  // bad value mostly passes an empty path, and the callers that know the key or index add it
  // through within().
  KeyError(std::string path, std::string what)
      : std::invalid_argument("boot record"), path_(std::move(path)), what_(std::move(what)) {}
  void within(const std::string& segment) {
    // Segments are put in front, innermost first. A bad "base" in the third UART grows from "base"
    // to "[2].base", then "uarts[2].base", since a path starting with '[' is joined without a dot,
    // and last "machine.uarts[2].base".
    path_ = path_.empty() ? segment : (path_.front() == '[' ? segment + path_ : segment + "." + path_);
    // what() caches its text, so a message built before this segment was added has to be dropped.
    message_.clear();
  }
  // Builds the message on first use and keeps it in message_, because the returned pointer must
  // stay valid after the call. It holds until the next within() or the end of the exception
  // object.
  [[nodiscard]] const char* what() const noexcept override {
    if (message_.empty()) {
      message_ = path_.empty() ? "boot record: " + what_ : "boot record: '" + path_ + "' " + what_;
    }
    return message_.c_str();
  }

 private:
  std::string path_;
  std::string what_;
  mutable std::string message_;
};

// These traits let read() pick a branch by the shape of the field's type. Each is false in general
// and true for one template.
template <typename T>
struct IsVector : std::false_type {};
template <typename T>
struct IsVector<std::vector<T>> : std::true_type {};
template <typename T>
struct IsArray : std::false_type {};
template <typename T, std::size_t N>
struct IsArray<std::array<T, N>> : std::true_type {};
template <typename T>
struct IsMap : std::false_type {};
// Matches maps with std::string keys alone, since the key of a JSON object is a string.
template <typename T>
struct IsMap<std::map<std::string, T>> : std::true_type {};
template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

// Names what was found, for the "not ..." half of an error. Numbers are quoted because their value
// may be the fault; strings, arrays and objects are named by type, which keeps the message short.
std::string kindOf(const json& j) {
  // Floats are tested first because is_number() is true for them as well; swapped, 1.5 would be
  // reported as an integer.
  if (j.is_number_float()) {
    return "the number " + j.dump();
  }
  if (j.is_number()) {
    return "the integer " + j.dump();
  }
  return j.is_string() ? "a string" : j.is_boolean() ? "a flag" : j.is_null() ? "null" : j.is_array() ? "an array" : "an object";
}

// Declared ahead because readElement and read call each other. For element types such as
// std::string, argument-dependent lookup would not find a function of this namespace later.
template <typename T>
void read(const json& j, T& value);

template <typename Element>
void readElement(const json& j, std::size_t index, Element& element) {
  try {
    read(j, element);
  } catch (KeyError& error) {
    // The error is caught by reference and rethrown with a bare throw, so the same object travels
    // outwards and keeps the segments added on the way.
    error.within(fmt::format("[{}]", index));
    throw;
  }
}

// Checks the JSON type first and converts second, with the branch chosen at compile time from the
// field's type. Errors leave here without the field's own key; take() or readElement adds it.
template <typename T>
void read(const json& j, T& value) {
  // bool has to come before the integral branch, because std::is_integral is true for bool too and
  // a flag would then accept 0 and 1.
  if constexpr (std::is_same_v<T, bool>) {
    if (!j.is_boolean()) {
      throw KeyError("", "must be true or false, not " + kindOf(j));
    }
    value = j.get<bool>();
  } else if constexpr (std::is_integral_v<T>) {
    // Only an integer the field holds exactly: no fraction, no exponent
    // beyond the range, no sign where the field has none.
    bool fits = false;
    // The library counts unsigned values as integers as well, so they are tested first. Values
    // above the int64_t range are then compared as uint64_t and do not wrap to negative. For a
    // uint8_t field 200 passes and 300 fails against 255.
    if (j.is_number_unsigned()) {
      const auto v = j.get<std::uint64_t>();
      fits = v <= static_cast<std::uint64_t>(std::numeric_limits<T>::max());
      if (fits) {
        value = static_cast<T>(v);
      }
    } else if (j.is_number_integer()) {
      const auto v = j.get<std::int64_t>();
      // A signed JSON integer may be negative. For an unsigned field the test v >= 0 must come
      // before the cast: -1 cast to uint64_t is the largest value there is, and a uint64_t field
      // would take it.
      if constexpr (std::is_signed_v<T>) {
        fits = v >= static_cast<std::int64_t>(std::numeric_limits<T>::min()) &&
               v <= static_cast<std::int64_t>(std::numeric_limits<T>::max());
      } else {
        fits = v >= 0 && static_cast<std::uint64_t>(v) <= static_cast<std::uint64_t>(std::numeric_limits<T>::max());
      }
      if (fits) {
        value = static_cast<T>(v);
      }
    }
    // A float such as 1.0, a string or a null matches neither branch above, so fits is still false
    // and one message covers wrong type and wrong range alike.
    if (!fits) {
      throw KeyError("", fmt::format("must be an integer from {} to {}, not {}", std::numeric_limits<T>::min(),
                                     std::numeric_limits<T>::max(), kindOf(j)));
    }
  } else if constexpr (std::is_floating_point_v<T>) {
    // An integer is accepted here: a whole number such as 3 is a good value for a floating-point
    // field.
    if (!j.is_number()) {
      throw KeyError("", "must be a number, not " + kindOf(j));
    }
    value = j.get<T>();
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!j.is_string()) {
      throw KeyError("", "must be a string, not " + kindOf(j));
    }
    value = j.get<std::string>();
  } else if constexpr (std::is_enum_v<T> || std::is_same_v<T, EFI_GUID>) {
    if (!j.is_string()) {
      throw KeyError("", "must be a name, not " + kindOf(j));
    }
    // The enum and GUID readers throw a plain std::invalid_argument that has no path. It is
    // replaced by a KeyError so that the enclosing calls can say where the bad name stands.
    try {
      j.get_to(value);
    } catch (const std::invalid_argument&) {
      throw KeyError("", j.dump() + (std::is_enum_v<T> ? " is not known" : " is not a GUID"));
    }
  } else if constexpr (IsOptional<T>::value) {
    if (j.is_null()) {
      value.reset();
    } else {
      // Read into a local first, so a value that is refused leaves the optional as it was.
      typename T::value_type inner{};
      read(j, inner);
      value = std::move(inner);
    }
  } else if constexpr (IsVector<T>::value) {
    if (!j.is_array()) {
      throw KeyError("", "must be an array, not " + kindOf(j));
    }
    // Filled aside and moved in at the end, so a bad element leaves the field's old contents in
    // place. The same holds for the map branch below.
    T out;
    out.resize(j.size());
    for (std::size_t i = 0; i < j.size(); ++i) {
      readElement(j[i], i, out[i]);
    }
    value = std::move(out);
  } else if constexpr (IsArray<T>::value) {
    // The length is part of the type, so a shorter or longer array is refused. Elements are read
    // in place, and those before a bad one have already been replaced when the error leaves.
    if (!j.is_array() || j.size() != value.size()) {
      throw KeyError("", fmt::format("must be an array of {} elements, not {}", value.size(), kindOf(j)));
    }
    for (std::size_t i = 0; i < value.size(); ++i) {
      readElement(j[i], i, value[i]);
    }
  } else if constexpr (IsMap<T>::value) {
    if (!j.is_object()) {
      throw KeyError("", "must be an object, not " + kindOf(j));
    }
    T out;
    for (const auto& [key, element] : j.items()) {
      try {
        // out[key] creates the entry that read() then fills. On an error the whole local map is
        // discarded.
        read(element, out[key]);
      } catch (KeyError& error) {
        error.within(key);
        throw;
      }
    }
    value = std::move(out);
  } else {
    // A section of the record: an object read by its own from_json.
    if (!j.is_object()) {
      throw KeyError("", "must be an object, not " + kindOf(j));
    }
    // Found by argument-dependent lookup when the template is instantiated, so a section defined
    // further down works without being listed here. A KeyError from inside passes through to the
    // take() or readElement that called.
    from_json(j, value);
  }
}

// A key the writer always writes: it must be there.
template <typename T>
void take(const json& j, const char* key, T& value) {
  const auto at = j.find(key);
  try {
    // Thrown inside the try so that a missing key gets its name from the same handler as a bad
    // value. On a JSON value that is not an object, find() gives end(), so that case ends here
    // too.
    if (at == j.end()) {
      throw KeyError("", "is missing");
    }
    read(*at, value);
  } catch (KeyError& error) {
    error.within(key);
    throw;
  }
}
// An optional key: absent or null is no value.
template <typename T>
void take(const json& j, const char* key, std::optional<T>& value) {
  const auto at = j.find(key);
  // The writer leaves the key out for an empty optional. Resetting matters when the target already
  // held a value.
  if (at == j.end() || at->is_null()) {
    value.reset();
    return;
  }
  try {
    read(*at, value);
  } catch (KeyError& error) {
    error.within(key);
    throw;
  }
}

// Text that the JSON writer accepts as it stands (strict UTF-8).
bool validUtf8(const std::string& s) {
  // dump() in its default strict mode throws a type_error on invalid UTF-8, so the writer itself
  // decides, and the answer cannot differ from what it later accepts.
  try {
    (void)json(s).dump();
    return true;
  } catch (const json::type_error&) {
    return false;
  }
}

std::string toHex(const std::string& s) {
  std::string out;
  // Taken as unsigned char so that bytes from 0x80 up stay positive and give two digits: the bytes
  // FF 0A become "ff0a".
  for (unsigned char c : s) {
    out += fmt::format("{:02x}", c);
  }
  return out;
}

// The inverse of toHex, which also takes upper-case digits. Its errors carry no path; takeBytes
// adds the key.
std::string fromHex(const std::string& hex) {
  const auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  // Checked before the loop, which reads hex[i + 1] and relies on the pair being complete.
  if (hex.size() % 2 != 0) {
    throw KeyError("", "must be hex digits in pairs, not an odd count");
  }
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int high = digit(hex[i]);
    const int low = digit(hex[i + 1]);
    if (high < 0 || low < 0) {
      throw KeyError("", "must be hex digits");
    }
    // The first digit of a pair is the high half: "1b" gives 1 * 16 + 11 = 27.
    out.push_back(static_cast<char>(high * 16 + low));
  }
  return out;
}

// Raw bytes of the firmware (a UART's text, real firmware's console and
// banner): under `key` where they are text the JSON writer takes as it
// stands, else as hex digits under `key` followed by "Hex".
void putBytes(json& j, const char* key, const std::string& bytes) {
  // One of the two keys is written, never both; the readers' key lists depend on that.
  if (validUtf8(bytes)) {
    put(j, key, bytes);
  } else {
    put(j, (std::string(key) + "Hex").c_str(), toHex(bytes));
  }
}
void takeBytes(const json& j, const char* key, std::string& bytes) {
  const std::string hexKey = std::string(key) + "Hex";
  // The hex key decides when it is present. When neither key is there, take() reports the plain
  // one as missing.
  if (!j.contains(hexKey)) {
    take(j, key, bytes);
    return;
  }
  std::string hex;
  take(j, hexKey.c_str(), hex);
  // Covers fromHex alone. The take() above has already put hexKey into its own errors, and
  // including it here would name the key twice.
  try {
    bytes = fromHex(hex);
  } catch (KeyError& error) {
    error.within(hexKey);
    throw;
  }
}

// Every key of a section must be one the writer writes: a key it does not
// know (misspelt, or from another tool) is refused, never passed over. An
// event also carries its kind.
void onlyKeys(const json& j, std::initializer_list<const char*> keys) {
  // A value that is not an object is left to the take() calls that follow, which report their
  // first key as missing.
  if (!j.is_object()) {
    return;
  }
  for (const auto& item : j.items()) {
    const std::string& key = item.key();
    // key is a std::string, so this compares the characters and not the pointers.
    if (std::none_of(keys.begin(), keys.end(), [&](const char* known) { return key == known; })) {
      throw KeyError(key, "is not a key of a boot record");
    }
  }
}

// An event section, which names its kind beside its fields.
template <typename T>
constexpr bool kIsEvent = requires { T::kKind; };

}  // namespace

// The trailing comma separates the names in the braced list that onlyKeys receives; the one after
// the last name is allowed there.
#define QOR_RECORD_NAME(field) #field,
// Works only where the JSON value is called j and the section t. The key is the member's spelling,
// so renaming a member changes the file format.
#define QOR_RECORD_PUT(field) put(j, #field, t.field);
#define QOR_RECORD_TAKE(field) take(j, #field, t.field);
// Generates both directions from one list of members, so a member missing from the list is neither
// written nor accepted. Reading refuses unknown keys first and then takes each member in list
// order, which settles the error reported when several keys are wrong. An event tolerates "kind"
// because the BootEvent writer adds it to the same object.
#define QOR_RECORD_JSON(Type, ...)                                                                        \
  void to_json(json& j, const Type& t) {                                                                  \
    j = json::object();                                                                                   \
    NLOHMANN_JSON_EXPAND(NLOHMANN_JSON_PASTE(QOR_RECORD_PUT, __VA_ARGS__))                                \
  }                                                                                                       \
  void from_json(const json& j, Type& t) {                                                                \
    if (!j.is_object()) {                                                                                 \
      throw std::invalid_argument("boot record: " #Type " is not an object");                           \
    }                                                                                                     \
    if constexpr (kIsEvent<Type>) {                                                                       \
      onlyKeys(j, {"kind", NLOHMANN_JSON_EXPAND(NLOHMANN_JSON_PASTE(QOR_RECORD_NAME, __VA_ARGS__))});     \
    } else {                                                                                              \
      onlyKeys(j, {NLOHMANN_JSON_EXPAND(NLOHMANN_JSON_PASTE(QOR_RECORD_NAME, __VA_ARGS__))});             \
    }                                                                                                     \
    NLOHMANN_JSON_EXPAND(NLOHMANN_JSON_PASTE(QOR_RECORD_TAKE, __VA_ARGS__))                               \
  }

// The order of the names does not shape the file, since json keeps the keys of an object sorted.
QOR_RECORD_JSON(PlatformDataEvent, phase, status, injected, platformId)
QOR_RECORD_JSON(FeatureEvent, phase, featureCode, answer)
QOR_RECORD_JSON(SetupStringEvent, phase, name, setupNamespace, offeredSize, answeredSize, status, injected, value,
                answer)
QOR_RECORD_JSON(CpuSummaryEvent, phase, status, injected, nullSummary, socketCount)
QOR_RECORD_JSON(SocketRecordEvent, phase, index, status, injected, answer, rating)
QOR_RECORD_JSON(ProtocolEvent, phase, install, guid, handle, imageHandle, by, status, injected, interface, service,
                pair, pairs, reason)
QOR_RECORD_JSON(LocateEvent, phase, guid, status, injected)
QOR_RECORD_JSON(DebugMaskEvent, phase, set, nullOut, value, status)
QOR_RECORD_JSON(PoolEvent, phase, allocate, serial, size, type, status, reason)
QOR_RECORD_JSON(TplEvent, phase, raise, from, to)
QOR_RECORD_JSON(UnexpectedCallEvent, phase, member)
QOR_RECORD_JSON(ConsumerCallEvent, call, status, value)
QOR_RECORD_JSON(EntryEvent, status)
QOR_RECORD_JSON(SocketCountEvent, phase, socketCount)

void to_json(json& j, const PoolBlock& t) {
  j = json::object();
  put(j, "serial", t.serial);
  put(j, "address", t.address);
  put(j, "size", t.size);
  // Written by hand because the memory type travels as a number here, while read() takes enums by
  // name only.
  put(j, "type", static_cast<std::uint32_t>(t.type));
  put(j, "freed", t.freed);
  put(j, "phase", t.phase);
}
void from_json(const json& j, PoolBlock& t) {
  onlyKeys(j, {"serial", "address", "size", "type", "freed", "phase"});
  take(j, "serial", t.serial);
  take(j, "address", t.address);
  take(j, "size", t.size);
  // A std::uint32_t stands in for the enum so that take() uses the integer branch with its range
  // check; the cast back follows once the value is accepted.
  std::uint32_t type = static_cast<std::uint32_t>(t.type);
  take(j, "type", type);
  t.type = static_cast<EFI_MEMORY_TYPE>(type);
  take(j, "freed", t.freed);
  take(j, "phase", t.phase);
}

QOR_RECORD_JSON(ProtocolRecord, handleIndex, handle, guid, interface, installedBy, onImageHandle)
QOR_RECORD_JSON(NodeView, address, bytes, inImage)
QOR_RECORD_JSON(ListCall, status, head, headWritten, nullOut, nodes, walkError)
QOR_RECORD_JSON(ImageInfo, kind, path, loadAddress, size, relocations, fileSize)
QOR_RECORD_JSON(StopFrame, address, function, file, line)
QOR_RECORD_JSON(Outcome, kind, reason, instructionPointer, lastAccess, signal, faultAddress, registers, exitCode, frames)
QOR_RECORD_JSON(ConsumerView, protocolInstalled, version, listCalls, debugMaskProtocol, debugMaskRevision, debugMask)
QOR_RECORD_JSON(SuperIoDevice, number, active, base, irq)
QOR_RECORD_JSON(SuperIoSnapshot, present, selectedDevice, devices, dataWrites)
QOR_RECORD_JSON(ChipsetSnapshot, windowPresent, windowBase, lpcRegister80, cf8, reg2770, reg2774, regWrites)
QOR_RECORD_JSON(TraceRecord, tNs, op, location, width, value, device, repeat, reg, selector, skipped, idleNs)
QOR_RECORD_JSON(IoSnapshot, trace, accesses, dropped, virtualTimeNs, portCostNs, mmioCostNs)
QOR_RECORD_JSON(HobListInfo, inConfigurationTable, debugLevel, debugLevelReadable)

void to_json(json& j, const UartLine& t) {
  j = json::object();
  putBytes(j, "text", t.text);
  put(j, "startNs", t.startNs);
  put(j, "endNs", t.endNs);
  put(j, "bytes", t.bytes);
}
void from_json(const json& j, UartLine& t) {
  if (!j.is_object()) {
    throw std::invalid_argument("boot record: UartLine is not an object");
  }
  // The list holds the one text key that takeBytes will use. If a file carries both "text" and
  // "textHex", "textHex" is expected and "text" is refused as unknown, so two differing texts
  // cannot slip by.
  onlyKeys(j, {j.contains("textHex") ? "textHex" : "text", "startNs", "endNs", "bytes"});
  takeBytes(j, "text", t.text);
  take(j, "startNs", t.startNs);
  take(j, "endNs", t.endNs);
  take(j, "bytes", t.bytes);
}

void to_json(json& j, const UartSnapshot& t) {
  j = json::object();
  put(j, "base", t.base);
  // These bytes may come out under "textHex", so from_json has to allow for either key.
  putBytes(j, "text", t.text);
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
  put(j, "lines", t.lines);
}
void from_json(const json& j, UartSnapshot& t) {
  // contains() is false for a value that is not an object, so building this list is harmless
  // before the type is known.
  onlyKeys(j, {"base", j.contains("textHex") ? "textHex" : "text", "present", "lostBytes", "discardedBytes", "lcr",
               "divisor", "fcr", "iir", "lsr", "mcr", "textAtFirstBreakpoint", "lines"});
  take(j, "base", t.base);
  takeBytes(j, "text", t.text);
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
  take(j, "lines", t.lines);
}

QOR_RECORD_JSON(MachineSnapshot, uarts, superio, chipset, io, interruptFlag, breakpoints)

// The console and the banner are raw bytes of the firmware, as a UART's
// text.
void to_json(json& j, const QemuRunInfo& t) {
  j = json::object();
  put(j, "machine", t.machine);
  put(j, "accel", t.accel);
  put(j, "hostSeconds", t.hostSeconds);
  // The pairs hold pointers so that the loop works on the members themselves and copies no text.
  for (const auto& [key, text] : {std::pair{"firmwareConsole", &t.firmwareConsole},
                                  std::pair{"exceptionBanner", &t.exceptionBanner}}) {
    putBytes(j, key, *text);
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
  // Each of the two texts picks its form alone: a console in hex may stand beside a banner in
  // plain text.
  onlyKeys(j, {"machine", "accel", "hostSeconds", j.contains("firmwareConsoleHex") ? "firmwareConsoleHex" : "firmwareConsole",
               j.contains("exceptionBannerHex") ? "exceptionBannerHex" : "exceptionBanner", "workDirectory", "pciFc",
               "loadStatus", "answerRecords"});
  take(j, "machine", t.machine);
  take(j, "accel", t.accel);
  take(j, "hostSeconds", t.hostSeconds);
  // The pair is const but the string it points to is not, so takeBytes fills the member of t
  // directly.
  for (const auto& [key, text] : {std::pair{"firmwareConsole", &t.firmwareConsole},
                                  std::pair{"exceptionBanner", &t.exceptionBanner}}) {
    takeBytes(j, key, *text);
  }
  take(j, "workDirectory", t.workDirectory);
  take(j, "pciFc", t.pciFc);
  take(j, "loadStatus", t.loadStatus);
  take(j, "answerRecords", t.answerRecords);
}

namespace {

// Walks the alternatives of BootEvent at compile time, one index per call, until one has the given
// kind. A new alternative is picked up by itself, but its kKind must differ from the others, as
// the first match wins.
template <std::size_t I = 0>
void eventFromJson(const json& j, const std::string& kind, BootEvent& event) {
  if constexpr (I < std::variant_size_v<BootEvent>) {
    using Event = std::variant_alternative_t<I, BootEvent>;
    if (kind == Event::kKind) {
      // Read into a local event, so the caller's event changes only after the section has been
      // read in full.
      Event e;
      from_json(j, e);
      event = std::move(e);
      return;
    }
    eventFromJson<I + 1>(j, kind, event);
  } else {
    // Reached when the index has passed the last alternative, which means that no kind matched.
    throw KeyError("kind", json(kind).dump() + " is not a kind of event");
  }
}

}  // namespace

void to_json(json& j, const BootEvent& event) {
  std::visit(
      [&](const auto& e) {
        // The kind has to be added after this call: the section's to_json starts by assigning a
        // new object and would wipe a key set earlier.
        to_json(j, e);
        j["kind"] = std::decay_t<decltype(e)>::kKind;
      },
      event);
}

void from_json(const json& j, BootEvent& event) {
  // The tests run in this order because at() needs an object that has the key, and
  // get<std::string>() needs a string.
  if (!j.is_object() || !j.contains("kind") || !j.at("kind").is_string()) {
    throw KeyError("kind", "is missing: an event must name its kind");
  }
  eventFromJson(j, j.at("kind").get<std::string>(), event);
}

// One list drives both writing and reading of the record. "calls" stays out of it because it is
// derived from events and is no member to read back.
#define QOR_RECORD_FIELDS(F)                                                                                   \
  F(format) F(platform) F(scenario) F(image) F(outcome) F(entryStatus) F(consumer) F(events) F(eventTimesNs) \
      F(database) F(pool) F(finalTpl) F(hobList) F(faults) F(machine) F(qemu) F(linesReached)

// The call log is written beside the events it is rendered from, for a
// reader of the file; reading takes the events alone (the log is checked
// to be lines of text, and rendered again from them).
void to_json(json& j, const BootRecord& t) {
  j = json::object();
  QOR_RECORD_FIELDS(QOR_RECORD_PUT)
  put(j, "calls", callLog(t.events));
}
void from_json(const json& j, BootRecord& t) {
  if (!j.is_object()) {
    throw std::invalid_argument("boot record: BootRecord is not an object");
  }
  QOR_RECORD_FIELDS(QOR_RECORD_TAKE)
  std::vector<std::string> calls;
  // The key is required and its elements must be strings, but the result is dropped; t.events
  // remains the source.
  take(j, "calls", calls);
}

#undef QOR_RECORD_FIELDS

json toJson(const BootRecord& record) {
  json j;
  to_json(j, record);
  return j;
}

// Turns a document into a record in three steps: the format, then the fields, then the rules that
// tie fields together. All refusals made here are std::invalid_argument or derived from it.
BootRecord fromJson(const json& document) {
  if (!document.is_object()) {
    throw KeyError("", "a boot record is a JSON object, not " + kindOf(document));
  }
  if (!document.contains("format")) {
    throw KeyError("format", "is missing");
  }
  // Compared before any other field is read, so a file of another format is refused for that
  // reason and not for some key that differs.
  if (document.at("format") != BootRecord::kFormat) {
    throw KeyError("format", document.at("format").dump() + " is not " + std::to_string(BootRecord::kFormat) +
                                 ", the format this qorvr reads");
  }
  BootRecord record;
  try {
    // Library errors become std::invalid_argument so that callers have one type to catch. A
    // KeyError is no json::exception and passes with its path intact.
    from_json(document, record);
  } catch (const json::exception& error) {
    throw std::invalid_argument(std::string("boot record: ") + error.what());
  }
  // A boot ran on the emulator or in real firmware.
  if (record.platform != "emulator" && record.platform != "qemu") {
    throw KeyError("platform", json(record.platform).dump() + " is not known (emulator or qemu)");
  }
  // A boot that ran to its end had its entry return.
  if (record.outcome.kind == OutcomeKind::Ran && !record.entryStatus) {
    throw KeyError("entryStatus", "is missing: a boot that ran has the status its entry returned");
  }
  // One snapshot per UART: a second would never be read.
  if (record.machine) {
    const auto& uarts = record.machine->uarts;
    for (std::size_t i = 0; i < uarts.size(); ++i) {
      // Compares each UART with those before it, so the later one is blamed. With bases 0x3F8,
      // 0x2F8, 0x3F8 the match is at i = 2, k = 0, and the error names machine.uarts[2].base.
      for (std::size_t k = 0; k < i; ++k) {
        if (uarts[k].base == uarts[i].base) {
          throw KeyError(fmt::format("machine.uarts[{}].base", i),
                         fmt::format("names UART 0x{:X} a second time", uarts[i].base));
        }
      }
    }
  }
  return record;
}

// Two records are equal when their written forms are, so a field added to the JSON lists is
// compared as well. Both records are rendered in full for each comparison, call log included.
bool operator==(const BootRecord& a, const BootRecord& b) { return toJson(a) == toJson(b); }

}  // namespace qor::emu
