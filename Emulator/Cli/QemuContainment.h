// Real firmware as the place a boot runs: each request booted on QEMU with
// OVMF. The image runs in QEMU's machine, never in the qorvr process, and
// its record comes back through runBoot as a boot process's does, so
// --on qemu boots through the same path as every other boot.
#pragma once

#include "Cli/RunBoot.h"
#include "Qemu/QemuBoot.h"

namespace qor::emu::cli {

class QemuContainment final : public Containment {
 public:
  // The accelerator, host-time limit and the rest of every boot; each
  // request names its own image.
  explicit QemuContainment(QemuOptions options) : options_(std::move(options)) {}

  // Boots the request's scenario (the one it carries, else the file it
  // names) on QEMU. What bootOnQemu refuses (a key or limit real firmware
  // cannot honour, a missing QEMU, an image the firmware would not load,
  // answers that did not arrive whole) is a refused request, its message
  // kept: runBoot throws it as BootRefused.
  ChildVerdict run(const BootRequest& request) override;

 private:
  QemuOptions options_;
};

}  // namespace qor::emu::cli
