# Checks that the C++ of common/, app/ and sidecar/ is as .clang-format lays
# it out; run by CTest as
#   cmake -DSOURCE_DIR=<top of the tree> -DCLANG_FORMAT=<clang-format> -P format_check.cmake
# and fails naming each file that clang-format would change. To lay a file
# out: clang-format -i FILE.

cmake_minimum_required(VERSION 3.25)

if(NOT SOURCE_DIR OR NOT CLANG_FORMAT)
  message(FATAL_ERROR "format_check: SOURCE_DIR and CLANG_FORMAT must be set")
endif()

include(${CMAKE_CURRENT_LIST_DIR}/cxx_sources.cmake)
corvid_cxx_sources(sources ${SOURCE_DIR})

# One run over every file; clang-format names each place it would change
# as "FILE:LINE:COL: error: code should be clang-formatted".
execute_process(COMMAND ${CLANG_FORMAT} --style=file --dry-run -Werror ${sources}
                WORKING_DIRECTORY ${SOURCE_DIR} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
set(unformatted "")
if(NOT rc EQUAL 0)
  string(REGEX MATCHALL "[^\n]+:[0-9]+:[0-9]+: (error|warning): code should be clang-formatted" places "${out}")
  foreach(place IN LISTS places)
    string(REGEX REPLACE ":[0-9]+:[0-9]+: .*$" "" file "${place}")
    list(APPEND unformatted ${file})
  endforeach()
  list(REMOVE_DUPLICATES unformatted)
  if(NOT unformatted)
    message(FATAL_ERROR "clang-format failed:\n${out}")
  endif()
endif()

list(LENGTH sources checked)
if(unformatted)
  list(JOIN unformatted "\n" text)
  message(NOTICE "${text}")
  list(LENGTH unformatted count)
  message(FATAL_ERROR "${count} of ${checked} files are not laid out as .clang-format says (above); clang-format -i FILE lays one out")
endif()
message(STATUS "${checked} files are laid out as .clang-format says")
