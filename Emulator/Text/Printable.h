// Text of unknown origin (scenario keys and values, file paths, serial
// bytes) made safe to show: on one line of a message, or inside a JSON
// string, whatever bytes it holds.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qor::emu {

// The length of the well-formed UTF-8 sequence at the start of `text` and
// its code point, or 0 when the bytes there are not UTF-8 (overlong forms,
// surrogates and code points past U+10FFFF included).
std::size_t decodeUtf8(std::string_view text, char32_t& codePoint);

// True when the whole text is well-formed UTF-8.
bool isUtf8(std::string_view text);

// For one line of a message: control characters (newline, ESC, DEL ...) and
// bytes that are not UTF-8 as \xNN, and at most `limit` bytes of the text,
// the rest cut with "...".
std::string printable(std::string_view text, std::size_t limit = 64);

// For text of many lines shown as it is (a UART's text in a report): each
// line as printable() shows it, whole, its newlines kept.
std::string printableLines(std::string_view text);

// For a JSON string: well-formed UTF-8 kept as it is (the JSON writer
// escapes control characters itself), every other byte as the four
// characters \xNN.
std::string utf8Escaped(std::string_view text);

}  // namespace qor::emu
