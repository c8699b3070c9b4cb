// The files qorvr reads and writes besides scenarios: boot records (boot
// --record, report, compare) and the other outputs a command is asked for
// (--timeline). Each path is checked the same way: never empty, only a
// regular file, never opened where opening could block (a FIFO) or act on
// a device, and every failure told in one line with the system's reason.
#pragma once

#include "Record/BootRecord.h"

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace qor::emu::cli {

// A record or output file that cannot be read or written, or a file that
// is no boot record; the message names the file and why.
class RecordFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The largest record file read (a boot with a long I/O trace is a few MB).
inline constexpr std::size_t kMaxRecordFileBytes = std::size_t{256} << 20;

// Reads a boot record written by `boot --record`. Refuses, without opening
// it, a path that names anything but a regular file; refuses a file that is
// no JSON or no boot record, naming the place or the key.
BootRecord readRecordFile(const std::string& path);

// Refuses, before anything boots, an output path the command could not
// write: empty, naming something that is not a regular file, or in a
// folder that does not exist or cannot be written. `what` names the output
// in the message ("boot record", "timeline").
void checkOutputPath(const std::string& path, std::string_view what);

// The same for an output folder (genhtml's pages): an existing folder this
// process can write in, or a new one in a folder that takes it, made now.
void checkOutputFolder(const std::string& path, std::string_view what);

// A file a command names, and what it is to the command ("boot record",
// "scenario file").
struct NamedFile {
  std::string path;
  std::string what;
};

// Refuses outputs that would land on one another or on a file the command
// reads (the same file by any name: a link, "./x" for "x"), before
// anything is written: a second output would replace the first, an output
// the input it was made from.
void checkOutputsApart(const std::vector<NamedFile>& outputs, const std::vector<NamedFile>& inputs);

// Writes the record as one line of JSON, replacing what the file held.
void writeRecordFile(const std::string& path, const BootRecord& record);

// Where `boot --compare --record FILE` writes the host image's record: FILE
// with ".host" before its extension ("run.json": "run.host.json"). The efi
// image's record goes to FILE itself.
std::string hostRecordPath(const std::string& path);

}  // namespace qor::emu::cli
