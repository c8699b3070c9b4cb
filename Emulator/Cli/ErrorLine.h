// The command boundary of qorvr: whatever a command throws ends as one line
// on standard error and an exit status, never as an uncaught exception.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace qor::emu::cli {

// The longest error line printed, in bytes of the message.
inline constexpr std::size_t kMaxErrorLine = 400;

// "qorvr: " and the message on one line: control characters (newline, ESC)
// and bytes that are not UTF-8 escaped, the message cut at kMaxErrorLine.
std::string errorLine(std::string_view message);

// Runs a command. Every exception it lets through is printed as one error
// line and gives exit status 2 (a refusal: bad arguments, scenario or image,
// or a boot the host could not set up); otherwise the command's status.
int guarded(const std::function<int()>& command);

}  // namespace qor::emu::cli
