# Builds of the firmware image from the same sources twice: natively as the
# host image (a shared object the emulator loads afresh for every boot) and
# with clang and lld-link as the PE32+ EFI boot-service driver.
#
# Every firmware module is a target read from its module description (.inf),
# as a platform build reads it: BASE_NAME names the target, [Sources] and
# [Sources.X64] give its sources. A library instance (LIBRARY_CLASS) is a
# static library, so a test links its own fakes of the classes below the
# instance under test and the linker takes only the instances it needs; a
# driver is an object library. Usage requirements say the layers:
#
#   QorFirmwareHeaders  Kit/Include and Include: the kit's UEFI/PI types,
#                       library classes and protocols, and the package's
#                       public protocol. Every module sees these.
#   <module folder>     private to the module (its own headers).
#   <module>/Include    the module's own public header, seen by whoever
#                       links the module (the image glue links the debug
#                       level library for its constructor's declaration).
#   QorEmulatorBridge   Kit/EmulatorBridge: the emulator bindings of IoLib and
#                       BaseLib, and the emulator, only. The driver never sees
#                       it.
#
# The natively built modules are compiled with the firmware flags and the
# host image's flags, whoever links them: the host image and the tests of
# the libraries run the same objects.
#
# An image is described like a platform description describes it: the
# driver module plus one instance of every library class it links, as a list
# of module targets. The hardware-facing classes (IoLib, BaseLib's processor
# primitives) have two instances: X64 for the firmware image, Emulator for
# the host image. Another driver is built the same way:
#
#   qor_fw_module(${PROJECT_SOURCE_DIR}/Platform/QorPlatformDxe/QorPlatformDxe.inf)
#   qor_add_efi_image(QorPlatformDxe MODULES QorPlatformDxe ${QOR_FW_DXE_LIBRARIES_X64})

set(QOR_FW_INCLUDE_DIRS
  ${PROJECT_SOURCE_DIR}/Kit/Include
  ${PROJECT_SOURCE_DIR}/Include)

# Flags every firmware translation unit gets in either image.
set(QOR_FW_COMMON_FLAGS
  -std=c++20 -ffreestanding -fno-exceptions -fno-rtti -fno-threadsafe-statics
  -fno-stack-protector -fno-strict-aliasing -fno-common
  -Wall -Wextra -Werror -Wshadow -Wconversion -Wno-sign-conversion
  "-fmacro-prefix-map=${PROJECT_SOURCE_DIR}/=")

# Flags of the native build of every module: hidden visibility (the host
# image exports only _ModuleEntryPoint), the source root named as the
# compilation directory of its debug information (as in the firmware
# image's), and with g++ no STB_GNU_UNIQUE
# symbols (dlclose would never unload the image) and no loops turned into
# calls of the C library's memset/memcpy.
set(QOR_FW_HOST_FLAGS
  -fvisibility=hidden -fvisibility-inlines-hidden
  "-fdebug-prefix-map=${CMAKE_BINARY_DIR}=${PROJECT_SOURCE_DIR}"
  $<$<CXX_COMPILER_ID:GNU>:-fno-gnu-unique>
  $<$<CXX_COMPILER_ID:GNU>:-fno-tree-loop-distribute-patterns>)

add_library(QorFirmwareHeaders INTERFACE)
target_include_directories(QorFirmwareHeaders INTERFACE ${QOR_FW_INCLUDE_DIRS})

add_library(QorEmulatorBridge INTERFACE)
target_include_directories(QorEmulatorBridge INTERFACE ${PROJECT_SOURCE_DIR}/Kit/EmulatorBridge)

# qor_fw_module(INF): the module target of a module description.
function(qor_fw_module inf)
  get_filename_component(dir "${inf}" DIRECTORY)
  file(STRINGS "${inf}" lines)
  set(base "")
  set(class "")
  set(section "")
  set(sources)
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "#.*$" "" line "${line}")
    string(STRIP "${line}" line)
    if(line STREQUAL "")
      continue()
    endif()
    if(line MATCHES "^\\[([^]]*)\\]$")
      set(section "${CMAKE_MATCH_1}")
    elseif(section STREQUAL "Defines" AND line MATCHES "^BASE_NAME *= *([A-Za-z0-9_]+)")
      set(base "${CMAKE_MATCH_1}")
    elseif(section STREQUAL "Defines" AND line MATCHES "^LIBRARY_CLASS *= *([A-Za-z0-9_]+)")
      set(class "${CMAKE_MATCH_1}")
    elseif(section MATCHES "^Sources(\\.X64)?$")
      string(REGEX REPLACE "[ |].*$" "" file "${line}")
      if(file MATCHES "\\.(cpp|c)$")
        list(APPEND sources "${dir}/${file}")
      endif()
    endif()
  endforeach()
  if(base STREQUAL "" OR NOT sources)
    message(FATAL_ERROR "${inf}: a module description needs BASE_NAME and at least one source")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${inf}")

  if(class STREQUAL "")
    add_library(${base} OBJECT EXCLUDE_FROM_ALL ${sources})
  else()
    add_library(${base} STATIC EXCLUDE_FROM_ALL ${sources})
  endif()
  target_include_directories(${base} PRIVATE ${dir})
  if(IS_DIRECTORY "${dir}/Include")
    target_include_directories(${base} PUBLIC ${dir}/Include)
  endif()
  target_link_libraries(${base} PUBLIC QorFirmwareHeaders)
  target_compile_options(${base} PRIVATE ${QOR_FW_COMMON_FLAGS} ${QOR_FW_HOST_FLAGS})
  target_compile_definitions(${base} PRIVATE QOR_HOST_IMAGE=1)
  set_property(GLOBAL APPEND PROPERTY QOR_FW_MODULES ${base})
  set_target_properties(${base} PROPERTIES
    QOR_FW_DIR "${dir}"
    POSITION_INDEPENDENT_CODE ON
    CXX_EXTENSIONS OFF
    QOR_FW_SOURCES "${sources}"
    QOR_FW_LIBRARY_CLASS "${class}")
endfunction()

# qor_fw_module_variant(NAME MODULE DEFINITIONS def...): the sources of
# MODULE built once more as the static library NAME, with the same flags and
# usage requirements and the extra definitions (a test links two instances
# of one class under other names).
function(qor_fw_module_variant name module)
  cmake_parse_arguments(VARIANT "" "" "DEFINITIONS" ${ARGN})
  get_target_property(sources ${module} QOR_FW_SOURCES)
  add_library(${name} STATIC EXCLUDE_FROM_ALL ${sources})
  target_include_directories(${name} PRIVATE $<TARGET_PROPERTY:${module},INCLUDE_DIRECTORIES>)
  target_link_libraries(${name} PUBLIC QorFirmwareHeaders)
  target_compile_options(${name} PRIVATE ${QOR_FW_COMMON_FLAGS} ${QOR_FW_HOST_FLAGS})
  target_compile_definitions(${name} PRIVATE QOR_HOST_IMAGE=1 ${VARIANT_DEFINITIONS})
  set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE ON CXX_EXTENSIONS OFF)
endfunction()

# Every module description of the package, its kit and its platform drivers.
# A new module folder with its .inf becomes a target by itself; an image
# names the instances it links below.
file(GLOB QOR_FW_INFS CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/Kit/Library/*/*.inf
  ${PROJECT_SOURCE_DIR}/Library/*/*.inf
  ${PROJECT_SOURCE_DIR}/Feature/*/*.inf
  ${PROJECT_SOURCE_DIR}/Platform/*/*.inf)
foreach(inf IN LISTS QOR_FW_INFS)
  qor_fw_module(${inf})
endforeach()

# The emulator bindings reach the emulator through the bridge.
target_link_libraries(BaseLibEmulator PRIVATE QorEmulatorBridge)
target_link_libraries(BaseIoLibEmulator PRIVATE QorEmulatorBridge)
# The image glue of the driver calls the debug level library's constructor
# and destructor.
target_link_libraries(QorCpuVrDxe PRIVATE DxeDebugPrintLevelLib)

# Library instances of a DXE driver of this package, shared by both images,
# then the diagnostic path (cmake/DiagnosticPath.cmake).
set(QOR_FW_DXE_LIBRARIES
  BaseMemoryLib
  CompilerIntrinsicsLib
  UefiMemoryAllocationLib
  DiagnosticPrintLib
  BaseDebugLibSerialPort
  BasePciCf8Lib
  BasePciLibCf8
  UefiBootServicesTableLib
  UefiRuntimeServicesTableLib
  UefiDriverEntryPoint
  UefiLib)
include(${PROJECT_SOURCE_DIR}/cmake/DiagnosticPath.cmake)
list(APPEND QOR_FW_DXE_LIBRARIES ${QOR_FW_DIAGNOSTIC_LIBRARIES})

# With the hardware bindings, BaseLib with its processor primitives and
# IoLib: X64 for the firmware image, Emulator for the host image.
set(QOR_FW_DXE_LIBRARIES_X64 BaseLib ${QOR_FW_DXE_LIBRARIES} BaseIoLibX64)
set(QOR_FW_DXE_LIBRARIES_EMULATOR BaseLibEmulator ${QOR_FW_DXE_LIBRARIES} BaseIoLibEmulator)

# ---------------------------------------------------------------------------
# Host image: NAME.so, loaded by the emulator with dlopen. The modules'
# objects compiled natively, linked with no host library; the entry point is
# the root the linker keeps everything from, as the PE link names it. The
# bridge functions of EmulatorBridge.h stay undefined and are resolved
# against the emulator that loads the image.
#
#   qor_add_host_image(NAME MODULES driver library...)
# ---------------------------------------------------------------------------
function(qor_add_host_image name)
  cmake_parse_arguments(IMAGE "" "" "MODULES" ${ARGN})
  add_library(${name} MODULE)
  set(libraries)
  foreach(module IN LISTS IMAGE_MODULES)
    get_target_property(type ${module} TYPE)
    if(type STREQUAL "OBJECT_LIBRARY")
      target_sources(${name} PRIVATE $<TARGET_OBJECTS:${module}>)
    else()
      list(APPEND libraries ${module})
    endif()
  endforeach()
  # Library instances call one another both ways (DebugLib and SerialPortLib),
  # so the archives are searched as one group.
  list(JOIN libraries "," group)
  target_link_libraries(${name} PRIVATE "$<LINK_GROUP:RESCAN,${group}>")
  target_link_options(${name} PRIVATE -nostdlib -Wl,--no-undefined-version -Wl,--undefined=_ModuleEntryPoint)
  set_target_properties(${name} PROPERTIES PREFIX "" LINKER_LANGUAGE CXX)
endfunction()

# ---------------------------------------------------------------------------
# Firmware image: NAME.efi, PE32+ EFI boot-service driver for x64. Every
# source of the modules is compiled by clang for the PE target with the
# include directories of its module target (its own folder, its usage
# requirements), and the objects are linked by lld-link.
#
#   qor_add_efi_image(NAME [SUBSYSTEM s] MODULES driver library...)
#
# SUBSYSTEM is lld-link's name of the PE subsystem (default
# efi_boot_service_driver).
# ---------------------------------------------------------------------------
find_program(QOR_CLANGXX NAMES clang++-14 clang++ REQUIRED)
find_program(QOR_LLD_LINK NAMES lld-link-14 lld-link REQUIRED)
find_program(QOR_LLVM_READOBJ NAMES llvm-readobj-14 llvm-readobj REQUIRED)

# Compile flags of the firmware image, tuned for size: -Oz; every function
# and every datum in its own section, so the linker keeps only what is
# referenced; link-time optimisation, so the whole image is optimised as one
# unit (constant arguments folded, unreferenced code dropped across modules).
#
# Every object carries DWARF (-gdwarf-4): debug information changes no
# generated code, so the objects are compiled once and linked twice, into
# the shipped image without it and into its debug companion with it. DWARF
# 4: this clang's COFF writer relocates DWARF 5's references from the line
# tables into .debug_line_str as addresses instead of section offsets, and
# a debugger then finds no file names. The
# compilation directory named in the debug information is the source root,
# whichever folder builds: a reader names a source by its path from there.
set(QOR_EFI_FLAGS
  --target=x86_64-unknown-windows -mno-red-zone -mno-stack-arg-probe -mcmodel=small
  -fno-asynchronous-unwind-tables -fno-unwind-tables -fno-builtin -Oz
  -ffunction-sections -fdata-sections -flto
  -gdwarf-4 "-fdebug-compilation-dir=${PROJECT_SOURCE_DIR}"
  ${QOR_FW_COMMON_FLAGS})

# Sources compiled to native objects instead of bitcode: the memory routines
# the code generator may call on its own. In the link-time unit they would be
# kept whether or not a call to them is ever emitted; as native objects the
# linker drops them unless the generated code calls them.
set(QOR_EFI_NATIVE_SOURCES
  Kit/Library/CompilerIntrinsicsLib/CompilerIntrinsics.cpp)

# Link flags of the firmware image: unreferenced sections dropped and
# identical ones folded; sections aligned to 32 bytes in the file (instead of
# 512) but, as by default, to the 4 KiB page in memory, so every section
# still gets page protections of its own; the read-only data merged into the
# code section, which saves a section header and the padding of a section.
# A fixed header timestamp: every build of the same sources gives the same
# bytes (/Brepro would do the same with a debug directory entry, 32 bytes).
set(QOR_EFI_LINK_FLAGS
  /nologo /entry:_ModuleEntryPoint
  /nodefaultlib /dll /opt:ref /opt:icf /timestamp:0
  /filealign:32 /merge:.rdata=.text)

# The shipped image carries no debug information; its debug companion
# (NAME.debug) is the same link with the DWARF sections and the COFF symbol
# table. The two lay out the same sections at the same RVAs with the same
# bytes; the companion's code section goes on past the shipped one's end
# with the debug directory the linker writes for any link with debug
# information (it names no PDB).
set(QOR_EFI_SHIPPED_LINK_FLAGS /debug:none)
set(QOR_EFI_COMPANION_LINK_FLAGS /debug:dwarf)

function(qor_add_efi_image name)
  cmake_parse_arguments(IMAGE "" "SUBSYSTEM" "MODULES" ${ARGN})
  if(NOT IMAGE_SUBSYSTEM)
    set(IMAGE_SUBSYSTEM efi_boot_service_driver)
  endif()
  set(objects)
  foreach(module IN LISTS IMAGE_MODULES)
    get_target_property(sources ${module} QOR_FW_SOURCES)
    set(includes "$<TARGET_PROPERTY:${module},INCLUDE_DIRECTORIES>")
    set(include_flags "$<$<BOOL:${includes}>:-I$<JOIN:${includes},;-I>>")
    foreach(src IN LISTS sources)
      file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${src})
      string(REPLACE "/" "_" flat "${rel}")
      set(obj "${CMAKE_CURRENT_BINARY_DIR}/efi-obj/${name}/${flat}.obj")
      set(native_flag)
      if(rel IN_LIST QOR_EFI_NATIVE_SOURCES)
        set(native_flag -fno-lto)
      endif()
      add_custom_command(
        OUTPUT ${obj}
        COMMAND ${QOR_CLANGXX} ${QOR_EFI_FLAGS} ${native_flag} "${include_flags}"
                -MD -MF ${obj}.d -c ${src} -o ${obj}
        DEPENDS ${src}
        DEPFILE ${obj}.d
        COMMENT "EFI compile ${rel}"
        COMMAND_EXPAND_LISTS
        VERBATIM)
      list(APPEND objects ${obj})
    endforeach()
  endforeach()
  set(image "${CMAKE_BINARY_DIR}/${name}.efi")
  set(companion "${CMAKE_BINARY_DIR}/${name}.debug")
  add_custom_command(
    OUTPUT ${image}
    COMMAND ${QOR_LLD_LINK} ${QOR_EFI_LINK_FLAGS} ${QOR_EFI_SHIPPED_LINK_FLAGS}
            /subsystem:${IMAGE_SUBSYSTEM} /out:${image} ${objects}
    DEPENDS ${objects}
    COMMENT "EFI link ${name}.efi"
    VERBATIM)
  add_custom_command(
    OUTPUT ${companion}
    COMMAND ${QOR_LLD_LINK} ${QOR_EFI_LINK_FLAGS} ${QOR_EFI_COMPANION_LINK_FLAGS}
            /subsystem:${IMAGE_SUBSYSTEM} /out:${companion} ${objects}
    DEPENDS ${objects}
    COMMENT "EFI link ${name}.debug"
    VERBATIM)
  add_custom_target(${name}Efi ALL DEPENDS ${image} ${companion})
  set_property(GLOBAL PROPERTY QOR_EFI_IMAGE_${name} ${image})
endfunction()
