// qorvr boot --gdb and --gdb-batch: gdb attached to a contained boot.
//
// The parent of the boot process starts Debian's gdb on the boot process
// (attaching to it by its pid) with a prologue of its own, in a private folder removed
// afterwards: gdb waits for the boot to publish its image (see
// DebuggerStop.h), loads the image's symbols at its load address (the
// efi image: its companion NAME.debug beside it, as GdbSymbolFile.h makes
// it readable; the host image: its own DWARF, read by gdb as it reads any
// shared library), keeps the emulator's own signals from stopping it, and
// stops at the image's entry. Then the person debugging has the prompt
// (--gdb), or gdb runs the commands of a file without a terminal and ends
// (--gdb-batch FILE). gdb quits when the boot process ends; the report
// follows as usual. A gdb that ends while the boot still waits for it ends
// the boot process too.
#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

namespace qor::emu::debug {

// gdb or the image's symbols cannot be had; the message says which.
class GdbUnavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct GdbOptions {
  std::filesystem::path image;        // the image file the boot loads
  bool pe = true;                     // a PE32+ image (symbols from its companion)
  std::optional<std::filesystem::path> batch;  // --gdb-batch FILE
};

// The companion of a PE32+ image: NAME.debug beside NAME.efi.
std::filesystem::path companionOf(const std::filesystem::path& image);

// Where the boot process's side lies (DebuggerStop.h); a forked boot
// process has its parent's addresses.
struct PrologueAddresses {
  std::uintptr_t handshake = 0;
  std::uintptr_t poll = 0;
  std::uintptr_t trapCall = 0;
  std::uintptr_t perform = 0;
  std::uintptr_t abort = 0;
  int bootPid = 0;  // the boot process gdb attaches to
};

// The gdb prologue for a boot: `symbols` is the file gdb loads for a PE32+
// image linked at `imageBase` (empty for a host image); at every stop in
// the image gdb keeps where the boot stands in `stopFile` (see GdbStop),
// and removes it when the boot goes on.
std::string gdbPrologue(const PrologueAddresses& at, const std::string& symbols, std::uint64_t imageBase,
                        bool quitWhenBootEnds, const std::string& stopFile);

// The most words of a stop's stack gdb keeps: 16 KiB, as the boot runner
// keeps of a boot it stops.
inline constexpr std::uint64_t kStopWords = 2048;

// Where gdb last held the boot in the image: the instruction, the image's
// place, and the stack from its pointer up to the boot thread's stack top
// (at most kStopWords words).
struct GdbStop {
  std::uint64_t pc = 0;
  std::uint64_t loadAddress = 0;
  std::uint64_t imageSize = 0;
  std::uint64_t sp = 0;
  std::vector<std::uint64_t> words;
};

// A boot in QEMU under gdb: QEMU's gdb stub, where the firmware loaded the
// driver, the byte the platform player waits on, and the driver's entry.
struct RemoteTarget {
  std::string socket;
  std::uint64_t loadAddress = 0;
  std::uint64_t releaseAddress = 0;
  std::uint64_t entry = 0;
};

// The gdb prologue for a boot in QEMU.
std::string gdbRemotePrologue(const RemoteTarget& target, const std::string& symbols, std::uint64_t imageBase);

class GdbSession {
 public:
  // Finds gdb and the image's symbols and prepares the private folder;
  // throws GdbUnavailable.
  explicit GdbSession(GdbOptions options);
  ~GdbSession();
  GdbSession(const GdbSession&) = delete;
  GdbSession& operator=(const GdbSession&) = delete;

  // Starts gdb on the boot process.
  void start(int bootPid);
  // Starts gdb on QEMU's gdb stub at `socket`, the driver loaded at
  // `loadAddress`, the platform player waiting on the byte at
  // `releaseAddress`.
  void startRemote(const std::filesystem::path& socket, std::uint64_t loadAddress, std::uint64_t releaseAddress);
  // Where gdb holds the boot in the image now, or held it when gdb ended
  // the boot there (kill); nullopt when the boot went on from its last stop
  // or stopped outside the image. Read once gdb ended.
  [[nodiscard]] std::optional<GdbStop> lastStop() const;
  // gdb runs.
  [[nodiscard]] bool running() const;
  // Waits for gdb to end; its exit status.
  int wait();

 private:
  void launch(const std::string& prologue);

  GdbOptions options_;
  std::filesystem::path gdb_;
  std::filesystem::path folder_;
  std::string symbols_;
  std::uint64_t imageBase_ = 0;
  std::atomic<int> gdbPid_{-1};
  int bootPid_ = -1;
  int status_ = 0;
  std::thread watcher_;
};

}  // namespace qor::emu::debug
