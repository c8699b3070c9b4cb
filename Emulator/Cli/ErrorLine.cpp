// One error line, always.
#include "Cli/ErrorLine.h"

#include "Text/Printable.h"

#include <exception>
#include <iostream>
#include <new>

namespace qor::emu::cli {

std::string errorLine(std::string_view message) { return "qorvr: " + printable(message, kMaxErrorLine) + "\n"; }

int guarded(const std::function<int()>& command) {
  try {
    return command();
  } catch (const std::bad_alloc&) {
    // std::bad_alloc derives from std::exception, so its handler must stay first; otherwise the
    // line would carry the library's what() text.
    std::cerr << errorLine("out of memory");
  } catch (const std::exception& error) {
    std::cerr << errorLine(error.what());
  } catch (...) {
    std::cerr << errorLine("stopped by an exception of unknown type");
  }
  // Reached only after a handler has printed; a command that returns normally has already left
  // with its own status.
  return 2;
}

}  // namespace qor::emu::cli
