// A host image whose entry point ends the boot process through the C
// library's exit(7): no fault and no system call of its own, so the boot
// process ends with status 7 and without sending its record. qorvr must
// report the boot as exited with that status.
#include <cstdlib>

extern "C" __attribute__((visibility("default"))) unsigned long long _ModuleEntryPoint(void* imageHandle,
                                                                                     void* systemTable) {
  (void)imageHandle;
  (void)systemTable;
  std::exit(7);
}
