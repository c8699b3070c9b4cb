// What the trap test image and the tests that boot it agree on: the case
// the entry runs (passed as the image handle) and the argument block
// (passed as the system table). Freestanding: the image includes it too.
#pragma once

#include <stdint.h>

namespace trap_image {

enum Case : uint64_t {
  kPortInDx8 = 1,
  kPortInDx16,
  kPortInDx32,
  kPortInImm8,
  kPortInImm16,
  kPortInImm32,
  kPortOutDx8,
  kPortOutDx16,
  kPortOutDx32,
  kPortOutImm8,
  kPortOutImm16,
  kPortOutImm32,
  kInterruptFlag,   // cli, sti, cli
  kBreakpoints,     // two int3 around arithmetic
  kMmioCompiled,    // volatile 32-bit accesses as the compiler emits them
  kMmioForms,       // REX, SIB, disp8/disp32, immediate stores in hand-written code
  kPointerTable,    // calls and reads through tables that need DIR64 relocations
  kCrash,           // runs crash site Index
  kCrashSiteRva,    // Out[0] = RVA of the faulting instruction of crash site Index
  kPortBurst,       // Value times in al, dx (port Index), adding up what it read: the sum
  kPortString,      // out 0x80, al (al = Value), then string form Value on port Index, RCX
                    // Count, RSI and RDI Mmio, DF Direction; Out: RCX, RSI, RDI, DF after
};

// The string forms of kPortString, by Value: ins then outs, each without
// and with rep, each of 8, 16 and 32 bits; then the forms with the other
// prefixes the processor takes on them (REX, F2h, segment overrides, 67h),
// each encoded as its name says.
enum StringForm : uint64_t {
  kInsb = 0,
  kInsw,
  kInsd,
  kRepInsb,
  kRepInsw,
  kRepInsd,
  kOutsb,
  kOutsw,
  kOutsd,
  kRepOutsb,
  kRepOutsw,
  kRepOutsd,
  kRexWInsd,              // 48 6D: REX.W leaves it 32-bit
  kRexWInswOperand16,     // 66 48 6D: 16-bit, REX.W or not
  kRexRepOutsb,           // F3 41 6E
  kRepneInsw,             // 66 F2 6D: F2h repeats as F3h does
  kRepneOutsd,            // F2 6F
  kDsOutsw,               // 3E 66 6F
  kCsRepOutsb,            // 2E F3 6E
  kFsInsb,                // 64 6C: the destination stays ES:RDI
  kFsOutsb,               // 64 6E: the source is FS:RSI
  kGsRepOutsd,            // 65 F3 6F: the source is GS:RSI
  kAddress32Insb,         // 67 6C: EDI
  kAddress32RepOutsw,     // 66 67 F3 6F: ESI and ECX
  kAddress32RepneInsd,    // 67 F2 6D: EDI and ECX
  kRexFirstAddress32RepInsb,  // 48 67 F3 6C: a REX before other prefixes is ignored
  kStringFormCount,
};

// Crash sites, by index.
enum CrashSite : uint64_t {
  kCrashNullStore = 0,  // a store to address 0x10
  kCrashUd2,            // ud2
  kCrashHlt,            // hlt
  kCrashDivide,         // division by zero
  kCrashRdmsr,          // a privileged instruction other than the trapped ones
  kCrashMmioByte,       // an 8-bit store to Mmio
  kCrashMmioWord,       // a 16-bit store to Mmio
  kCrashMmioQword,      // a 64-bit load from Mmio
  kCrashUntrapped,      // a 32-bit load from Mmio when it is not a trapped range
  kCrashIntImm3,        // the two-byte int 3 (CD 03); the site is after it
  kCrashJumpToData,     // a call into the image's data
  kCrashLockIns,        // lock insb: no lock on a string port instruction
  kCrashSiteCount,
};

struct Args {
  uint64_t Mmio;    // base of a trapped MMIO range
  uint64_t Value;   // first argument of the case
  uint64_t Index;   // second argument of the case
  uint64_t Out[4];  // results
  uint64_t Count;      // RCX of kPortString
  uint64_t Direction;  // DF of kPortString (0 or 1)
};

}  // namespace trap_image
