// JSON output of qorvr.
#include "Cli/JsonOutput.h"

#include "Text/Printable.h"

namespace qor::emu::cli {

namespace {

void escapeStrings(nlohmann::json& node) {
  if (node.is_string()) {
    const auto& text = node.get_ref<const std::string&>();
    if (!isUtf8(text)) {
      node = utf8Escaped(text);
    }
  } else if (node.is_array()) {
    for (auto& element : node) {
      escapeStrings(element);
    }
  } else if (node.is_object()) {
    nlohmann::json escaped = nlohmann::json::object();
    for (auto& [key, value] : node.items()) {
      escapeStrings(value);
      escaped[isUtf8(key) ? key : utf8Escaped(key)] = std::move(value);
    }
    node = std::move(escaped);
  }
}

}  // namespace

std::string jsonText(nlohmann::json document) {
  escapeStrings(document);
  return document.dump(2) + "\n";
}

std::string compactJsonText(nlohmann::json document) {
  // Almost every document is UTF-8 throughout: write it at once, and walk it
  // for bytes to escape only when the writer refuses it.
  try {
    return document.dump();
  } catch (const nlohmann::json::type_error&) {
    escapeStrings(document);
    return document.dump();
  }
}

}  // namespace qor::emu::cli
