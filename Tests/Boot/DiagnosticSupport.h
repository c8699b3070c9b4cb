// Helpers of the diagnostic-path tests: port transcripts cut from the
// machine trace, the UART checks every such test makes, and the source
// lines the image's assertions name.
#pragma once

#include "BootSupport.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace qor::test {

inline const emu::Machine& machineOf(const emu::LiveBoot& r) { return *r.machine; }

inline const emu::Uart16550& uart(const emu::LiveBoot& r, std::uint16_t base) { return r.machine->uart(base); }

// Line-status registers: a run of reads of one of them is a poll, and a
// transcript shows it as one "wait" entry with the value that ended it.
inline bool isLsr(std::uint64_t port) { return port == 0x3FD || port == 0x2FD; }

// One trace record as a transcript entry: "out 0x3FB 0x80", "in 0xCFC
// 0xFD000000", "mmio_write 0xFDEF2770 0x00001010", "wait 0x3FD 0x60".
inline std::string entryText(const emu::TraceRecord& rec) {
  const std::string value = rec.width == 4   ? fmt::format("{:#010x}", rec.value)
                            : rec.width == 2 ? fmt::format("{:#06x}", rec.value)
                                             : fmt::format("{:#04x}", rec.value);
  return fmt::format("{} {:#x} {}", emu::traceOpName(rec.op), rec.location, value);
}

// Transcript of a run of trace records: folded reads are expanded again
// (each read of a register is one entry) except polls of a line-status
// register, which become one "wait" entry.
inline std::vector<std::string> transcriptOf(const std::vector<emu::TraceRecord>& records) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < records.size(); ++i) {
    const auto& rec = records[i];
    if (rec.op == emu::TraceOp::In && isLsr(rec.location)) {
      std::size_t last = i;
      while (last + 1 < records.size() && records[last + 1].op == emu::TraceOp::In &&
             records[last + 1].location == rec.location) {
        ++last;
      }
      out.push_back(fmt::format("wait {:#x} {:#04x}", rec.location, records[last].value));
      i = last;
      continue;
    }
    for (std::uint64_t n = 0; n < rec.repeat; ++n) {
      out.push_back(entryText(rec));
    }
  }
  return out;
}

inline bool isDevice(const emu::TraceRecord& rec, std::initializer_list<const char*> devices) {
  for (const char* d : devices) {
    if (rec.device == d) {
      return true;
    }
  }
  return false;
}

// Index of the first record of every SerialPortWrite call: the console's
// first access in a write is PciCf8Read8 of 00:00.0 byte 0xFC (read of
// CONFIG_ADDRESS to save it, then the write of 0x800000FC).
inline std::vector<std::size_t> writeStarts(const std::vector<emu::TraceRecord>& trace) {
  std::vector<std::size_t> starts;
  for (std::size_t i = 1; i < trace.size(); ++i) {
    if (trace[i].op == emu::TraceOp::Out && trace[i].location == 0xCF8 && trace[i].value == 0x800000FCu &&
        trace[i - 1].op == emu::TraceOp::In && trace[i - 1].location == 0xCF8) {
      starts.push_back(i - 1);
    }
  }
  return starts;
}

// The records of the Nth SerialPortWrite call (from 0), up to the next one.
inline std::vector<emu::TraceRecord> writeRecords(const emu::LiveBoot& r, std::size_t n) {
  const auto& trace = r.machine->trace();
  const auto starts = writeStarts(trace);
  if (n >= starts.size()) {
    ADD_FAILURE() << "no SerialPortWrite #" << n << " in the trace (" << starts.size() << " writes)";
    return {};
  }
  const std::size_t end = n + 1 < starts.size() ? starts[n + 1] : trace.size();
  return {trace.begin() + static_cast<std::ptrdiff_t>(starts[n]), trace.begin() + static_cast<std::ptrdiff_t>(end)};
}

// Records before the first SerialPortWrite call (the constructors' own
// accesses, when the boot prints nothing before the console is set up).
inline std::vector<emu::TraceRecord> beforeFirstWrite(const emu::LiveBoot& r) {
  const auto& trace = r.machine->trace();
  const auto starts = writeStarts(trace);
  const std::size_t end = starts.empty() ? trace.size() : starts.front();
  return {trace.begin(), trace.begin() + static_cast<std::ptrdiff_t>(end)};
}

inline std::vector<emu::TraceRecord> filtered(const std::vector<emu::TraceRecord>& records,
                                              const std::function<bool(const emu::TraceRecord&)>& keep) {
  std::vector<emu::TraceRecord> out;
  for (const auto& rec : records) {
    if (keep(rec)) {
      out.push_back(rec);
    }
  }
  return out;
}

// The platform hook's accesses: PCI, chipset window and super-I/O before the
// console touches a UART.
inline std::vector<std::string> hookTranscript(const emu::LiveBoot& r) {
  std::vector<emu::TraceRecord> records;
  for (const auto& rec : r.machine->trace()) {
    if (isDevice(rec, {"uart0x3F8", "uart0x2F8"})) {
      break;
    }
    if (isDevice(rec, {"pci", "chipset", "superio"}) || rec.op == emu::TraceOp::MmioRead ||
        rec.op == emu::TraceOp::MmioWrite) {
      records.push_back(rec);
    }
  }
  return transcriptOf(records);
}

// SerialPortInitialize's accesses to one UART, with the CMOS baud read made
// for it: from the UART's first access up to the other UART's first access
// after it (or the first write).
inline std::vector<std::string> initTranscript(const emu::LiveBoot& r, std::uint16_t base) {
  const auto records = beforeFirstWrite(r);
  const std::string device = fmt::format("uart0x{:X}", base);
  const auto begin = std::find_if(records.begin(), records.end(), [&](const auto& rec) { return rec.device == device; });
  const auto end = std::find_if(begin, records.end(), [&](const auto& rec) {
    return isDevice(rec, {"uart0x3F8", "uart0x2F8"}) && rec.device != device;
  });
  return transcriptOf(filtered({begin, end}, [&](const auto& rec) { return rec.device == device || rec.device == "cmos"; }));
}

// Every test of the console ends with this: nothing was lost on either
// line, nothing was discarded from a FIFO, and both lines carried the same
// bytes, every byte that was accepted.
inline void expectBothLinesWhole(const emu::LiveBoot& r) {
  r.machine->settle();
  for (std::uint16_t base : {std::uint16_t{0x3F8}, std::uint16_t{0x2F8}}) {
    const auto& u = uart(r, base);
    EXPECT_EQ(u.lostBytes(), 0u) << fmt::format("UART {:#x}", base);
    EXPECT_EQ(u.discardedBytes(), 0u) << fmt::format("UART {:#x}", base);
  }
  EXPECT_EQ(uart(r, 0x3F8).text(), uart(r, 0x2F8).text());
}

// Serial text as one UART carried it.
inline std::string serialText(const emu::LiveBoot& r, std::uint16_t base) { return uart(r, base).text(); }

// The line (from 1) of the first line of a project source file holding
// `needle` after a line holding `anchor` (empty: from the top); the
// assertion texts name it.
inline int sourceLine(const std::string& relativePath, const std::string& needle, const std::string& anchor = "") {
  std::ifstream in(std::string(QOR_FIXTURE_DIR) + "/../../" + relativePath);
  std::string line;
  int number = 0;
  bool anchored = anchor.empty();
  while (std::getline(in, line)) {
    ++number;
    if (!anchored) {
      anchored = line.find(anchor) != std::string::npos;
    } else if (line.find(needle) != std::string::npos) {
      return number;
    }
  }
  ADD_FAILURE() << "'" << needle << "' is not in " << relativePath << (anchor.empty() ? "" : " after '" + anchor + "'");
  return -1;
}

// The text of a scenario fixture, to extend with further tables.
inline std::string fixtureText(const std::string& name) {
  std::ifstream in(std::string(QOR_FIXTURE_DIR) + "/" + name);
  EXPECT_TRUE(in.good()) << "no fixture " << name;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return text + "\n";
}

// Count of CMOS reads of one index (write of the index to 0x70, then a read
// of 0x71).
inline std::size_t cmosReads(const emu::LiveBoot& r, std::uint8_t index) {
  const auto& trace = r.machine->trace();
  std::size_t count = 0;
  for (std::size_t i = 0; i + 1 < trace.size(); ++i) {
    if (trace[i].op == emu::TraceOp::Out && trace[i].location == 0x70 && trace[i].value == index &&
        trace[i + 1].op == emu::TraceOp::In && trace[i + 1].location == 0x71) {
      ++count;
    }
  }
  return count;
}

}  // namespace qor::test
