// Booting a request on QEMU for runBoot (see QemuContainment.h).
#include "Cli/QemuContainment.h"

#include <exception>

namespace qor::emu::cli {

ChildVerdict QemuContainment::run(const BootRequest& request) {
  ChildVerdict verdict;
  try {
    QemuOptions options = options_;
    options.image = request.image;
    const BootRecord record = bootOnQemu(request.built ? *request.built : scenarioOf(request), options);
    verdict.outcome = OutcomeKind::Ran;  // the record arrived; its own outcome says how the boot ended
    verdict.payload = encodeRecord(record);
  } catch (const std::exception& error) {
    verdict.outcome = OutcomeKind::Ran;
    verdict.threw = true;
    verdict.payload = error.what();
  }
  return verdict;
}

}  // namespace qor::emu::cli
