// The active firmware context and the thunks' fault path.
#include "Firmware/Context.h"

#include <fmt/format.h>

#include <cstdio>

namespace qor::emu {

namespace {

// Holds the one active context: ContextScope sets and clears this pointer, and the thunks' serve()
// reads it through activeContext().
FirmwareContext* gContext = nullptr;

}  // namespace

FirmwareContext* activeContext() { return gContext; }

ContextScope::ContextScope(FirmwareContext& context) {
  // Scopes cannot nest, because the destructor resets the pointer to nullptr and not to an earlier
  // context.
  if (gContext != nullptr) {
    throw std::logic_error("a firmware context is already active");
  }
  gContext = &context;
}

ContextScope::~ContextScope() { gContext = nullptr; }

void FirmwareContext::unexpected(const char* member) const {
  if (events == nullptr) {
    return;
  }
  events->fault(fmt::format("unexpected call of {}", member));
  events->add(UnexpectedCallEvent{.phase = Phase::Entry, .member = member});
}

// Formatting or logging may itself throw; that is swallowed here and the message goes to stderr
// instead.
void recordThunkFault(const char* member, const char* what) noexcept {
  try {
    if (gContext != nullptr && gContext->events != nullptr) {
      gContext->events->fault(fmt::format("{}: {}", member, what));
      return;
    }
  } catch (...) {
  }
  std::fprintf(stderr, "qorvr: %s: %s\n", member, what);
}

}  // namespace qor::emu
