// Reading a scenario file with limits: only a regular file, opened without
// blocking (a FIFO or a device must not hold the command), at most
// kMaxScenarioBytes; and the shape check that keeps the TOML parser's
// recursion and memory bounded.
#include "Scenario/Scenario.h"
#include "Scenario/ScenarioLimits.h"
#include "Text/FileDescriptor.h"
#include "Text/FileKind.h"
#include "Text/Printable.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qor::emu {

namespace {


// Where a scan stands in the text, for messages.
struct Cursor {
  std::size_t line = 1;
  // Columns start at 1 and advance once per byte, so a two-byte UTF-8 character moves the column
  // by two.
  std::size_t column = 1;
};

// Brackets, commas, dots and equals signs count only in Code; in the other states they are text,
// so "[[[" inside a string or a comment adds no depth.
enum class Lexical { Code, Comment, Basic, Literal, MultiBasic, MultiLiteral };

// One bracket not yet closed. The scan keeps these on a stack whose size is the current bracket
// depth.
struct Open {
  char bracket;            // '[' or '{'
  Cursor where;
  std::size_t commas = 0;  // elements of an array, less one
};

}  // namespace

// Walks the text once, byte by byte, and builds no tree. It throws ScenarioError at the first
// limit passed and otherwise returns without a result. It is no syntax check: brackets are not
// matched by kind, and a bracket left open at the end goes unreported. The stack itself stays
// small, because the depth is checked after every push.
void checkScenarioShape(std::string_view text, std::string_view source) {
  const std::string name = printable(source, 256);
  Cursor at;
  Lexical state = Lexical::Code;
  std::vector<Open> open;
  std::size_t dots = 0;         // dotted-key levels since the key began
  std::size_t tableArrays = 0;  // [[...]] headers
  bool lineStart = true;        // only blanks so far on this line
  std::size_t values = 0;       // keys, table headers and array elements
  bool escaped = false;         // the character after a backslash in a basic string
  auto fail = [&](const Cursor& where, const std::string& what) {
    throw ScenarioError(fmt::format("{}:{}:{}: {}", name, where.line, where.column, what));
  };
  // One total for the whole text, never reset. For example, "a.b = [1, 2]" adds three: the dot,
  // the equals sign and the comma.
  auto countValue = [&](const Cursor& where) {
    if (++values > kMaxScenarioValues) {
      fail(where, fmt::format("more than {} keys, tables and array elements", kMaxScenarioValues));
    }
  };
  // Brackets and dots share one limit: "[a.b.c]" reaches depth 3, one bracket plus two dots, while
  // "x.y = [[1]]" peaks at 2, because the equals sign clears the dots before the arrays open.
  auto checkDepth = [&](const Cursor& where) {
    if (open.size() + dots > kMaxScenarioNesting) {
      fail(where, fmt::format("nested more than {} levels deep (tables, dotted keys, arrays and inline tables)",
                           kMaxScenarioNesting));
    }
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Copied before the cursor moves on, so a message points at this character and not at the one
    // after it.
    const Cursor here = at;
    if (c == '\n') {
      ++at.line;
      at.column = 1;
    } else {
      ++at.column;
    }
    const auto starts = [&](std::string_view s) { return text.substr(i, s.size()) == s; };
    switch (state) {
      case Lexical::Comment:
        if (c == '\n') {
          state = Lexical::Code;
          dots = 0;
          lineStart = true;
        }
        continue;
      case Lexical::Basic:
        if (escaped) {
          escaped = false;
        } else if (c == '\\') {
          // The next character is skipped unseen, so an escaped quote does not end the string and
          // the second of two backslashes does not escape anything.
          escaped = true;
        } else if (c == '"' || c == '\n') {
          // A string of this kind cannot span lines in TOML, so a newline ends it too; otherwise
          // one unclosed quote would hide the lines after it from the limits.
          state = Lexical::Code;
        }
        continue;
      case Lexical::Literal:
        if (c == '\'' || c == '\n') {
          state = Lexical::Code;
        }
        continue;
      case Lexical::MultiBasic:
        if (escaped) {
          escaped = false;  // the escaped character may be a newline (a line continuation)
        } else if (c == '\\') {
          escaped = true;
        } else if (starts("\"\"\"")) {
          // The loop and the cursor have already taken the first quote; this takes the other two,
          // which would otherwise be read as the start of a new string.
          i += 2, at.column += 2;
          state = Lexical::Code;
        }
        continue;
      case Lexical::MultiLiteral:
        if (starts("'''")) {
          i += 2, at.column += 2;
          state = Lexical::Code;
        }
        continue;
      case Lexical::Code:
        break;
    }
    // Saved before the update below, which clears the flag for the bracket itself; the header test
    // needs the value from before it.
    const bool wasLineStart = lineStart;
    if (c != ' ' && c != '\t' && c != '\r') {
      lineStart = c == '\n';
    }
    switch (c) {
      case '#':
        state = Lexical::Comment;
        break;
      case '"':
        if (starts("\"\"\"")) {
          i += 2, at.column += 2;
          state = Lexical::MultiBasic;
        } else {
          state = Lexical::Basic;
        }
        break;
      case '\'':
        if (starts("'''")) {
          i += 2, at.column += 2;
          state = Lexical::MultiLiteral;
        } else {
          state = Lexical::Literal;
        }
        break;
      case '[':
      case '{':
        // Only a bracket that comes first on its line with nothing open is a header; inside a
        // multi-line array the same characters are nested arrays.
        if (c == '[' && wasLineStart && open.empty() && starts("[[") && ++tableArrays > kMaxScenarioArrayElements) {
          fail(here, fmt::format("more than {} [[...]] tables", kMaxScenarioArrayElements));
        }
        if (c == '[' && wasLineStart && open.empty()) {
          countValue(here);
        }
        open.push_back({c, here, 0});
        dots = 0;
        checkDepth(here);
        break;
      case ']':
      case '}':
        // A stray closing bracket finds the stack empty, and popping an empty vector is undefined.
        if (!open.empty()) {
          open.pop_back();
        }
        dots = 0;
        break;
      case ',':
        if (!open.empty() && open.back().bracket == '[' && ++open.back().commas >= kMaxScenarioArrayElements) {
          // The message points at the bracket that opened the array, not at the comma that passed
          // the limit.
          fail(open.back().where, fmt::format("an array of more than {} elements", kMaxScenarioArrayElements));
        }
        // Commas of an inline table are not counted, since each of its pairs is counted at its
        // equals sign.
        if (!open.empty() && open.back().bracket == '[') {
          countValue(here);
        }
        dots = 0;
        break;
      case '=':
        countValue(here);
        dots = 0;
        break;
      case '\n':
        dots = 0;
        break;
      case '.':
        // A dotted key may create a table at each level.
        countValue(here);
        ++dots;
        checkDepth(here);
        break;
      default:
        break;
    }
  }
}

Scenario loadScenario(const std::filesystem::path& path) { return parseScenario(readScenarioFile(path), path.string()); }

std::string readScenarioFile(const std::filesystem::path& path) {
  const std::string name = printable(path.string(), 256);
  if (path.empty()) {
    throw ScenarioError("the scenario path is empty");
  }
  // O_NONBLOCK: opening a FIFO must not wait for a writer; the type check
  // below then refuses it.
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) {
    throw ScenarioError(fmt::format("{}: cannot read the scenario file: {}", name, std::strerror(errno)));
  }
  struct stat info {};
  // Asks the open descriptor rather than the path, so the type checked belongs to the very file
  // that is read, even if the path is replaced meanwhile.
  if (::fstat(fd.get(), &info) != 0) {
    throw ScenarioError(fmt::format("{}: cannot read the scenario file: {}", name, std::strerror(errno)));
  }
  if (!S_ISREG(info.st_mode)) {
    throw ScenarioError(fmt::format("{}: cannot read the scenario file: it is {}", name, fileKindText(info.st_mode)));
  }
  std::string text;
  // The size is only a first guess, capped at the limit. The extra byte leaves room to see the
  // end: a 100-byte file gets 101 bytes, one read fills 100 and the next returns 0 without growing
  // the buffer.
  text.resize(std::min<std::size_t>(static_cast<std::size_t>(std::max<off_t>(info.st_size, 0)), kMaxScenarioBytes) + 1);
  std::size_t used = 0;
  for (;;) {
    // This must come before the read: with no room left, read() would be asked for 0 bytes and its
    // 0 would pass for the end of the file.
    if (used == text.size()) {
      if (used > kMaxScenarioBytes) {
        throw ScenarioError(fmt::format("{}: the scenario file is larger than {} MiB, the limit of a scenario", name,
                                        kMaxScenarioBytes >> 20));
      }
      // Covers a file that grew or reported too small a size. The buffer stops at one byte past
      // the limit, and filling that byte proves the file too large.
      text.resize(std::min(text.size() * 2, kMaxScenarioBytes + 1));
    }
    const ssize_t n = ::read(fd.get(), text.data() + used, text.size() - used);
    if (n < 0) {
      // A signal interrupted the read before any data came, so it is simply tried again.
      if (errno == EINTR) {
        continue;
      }
      throw ScenarioError(fmt::format("{}: cannot read the scenario file: {}", name, std::strerror(errno)));
    }
    if (n == 0) {
      break;
    }
    used += static_cast<std::size_t>(n);
  }
  if (used > kMaxScenarioBytes) {
    throw ScenarioError(fmt::format("{}: the scenario file is larger than {} MiB, the limit of a scenario", name,
                                    kMaxScenarioBytes >> 20));
  }
  // Drops the unused tail, which resize() had filled with NUL bytes.
  text.resize(used);
  return text;
}

}  // namespace qor::emu
