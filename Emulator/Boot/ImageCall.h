// The one seam through which the emulator calls into a driver image: the
// entry point and every protocol member the consumer calls. Keeping every
// call in one place lets a check of the calling convention (registers the
// callee must preserve) sit around all of them.
#pragma once

#include <utility>

namespace qor::emu {

// Which call into the image this is, for checks and messages.
enum class ImageCall { Entry, GetVersion, GetVrSettingList, SetDebugMask, GetDebugMask };

// Calls `function` of the image with `args`, and returns what it returns.
template <typename Function, typename... Args>
auto callImage(ImageCall call, Function function, Args... args) {
  (void)call;
  return function(std::forward<Args>(args)...);
}

}  // namespace qor::emu
