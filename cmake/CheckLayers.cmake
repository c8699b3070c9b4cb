# The layers as the build states them, checked (cmake -P, run by ctest):
# LAYERS is a file of lines "MODULE|FOLDER|INCLUDE;INCLUDE;..." with each
# firmware module's include directories as its target computes them. A
# module sees the kit's and the package's public headers, its own folder
# and the Include/ folders of modules it links; never another module's
# folder, and the emulator bridge only when it is an emulator binding.
file(STRINGS "${LAYERS}" lines)
set(errors "")
set(count 0)
foreach(line IN LISTS lines)
  string(REPLACE "|" ";" fields "${line}")
  list(GET fields 0 module)
  list(GET fields 1 folder)
  list(LENGTH fields n)
  set(includes "")
  if(n GREATER 2)
    list(SUBLIST fields 2 -1 includes)
  endif()
  math(EXPR count "${count} + 1")
  foreach(dir IN LISTS includes)
    if(dir STREQUAL "${SOURCE}/Kit/Include" OR dir STREQUAL "${SOURCE}/Include"
       OR dir STREQUAL folder OR dir STREQUAL "${folder}/Include")
      continue()
    endif()
    if(dir STREQUAL "${SOURCE}/Kit/EmulatorBridge")
      if(NOT module MATCHES "Emulator$")
        string(APPEND errors "${module} sees the emulator bridge (${dir})\n")
      endif()
      continue()
    endif()
    if(dir MATCHES "/Include$")
      continue()  # another module's public folder, through a link
    endif()
    string(APPEND errors "${module} sees ${dir}, which is not its own folder nor a public one\n")
  endforeach()
endforeach()
if(count EQUAL 0)
  message(FATAL_ERROR "no firmware module in ${LAYERS}")
endif()
if(errors)
  message(FATAL_ERROR "layer violations:\n${errors}")
endif()
message(STATUS "${count} firmware modules keep to their layers")
