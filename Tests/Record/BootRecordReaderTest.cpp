// Reading a boot record back is strict: a record of a real boot with one
// key removed or one value of the wrong type or range is refused, and the
// message names the key, however deep it lies; what the writer may leave
// out (an optional key absent or null) still reads.
#include "BootSupport.h"
#include "Record/BootRecord.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <ostream>
#include <stdexcept>
#include <string>

namespace qor::test::record_reader {
namespace {

using nlohmann::json;

// The record of a boot of the default platform, as JSON.
const json& bootedRecord() {
  static const json record = emu::toJson(bootOn("efi", scenario("")).record);
  return record;
}

struct ReaderCase {
  const char* name;
  std::function<void(json&)> change;
  std::string message;  // in what the reader throws; empty: the record reads
};

void PrintTo(const ReaderCase& c, std::ostream* os) { *os << c.name; }

json& firstEventOfKind(json& record, const std::string& kind) {
  for (auto& e : record["events"]) {
    if (e["kind"] == kind) {
      return e;
    }
  }
  throw std::logic_error("the booted record has no event of kind " + kind);
}

const ReaderCase kReaderCases[] = {
    {"OutcomeMissing", [](json& r) { r.erase("outcome"); }, "boot record: 'outcome' is missing"},
    {"OutcomeKindMissing", [](json& r) { r["outcome"].erase("kind"); }, "boot record: 'outcome.kind' is missing"},
    {"ImagePathMissing", [](json& r) { r["image"].erase("path"); }, "boot record: 'image.path' is missing"},
    {"EventsMissing", [](json& r) { r.erase("events"); }, "boot record: 'events' is missing"},
    {"ListCallsMissing", [](json& r) { r["consumer"].erase("listCalls"); },
     "boot record: 'consumer.listCalls' is missing"},
    {"FormatMissing", [](json& r) { r.erase("format"); }, "boot record: 'format' is missing"},
    {"NotAnObject", [](json& r) { r = json::array(); }, "a boot record is a JSON object, not an array"},
    {"ByteTooLarge", [](json& r) { r["machine"]["uarts"][0]["lcr"] = 256; },
     "'machine.uarts[0].lcr' must be an integer from 0 to 255, not the integer 256"},
    {"WordTooLarge", [](json& r) { r["machine"]["uarts"][1]["divisor"] = 65536; },
     "'machine.uarts[1].divisor' must be an integer from 0 to 65535, not the integer 65536"},
    {"StatusAFraction", [](json& r) { r["entryStatus"] = 1.5; },
     "'entryStatus' must be an integer from 0 to 18446744073709551615, not the number 1.5"},
    {"StatusHuge", [](json& r) { r["entryStatus"] = 1e300; }, "'entryStatus' must be an integer"},
    {"StatusAWholeFloat", [](json& r) { r["entryStatus"] = 0.0; }, "'entryStatus' must be an integer"},
    {"CountNegative", [](json& r) { r["eventTimesNs"][0] = -5; },
     "'eventTimesNs[0]' must be an integer from 0 to 18446744073709551615, not the integer -5"},
    {"SignalPastInt", [](json& r) { r["outcome"]["signal"] = 2147483648u; },
     "'outcome.signal' must be an integer from -2147483648 to 2147483647"},
    {"FlagAsNumber", [](json& r) { r["consumer"]["protocolInstalled"] = 1; },
     "'consumer.protocolInstalled' must be true or false, not the integer 1"},
    {"TextAsNumber", [](json& r) { r["image"]["path"] = 5; }, "'image.path' must be a string, not the integer 5"},
    {"NodeBytesShort", [](json& r) { r["consumer"]["listCalls"][0]["nodes"][0]["bytes"].erase(15); },
     "'consumer.listCalls[0].nodes[0].bytes' must be an array of 16 elements"},
    {"NodeByteTooLarge", [](json& r) { r["consumer"]["listCalls"][0]["nodes"][1]["bytes"][7] = 300; },
     "'consumer.listCalls[0].nodes[1].bytes[7]' must be an integer from 0 to 255"},
    {"EventKindUnknown", [](json& r) { r["events"][0]["kind"] = "nope"; },
     "'events[0].kind' \"nope\" is not a kind of event"},
    {"EventFieldWrongType", [](json& r) { firstEventOfKind(r, "protocol")["injected"] = "no"; },
     "must be true or false, not a string"},
    {"PhaseUnknown", [](json& r) { r["events"][0]["phase"] = "later"; }, "'events[0].phase' \"later\" is not known"},
    {"GuidNotAGuid", [](json& r) { firstEventOfKind(r, "protocol")["guid"] = "not-a-guid"; },
     "\"not-a-guid\" is not a GUID"},
    {"TextHexNotHex", [](json& r) { r["machine"]["uarts"][0].erase("text"); r["machine"]["uarts"][0]["textHex"] = "zz"; },
     "'machine.uarts[0].textHex' must be hex digits"},
    {"RanWithoutEntryStatus", [](json& r) { r.erase("entryStatus"); },
     "'entryStatus' is missing: a boot that ran has the status its entry returned"},
    // What the writer leaves out when it has nothing: absent or null reads
    // (a hung boot has no entry status).
    {"OptionalAbsent",
     [](json& r) {
       r["outcome"]["kind"] = "hung";
       r.erase("entryStatus");
       r["machine"]["uarts"][0].erase("lcr");
     },
     ""},
    {"OptionalNull", [](json& r) { r["finalTpl"] = nullptr; r["outcome"]["reason"] = nullptr; }, ""},
};

class BootRecordReader : public ::testing::TestWithParam<ReaderCase> {};

TEST_P(BootRecordReader, RefusesNamingTheKeyOrReads) {
  const ReaderCase& c = GetParam();
  json record = bootedRecord();
  c.change(record);
  if (c.message.empty()) {
    EXPECT_NO_THROW((void)emu::fromJson(record));
    return;
  }
  try {
    (void)emu::fromJson(record);
    ADD_FAILURE() << "read: " << c.name;
  } catch (const std::invalid_argument& error) {
    EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, BootRecordReader, ::testing::ValuesIn(kReaderCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The record unchanged reads back as itself: the strictness refuses only
// what the writer never writes.
TEST(BootRecordReaderWhole, TheWrittenRecordReads) {
  const emu::BootRecord back = emu::fromJson(bootedRecord());
  EXPECT_EQ(emu::toJson(back), bootedRecord());
}

}  // namespace
}  // namespace qor::test::record_reader
