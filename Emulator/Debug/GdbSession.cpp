// gdb attached to a contained boot (see GdbSession.h).
#include "Debug/GdbSession.h"

#include "Boot/DebuggerStop.h"
#include "Debug/GdbSymbolFile.h"
#include "Text/RegularFile.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/uio.h>
#include <sys/ucontext.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <vector>

namespace qor::emu::debug {

namespace fs = std::filesystem;

namespace {

// gdb on the PATH, or the file QORVR_GDB names.
fs::path findGdb() {
  // An empty QORVR_GDB counts as unset. A name that cannot be run is an error here and does not
  // fall back to the PATH search.
  if (const char* given = std::getenv("QORVR_GDB"); given != nullptr && *given != '\0') {
    if (::access(given, X_OK) != 0) {
      throw GdbUnavailable(fmt::format("QORVR_GDB names {}, which cannot be run", given));
    }
    return given;
  }
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    // An empty entry between colons stands for the current directory: with PATH=/a::/b the
    // candidates are /a/gdb, ./gdb and /b/gdb, and the first that can be run is taken.
    const fs::path candidate = fs::path(dir.empty() ? "." : dir) / "gdb";
    if (::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  throw GdbUnavailable("gdb is not installed (scripts/bootstrap installs it)");
}

// A string as a Python literal.
std::string pythonString(const std::string& text) {
  // Backslash and quote get a backslash before them, so a path holding either cannot end the
  // literal early.
  std::string out = "'";
  for (const char c : text) {
    if (c == '\\' || c == '\'') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) {
      // A raw newline would break the one-line literal, so it goes out as \x0a. The casts matter
      // because char may be signed: a byte from 0x80 up would otherwise be negative and formatted
      // wrongly.
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
    } else {
      out += c;
    }
  }
  return out + "'";
}

// What both prologues begin with: gdb's settings (then `settings`, the
// target's own), the image's symbol file and link base, and the Python
// helpers both use: a command run without gdb's notifications, the
// symbols added at the image's load address, and the run to the entry.
std::string prologueStart(const std::string& settings, const std::string& symbols, std::uint64_t imageBase) {
  // Settings that leave gdb no question to ask come first: no paging, no confirmation, and a
  // breakpoint that cannot be resolved is an error instead of being kept pending.
  std::string text = R"(set pagination off
set confirm off
set width 0
set height 0
set breakpoint pending off
)";
  text += settings;
  // The python block opened here stays open: the text each prologue appends continues it and
  // closes it with its own `end`. That is why `settings`, which holds gdb commands and not Python,
  // has to go in before this line.
  text += "python\nimport gdb\nimport os\nimport struct\n";
  // An empty `symbols` becomes '', which Python takes as false, so qorvr_add_symbols does nothing.
  // Otherwise the symbols are shifted by load address minus link base: linked at 0x10000 and
  // loaded at 0x7f0000010000, the offset is 0x7f0000000000.
  text += fmt::format("QORVR_SYMBOLS = {}\nQORVR_IMAGE_BASE = {:#x}\n", pythonString(symbols), imageBase);
  text += R"(
def qorvr_quietly(command):
    gdb.execute('set suppress-cli-notifications on', to_string=True)
    try:
        gdb.execute(command, to_string=True)
    finally:
        gdb.execute('set suppress-cli-notifications off', to_string=True)

def qorvr_add_symbols(load):
    if QORVR_SYMBOLS:
        gdb.execute('add-symbol-file %s -readnow -o %#x' % (QORVR_SYMBOLS, load - QORVR_IMAGE_BASE),
                    to_string=True)

def qorvr_run_to_entry(message, entry):
    gdb.write(message)
    gdb.execute('tbreak *%#x' % entry, to_string=True)
    gdb.execute('continue')
)";
  return text;
}

}  // namespace

fs::path companionOf(const fs::path& image) {
  fs::path companion = image;
  companion.replace_extension(".debug");
  return companion;
}

// The script attaches, continues to a breakpoint at the poll address until the handshake's waiting
// word is nonzero, and reads the image's place and entry from the handshake. The symbols, the
// fault catchpoint and the event hooks are set up before the release word is written as 1, so the
// image does not run without them. The signal handling and symbols are for a PE image, which a
// nonzero peImage word marks.
std::string gdbPrologue(const PrologueAddresses& at, const std::string& symbols, std::uint64_t imageBase,
                        bool quitWhenBootEnds, const std::string& stopFile) {
  // The Python text reaches these fields by plain numeric offset (8 for the release word, 48 for
  // the stack top), so a field that moves has to stop the build here. Change an offset in the
  // script together with its assertion.
  static_assert(offsetof(DebugHandshake, waiting) == 0);
  static_assert(offsetof(DebugHandshake, release) == 8);
  static_assert(offsetof(DebugHandshake, loadAddress) == 16);
  static_assert(offsetof(DebugHandshake, imageSize) == 24);
  static_assert(offsetof(DebugHandshake, entry) == 32);
  static_assert(offsetof(DebugHandshake, peImage) == 40);
  static_assert(offsetof(DebugHandshake, stackTop) == 48);
  // The three fault fields follow the register slots. With the script's 23 slots they lie at 184,
  // 192 and 200, which the script computes as `base`, `base + 8` and `base + 16`.
  static_assert(offsetof(DebugTrapCall, signal) == 8 * kTrapRegisters);
  static_assert(offsetof(DebugTrapCall, code) == 8 * kTrapRegisters + 8);
  static_assert(offsetof(DebugTrapCall, address) == 8 * kTrapRegisters + 16);
  // A name's position in QORVR_REGISTERS is its slot in the signal context: r8 is 0, rip 16,
  // eflags 17. Slots 18 to 22 have no name there and are passed as zero.
  static_assert(REG_R8 == 0 && REG_RIP == 16 && REG_EFL == 17 && kTrapRegisters == NGREG);
  std::string text = prologueStart("# The watchdog's timer signal is the emulator's own.\nhandle SIGALRM nostop noprint pass\n",
                                   symbols, imageBase);
  text += fmt::format(
      "QORVR_HANDSHAKE = {:#x}\nQORVR_POLL = {:#x}\nQORVR_TRAP_CALL = {:#x}\nQORVR_PERFORM = {:#x}\n"
      "QORVR_ABORT = {:#x}\n",
      at.handshake, at.poll, at.trapCall, at.perform, at.abort);
  text += fmt::format("QORVR_BOOT_PID = {}\n", at.bootPid);
  text += fmt::format("QORVR_QUIT_AT_END = {}\n", quitWhenBootEnds ? "True" : "False");
  // The stop file is five 64-bit words (pc, load address, image size, sp, word count) and then the
  // stack words, the layout lastStop() reads back. With 0x100 bytes between sp and the stack top,
  // 32 words are kept; a misaligned sp, or one at or above the top, keeps none. The script writes
  // a .new file and renames it, so a reader does not meet a half-written one.
  text += fmt::format("QORVR_STOP_FILE = {}\nQORVR_STOP_WORDS = {}\n", pythonString(stopFile), kStopWords);
  // For a fault inside the image, the catchpoint's condition copies the registers and fault
  // details into the trap call and calls the perform function in the boot process. Answer 0 stops
  // gdb with the signal to be passed on. Answer 2 redirects pc to the abort function, with rsp
  // moved down 512 bytes, aligned to 16 and lowered by 8, as a call would leave it: 0x7008 becomes
  // 0x6df8. For other answers the changed registers are copied back and the boot resumes without
  // the signal.
  text += R"(
# The general registers in the order of the boot process's signal context.
QORVR_REGISTERS = ('r8', 'r9', 'r10', 'r11', 'r12', 'r13', 'r14', 'r15', 'rdi', 'rsi', 'rbp', 'rbx',
                   'rdx', 'rax', 'rcx', 'rsp', 'rip', 'eflags')
QORVR_CONTEXT_SLOTS = 23
qorvr_image = (0, 0)

def qorvr_read(address):
    memory = gdb.selected_inferior().read_memory(address, 8)
    return int.from_bytes(memory.tobytes(), 'little')

def qorvr_write(address, value):
    gdb.selected_inferior().write_memory(address, (value & (2**64 - 1)).to_bytes(8, 'little'))

def qorvr_register(name):
    return int(gdb.parse_and_eval('$' + name)) & (2**64 - 1)

def qorvr_pass(signal, passed):
    gdb.execute('handle %s %s' % (signal, 'pass' if passed else 'nopass'), to_string=True)

class QorvrTrappedAccess(gdb.Function):
    """True for a SIGSEGV or SIGBUS gdb is to stop at: anything but an
access of the image the emulator's trap performs, which is performed
here, through the boot process, and resumed after without the signal."""
    def __init__(self):
        super().__init__('_qorvr_stop_at_fault')

    def invoke(self):
        signal = 'SIGSEGV' if int(gdb.parse_and_eval('$_siginfo.si_signo')) == 11 else 'SIGBUS'
        pc = qorvr_register('pc')
        if not qorvr_image[0] <= pc < qorvr_image[1]:
            # Outside the image: a fault in the emulator's own code is the
            # emulator's (a guarded access it recovers, or a failure the
            # containment reports); one anywhere else is the image's wild
            # jump, shown.
            qorvr_pass(signal, True)
            return 0 if gdb.block_for_pc(pc) is not None or gdb.solib_name(pc) is not None else 1
        for slot in range(QORVR_CONTEXT_SLOTS):
            qorvr_write(QORVR_TRAP_CALL + 8 * slot, 0)
        for slot, name in enumerate(QORVR_REGISTERS):
            qorvr_write(QORVR_TRAP_CALL + 8 * slot, qorvr_register(name))
        base = QORVR_TRAP_CALL + 8 * QORVR_CONTEXT_SLOTS
        qorvr_write(base, int(gdb.parse_and_eval('$_siginfo.si_signo')))
        qorvr_write(base + 8, int(gdb.parse_and_eval('$_siginfo.si_code')))
        qorvr_write(base + 16, int(gdb.parse_and_eval('(unsigned long) $_siginfo._sifields._sigfault.si_addr')))
        answer = int(gdb.parse_and_eval('((int (*)(void)) %#x)()' % QORVR_PERFORM))
        if answer == 0:
            # A fault of the image: stop here; continuing passes it on and
            # the boot ends crashed.
            qorvr_pass(signal, True)
            return 1
        qorvr_pass(signal, False)
        if answer == 2:
            # The access ended the boot: it ends when gdb resumes.
            sp = (qorvr_register('rsp') - 512) & ~15
            gdb.execute('set $rsp = %#x' % (sp - 8), to_string=True)
            gdb.execute('set $pc = %#x' % QORVR_ABORT, to_string=True)
            return 0
        for slot, name in enumerate(QORVR_REGISTERS):
            value = qorvr_read(QORVR_TRAP_CALL + 8 * slot)
            if value != qorvr_register(name):
                gdb.execute('set $%s = %#x' % (name, value), to_string=True)
        return 0

def qorvr_on_exit(event):
    if QORVR_QUIT_AT_END:
        gdb.post_event(lambda: gdb.execute('quit'))

# Where the boot stands while gdb holds it in the image: the instruction,
# the load address and size and the stack from the stack pointer up (at
# most QORVR_STOP_WORDS words, to the boot thread's stack top), kept in
# QORVR_STOP_FILE at every stop and removed when the boot goes on, so that
# a boot gdb ends at a stop (kill) is reported with its frames there.
def qorvr_forget_stop(event=None):
    try:
        os.remove(QORVR_STOP_FILE)
    except OSError:
        pass

def qorvr_keep_stop(event):
    qorvr_forget_stop()
    if qorvr_image == (0, 0):
        return
    pc = qorvr_register('pc')
    if not qorvr_image[0] <= pc < qorvr_image[1]:
        return
    sp = qorvr_register('sp')
    top = qorvr_read(QORVR_HANDSHAKE + 48)
    count = min(QORVR_STOP_WORDS, (top - sp) // 8) if sp < top and sp % 8 == 0 else 0
    try:
        words = gdb.selected_inferior().read_memory(sp, 8 * count).tobytes() if count else b''
    except gdb.MemoryError:
        words = b''
    kept = struct.pack('<5Q', pc, qorvr_image[0], qorvr_image[1] - qorvr_image[0], sp, len(words) // 8) + words
    with open(QORVR_STOP_FILE + '.new', 'wb') as out:
        out.write(kept)
    os.replace(QORVR_STOP_FILE + '.new', QORVR_STOP_FILE)

def qorvr_attach():
    global qorvr_image
    # Attached quietly: where gdb found the boot process waiting is of no
    # interest to the person debugging.
    qorvr_quietly('attach %d' % QORVR_BOOT_PID)
    poll = gdb.Breakpoint('*%#x' % QORVR_POLL, internal=True)
    try:
        while qorvr_read(QORVR_HANDSHAKE) == 0:
            gdb.execute('continue', to_string=True)
    finally:
        poll.delete()
    load = qorvr_read(QORVR_HANDSHAKE + 16)
    qorvr_image = (load, load + qorvr_read(QORVR_HANDSHAKE + 24))
    entry = qorvr_read(QORVR_HANDSHAKE + 32)
    if qorvr_read(QORVR_HANDSHAKE + 40) != 0:
        qorvr_add_symbols(load)
        # The trap's signals: caught, and performed or shown (see above).
        QorvrTrappedAccess()
        gdb.execute('handle SIGSEGV SIGBUS nostop noprint nopass', to_string=True)
        gdb.execute('catch signal SIGSEGV SIGBUS', to_string=True)
        gdb.execute('condition $bpnum $_qorvr_stop_at_fault()', to_string=True)
    gdb.events.exited.connect(qorvr_on_exit)
    gdb.events.stop.connect(qorvr_keep_stop)
    gdb.events.cont.connect(qorvr_forget_stop)
    qorvr_write(QORVR_HANDSHAKE + 8, 1)
    qorvr_run_to_entry('qorvr: the image is loaded at %#x; the boot stops at its entry\n' % load, entry)

qorvr_attach()
end
)";
  return text;
}

// The load address is known beforehand here, so nothing is polled. The release is a zero byte,
// where the local handshake takes a 1. No stop file is written either, so lastStop() finds nothing
// after such a session.
std::string gdbRemotePrologue(const RemoteTarget& target, const std::string& symbols, std::uint64_t imageBase) {
  std::string text = prologueStart("set architecture i386:x86-64\n", symbols, imageBase);
  text += fmt::format("QORVR_SOCKET = {}\nQORVR_LOAD = {:#x}\nQORVR_RELEASE = {:#x}\nQORVR_ENTRY = {:#x}\n",
                      pythonString(target.socket), target.loadAddress, target.releaseAddress, target.entry);
  text += R"(
def qorvr_attach():
    qorvr_quietly('target remote %s' % QORVR_SOCKET)
    qorvr_add_symbols(QORVR_LOAD)
    # The platform player waits on this byte after LoadImage.
    gdb.selected_inferior().write_memory(QORVR_RELEASE, b'\x00')
    qorvr_run_to_entry('qorvr: the firmware loaded the driver at %#x; the boot stops at its entry\n' % QORVR_LOAD,
                       QORVR_ENTRY)

qorvr_attach()
end
)";
  return text;
}

// gdb is looked for before the folder exists, so a failure there leaves nothing to clean up.
GdbSession::GdbSession(GdbOptions options) : options_(std::move(options)) {
  gdb_ = findGdb();
  // mkdtemp replaces the X characters in place, so the pattern has to be a writable string;
  // afterwards it holds the folder's real name.
  std::string pattern = (fs::temp_directory_path() / "qorvr-gdb-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw GdbUnavailable("cannot create the debugger's private folder");
  }
  folder_ = pattern;
  try {
    if (options_.batch) {
      // gdb opens the file itself: a FIFO or a folder is refused here,
      // never left to hold gdb or to be taken for an empty script.
      try {
        checkRegularFile(*options_.batch);
      } catch (const RegularFileError& error) {
        throw GdbUnavailable(
            fmt::format("--gdb-batch: {} cannot be read: {}", options_.batch->string(), error.what()));
      }
    }
    if (options_.pe) {
      const fs::path companion = companionOf(options_.image);
      // With the error_code overload, a companion that cannot be examined counts as absent and
      // does not throw.
      std::error_code ec;
      if (fs::is_regular_file(companion, ec)) {
        const fs::path copy = folder_ / companion.filename();
        try {
          imageBase_ = writeGdbSymbolFile(companion, copy).imageBase;
        } catch (const SymbolFileError& error) {
          throw GdbUnavailable(error.what());
        }
        // Set once the copy has been written. For a host image or a missing companion it stays
        // empty, and the prologue then adds no symbol file.
        symbols_ = copy.string();
      } else {
        // An image without a companion (one built elsewhere, a test image)
        // is still debugged, by instruction.
        std::cerr << fmt::format("qorvr: no debug companion {}: gdb has no symbols for the image\n",
                                 companion.string());
      }
    }
  } catch (...) {
    // The destructor does not run for an object whose constructor threw, so the folder is removed
    // here.
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
    throw;
  }
}

// The order matters: killing gdb lets the watcher's waitpid return, the join then ends, and the
// folder goes last because gdb reads its prologue and writes its stop file there. The watcher
// still makes its release check on this path, so a boot left waiting is ended too.
GdbSession::~GdbSession() {
  if (gdbPid_ > 0) {
    ::kill(gdbPid_, SIGKILL);
  }
  if (watcher_.joinable()) {
    watcher_.join();
  }
  std::error_code ignored;
  fs::remove_all(folder_, ignored);
}

void GdbSession::start(int bootPid) {
  // Stored before launch() because the watcher thread reads it to decide whether there is a boot
  // process to end.
  bootPid_ = bootPid;
  PrologueAddresses at;
  at.handshake = reinterpret_cast<std::uintptr_t>(handshake());
  at.poll = pollAddress();
  at.trapCall = reinterpret_cast<std::uintptr_t>(trapCall());
  at.perform = performAddress();
  at.abort = abortAddress();
  at.bootPid = bootPid;
  // An interactive gdb is told to quit when the boot exits; a batch gdb ends by itself once its
  // command files are done.
  launch(gdbPrologue(at, symbols_, imageBase_, !options_.batch, (folder_ / "stop").string()));
}

void GdbSession::startRemote(const fs::path& socket, std::uint64_t loadAddress, std::uint64_t releaseAddress) {
  RemoteTarget target;
  target.socket = socket.string();
  target.loadAddress = loadAddress;
  target.releaseAddress = releaseAddress;
  // The file gives the entry relative to the image: loaded at 0x7e000000 with an entry at 0x1000,
  // the breakpoint goes to 0x7e001000.
  target.entry = loadAddress + peEntryRva(options_.image);
  launch(gdbRemotePrologue(target, symbols_, imageBase_));
}

std::optional<GdbStop> GdbSession::lastStop() const {
  std::ifstream in(folder_ / "stop", std::ios::binary);
  std::uint64_t head[5] = {};
  // A missing or short file fails the read, and the count is checked against kStopWords before it
  // sizes the vector.
  if (!in.read(reinterpret_cast<char*>(head), sizeof(head)) || head[4] > kStopWords) {
    return std::nullopt;
  }
  GdbStop stop;
  stop.pc = head[0];
  stop.loadAddress = head[1];
  stop.imageSize = head[2];
  stop.sp = head[3];
  stop.words.resize(head[4]);
  // A count of zero reads nothing and succeeds, giving a stop without stack words; fewer words
  // than announced give nullopt.
  if (!in.read(reinterpret_cast<char*>(stop.words.data()), static_cast<std::streamsize>(8 * stop.words.size()))) {
    return std::nullopt;
  }
  return stop;
}

// The pid is -1 both before launch() and after the watcher has reaped gdb.
bool GdbSession::running() const { return gdbPid_.load() > 0; }

void GdbSession::launch(const std::string& prologueText) {
  const fs::path prologue = folder_ / "prologue.gdb";
  {
    // The inner scope closes the stream, so the whole prologue is on disk before gdb is started.
    std::ofstream out(prologue);
    out << prologueText;
    if (!out) {
      throw GdbUnavailable(fmt::format("cannot write {}", prologue.string()));
    }
  }
  // -nx keeps gdb from reading init files, whose settings could change how the prologue behaves.
  std::vector<std::string> argv = {gdb_.string(), "-q", "-nx"};
  if (options_.batch) {
    argv.push_back("-batch");
  }
  // gdb runs its -x files in order, so the batch commands start after the prologue has brought the
  // boot to its entry.
  argv.insert(argv.end(), {"-x", prologue.string()});
  if (options_.batch) {
    argv.insert(argv.end(), {"-x", options_.batch->string()});
  }
  // Ctrl-C at the terminal is gdb's, to stop the boot; qorvr waits on.
  ::signal(SIGINT, SIG_IGN);
  // What qorvr has printed so far goes out first, so that it stands before gdb's output.
  std::cout.flush();
  std::fflush(nullptr);
  const int pid = ::fork();
  if (pid < 0) {
    throw GdbUnavailable("cannot start gdb (fork failed)");
  }
  // An ignored signal stays ignored across execv, so the child restores SIGINT before it becomes
  // gdb.
  if (pid == 0) {
    ::signal(SIGINT, SIG_DFL);
    if (options_.batch) {
      // Without a terminal: gdb's output, its errors included, on standard
      // output in the order gdb wrote it; nothing to read.
      ::dup2(STDOUT_FILENO, STDERR_FILENO);
      const int null = ::open("/dev/null", O_RDONLY);
      if (null >= 0) {
        ::dup2(null, STDIN_FILENO);
      }
    }
    // execv takes a null-terminated array of writable pointers; these point into the strings of
    // `argv`, which outlive the call.
    std::vector<char*> args;
    for (auto& a : argv) {
      args.push_back(a.data());
    }
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    // Reached when execv failed, since it does not return otherwise. _exit skips the exit handlers
    // and stream buffers copied from the parent, and wait() then reports 127.
    std::fprintf(stderr, "qorvr: cannot run %s: %s\n", args[0], std::strerror(errno));
    ::_exit(127);
  }
  // Set before the thread starts, because the watcher passes it to waitpid.
  gdbPid_ = pid;
  // gdb that ends (or could not start) before it released the boot leaves
  // the boot process waiting for good: it is ended then.
  watcher_ = std::thread([this] {
    int status = 0;
    while (::waitpid(gdbPid_, &status, 0) < 0 && errno == EINTR) {
    }
    // The status is stored before the pid is cleared, so gdb does not show as ended while its
    // status is still missing.
    status_ = status;
    gdbPid_ = -1;
    if (bootPid_ <= 0) {
      return;  // a boot in QEMU: its runner bounds it once gdb is gone
    }
    // The release word is read from the boot process's own memory, at the address it has in this
    // process too, because the boot was forked from it.
    std::uint64_t release = 0;
    iovec local{&release, sizeof(release)};
    iovec remote{const_cast<std::uint64_t*>(&handshake()->release), sizeof(release)};
    const ssize_t got = ::process_vm_readv(bootPid_, &local, 1, &remote, 1, 0);
    // A complete read of 0 means gdb ended before releasing the boot. After a 1 the boot is left
    // to run on, and if the process is already gone the read fails and no signal is sent.
    if (got == static_cast<ssize_t>(sizeof(release)) && release == 0) {
      ::kill(bootPid_, SIGKILL);
    }
  });
}

int GdbSession::wait() {
  // A second call finds the thread already joined and returns the same status again.
  if (watcher_.joinable()) {
    watcher_.join();
  }
  ::signal(SIGINT, SIG_DFL);
  // An end by signal is reported the way a shell does it: signal 9 gives 128 + 9 = 137.
  return WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + (WIFSIGNALED(status_) ? WTERMSIG(status_) : 0);
}

}  // namespace qor::emu::debug
