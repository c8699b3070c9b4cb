// Showing text of unknown origin.
#include "Text/Printable.h"

#include <fmt/format.h>

namespace qor::emu {

// Turns bytes of unknown origin into text that can be shown, decoding one UTF-8 sequence at a
// time. decodeUtf8 is the one judge of what is well formed: the loops advance by the length it
// returns, and on 0 they either give up (isUtf8) or escape a single byte and try again at the
// next. printableLines hands its pieces to printable, so both escape alike, while utf8Escaped lets
// control characters through.
std::size_t decodeUtf8(std::string_view text, char32_t& codePoint) {
  if (text.empty()) {
    return 0;
  }
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned lead = byte(0);
  std::size_t length = 0;
  char32_t value = 0;
  char32_t minimum = 0;
  if (lead < 0x80) {
    codePoint = lead;
    return 1;
  }
  if ((lead & 0xE0) == 0xC0) {
    length = 2, value = lead & 0x1F, minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, value = lead & 0x0F, minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, value = lead & 0x07, minimum = 0x10000;
  } else {
    return 0;
  }
  if (text.size() < length) {
    return 0;
  }
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) {
      return 0;
    }
    value = (value << 6) | (byte(i) & 0x3F);
  }
  // The minimum catches overlong forms: C0 80 passes the bit checks with value 0, which is below
  // 0x80. codePoint is written after this test, so a return of 0 leaves the caller's variable as
  // it was.
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
    return 0;
  }
  codePoint = value;
  return length;
}

bool isUtf8(std::string_view text) {
  while (!text.empty()) {
    char32_t c = 0;
    const std::size_t n = decodeUtf8(text, c);
    if (n == 0) {
      return false;
    }
    text.remove_prefix(n);
  }
  return true;
}

std::string printable(std::string_view text, std::size_t limit) {
  std::string out;
  std::size_t taken = 0;
  while (taken < text.size()) {
    // Tested between characters, so a multi-byte sequence is never cut in half.
    if (taken >= limit) {
      out += fmt::format("... ({} bytes)", text.size());
      break;
    }
    char32_t c = 0;
    const std::size_t n = decodeUtf8(text.substr(taken), c);
    if (n == 0 || c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0)) {
      // One byte at a time: a byte that is no character, or a control
      // character (C0, DEL, C1) that would act on the terminal.
      const std::size_t bytes = n == 0 ? 1 : n;
      // The bytes are shown, not the code point: U+0085 comes out as \xC2\x85.
      for (std::size_t i = 0; i < bytes; ++i) {
        out += fmt::format("\\x{:02X}", static_cast<unsigned char>(text[taken + i]));
      }
      taken += bytes;
      continue;
    }
    out.append(text.substr(taken, n));
    taken += n;
  }
  return out;
}

std::string printableLines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    // With the line's own size as the limit, the loop in printable ends before its cut can apply.
    out += printable(line, line.size());
    if (end == std::string_view::npos) {
      break;
    }
    out += '\n';
    text.remove_prefix(end + 1);
  }
  return out;
}

std::string utf8Escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    char32_t c = 0;
    const std::size_t n = decodeUtf8(text.substr(at), c);
    if (n == 0) {
      out += fmt::format("\\x{:02X}", static_cast<unsigned char>(text[at]));
      ++at;
      continue;
    }
    out.append(text.substr(at, n));
    at += n;
  }
  return out;
}

}  // namespace qor::emu
