// JSON documents as qorvr prints them.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace qor::emu::cli {

// The document indented by two, every string and key holding bytes that are
// not UTF-8 (a path, serial bytes) escaped as \xNN first, so that the writer
// never throws.
std::string jsonText(nlohmann::json document);

// The same on one line without indentation (a record sent by a contained
// boot, a sweep line, a record file), escaped only where it must be.
std::string compactJsonText(nlohmann::json document);

}  // namespace qor::emu::cli
