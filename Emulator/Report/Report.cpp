// Boot report: the entry status, what the driver was served and what a
// consumer saw it decide, the protocol database, the setting list as the
// consumer read it, the serial text of each UART, the debug mask and where
// it came from, the UART, super-I/O and chipset state, pool use and the
// I/O summary. Built from the boot record alone.
#include "Report/Report.h"

#include "Machine/Decode.h"
#include "Machine/MachineConfig.h"
#include "Record/CallLog.h"
#include "Text/Printable.h"
#include "Uefi/Uefi.h"

#include <Protocol/CpuInfo.h>
#include <Protocol/PlatformInfo.h>
#include <Protocol/SetupString.h>

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <type_traits>

namespace qor::emu {

namespace {

using nlohmann::json;

// Turns a boot record into a report, either as JSON or as text. reportModel derives what needs
// reasoning over the events: the decision the driver was led to, where the debug mask came from,
// and why that may be unknown. reportJson and reportText format the same model, so both give the
// same findings. Optional fields of the record run through everything: JSON shows an empty one as
// null or leaves its key out, and the text prints a placeholder or drops the part. What a boot
// never reached must stay distinct from a negative answer.
std::string hex(std::uint64_t v, int width = 0) {
  return width ? fmt::format("{:#0{}x}", v, width + 2) : fmt::format("{:#x}", v);
}
// Pads to four digits, so 0x1F reads 0x001F.
std::string hexWord(std::uint16_t v) { return fmt::format("0x{:04X}", v); }

// More than display text: debugMaskSource returns it, debugMaskUnobservedReason compares against
// it and reportText looks it up as a map key, so all must use this one constant.
constexpr const char* kNotObservable = "not observable";

// A UTF-16LE value as the driver compares it: up to the first NUL.
std::string utf16Text(const std::vector<std::uint8_t>& b) {
  std::string out;
  // Steps by whole two-byte units; an odd last byte is ignored, and an empty value gives an empty
  // text.
  for (std::size_t i = 0; i + 1 < b.size(); i += 2) {
    // The low byte comes first: 0x41 0x00 makes 0x0041, the letter A, while 0x34 0x12 makes 0x1234
    // and shows as a question mark. A character stored as a surrogate pair gives two question
    // marks.
    const unsigned c = b[i] | (b[i + 1] << 8);
    if (c == 0) {
      break;
    }
    out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  }
  return out;
}

std::string setupAnswerText(const SetupStringEvent& e) {
  std::string out = fmt::format("GetString({}, size {})", e.name,
                                e.offeredSize ? std::to_string(*e.offeredSize) : std::string("NULL"));
  out += " -> " + statusName(e.status);
  // Shown whatever the status, so a refused call that still reported a size keeps it in its line.
  if (e.answeredSize) {
    out += fmt::format(" (size {})", *e.answeredSize);
  }
  if (e.injected) {
    out += " (injected)";
  }
  return out;
}

std::string socketText(const SocketRecordEvent& e) {
  const std::string index = e.index ? std::to_string(*e.index) : std::string("NULL");
  switch (e.answer) {
    case SocketAnswer::Rating:
      return fmt::format("{}: rating {}", index, e.rating.value_or(0));
    case SocketAnswer::Empty:
      return fmt::format("{}: empty", index);
    case SocketAnswer::NullRecord:
      return fmt::format("{}: NULL record", index);
    case SocketAnswer::Failed:
      return fmt::format("{}: {}{}", index, statusName(e.status), e.injected ? " (injected)" : "");
  }
  // Satisfies the return type for a value outside the enumerators; the four cases above all
  // return.
  return index;
}

json socketJson(const SocketRecordEvent& e) {
  json j = {{"index", e.index ? json(*e.index) : json(nullptr)},
            {"answer", socketAnswerName(e.answer)},
            {"status", statusName(e.status)}};
  // The rating key exists only when a rating was served, while an absent index is written as null.
  if (e.rating) {
    j["rating"] = *e.rating;
  }
  return j;
}

// Works in two parts: one pass over the events gathers what the driver was told, then the
// consumer's readings show what it made of that. Single answers keep the latest call; setup
// answers and sockets keep every call of the entry phase, in order.
DecisionView decisionOf(const BootRecord& r) {
  DecisionView d;
  const EFI_GUID platformGuid = PLATFORM_INFO_PROTOCOL_GUID;
  for (const auto& event : r.events) {
    std::visit(
        [&](const auto& e) {
          using Event = std::decay_t<decltype(e)>;
          // Drops events that happened outside the entry, so calls made later cannot be mistaken
          // for inputs of the decision. Event types without a phase member pass this test.
          if constexpr (requires { e.phase; }) {
            if (e.phase != Phase::Entry) {
              return;
            }
          }
          if constexpr (std::is_same_v<Event, LocateEvent>) {
            // One successful lookup is enough; a later failed one does not reset the flag.
            if (e.guid && *e.guid == platformGuid && e.status == EFI_SUCCESS) {
              d.platformInfoLocated = true;
            }
          } else if constexpr (std::is_same_v<Event, FeatureEvent>) {
            d.vrFeature = e.answer;
          } else if constexpr (std::is_same_v<Event, SetupStringEvent>) {
            d.setupAnswers.push_back(setupAnswerText(e));
            // Only a served value replaces the profile. If a first call is refused for its size
            // and a second succeeds, the second sets it, and a failure after that leaves it in
            // place.
            if (!statusIsError(e.status) && e.answeredSize) {
              d.profile = utf16Text(e.value);
            }
          } else if constexpr (std::is_same_v<Event, PlatformDataEvent>) {
            // Assigned even when empty, so the last call decides: an id followed by a failed call
            // ends as "no block" with the status of that failure.
            d.platformId = e.platformId;
            d.platform = e.platformId
                             ? hexWord(*e.platformId)
                             : fmt::format("no block ({}{})", statusName(e.status), e.injected ? ", injected" : "");
          } else if constexpr (std::is_same_v<Event, CpuSummaryEvent>) {
            d.socketCount = e.socketCount;
            // A socket count wins over the NULL mark, and the bare status is the last resort, so
            // the summary always has a text once the call was made.
            d.summary = e.socketCount  ? fmt::format("{} sockets", *e.socketCount)
                        : e.nullSummary ? std::string("NULL summary")
                                        : statusName(e.status) + (e.injected ? " (injected)" : "");
          } else if constexpr (std::is_same_v<Event, SocketRecordEvent>) {
            d.sockets.push_back(e);
          }
        },
        event);
  }

  // What the driver decided, as far as the consumer could see it.
  const auto& c = r.consumer;
  // Each test rests on the one before: entry returned, protocol installed, list requested, call
  // succeeded, list not empty. The first that fails supplies the reason, and front() is called
  // only after its container was found not to be empty.
  if (!r.entryStatus) {
    d.notObservableReason = fmt::format("the boot {} before the entry returned", outcomeName(r.outcome.kind));
  } else if (!c.protocolInstalled) {
    d.notObservableReason =
        fmt::format("the setting-list protocol was not installed (the entry answered {})", statusName(*r.entryStatus));
  } else if (c.listCalls.empty()) {
    d.notObservableReason = "the consumer made no GetVrSettingList call";
  } else if (c.listCalls.front().status != EFI_SUCCESS) {
    d.notObservableReason = fmt::format("GetVrSettingList answered {}", statusName(c.listCalls.front().status));
  } else if (c.listCalls.front().nodes.empty()) {
    // An empty node list has two causes: the list really was empty, or the walk failed before the
    // first node; the walk error tells them apart.
    d.notObservableReason = c.listCalls.front().walkError.empty()
                                ? std::string("GetVrSettingList answered an empty list")
                                : "the list could not be read: " + c.listCalls.front().walkError;
  } else {
    const auto& head = c.listCalls.front().nodes.front();
    // The word and the in-force flag are set together with this one and nowhere else. The
    // formatters test observable before dereferencing either.
    d.observable = true;
    d.word = head.setting();
    // Only the value 1 counts as in force; an enabled byte of 2 reads as not in force.
    d.inForce = head.enabled() == 1;
  }
  return d;
}

nlohmann::json nodeJson(const NodeView& n) {
  // The raw bytes stand beside the decoded fields, so a reader can check the decoding.
  return {{"bytes", hexBytes(n.bytes.data(), n.bytes.size())},
          {"enabled", n.enabled()},
          {"setting_count", n.settingCount()},
          {"setting", hexWord(n.setting())},
          {"reserved", hexWord(n.reserved())},
          {"address", fmt::format("0x{:02X}", n.deviceAddress())},
          {"group", fmt::format("0x{:02X}", n.deviceGroup())},
          {"next", hex(n.next())},
          {"static_head", n.inImage}};
}

template <typename T>
json optionalJson(const std::optional<T>& v) {
  // Writes an explicit null for an empty value, so that the key stays in the document.
  return v ? json(*v) : json(nullptr);
}
template <typename T>
json optionalHex(const std::optional<T>& v, int width) {
  // The width counts digits without the prefix: a value of 3 with width 2 gives 0x03.
  return v ? json(hex(*v, width)) : json(nullptr);
}

// Every key is written for every port; a register the record does not hold reads null, which keeps
// it apart from a register that holds 0.
json uartJson(const UartSnapshot& u) {
  return {{"text", u.text},
          {"bytes", u.text.size()},
          {"present", optionalJson(u.present)},
          {"lost_bytes", optionalJson(u.lostBytes)},
          {"discarded_bytes", optionalJson(u.discardedBytes)},
          {"lcr", optionalHex(u.lcr, 2)},
          {"divisor", optionalJson(u.divisor)},
          {"fcr", optionalHex(u.fcr, 2)},
          {"iir", optionalHex(u.iir, 2)},
          {"lsr", optionalHex(u.lsr, 2)},
          {"mcr", optionalHex(u.mcr, 2)}};
}

json superIoJson(const SuperIoSnapshot& sio) {
  json j = {{"present", sio.present}, {"selected_device", sio.selectedDevice}};
  for (const auto& d : sio.devices) {
    // The device number becomes the key, as in ldn3, so numbers must be unique in the snapshot: a
    // repeated one would overwrite the earlier entry.
    j[fmt::format("ldn{}", d.number)] = {{"active", fmt::format("0x{:02X}", d.active)},
                                         {"base", fmt::format("0x{:04X}", d.base)},
                                         {"irq", d.irq}};
  }
  j["data_writes"] = sio.dataWrites;
  return j;
}

json chipsetJson(const ChipsetSnapshot& w) {
  json j = {{"window_present", w.windowPresent},
            {"window_base", fmt::format("0x{:08X}", w.windowBase)},
            {"lpc_0x80", fmt::format("0x{:08X}", w.lpcRegister80)},
            {"cf8", fmt::format("0x{:08X}", w.cf8)}};
  // These optional registers are left out when not recorded, unlike the UART registers, which are
  // written as null.
  if (w.reg2770) {
    j["reg_2770"] = fmt::format("0x{:08X}", *w.reg2770);
  }
  if (w.reg2774) {
    j["reg_2774"] = fmt::format("0x{:08X}", *w.reg2774);
  }
  if (w.regWrites) {
    j["reg_writes"] = *w.regWrites;
  }
  return j;
}

// Apart from the kind, a key appears only when the record holds its value, so an ordinary run
// gives a short object and a crash adds whatever was captured.
json outcomeJson(const Outcome& o) {
  json j = {{"kind", outcomeName(o.kind)}};
  if (o.reason) {
    j["reason"] = *o.reason;
  }
  if (o.instructionPointer) {
    j["instruction_pointer"] = hex(*o.instructionPointer);
  }
  if (o.lastAccess) {
    j["last_access"] = *o.lastAccess;
  }
  if (o.signal) {
    j["signal"] = *o.signal;
  }
  if (o.faultAddress) {
    j["fault_address"] = hex(*o.faultAddress);
  }
  if (o.registers) {
    json regs = json::object();
    for (const auto& [name, value] : *o.registers) {
      regs[name] = hex(value);
    }
    j["registers"] = regs;
  }
  if (o.exitCode) {
    j["exit_code"] = *o.exitCode;
  }
  if (o.frames) {
    json frames = json::array();
    for (const StopFrame& f : *o.frames) {
      frames.push_back({{"address", hex(f.address)}, {"function", f.function}, {"file", f.file}, {"line", f.line}});
    }
    j["frames"] = std::move(frames);
  }
  return j;
}

json decisionJson(const DecisionView& d) {
  json inputs = {
      {"platform_info", d.platformInfoLocated},
      {"vr_feature", optionalJson(d.vrFeature)},
      {"profile", optionalJson(d.profile)},
      {"setup_answers", d.setupAnswers},
      {"platform_id", d.platformId ? json(hexWord(*d.platformId)) : json(nullptr)},
      {"platform", optionalJson(d.platform)},
      {"socket_count", optionalJson(d.socketCount)},
      {"summary", optionalJson(d.summary)},
      {"sockets", json::array()},
      {"socket_power", json::array()},
  };
  for (const auto& s : d.sockets) {
    // The two arrays grow in step: entry i of both stems from the same call, with null as the
    // power of a socket that gave no rating.
    inputs["sockets"].push_back(socketJson(s));
    inputs["socket_power"].push_back(s.rating ? json(*s.rating) : json(nullptr));
  }
  json j = {{"inputs", inputs}, {"observable", d.observable}};
  // The word key is there in both cases, as hex or as the fixed phrase, so a reader has to test
  // the observable key before parsing it.
  if (d.observable) {
    j["word"] = hexWord(*d.word);
    j["in_force"] = *d.inForce;
  } else {
    j["word"] = kNotObservable;
    j["in_force"] = nullptr;
    j["not_observable"] = d.notObservableReason;
  }
  return j;
}


// The machine's decoding of one trace record beside its raw fields: the
// register by name, the access as a firmware engineer reads it, and the
// polls an idle-skipped wait did not make.
void addTraceDecoding(nlohmann::json& rec, const TraceRecord& t) {
  const DecodedAccess decoded = describe(t);
  rec["register"] = decoded.reg;
  rec["decoded"] = decoded.text;
  // Both keys belong together and are written only when polls were skipped.
  if (t.skipped != 0) {
    rec["skipped"] = t.skipped;
    rec["idle_ns"] = t.idleNs;
  }
}

}  // namespace

// Lies outside the unnamed namespace because the record comparison uses it too. Three bytes give a
// text such as "0a 0b ff"; a size of 0 gives an empty text without reading the pointer.
std::string hexBytes(const std::uint8_t* bytes, std::size_t size) {
  std::string out;
  for (std::size_t i = 0; i < size; ++i) {
    out += fmt::format("{}{:02x}", i ? " " : "", bytes[i]);
  }
  return out;
}

namespace {

// The last SetDebugMask that succeeded and the first GetDebugMask after it
// that read a different mask: {set, read}.
std::optional<std::pair<std::uint64_t, std::uint64_t>> maskReadBackUnlikeSet(const BootRecord& r) {
  std::optional<std::uint64_t> set;
  for (const auto& e : r.eventsOf<DebugMaskEvent>()) {
    // Each successful set replaces the one remembered, so a reading is measured against the latest
    // set before it.
    if (e.set && e.status == EFI_SUCCESS && e.value) {
      set = *e.value;
    } else if (!e.set && !e.nullOut && e.status == EFI_SUCCESS && set && e.value && *e.value != *set) {
      return std::pair{*set, *e.value};
    }
  }
  return std::nullopt;
}

}  // namespace

// Tries the possible sources in a fixed order, from direct evidence in the consumer's calls to
// traces of the boot, and ends with what is left over. The order matters: a mask set and read back
// through the protocol says nothing about CMOS or a HOB, so that case must return before those are
// examined.
std::string debugMaskSource(const BootRecord& r) {
  if (!r.consumer.debugMaskProtocol) {
    // A boot that ended before its consumer finished never looked: what
    // the image installed is no answer to what a consumer would have read.
    return r.outcome.kind == OutcomeKind::Ran ? "none" : kNotObservable;
  }
  // Set through the protocol, and read back as set. A mask read back that
  // differs from the one set leaves the source open: the set may have
  // been cut, or ignored and the mask come from elsewhere.
  if (maskReadBackUnlikeSet(r)) {
    return kNotObservable;
  }
  std::optional<std::uint64_t> set;
  for (const auto& e : r.eventsOf<DebugMaskEvent>()) {
    if (e.set && e.status == EFI_SUCCESS) {
      set = e.value;
    } else if (!e.set && !e.nullOut && set && e.value == set) {
      return "protocol";
    }
  }
  // The CMOS test needs the trace. Without one CMOS cannot be ruled out, so the function stops
  // here instead of naming the HOB or the build value.
  if (!r.machine || !r.machine->io) {
    return kNotObservable;
  }
  const auto& trace = r.machine->io->trace;
  for (std::size_t i = 0; i + 1 < trace.size(); ++i) {
    // Looks for a write of index 0x7A to port 0x70 followed directly by a read of port 0x71. Bit 7
    // of the index port is not part of the index, so 0xFA counts as 0x7A as well. The loop bound
    // keeps i + 1 inside the trace, also when it is empty.
    if (trace[i].op == TraceOp::Out && trace[i].location == 0x70 && (trace[i].value & 0x7F) == 0x7A &&
        trace[i + 1].op == TraceOp::In && trace[i + 1].location == 0x71) {
      return "cmos";
    }
  }
  // The HOB counts only if its level could be read and its low 32 bits equal the mask the consumer
  // saw: a level of 0x180000042 matches a mask of 0x80000042.
  if (r.hobList && r.hobList->debugLevelReadable && r.hobList->debugLevel && r.consumer.debugMask &&
      static_cast<std::uint32_t>(*r.hobList->debugLevel) == *r.consumer.debugMask) {
    return "hob";
  }
  // A conclusion by exclusion: none of the other sources left a sign.
  return "build";
}

// Explains a source that could not be told, and is empty in all other cases. Its branches follow
// the not-observable returns of debugMaskSource in the same order, so a new return there needs a
// reason here.
std::string debugMaskUnobservedReason(const BootRecord& r) {
  if (debugMaskSource(r) != kNotObservable) {
    return {};
  }
  // A boot that ran to its end would have the source "none", so a missing protocol at this point
  // means that the boot ended early.
  if (!r.consumer.debugMaskProtocol) {
    bool installed = false;
    for (const auto& e : r.eventsOf<ProtocolEvent>()) {
      // Stays true once one successful install of the mask protocol was seen; a later uninstall is
      // not considered.
      installed = installed || (e.install && e.status == EFI_SUCCESS && guidName(e.guid) == "gEfiDebugMaskProtocolGuid");
    }
    return fmt::format("the boot {} before {}{}", outcomeName(r.outcome.kind),
                       r.entryStatus ? "the consumer finished" : "the entry returned, so no consumer read it",
                       installed ? " (the image had installed the debug mask protocol)" : "");
  }
  if (const auto unlike = maskReadBackUnlikeSet(r)) {
    return fmt::format("SetDebugMask(0x{:X}) answered EFI_SUCCESS, then GetDebugMask read 0x{:08X} back", unlike->first,
                       unlike->second);
  }
  // With the other two cases returned, the missing trace is the only cause left.
  return "the boot kept no I/O trace to tell CMOS, the HOB and the build value apart";
}

ReportModel reportModel(const BootRecord& record) {
  ReportModel model;
  model.record = record;
  // The derived values are worked out once here, so JSON and text cannot disagree on them.
  model.decision = decisionOf(record);
  model.debugMaskSource = debugMaskSource(record);
  model.debugMaskReason = debugMaskUnobservedReason(record);
  return model;
}

nlohmann::json reportJson(const ReportModel& model, const ReportOptions& options) {
  const BootRecord& r = model.record;
  json j;
  j["scenario"] = r.scenario;
  j["platform"] = r.platform;
  j["outcome"] = outcomeName(r.outcome.kind);
  // The reason appears twice, here for quick reading and again inside outcome_detail with the rest
  // of what was captured.
  if (r.outcome.reason) {
    j["abort_reason"] = *r.outcome.reason;
  }
  j["outcome_detail"] = outcomeJson(r.outcome);
  // An image the firmware loaded itself (real firmware) has no size in the
  // record: where it went and what was relocated is not observable.
  const bool imageObserved = r.image.size != 0;
  j["image"] = {{"kind", r.image.kind},
                {"path", r.image.path},
                {"load_address", imageObserved ? json(hex(r.image.loadAddress)) : json(nullptr)},
                {"file_size", optionalJson(r.image.fileSize)},
                {"memory_size", imageObserved ? json(r.image.size) : json(nullptr)},
                {"relocations", imageObserved ? json(r.image.relocations) : json(nullptr)}};
  j["status"] = r.entryStatus ? json(statusName(*r.entryStatus)) : json(nullptr);

  // The consumer's first reading of the list carries the driver's decision.
  const auto& c = r.consumer;
  const ListCall* first = c.listCalls.empty() ? nullptr : &c.listCalls.front();
  // Null both when no list call was made and when the first one gave no nodes; the keys below then
  // read null.
  const NodeView* head = first != nullptr && !first->nodes.empty() ? &first->nodes.front() : nullptr;
  j["vr_enabled"] = head ? json(head->enabled()) : json(nullptr);
  j["setting"] = head ? json(hexWord(head->setting())) : json(nullptr);
  // A consumer runs only once the entry has returned: before that it
  // looked for nothing, so what it found is null, not false.
  j["protocol_installed"] = r.entryStatus ? json(c.protocolInstalled) : json(nullptr);
  j["version"] = c.version ? json(hex(*c.version)) : json(nullptr);
  j["list_status"] = first ? json(statusName(first->status)) : json(nullptr);
  j["list"] = json::array();
  // Holds the nodes of the first call alone, the reading the decision is based on; list_calls
  // further down repeats them with those of the later calls.
  if (first) {
    for (const auto& n : first->nodes) {
      j["list"].push_back(nodeJson(n));
    }
  }
  j["list_calls"] = json::array();
  for (const auto& call : c.listCalls) {
    json cj = {{"status", statusName(call.status)}, {"head", hex(call.head)}, {"nodes", json::array()}};
    for (const auto& n : call.nodes) {
      cj["nodes"].push_back(nodeJson(n));
    }
    if (!call.walkError.empty()) {
      cj["walk_error"] = call.walkError;
    }
    j["list_calls"].push_back(cj);
  }
  j["decision"] = decisionJson(model.decision);

  // An empty array says that the database was recorded and held nothing; null says that it was not
  // recorded.
  if (r.database) {
    j["protocols"] = json::array();
    for (const auto& p : *r.database) {
      j["protocols"].push_back({{"handle", p.handleIndex},
                                {"guid", guidName(p.guid)},
                                {"installed_by", p.installedBy},
                                {"image_handle", p.onImageHandle}});
    }
  } else {
    j["protocols"] = nullptr;
  }

  // Serial lines and devices.
  const UartSnapshot* com1 = r.uart(kCom1Base);
  const UartSnapshot* com2 = r.uart(kCom2Base);
  // The serial keys are filled only when both ports were recorded, as the identity test needs two
  // texts; with one missing all three are null.
  if (com1 != nullptr && com2 != nullptr) {
    const std::string com1Key = fmt::format("0x{:X}", kCom1Base);
    const std::string com2Key = fmt::format("0x{:X}", kCom2Base);
    j["serial"] = {{com1Key, com1->text}, {com2Key, com2->text}};
    j["serial_identical"] = com1->text == com2->text;
    j["uarts"] = {{com1Key, uartJson(*com1)}, {com2Key, uartJson(*com2)}};
  } else {
    j["serial"] = nullptr;
    j["serial_identical"] = nullptr;
    j["uarts"] = nullptr;
  }
  j["debug_mask"] = c.debugMask ? json(fmt::format("0x{:08X}", *c.debugMask)) : json(nullptr);
  // Null where the consumer never came to look for the mask protocol.
  j["debug_mask_protocol"] =
      c.debugMaskProtocol || r.outcome.kind == OutcomeKind::Ran ? json(c.debugMaskProtocol) : json(nullptr);
  j["debug_mask_source"] = model.debugMaskSource;
  if (!model.debugMaskReason.empty()) {
    j["debug_mask_not_observable"] = model.debugMaskReason;
  }
  if (c.debugMaskRevision) {
    j["debug_mask_revision"] = hex(*c.debugMaskRevision);
  }
  // Stays null for a record without machine state, so each use below tests it before going on to
  // its fields.
  const MachineSnapshot* m = r.machine ? &*r.machine : nullptr;
  j["superio"] = m && m->superio ? superIoJson(*m->superio) : json(nullptr);
  j["chipset"] = m && m->chipset ? chipsetJson(*m->chipset) : json(nullptr);
  j["interrupt_flag"] = m ? optionalJson(m->interruptFlag) : json(nullptr);
  j["breakpoints"] = m ? optionalJson(m->breakpoints) : json(nullptr);
  j["tpl"] = optionalJson(r.finalTpl);

  if (r.pool) {
    std::size_t live = 0;
    std::size_t liveBytes = 0;
    json blocks = json::array();
    for (const auto& b : *r.pool) {
      // Counts what was not freed: of blocks of 64, 32 and 16 bytes with the first one freed, 2
      // are live with 48 bytes.
      if (!b.freed) {
        ++live;
        liveBytes += b.size;
      }
      blocks.push_back({{"serial", b.serial}, {"size", b.size}, {"type", static_cast<unsigned>(b.type)},
                        {"freed", b.freed}, {"phase", b.phase}});
    }
    j["pool"] = {{"allocations", r.pool->size()}, {"live", live}, {"live_bytes", liveBytes}, {"blocks", blocks}};
  } else {
    j["pool"] = nullptr;
  }
  j["calls"] = callLog(r.events);
  j["faults"] = r.faults;

  if (m && m->io) {
    std::map<std::string, std::uint64_t> perDevice;
    for (const auto& t : m->io->trace) {
      // One trace record can stand for many equal accesses, so its repeat count is added: a record
      // repeated 500 times counts 500 for its device. The map sorts the devices by name, which
      // keeps the output stable.
      perDevice[t.device] += t.repeat;
    }
    j["io"] = {{"accesses", m->io->accesses},
               {"records", m->io->trace.size()},
               {"devices", perDevice},
               {"virtual_time_us", m->io->virtualTimeNs / 1000}};
    // The trace is written on request only. If it was requested but no I/O was recorded, the key
    // is still there, as null.
    if (options.trace) {
      json trace = json::array();
      for (const auto& t : m->io->trace) {
        // The digits follow the access width in bytes: a value of 0x3F prints as 0x3F for width 1
        // and as 0x003F for width 2. The time is cut to whole microseconds, so 1999 ns reads 1.
        json rec = {{"t_us", t.tNs / 1000}, {"op", traceOpName(t.op)}, {"width", t.width},
                    {"value", fmt::format("0x{:0{}X}", t.value, t.width * 2)}, {"device", t.device}};
        // Port accesses and all others use different keys for the location, so a reader can tell
        // the two address spaces apart by key.
        if (t.op == TraceOp::In || t.op == TraceOp::Out) {
          rec["port"] = fmt::format("0x{:X}", t.location);
        } else {
          rec["address"] = fmt::format("0x{:X}", t.location);
        }
        if (t.repeat > 1) {
          rec["repeat"] = t.repeat;
        }
        addTraceDecoding(rec, t);
        trace.push_back(rec);
      }
      j["trace"] = trace;
    }
  } else {
    j["io"] = nullptr;
    if (options.trace) {
      j["trace"] = nullptr;
    }
  }
  return j;
}

std::string reportText(const ReportModel& model, const ReportOptions& options) {
  const BootRecord& r = model.record;
  std::string out;
  // Every line as printable() shows text of unknown origin (a path, a
  // scenario name, a reason carrying the image's bytes): no control
  // character or byte that is not UTF-8 reaches the terminal raw.
  auto line = [&](const std::string& s) { out += printable(s, s.size()) + "\n"; };

  line(fmt::format("Scenario      {}", r.scenario));
  // A size of 0 means that the load left nothing in the record; the next branches tell a boot that
  // ended early from firmware that loaded the image itself.
  if (r.image.size != 0) {
    line(fmt::format("Image         {} {} at {} ({}{} bytes in memory, {} relocations)", r.image.kind, r.image.path,
                     hex(r.image.loadAddress),
                     r.image.fileSize ? fmt::format("file {} bytes, ", *r.image.fileSize) : std::string(),
                     r.image.size, r.image.relocations));
  } else if (r.platform == "emulator") {
    // The emulator loaded it, but the boot process ended before it sent
    // what the load showed.
    line(fmt::format("Image         {} {}{}, address, size in memory and relocations not recorded", r.image.kind,
                     r.image.path, r.image.fileSize ? fmt::format(" (file {} bytes)", *r.image.fileSize) : std::string()));
  } else {
    line(fmt::format("Image         {} {}, loaded by the firmware (address and relocations not observable)",
                     r.image.kind, r.image.path));
  }
  if (r.outcome.kind != OutcomeKind::Ran) {
    line(fmt::format("Boot          {}: {}", outcomeName(r.outcome.kind),
                     r.outcome.reason.value_or("(the record holds no reason)")));
    if (r.outcome.lastAccess) {
      line(fmt::format("  last access {}", *r.outcome.lastAccess));
    }
    if (r.outcome.signal) {
      line(fmt::format("  signal      {}{}", *r.outcome.signal,
                       r.outcome.faultAddress ? fmt::format(", fault address {}", hex(*r.outcome.faultAddress)) : ""));
    }
    if (r.outcome.registers) {
      std::string registers;
      for (const auto& [name, value] : *r.outcome.registers) {
        registers += fmt::format("{}{}={}", registers.empty() ? "" : " ", name, hex(value));
      }
      line(fmt::format("  registers   {}", registers));
    }
    // The image's frames, innermost first: image offset, function, file:line.
    if (r.outcome.frames) {
      for (std::size_t i = 0; i < r.outcome.frames->size(); ++i) {
        const StopFrame& f = (*r.outcome.frames)[i];
        // The heading stands on the first frame only; padding to eleven columns keeps the later
        // frames lined up beneath it. An unknown function prints as a question mark.
        line(fmt::format("  {:<11} {} {}{}", i == 0 ? "frames" : "", hex(f.address),
                         f.function.empty() ? "?" : f.function,
                         f.file.empty() ? std::string() : fmt::format(" at {}:{}", f.file, f.line)));
      }
    }
  }
  line(fmt::format("Entry status  {}", r.entryStatus ? statusName(*r.entryStatus) : std::string("(did not return)")));

  const DecisionView& d = model.decision;
  line("Decision      as served to the driver and seen by a consumer");
  line(fmt::format("  platform    information protocol {}; IsFeatureSupported(22) {}",
                   d.platformInfoLocated ? "located" : "not located",
                   d.vrFeature ? std::to_string(*d.vrFeature) : std::string("never asked")));
  line(fmt::format("  profile     {}", d.profile ? "\"" + *d.profile + "\"" : std::string("none served")));
  for (const auto& a : d.setupAnswers) {
    line(fmt::format("                {}", a));
  }
  line(fmt::format("  platform id {}", d.platform.value_or("never asked")));
  line(fmt::format("  cpu         summary {}", d.summary.value_or("never asked")));
  if (!d.sockets.empty()) {
    std::string sockets;
    for (const auto& s : d.sockets) {
      sockets += (sockets.empty() ? "" : "; ") + socketText(s);
    }
    line(fmt::format("  sockets     {}", sockets));
  }
  if (d.observable) {
    line(fmt::format("  word        {}  in force: {}", hexWord(*d.word), *d.inForce ? "yes" : "no"));
  } else {
    line(fmt::format("  word        not observable: {}", d.notObservableReason));
  }

  line("Protocols");
  if (r.database) {
    for (const auto& p : *r.database) {
      // The blank alternative is as wide as " (image)", eight characters, so the GUID names stay
      // in one column.
      line(fmt::format("  handle {:>2}{} {} ({})", p.handleIndex, p.onImageHandle ? " (image)" : "        ",
                       guidName(p.guid), p.installedBy));
    }
  } else {
    line("  (not recorded)");
  }
  // The consumer runs after the entry, so without an entry status its fields hold no findings and
  // are not printed as if they did.
  if (!r.entryStatus) {
    line(fmt::format("Consumer      did not run: the boot {} before the entry returned", outcomeName(r.outcome.kind)));
  } else {
    line(fmt::format("Consumer      protocol {}; GetVersion {}",
                     r.consumer.protocolInstalled ? "found" : "not installed",
                     r.consumer.version ? hex(*r.consumer.version) : std::string("null")));
  }
  std::size_t callIndex = 0;
  for (const auto& call : r.consumer.listCalls) {
    // Numbers the calls from 1.
    line(fmt::format("  GetVrSettingList #{} -> {}", ++callIndex, statusName(call.status)));
    for (const auto& n : call.nodes) {
      line(fmt::format("    [{}]  enabled {} setting {} address 0x{:02X} group 0x{:02X}{}",
                       hexBytes(n.bytes.data(), n.bytes.size()), n.enabled(), hexWord(n.setting()),
                       n.deviceAddress(), n.deviceGroup(), n.inImage ? "  (head)" : ""));
    }
    if (!call.walkError.empty()) {
      line(fmt::format("    walk stopped: {}", call.walkError));
    }
  }
  // Translates the words debugMaskSource returns. A word added there without an entry here is
  // printed as it stands.
  const std::map<std::string, std::string> sources = {
      {"protocol", "set through the debug mask protocol"}, {"cmos", "from CMOS bytes 0x7A to 0x7D"},
      {"hob", "from the debug-level HOB"},                  {"build", "the build value"},
      {"none", "no mask"},                                  {kNotObservable, "source not observable"}};
  const auto source = sources.find(model.debugMaskSource);
  // Without the protocol there is no mask to show, so the reason fills the line. With the
  // protocol, the mask is printed even though its source is unknown.
  if (!model.debugMaskReason.empty() && !r.consumer.debugMaskProtocol) {
    line(fmt::format("Debug mask    not observable: {}", model.debugMaskReason));
  } else {
    // A finished boot whose image installed no mask protocol reads "null, no mask (no debug mask
    // protocol)".
    line(fmt::format("Debug mask    {}, {} ({})",
                     r.consumer.debugMask ? fmt::format("0x{:08X}", *r.consumer.debugMask) : std::string("null"),
                     model.debugMaskReason.empty()
                         ? (source != sources.end() ? source->second : model.debugMaskSource)
                         : "source not observable: " + model.debugMaskReason,
                     r.consumer.debugMaskProtocol ? "debug mask protocol on the image handle" : "no debug mask protocol"));
  }
  const MachineSnapshot* m = r.machine ? &*r.machine : nullptr;
  if (m != nullptr && m->superio) {
    const SuperIoSnapshot& sio = *m->superio;
    std::string devices;
    // Fixes the printed order at device 3, then device 2, whatever the order in the snapshot. A
    // device that was not found is printed with null fields, so the line keeps its shape.
    for (std::uint8_t ldn : {std::uint8_t{3}, std::uint8_t{2}}) {
      const auto dev = std::find_if(sio.devices.begin(), sio.devices.end(),
                                    [&](const SuperIoDevice& x) { return x.number == ldn; });
      devices += dev != sio.devices.end()
                     ? fmt::format("; LDN{} active 0x{:02X} base 0x{:04X} irq {}", ldn, dev->active, dev->base, dev->irq)
                     : fmt::format("; LDN{} active null base null irq null", ldn);
    }
    line(fmt::format("Super-I/O     {}{}; selected {}", sio.present ? "present" : "absent", devices,
                     sio.selectedDevice));
  }
  if (m != nullptr && m->chipset) {
    const ChipsetSnapshot& w = *m->chipset;
    // The two window registers form one optional part that hinges on the first; the second can
    // still read null inside it.
    line(fmt::format("Chipset       window 0x{:08X} {}{}; 00:1F.0 reg 0x80 0x{:08X}; 0xCF8 0x{:08X}", w.windowBase,
                     w.windowPresent ? "present" : "absent",
                     w.reg2770 ? fmt::format(", W+0xEF2770 0x{:08X} W+0xEF2774 {}", *w.reg2770,
                                             w.reg2774 ? fmt::format("0x{:08X}", *w.reg2774) : std::string("null"))
                               : std::string(),
                     w.lpcRegister80, w.cf8));
  }
  const UartSnapshot* com1 = r.uart(kCom1Base);
  const UartSnapshot* com2 = r.uart(kCom2Base);
  if (com1 != nullptr && com2 != nullptr) {
    for (const UartSnapshot* u : {com1, com2}) {
      // Registers read as two hex digits and counters as decimal numbers; a dash marks a value
      // that was not recorded, as opposed to 0.
      auto byteField = [](const std::optional<std::uint8_t>& v) { return v ? hex(*v, 2) : std::string("-"); };
      auto field = [](const auto& v) { return v ? std::to_string(*v) : std::string("-"); };
      line(fmt::format("UART 0x{:X}    LCR {} divisor {} FCR {} IIR {} MCR {}; {} bytes, {} lost, {} discarded",
                       u->base, byteField(u->lcr), field(u->divisor), byteField(u->fcr), byteField(u->iir),
                       byteField(u->mcr), u->text.size(), field(u->lostBytes), field(u->discardedBytes)));
    }
    const bool identical = com1->text == com2->text;
    line(fmt::format("Serial text   {}", identical ? "identical on both UARTs" : "DIFFERS"));
    // Added to the output directly, not through line(), because serial text spans several lines
    // and its line breaks must survive.
    const std::string text = printableLines(com1->text);
    if (!text.empty()) {
      out += text;
      // Ends the serial text with a line break when it lacks one, so the next report line does not
      // run on behind it.
      if (text.back() != '\n') {
        out += "\n";
      }
    }
    // The text of the first port stands for both when they agree; the second is printed only when
    // it differs.
    if (!identical) {
      out += printableLines(com2->text) + "\n";
    }
  } else {
    line("Serial text   (not recorded)");
  }
  line(fmt::format("Breakpoints   {}", m != nullptr && m->breakpoints ? std::to_string(*m->breakpoints)
                                                                      : std::string("(not recorded)")));
  if (r.pool) {
    std::size_t live = 0;
    std::size_t liveBytes = 0;
    for (const auto& b : *r.pool) {
      // Counts live blocks by the same rule as the JSON form, so a change to one belongs in the
      // other too.
      if (!b.freed) {
        ++live;
        liveBytes += b.size;
      }
    }
    line(fmt::format("Pool          {} allocations, {} live ({} bytes)", r.pool->size(), live, liveBytes));
  } else {
    line("Pool          (not recorded)");
  }
  if (m != nullptr && m->io) {
    line(fmt::format("I/O           {} accesses in {} records, {} us of virtual time", m->io->accesses,
                     m->io->trace.size(), m->io->virtualTimeNs / 1000));
  } else {
    line("I/O           (not recorded)");
  }
  for (const auto& f : r.faults) {
    line(fmt::format("Fault         {}", f));
  }
  // Unlike the JSON form, a requested trace that was not recorded adds nothing here; the I/O line
  // above has already said so.
  if (options.trace && m != nullptr && m->io) {
    line("Trace");
    for (const auto& t : m->io->trace) {
      const DecodedAccess decoded = describe(t);
      // Location and value are formatted to text first and padded afterwards, so the columns line
      // up whatever the access width. The idle note gives the waiting time and the polls that were
      // not made.
      line(fmt::format("  {:>8} us  {:<10} {:<10} w{} {:<10} {}{}  {}{}", t.tNs / 1000, traceOpName(t.op),
                       fmt::format("0x{:X}", t.location), t.width, fmt::format("0x{:0{}X}", t.value, t.width * 2),
                       t.device, t.repeat > 1 ? fmt::format(" x{}", t.repeat) : "", decoded.text,
                       t.skipped != 0 ? fmt::format("  (idle {} ns: {} polls skipped)", t.idleNs, t.skipped)
                                      : std::string()));
    }
  }
  return out;
}

}  // namespace qor::emu
