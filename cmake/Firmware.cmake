# Builds of the firmware image from the same sources twice: natively as the
# host image (a shared object the emulator loads afresh for every boot) and
# with clang and lld-link as the PE32+ EFI boot-service driver.
#
# An image is described like a platform description describes a module: the
# module's sources plus one instance of every library class it links. The
# hardware-facing classes (IoLib, BaseLib's processor primitives) have two
# instances: X64 for the firmware image, Emulator for the host image.

set(QOR_FW_INCLUDE_DIRS
  ${PROJECT_SOURCE_DIR}/Kit/Include
  ${PROJECT_SOURCE_DIR}/Include
  ${PROJECT_SOURCE_DIR}/Feature/QorCpuVrDxe)

# Library instances shared by both images.
set(QOR_FW_LIBRARY_SOURCES
  Kit/Library/BaseLib/String.cpp
  Kit/Library/BaseLib/Interrupts.cpp
  Kit/Library/BaseMemoryLib/BaseMemoryLib.cpp
  Kit/Library/CompilerIntrinsicsLib/CompilerIntrinsics.cpp
  Kit/Library/MemoryAllocationLib/MemoryAllocationLib.cpp
  Kit/Library/DiagnosticPrintLib/DiagnosticPrintLib.cpp
  Kit/Library/DebugLib/DebugLib.cpp
  Kit/Library/PciCf8Lib/PciCf8Lib.cpp
  Kit/Library/PciLib/PciLib.cpp
  Kit/Library/UefiBootServicesTableLib/UefiBootServicesTableLib.cpp
  Kit/Library/UefiRuntimeServicesTableLib/UefiRuntimeServicesTableLib.cpp
  Kit/Library/UefiDriverEntryPoint/DriverEntryPoint.cpp
  Kit/Library/UefiLib/UefiLib.cpp)

# The diagnostic path of this build: the debug level mask, the serial
# platform hook and the dual serial console.
include(${PROJECT_SOURCE_DIR}/cmake/DiagnosticPath.cmake)

# Hardware bindings.
set(QOR_FW_X64_SOURCES
  Kit/Library/BaseLib/X64/Cpu.cpp
  Kit/Library/IoLib/IoLibX64.cpp)
set(QOR_FW_EMULATOR_SOURCES
  Kit/Library/BaseLib/Emulator/Cpu.cpp
  Kit/Library/IoLib/IoLibEmulator.cpp)

# The driver module and its image glue.
set(QOR_FW_MODULE_SOURCES
  Feature/QorCpuVrDxe/QorCpuVrDxe.cpp
  Feature/QorCpuVrDxe/AutoGen.cpp)

set(QOR_FW_SOURCES ${QOR_FW_MODULE_SOURCES} ${QOR_FW_LIBRARY_SOURCES} ${QOR_FW_DIAGNOSTIC_SOURCES})

# Flags every firmware translation unit gets in either image.
set(QOR_FW_COMMON_FLAGS
  -std=c++20 -ffreestanding -fno-exceptions -fno-rtti -fno-threadsafe-statics
  -fno-stack-protector -fno-strict-aliasing -fno-common
  -Wall -Wextra -Werror -Wshadow -Wconversion -Wno-sign-conversion
  "-fmacro-prefix-map=${PROJECT_SOURCE_DIR}/=")

# ---------------------------------------------------------------------------
# Host image: QorCpuVrDxeHost.so, loaded by the emulator with dlopen.
# Hidden visibility, only _ModuleEntryPoint exported; no host library linked.
# The bridge functions of EmulatorBridge.h stay undefined and are resolved
# against the emulator that loads the image.
# ---------------------------------------------------------------------------
function(qor_add_host_image name)
  add_library(${name} MODULE ${QOR_FW_SOURCES} ${QOR_FW_EMULATOR_SOURCES})
  target_include_directories(${name} PRIVATE ${QOR_FW_INCLUDE_DIRS})
  target_compile_options(${name} PRIVATE ${QOR_FW_COMMON_FLAGS}
    -fvisibility=hidden -fvisibility-inlines-hidden
    $<$<CXX_COMPILER_ID:GNU>:-fno-gnu-unique -fno-tree-loop-distribute-patterns>)
  target_compile_definitions(${name} PRIVATE QOR_HOST_IMAGE=1)
  target_link_options(${name} PRIVATE -nostdlib -Wl,--no-undefined-version)
  set_target_properties(${name} PROPERTIES PREFIX "" CXX_EXTENSIONS OFF)
endfunction()

# ---------------------------------------------------------------------------
# Firmware image: NAME.efi, PE32+ EFI boot-service driver for x64.
# ---------------------------------------------------------------------------
find_program(QOR_CLANGXX NAMES clang++-14 clang++ REQUIRED)
find_program(QOR_LLD_LINK NAMES lld-link-14 lld-link REQUIRED)
find_program(QOR_LLVM_READOBJ NAMES llvm-readobj-14 llvm-readobj REQUIRED)

# Compile flags of the firmware image, tuned for size: -Oz; every function
# and every datum in its own section, so the linker keeps only what is
# referenced; link-time optimisation, so the whole image is optimised as one
# unit (constant arguments folded, unreferenced code dropped across modules).
set(QOR_EFI_FLAGS
  --target=x86_64-unknown-windows -mno-red-zone -mno-stack-arg-probe -mcmodel=small
  -fno-asynchronous-unwind-tables -fno-unwind-tables -fno-builtin -Oz
  -ffunction-sections -fdata-sections -flto
  ${QOR_FW_COMMON_FLAGS})

# Sources compiled to native objects instead of bitcode: the memory routines
# the code generator may call on its own. In the link-time unit they would be
# kept whether or not a call to them is ever emitted; as native objects the
# linker drops them unless the generated code calls them.
set(QOR_EFI_NATIVE_SOURCES
  Kit/Library/CompilerIntrinsicsLib/CompilerIntrinsics.cpp)

# Link flags of every firmware image (the PE subsystem is each image's
# own): unreferenced sections dropped and identical ones folded; sections aligned to 32 bytes in the file (instead of
# 512) but, as by default, to the 4 KiB page in memory, so every section
# still gets page protections of its own; the read-only data merged into the
# code section, which saves a section header and the padding of a section.
# A fixed header timestamp: every build of the same sources gives the same
# bytes (/Brepro would do the same with a debug directory entry, 32 bytes).
set(QOR_EFI_LINK_FLAGS
  /nologo /entry:_ModuleEntryPoint
  /nodefaultlib /dll /opt:ref /opt:icf /debug:none /timestamp:0
  /filealign:32 /merge:.rdata=.text)

# qor_add_efi_image(NAME [SOURCES src...] [INCLUDE_DIRS dir...] [SUBSYSTEM s])
# Without SOURCES the image is the driver: its module and every library
# instance of its image with the X64 bindings. Another module names its own
# sources and library instances (paths relative to the project) and the
# include folders it sees besides the kit's. SUBSYSTEM is lld-link's name of
# the PE subsystem (default efi_boot_service_driver).
function(qor_add_efi_image name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "SUBSYSTEM" "SOURCES;INCLUDE_DIRS")
  if(NOT arg_SUBSYSTEM)
    set(arg_SUBSYSTEM efi_boot_service_driver)
  endif()
  if(arg_SOURCES)
    set(sources ${arg_SOURCES})
    set(include_dirs ${PROJECT_SOURCE_DIR}/Kit/Include ${PROJECT_SOURCE_DIR}/Include ${arg_INCLUDE_DIRS})
  else()
    set(sources ${QOR_FW_SOURCES} ${QOR_FW_X64_SOURCES})
    set(include_dirs ${QOR_FW_INCLUDE_DIRS})
  endif()
  set(objects)
  set(include_flags)
  foreach(dir ${include_dirs})
    list(APPEND include_flags "-I${dir}")
  endforeach()
  foreach(src ${sources})
    string(REPLACE "/" "_" flat "${src}")
    set(obj "${CMAKE_CURRENT_BINARY_DIR}/efi-obj/${name}/${flat}.obj")
    set(native_flag)
    if(src IN_LIST QOR_EFI_NATIVE_SOURCES)
      set(native_flag -fno-lto)
    endif()
    add_custom_command(
      OUTPUT ${obj}
      COMMAND ${QOR_CLANGXX} ${QOR_EFI_FLAGS} ${native_flag} ${include_flags} -MD -MF ${obj}.d
              -c ${PROJECT_SOURCE_DIR}/${src} -o ${obj}
      DEPENDS ${PROJECT_SOURCE_DIR}/${src}
      DEPFILE ${obj}.d
      COMMENT "EFI compile ${src}"
      VERBATIM)
    list(APPEND objects ${obj})
  endforeach()
  set(image "${CMAKE_BINARY_DIR}/${name}.efi")
  add_custom_command(
    OUTPUT ${image}
    COMMAND ${QOR_LLD_LINK} ${QOR_EFI_LINK_FLAGS} /subsystem:${arg_SUBSYSTEM} /out:${image} ${objects}
    DEPENDS ${objects}
    COMMENT "EFI link ${name}.efi"
    VERBATIM)
  add_custom_target(${name}Efi ALL DEPENDS ${image})
  set_property(GLOBAL PROPERTY QOR_EFI_IMAGE_${name} ${image})
endfunction()
