// The firmware of one boot, composed from its services.
#include "Firmware/Firmware.h"

namespace qor::emu {

namespace {

// Builds the services of one boot, which share a single event log, and publishes their protocols
// in the handle database. The constructor's order matters: the database comes before anything is
// installed in it, and the HOB list before the system tables that point to it. The context is only
// filled in here; a ContextScope has to make it active before the image's thunks can reach the
// services.
constexpr EFI_GUID kLoadedImageGuid = {0x5B1B31A1, 0x9562, 0x11D2, {0x8E, 0x3F, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};
constexpr EFI_GUID kPlatformInfo = PLATFORM_INFO_PROTOCOL_GUID;
constexpr EFI_GUID kCpuInfo = CPU_INFO_PROTOCOL_GUID;
constexpr EFI_GUID kSetupString = SETUP_STRING_PROTOCOL_GUID;

constexpr char kStandInMember[] = "StandIn.Member";
// Stand-in for a protocol already in the database before the boot: every
// member answers EFI_UNSUPPORTED and is recorded as unexpected.
constexpr std::size_t kStandInMembers = 8;

}  // namespace

Firmware::Firmware(const FirmwareConfig& config) {
  database_ = std::make_unique<HandleDatabase>(config.database, events_);
  pool_ = std::make_unique<Pool>(config.pool, events_);
  tpl_ = std::make_unique<TaskPriority>(config.tpl, events_);
  hobList_ = std::make_unique<HobList>(config.hob);
  SystemTablesConfig tables;
  tables.configurationTables = config.configurationTables;
  tables.hobList = hobList_->head();
  tables_ = std::make_unique<SystemTables>(tables);

  context_.events = &events_;
  context_.database = database_.get();
  context_.pool = pool_.get();
  context_.tpl = tpl_.get();

  // The image handle carries the loaded-image protocol, as the DXE core
  // installs it before it starts an image.
  imageHandle_ = database_->newHandle();
  database_->setImageHandle(imageHandle_);
  // make_unique zeroes the 96 bytes, and nothing fills them in: the handle carries the protocol's
  // GUID with an all-zero interface.
  standIns_.push_back(std::make_unique<std::uint8_t[]>(96));
  database_->installByFirmware(imageHandle_, kLoadedImageGuid, standIns_.back().get());

  // Without a configuration the protocol is not installed and its context pointer stays null,
  // which need() turns into an exception that serve() catches. The two blocks below work the same
  // way.
  if (config.platformInfo) {
    platformInfo_ = std::make_unique<PlatformInfoService>(*config.platformInfo, events_);
    context_.platformInfo = platformInfo_.get();
    database_->installByFirmware(database_->newHandle(), kPlatformInfo, platformInfo_->protocol());
  }
  if (config.cpuInfo) {
    cpuInfo_ = std::make_unique<CpuInfoService>(*config.cpuInfo, events_);
    context_.cpuInfo = cpuInfo_.get();
    database_->installByFirmware(database_->newHandle(), kCpuInfo, cpuInfo_->protocol());
  }
  if (config.setupString) {
    setupString_ = std::make_unique<SetupStringService>(*config.setupString, events_);
    context_.setupString = setupString_.get();
    database_->installByFirmware(database_->newHandle(), kSetupString, setupString_->protocol());
  }
  for (const auto& guid : config.preinstalled) {
    auto block = std::make_unique<std::uint8_t[]>(kStandInMembers * sizeof(void*));
    auto* members = reinterpret_cast<void**>(block.get());
    for (std::size_t i = 0; i < kStandInMembers; ++i) {
      members[i] = unexpectedMember<void*, kStandInMember>();
    }
    // The database gets the raw address while standIns_ takes ownership; moving the unique_ptr, or
    // growing the vector, does not move the block itself.
    database_->installByFirmware(database_->newHandle(), guid, block.get());
    standIns_.push_back(std::move(block));
  }
}

Firmware::~Firmware() = default;

HobListInfo Firmware::hobListInfo() const { return hobList_->info(tables_->hobListInTable()); }

void Firmware::setPhase(Phase phase) { events_.setPhase(phase); }

// Does nothing when the boot was configured without the CPU information protocol.
void Firmware::setSocketCount(std::uint8_t count) {
  if (cpuInfo_) {
    cpuInfo_->setSocketCount(count);
  }
}

}  // namespace qor::emu
