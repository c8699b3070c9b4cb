// A process keeps the host image loaded across its boots and puts the
// image's writable bytes back before each one. These tests hold that a boot
// never sees what an earlier boot of the same process left in the image's
// module globals (the settled debug level, the debug mask, the selected
// setting), that a file replaced between boots is loaded afresh, and that
// a second hold on the image while a boot holds it is refused.
#include "BootSupport.h"

#include "Loader/Image.h"
#include "Record/BootRecord.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <ostream>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace qor::test {
namespace {

struct NamedScenario {
  const char* name;
  const char* toml;
};

// Scenarios that leave different values in the image's module globals.
const NamedScenario kScenarios[] = {
    {"default", ""},
    // The full debug level from a HOB, settled in the image's first print.
    {"full_debug_level",
     "[hob]\nlist = true\ndebug_level = 0xFFFFFFFF\n"
     "[firmware]\ninstalled = [\"gQorCpuVrDxeProtocolGuid\"]\n"
     "[[faults.status]]\ntarget = \"BootServices.FreePool\"\nstatus = \"EFI_SECURITY_VIOLATION\"\n"},
    // The consumer changes the image's debug mask after the entry.
    {"debug_mask_set", "[hob]\nlist = true\ndebug_level = 0x80000046\n[consumer]\nset_debug_mask = 0x1\n"},
    // The list read three times, the provider down to one socket after the
    // first read.
    {"list_read_again", "[consumer]\nlist_calls = 3\nsocket_count_after_first_list = 1\n"},
};

// What the image did in a boot, from its record, without the host addresses
// that differ from boot to boot (pool blocks, handles, list nodes): the calls
// and events, the serial text and the trace, the outcome, and what the
// consumer read (the list's nodes by their bytes before the link pointer).
nlohmann::json imageBehaviourOf(const emu::Scenario& s) {
  emu::BootOptions options;
  options.image = "host";
  const emu::BootResult r = emu::boot(s, options);
  const nlohmann::json record = emu::toJson(r.record);
  nlohmann::json events = record.at("events");
  for (auto& e : events) {
    e.erase("interface");  // a protocol's interface: an address
    if (e.value("kind", "") == "consumer_call") {
      e.erase("value");  // an address inside the image or the pool
    }
  }
  nlohmann::json lists = nlohmann::json::array();
  for (const auto& call : record.at("consumer").at("listCalls")) {
    nlohmann::json nodes = nlohmann::json::array();
    for (const auto& node : call.at("nodes")) {
      const auto bytes = node.at("bytes").get<std::vector<int>>();
      nodes.push_back(std::vector<int>(bytes.begin(), bytes.begin() + std::min<std::size_t>(8, bytes.size())));
    }
    lists.push_back({{"status", call.at("status")}, {"nodes", nodes}});
  }
  return {{"calls", record.at("calls")},
          {"events", events},
          {"outcome", record.at("outcome")},
          {"entryStatus", record.value("entryStatus", nlohmann::json())},
          {"uarts", record.at("machine").at("uarts")},
          {"io", record.at("machine").at("io")},
          {"debugMask", record.at("consumer").value("debugMask", nlohmann::json())},
          {"version", record.at("consumer").value("version", nlohmann::json())},
          {"lists", lists}};
}

struct Pair {
  NamedScenario first;
  NamedScenario second;
};

void PrintTo(const Pair& p, std::ostream* os) { *os << p.first.name << " then " << p.second.name; }

std::vector<Pair> pairs() {
  std::vector<Pair> out;
  for (const auto& a : kScenarios) {
    for (const auto& b : kScenarios) {
      if (&a != &b) {
        out.push_back({a, b});
      }
    }
  }
  return out;
}

class HostImageReuseTest : public ::testing::TestWithParam<Pair> {};

// The second scenario's record is the same whether or not the first one
// booted just before it in this process.
TEST_P(HostImageReuseTest, ABootStartsFromTheImagesPristineState) {
  const emu::Scenario first = scenario(GetParam().first.toml);
  const emu::Scenario second = scenario(GetParam().second.toml);
  const nlohmann::json alone = imageBehaviourOf(second);
  const nlohmann::json before = imageBehaviourOf(first);
  ASSERT_NE(before, alone) << "the two scenarios must differ for the test to say anything";
  const nlohmann::json after = imageBehaviourOf(second);
  for (const auto& [key, value] : alone.items()) {
    EXPECT_EQ(after.at(key), value) << key << " differs after the boot of " << GetParam().first.name;
  }
}

INSTANTIATE_TEST_SUITE_P(Pairs, HostImageReuseTest, ::testing::ValuesIn(pairs()),
                         [](const ::testing::TestParamInfo<Pair>& info) {
                           return std::string(info.param.first.name) + "_then_" + info.param.second.name;
                         });

// A copy of the built host image in a folder of this test process.
std::filesystem::path copyOfHostImage(const std::string& name) {
  const auto dir = std::filesystem::temp_directory_path() / ("qor-host-reuse-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const auto path = dir / name;
  std::filesystem::copy_file(emu::imagePathFor("host"), path, std::filesystem::copy_options::overwrite_existing);
  return path;
}

TEST(HostImageReuse, AFileReplacedBetweenBootsIsLoadedAfresh) {
  const auto path = copyOfHostImage("replaced.so");
  { const auto image = emu::loadHostImage(path); }
  {
    // Replaced as a build or an install replaces it: a new file renamed over
    // the old one (the kept module still maps the old file's pages).
    const auto fresh = path.parent_path() / "fresh.so";
    std::ofstream(fresh, std::ios::binary) << "not an ELF file";
    std::filesystem::rename(fresh, path);
  }
  EXPECT_THROW(emu::loadHostImage(path), emu::ImageError) << "the kept module of the old file was used";
  std::filesystem::remove_all(path.parent_path());
}

TEST(HostImageReuse, ASecondHoldWhileABootHoldsTheImageIsRefused) {
  const auto path = copyOfHostImage("held.so");
  {
    const auto image = emu::loadHostImage(path);
    try {
      const auto second = emu::loadHostImage(path);
      ADD_FAILURE() << "a second hold was given";
    } catch (const emu::ImageError& error) {
      EXPECT_NE(std::string(error.what()).find("still loaded"), std::string::npos) << error.what();
    }
  }
  // Released: the next boot gets it again.
  EXPECT_NO_THROW({ const auto image = emu::loadHostImage(path); });
  std::filesystem::remove_all(path.parent_path());
}

}  // namespace
}  // namespace qor::test
