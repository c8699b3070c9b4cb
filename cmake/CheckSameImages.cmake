# The shipped firmware images are a function of the sources alone (cmake -P,
# run by ctest): the images are built again in another build folder and
# every one must equal, byte for byte, the one of the build that runs the
# test. SOURCE is the source root, REFERENCE the build folder of the images
# to compare, FOLDER the other build folder, IMAGES the image files and
# TARGETS the targets that build them, COMPILER the host C++ compiler.
file(REMOVE_RECURSE "${FOLDER}")
execute_process(
  COMMAND ${CMAKE_COMMAND} -S "${SOURCE}" -B "${FOLDER}" -G Ninja
          -DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_COMPILER=${COMPILER}" -DQOR_FIRMWARE_ONLY=ON
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "configure of ${FOLDER} failed:\n${out}")
endif()
execute_process(
  COMMAND ${CMAKE_COMMAND} --build "${FOLDER}" -j 2 --target ${TARGETS}
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "build in ${FOLDER} failed:\n${out}")
endif()
set(differ "")
foreach(image IN LISTS IMAGES)
  execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files "${REFERENCE}/${image}" "${FOLDER}/${image}"
                  RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    string(APPEND differ " ${image}")
  endif()
endforeach()
if(differ)
  message(FATAL_ERROR "built in ${FOLDER}, these images differ from ${REFERENCE}'s:${differ}")
endif()
file(REMOVE_RECURSE "${FOLDER}")
list(LENGTH IMAGES count)
message(STATUS "${count} images have the same bytes when built in another folder")
