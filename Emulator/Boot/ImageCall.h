// The one seam through which the emulator calls into a driver image: the
// entry point and every protocol member the consumer calls. Every call goes
// through the checking thunk (Contain/ImageCall.h): the callee-saved
// registers of the Microsoft x64 convention, the stack pointer and the
// direction flag are checked on return, and a callee that did not hand them
// back ends the boot as a crash of the image.
#pragma once

#include "Contain/ImageCall.h"

#include <type_traits>
#include <utility>

namespace qor::emu {

// Which call into the image this is, for checks and messages.
enum class ImageCall { Entry, GetVersion, GetVrSettingList, SetDebugMask, GetDebugMask };

// "the entry", "GetVersion", ...
const char* imageCallName(ImageCall call);

// Ends the boot in progress as a crash of the image that broke the calling
// convention in `call` (the boot runner's abort; does not return).
[[noreturn]] void imageBrokeConvention(ImageCall call, const ImageCallResult& result);

// Calls `function` of the image with `args`, and returns what it returns.
template <typename Function, typename... Args>
auto callImage(ImageCall call, Function function, Args... args) {
  using Result = decltype(function(args...));
  const ImageCallResult checked = checkedImageCall(function, args...);
  if (checked.clobbered != 0) {
    imageBrokeConvention(call, checked);
  }
  if constexpr (!std::is_void_v<Result>) {
    return static_cast<Result>(checked.rax);
  }
}

}  // namespace qor::emu
