// A process keeps each image loaded across its boots and puts the image's
// writable bytes back before each one. These tests hold, on both images,
// that a boot never sees what an earlier boot of the same process left in
// the image's module globals (the settled debug level, the debug mask, the
// selected setting) and that a file replaced between boots is loaded
// afresh; for the host image that a second hold while a boot holds it is
// refused, for the firmware image that it gets a copy of its own and that
// a kept image whose read-only pages changed is loaded afresh.
#include "BootSupport.h"

#include "Loader/Image.h"
#include "Record/BootRecord.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <sys/mman.h>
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
nlohmann::json imageBehaviourOf(const emu::Scenario& s, const std::string& image) {
  emu::BootOptions options;
  options.image = image;
  const emu::LiveBoot r = emu::bootLive(s, options);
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
  const char* image;
  NamedScenario first;
  NamedScenario second;
};

void PrintTo(const Pair& p, std::ostream* os) { *os << p.image << ": " << p.first.name << " then " << p.second.name; }

std::vector<Pair> pairs() {
  std::vector<Pair> out;
  for (const char* image : {"host", "efi"}) {
    for (const auto& a : kScenarios) {
      for (const auto& b : kScenarios) {
        if (&a != &b) {
          out.push_back({image, a, b});
        }
      }
    }
  }
  return out;
}

class ImageReuseTest : public ::testing::TestWithParam<Pair> {};

// The second scenario's record is the same whether or not the first one
// booted just before it in this process.
TEST_P(ImageReuseTest, ABootStartsFromTheImagesPristineState) {
  const emu::Scenario first = scenario(GetParam().first.toml);
  const emu::Scenario second = scenario(GetParam().second.toml);
  const std::string image = GetParam().image;
  const nlohmann::json alone = imageBehaviourOf(second, image);
  const nlohmann::json before = imageBehaviourOf(first, image);
  ASSERT_NE(before, alone) << "the two scenarios must differ for the test to say anything";
  const nlohmann::json after = imageBehaviourOf(second, image);
  for (const auto& [key, value] : alone.items()) {
    EXPECT_EQ(after.at(key), value) << key << " differs after the boot of " << GetParam().first.name;
  }
}

INSTANTIATE_TEST_SUITE_P(Pairs, ImageReuseTest, ::testing::ValuesIn(pairs()),
                         [](const ::testing::TestParamInfo<Pair>& info) {
                           return std::string(info.param.image) + "_" + info.param.first.name + "_then_" +
                                  info.param.second.name;
                         });

// A copy of a built image ("host", "efi") in a folder of this test process.
std::filesystem::path copyOfImage(const std::string& image, const std::string& name) {
  const auto dir = std::filesystem::temp_directory_path() / ("qor-image-reuse-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const auto path = dir / name;
  std::filesystem::copy_file(emu::imagePathFor(image), path, std::filesystem::copy_options::overwrite_existing);
  return path;
}

// The loader a boot of each image loads it with.
std::unique_ptr<emu::LoadedImage> loadForBoot(const std::string& image, const std::filesystem::path& path) {
  return image == "host" ? emu::loadHostImage(path) : emu::keptPeImage(path);
}

TEST(ImageReuse, AFileReplacedBetweenBootsIsLoadedAfresh) {
  for (const std::string image : {"host", "efi"}) {
    const auto path = copyOfImage(image, image == "host" ? "replaced.so" : "replaced.efi");
    { const auto loaded = loadForBoot(image, path); }
    {
      // Replaced as a build or an install replaces it: a new file renamed
      // over the old one (the kept image still holds the old file's bytes).
      const auto fresh = path.parent_path() / "fresh";
      std::ofstream(fresh, std::ios::binary) << "not an image file";
      std::filesystem::rename(fresh, path);
    }
    EXPECT_THROW(loadForBoot(image, path), emu::ImageError) << image << ": the kept image of the old file was used";
    std::filesystem::remove_all(path.parent_path());
  }
}

TEST(ImageReuse, TheFirmwareImageIsHandedOutAgainAtItsAddressAndASecondHoldGetsItsOwnCopy) {
  const auto path = copyOfImage("efi", "held.efi");
  std::uintptr_t kept = 0;
  { kept = emu::keptPeImage(path)->loadAddress(); }
  {
    // A reload could land at the address the kept image left: the count of
    // layouts tells a reload apart.
    const std::uint64_t laidOut = emu::peImagesLaidOut();
    const auto image = emu::keptPeImage(path);
    EXPECT_EQ(image->loadAddress(), kept) << "the image was not kept";
    EXPECT_EQ(emu::peImagesLaidOut(), laidOut) << "the image was laid out again";
    const auto second = emu::keptPeImage(path);
    EXPECT_EQ(emu::peImagesLaidOut(), laidOut + 1) << "the second hold got no image of its own";
    EXPECT_NE(second->loadAddress(), image->loadAddress()) << "a second hold shares the image of the boot holding it";
    EXPECT_EQ(second->relocationsApplied(), image->relocationsApplied());
  }
  std::filesystem::remove_all(path.parent_path());
}

// Reused after a real boot too: the entry ran, the consumer called in, the
// writable pages were written, and the next boot still finds the image
// kept where it was, not laid out again (a reload may land at the same
// address: the count of layouts tells), and boots it as the first boot did.
TEST(ImageReuse, TheFirmwareImageIsKeptAcrossRealBoots) {
  const auto path = copyOfImage("efi", "booted.efi");
  const auto first = bootOn(path.string(), emu::defaultScenario());
  ASSERT_EQ(first.record.outcome.kind, emu::OutcomeKind::Ran) << first.record.outcome.reason.value_or("");
  const std::uint64_t laidOut = emu::peImagesLaidOut();
  for (int boot = 0; boot < 3; ++boot) {
    SCOPED_TRACE(boot);
    const auto again = bootOn(path.string(), emu::defaultScenario());
    ASSERT_EQ(again.record.outcome.kind, emu::OutcomeKind::Ran) << again.record.outcome.reason.value_or("");
    EXPECT_EQ(emu::peImagesLaidOut(), laidOut) << "the image was loaded again";
    EXPECT_EQ(again.record.image.loadAddress, first.record.image.loadAddress) << "the image was loaded again";
    EXPECT_TRUE(emu::compareRecords(first.record, again.record).parity())
        << emu::comparisonText(emu::compareRecords(first.record, again.record));
  }
  std::filesystem::remove_all(path.parent_path());
}

TEST(ImageReuse, AKeptFirmwareImageWhoseCodeChangedIsLoadedAfresh) {
  const auto path = copyOfImage("efi", "changed.efi");
  const auto entryRva = [](const emu::LoadedImage& image) {
    return reinterpret_cast<std::uintptr_t>(image.entry()) - image.loadAddress();
  };
  std::uint8_t original = 0;
  std::uintptr_t rva = 0;
  {
    const auto image = emu::keptPeImage(path);
    rva = entryRva(*image);
    const auto entry = reinterpret_cast<std::uintptr_t>(image->entry());
    const long page = ::sysconf(_SC_PAGESIZE);
    auto* code = reinterpret_cast<std::uint8_t*>(entry & ~static_cast<std::uintptr_t>(page - 1));
    // What an image that got its code page made writable could leave.
    ASSERT_EQ(::mprotect(code, static_cast<std::size_t>(page), PROT_READ | PROT_WRITE), 0);
    original = *reinterpret_cast<std::uint8_t*>(entry);
    *reinterpret_cast<std::uint8_t*>(entry) = 0xCC;
    ASSERT_EQ(::mprotect(code, static_cast<std::size_t>(page), PROT_READ | PROT_EXEC), 0);
  }
  const auto image = emu::keptPeImage(path);
  EXPECT_EQ(*reinterpret_cast<const std::uint8_t*>(image->loadAddress() + rva), original)
      << "the boot got the changed code";
  std::filesystem::remove_all(path.parent_path());
}

TEST(ImageReuse, ASecondHoldOfTheHostImageWhileABootHoldsItIsRefused) {
  const auto path = copyOfImage("host", "held.so");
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
