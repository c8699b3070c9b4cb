// The boot record's binary form: what a boot process hands its parent.
// Every field in declaration order, numbers in the host's own byte order
// (both ends are this program on this machine), strings and lists with
// their length first, an absent optional as one zero byte. Reading checks
// every length against the bytes left, so a short or damaged form is an
// error, never a read past its end or a huge allocation.
#include "Record/BootRecord.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <type_traits>

namespace qor::emu {

namespace {

// Each record type's fields, in order, for the writer and the reader.
#define QOR_WIRE(Type, ...)                 \
  template <typename F>                     \
  void visitFields(Type& t, F&& f) {        \
    f(__VA_ARGS__);                         \
  }

// Each line generates one visitFields overload, which Writer and Reader both call, so the order
// listed here is the byte layout on both sides. A field left out is neither written nor read and
// comes back with its default value, without any error. A new struct member therefore has to be
// added here too.
QOR_WIRE(PlatformDataEvent, t.phase, t.status, t.injected, t.platformId)
QOR_WIRE(FeatureEvent, t.phase, t.featureCode, t.answer)
QOR_WIRE(SetupStringEvent, t.phase, t.name, t.setupNamespace, t.offeredSize, t.answeredSize, t.status, t.injected,
         t.value, t.answer)
QOR_WIRE(CpuSummaryEvent, t.phase, t.status, t.injected, t.nullSummary, t.socketCount)
QOR_WIRE(SocketRecordEvent, t.phase, t.index, t.status, t.injected, t.answer, t.rating)
QOR_WIRE(ProtocolEvent, t.phase, t.install, t.guid, t.handle, t.imageHandle, t.by, t.status, t.injected, t.interface,
         t.service, t.pair, t.pairs, t.reason)
QOR_WIRE(LocateEvent, t.phase, t.guid, t.status, t.injected)
QOR_WIRE(DebugMaskEvent, t.phase, t.set, t.nullOut, t.value, t.status)
QOR_WIRE(PoolEvent, t.phase, t.allocate, t.serial, t.size, t.type, t.status, t.reason)
QOR_WIRE(TplEvent, t.phase, t.raise, t.from, t.to)
QOR_WIRE(UnexpectedCallEvent, t.phase, t.member)
QOR_WIRE(ConsumerCallEvent, t.call, t.status, t.value)
QOR_WIRE(EntryEvent, t.status)
QOR_WIRE(SocketCountEvent, t.phase, t.socketCount)
QOR_WIRE(PoolBlock, t.serial, t.address, t.size, t.type, t.freed, t.phase)
QOR_WIRE(ProtocolRecord, t.handleIndex, t.handle, t.guid, t.interface, t.installedBy, t.onImageHandle)
QOR_WIRE(NodeView, t.address, t.bytes, t.inImage)
QOR_WIRE(ListCall, t.status, t.head, t.headWritten, t.nullOut, t.nodes, t.walkError)
QOR_WIRE(ImageInfo, t.kind, t.path, t.loadAddress, t.size, t.relocations, t.fileSize)
QOR_WIRE(StopFrame, t.address, t.function, t.file, t.line)
QOR_WIRE(Outcome, t.kind, t.reason, t.instructionPointer, t.lastAccess, t.signal, t.faultAddress, t.registers,
         t.exitCode, t.frames)
QOR_WIRE(ConsumerView, t.protocolInstalled, t.version, t.listCalls, t.debugMaskProtocol, t.debugMaskRevision,
         t.debugMask)
QOR_WIRE(UartLine, t.text, t.startNs, t.endNs, t.bytes)
QOR_WIRE(UartSnapshot, t.base, t.text, t.present, t.lostBytes, t.discardedBytes, t.lcr, t.divisor, t.fcr, t.iir, t.lsr,
         t.mcr, t.textAtFirstBreakpoint, t.lines)
QOR_WIRE(SuperIoDevice, t.number, t.active, t.base, t.irq)
QOR_WIRE(SuperIoSnapshot, t.present, t.selectedDevice, t.devices, t.dataWrites)
QOR_WIRE(ChipsetSnapshot, t.windowPresent, t.windowBase, t.lpcRegister80, t.cf8, t.reg2770, t.reg2774, t.regWrites)
QOR_WIRE(TraceRecord, t.tNs, t.op, t.location, t.width, t.value, t.device, t.repeat, t.reg, t.selector, t.skipped,
         t.idleNs)
QOR_WIRE(IoSnapshot, t.trace, t.accesses, t.dropped, t.virtualTimeNs, t.portCostNs, t.mmioCostNs)
QOR_WIRE(MachineSnapshot, t.uarts, t.superio, t.chipset, t.io, t.interruptFlag, t.breakpoints)
QOR_WIRE(HobListInfo, t.inConfigurationTable, t.debugLevel, t.debugLevelReadable)
QOR_WIRE(QemuRunInfo, t.machine, t.accel, t.hostSeconds, t.firmwareConsole, t.exceptionBanner, t.workDirectory,
         t.pciFc, t.loadStatus, t.answerRecords)
QOR_WIRE(BootRecord, t.format, t.platform, t.scenario, t.image, t.outcome, t.entryStatus, t.consumer, t.events,
         t.eventTimesNs, t.database, t.pool, t.finalTpl, t.hobList, t.faults, t.machine, t.qemu,
         t.linesReached)

#undef QOR_WIRE

template <typename T>
constexpr bool kPlain = std::is_arithmetic_v<T> || std::is_enum_v<T> || std::is_same_v<T, EFI_GUID>;

// These traits tell put() and get() which container shape a type has: the general template answers
// false and the specialization for the one standard template answers true.
template <typename T>
struct IsVector : std::false_type {};
template <typename T>
struct IsVector<std::vector<T>> : std::true_type {};
template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <typename T>
struct IsMap : std::false_type {};
template <typename K, typename V>
struct IsMap<std::map<K, V>> : std::true_type {};
template <typename T>
struct IsArray : std::false_type {};
template <typename T, std::size_t N>
struct IsArray<std::array<T, N>> : std::true_type {};
template <typename T>
struct IsVariant : std::false_type {};
template <typename... T>
struct IsVariant<std::variant<T...>> : std::true_type {};

// Writes into a buffer it grows itself: a record is some thousand small
// fields, and a field of a fixed size copied into room already there is a
// store, where a string's append for each is a call.
class Writer {
 public:
  // Starts with 16384 bytes of room. The string's size is the capacity here and used_ is the real
  // length, so the string is meaningful only after finish(). It is held by reference and must
  // outlive the writer.
  explicit Writer(std::string& out) : out_(out) { out_.resize(16 << 10); }
  ~Writer() = default;
  // A copy would share the buffer but keep its own used_, and the two would overwrite each other's
  // bytes.
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // The bytes written; the buffer is cut to them.
  void finish() { out_.resize(used_); }

  // The comma fold runs left to right, which is what makes the bytes follow the order of the field
  // list.
  template <typename... T>
  void operator()(const T&... values) {
    (put(values), ...);
  }

  // Picks the encoding at compile time and recurses into nested types. A type that matches no
  // branch needs a visitFields overload, or the code does not compile.
  template <typename T>
  void put(const T& value) {
    if constexpr (kPlain<T>) {
      room(sizeof(value));
      std::memcpy(out_.data() + used_, &value, sizeof(value));
      used_ += sizeof(value);
    } else if constexpr (std::is_same_v<T, std::string>) {
      // Lengths are written as 64 bits whatever the type, so the string "kvm" takes 8 + 3 = 11
      // bytes.
      put(static_cast<std::uint64_t>(value.size()));
      append(value.data(), value.size());
    } else if constexpr (IsVector<T>::value) {
      put(static_cast<std::uint64_t>(value.size()));
      using Element = typename T::value_type;
      // Plain elements are contiguous and go out in one copy: three 64-bit times take 8 + 24 = 32
      // bytes. Other elements are encoded one by one.
      if constexpr (kPlain<Element>) {
        append(value.data(), value.size() * sizeof(Element));
      } else {
        for (const auto& element : value) {
          put(element);
        }
      }
    } else if constexpr (IsOptional<T>::value) {
      put(static_cast<std::uint8_t>(value.has_value()));
      if (value) {
        put(*value);
      }
    } else if constexpr (IsMap<T>::value) {
      put(static_cast<std::uint64_t>(value.size()));
      for (const auto& [key, mapped] : value) {
        put(key);
        put(mapped);
      }
    } else if constexpr (IsArray<T>::value) {
      // No length is written, since the element count is part of the type.
      for (const auto& element : value) {
        put(element);
      }
    } else if constexpr (IsVariant<T>::value) {
      // The index is the alternative's position in BootEvent, so a TplEvent is written as 9.
      // Reordering that list changes the form.
      put(static_cast<std::uint8_t>(value.index()));
      std::visit([&](const auto& alternative) { this->put(alternative); }, value);
    } else {
      // visitFields takes a non-const reference so that the reader can fill fields through it. The
      // cast writes nothing, because the writer's call operator takes its arguments as const.
      visitFields(const_cast<T&>(value), *this);
    }
  }

 private:
  // Room for `size` more bytes.
  void room(std::size_t size) {
    // used_ never exceeds the buffer's size, so the subtraction cannot wrap.
    if (size > out_.size() - used_) [[unlikely]] {
      grow(size);
    }
  }

  // Doubling keeps the number of reallocations low, and the second operand covers one field larger
  // than that: with 16384 bytes, 16000 used and 40000 wanted, it grows to 56000.
  [[gnu::noinline]] void grow(std::size_t size) { out_.resize(std::max(out_.size() * 2, used_ + size)); }

  void append(const void* bytes, std::size_t size) {
    room(size);
    if (size != 0) {  // an empty vector's data() may be null, which memcpy may not be given
      std::memcpy(out_.data() + used_, bytes, size);
    }
    used_ += size;
  }

  std::string& out_;
  std::size_t used_ = 0;
};

// Mirrors Writer branch for branch, and throws std::invalid_argument on damaged input. It keeps
// only a view, so the bytes must outlive it.
class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}

  template <typename... T>
  void operator()(T&... values) {
    (get(values), ...);
  }

  template <typename T>
  void get(T& value) {
    // Must come before the plain branch, which would also accept bool. A byte other than 0 or 1
    // copied straight into a bool would be undefined behavior, so it is checked as an integer
    // first.
    if constexpr (std::is_same_v<T, bool>) {
      std::uint8_t byte = 0;
      std::memcpy(&byte, take(1), 1);
      if (byte > 1) {
        throw std::invalid_argument("boot record: damaged binary form (a flag)");
      }
      value = byte != 0;
    } else if constexpr (kPlain<T>) {
      // Fields are packed without padding, so a value may sit at an unaligned position; memcpy
      // copes with that where a cast pointer would not.
      std::memcpy(&value, take(sizeof(value)), sizeof(value));
    } else if constexpr (std::is_same_v<T, std::string>) {
      const std::size_t size = count(1);
      value.assign(take(size), size);
    } else if constexpr (IsVector<T>::value) {
      using Element = typename T::value_type;
      // For plain elements the true size is used, so the multiplication below cannot overflow. For
      // others one byte is the minimum, which still limits reserve() to as many elements as there
      // are bytes left.
      const std::size_t size = count(kPlain<Element> ? sizeof(Element) : 1);
      value.clear();
      if constexpr (kPlain<Element>) {
        value.resize(size);
        const char* bytes = take(size * sizeof(Element));
        if (size != 0) {  // an empty vector's data() may be null, which memcpy may not be given
          std::memcpy(value.data(), bytes, size * sizeof(Element));
        }
      } else {
        value.reserve(size);
        for (std::size_t i = 0; i < size; ++i) {
          get(value.emplace_back());
        }
      }
    } else if constexpr (IsOptional<T>::value) {
      std::uint8_t present = 0;
      get(present);
      if (present > 1) {
        throw std::invalid_argument("boot record: damaged binary form (optional flag)");
      }
      // Clears an old value first, so an absent flag leaves the optional empty.
      value.reset();
      if (present != 0) {
        get(value.emplace());
      }
    } else if constexpr (IsMap<T>::value) {
      const std::size_t size = count(1);
      value.clear();
      // A key that occurs twice keeps the later value.
      for (std::size_t i = 0; i < size; ++i) {
        typename T::key_type key{};
        get(key);
        get(value[key]);
      }
    } else if constexpr (IsArray<T>::value) {
      for (auto& element : value) {
        get(element);
      }
    } else if constexpr (IsVariant<T>::value) {
      std::uint8_t index = 0;
      get(index);
      getAlternative<T>(index, value);
    } else {
      visitFields(value, *this);
    }
  }

  [[nodiscard]] bool done() const { return at_ == in_.size(); }

 private:
  // Turns the runtime index into a compile-time one by trying each alternative in turn. Index 2
  // passes over 0 and 1, then emplaces a SetupStringEvent and reads its fields; 14 is past the
  // last alternative and throws.
  template <typename V, std::size_t I = 0>
  void getAlternative(std::size_t index, V& value) {
    if constexpr (I < std::variant_size_v<V>) {
      if (index == I) {
        get(value.template emplace<I>());
        return;
      }
      getAlternative<V, I + 1>(index, value);
    } else {
      throw std::invalid_argument("boot record: damaged binary form (event kind)");
    }
  }

  // A length, checked against the bytes left (each element takes at
  // least `elementSize` of them).
  std::size_t count(std::size_t elementSize) {
    std::uint64_t size = 0;
    get(size);
    // Dividing the bytes left, instead of multiplying the length, avoids overflow with a huge
    // length. With 20 bytes left and 8-byte elements, 2 is the largest length accepted.
    if (size > (in_.size() - at_) / elementSize) {
      throw std::invalid_argument("boot record: damaged binary form (a length past its end)");
    }
    return static_cast<std::size_t>(size);
  }

  const char* take(std::size_t size) {
    if (size > in_.size() - at_) {
      throw std::invalid_argument("boot record: damaged binary form (cut short)");
    }
    // The pointer leads into the input view. The position moves only after the check, so it never
    // passes the end.
    const char* p = in_.data() + at_;
    at_ += size;
    return p;
  }

  std::string_view in_;
  std::size_t at_ = 0;
};

}  // namespace

std::string encodeRecord(const BootRecord& record) {
  std::string out;
  Writer writer(out);
  writer.put(record);
  // Cuts off the unused room; without it decodeRecord would refuse the result for having bytes
  // after its end.
  writer.finish();
  return out;
}

BootRecord decodeRecord(std::string_view bytes) {
  BootRecord record;
  Reader reader(bytes);
  reader.get(record);
  if (!reader.done()) {
    throw std::invalid_argument("boot record: damaged binary form (bytes after its end)");
  }
  // Checked only once everything has been read, so a form with a different layout may already have
  // been refused above as damaged.
  if (record.format != BootRecord::kFormat) {
    throw std::invalid_argument("boot record: binary form of another format");
  }
  return record;
}

}  // namespace qor::emu
