# `make run` builds only what it runs: nothing that goes into the two
# programs is a test, a test helper or a benchmark, and the run's set-up
# and build ask for neither the test packages nor every target.
#   cmake -DSOURCE_DIR=... -DBINARY_DIR=... -DNINJA=... -P run_targets_check.cmake
execute_process(COMMAND ${NINJA} -C ${BINARY_DIR} -t inputs corvid corvid-sidecar
                OUTPUT_VARIABLE inputs RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "ninja -t inputs failed (${status})")
endif()
string(REPLACE "\n" ";" inputs "${inputs}")
set(test_inputs "")
foreach(input IN LISTS inputs)
  if(input MATCHES "(_test|_bench|bench_|/testing/|gtest|gmock)[^/]*$")
    list(APPEND test_inputs "${input}")
  endif()
endforeach()
if(test_inputs)
  list(JOIN test_inputs "\n  " shown)
  message(FATAL_ERROR "the programs are built from test or benchmark code:\n  ${shown}")
endif()

execute_process(COMMAND make -n -C ${SOURCE_DIR} run
                OUTPUT_VARIABLE plan RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "make -n run failed (${status})")
endif()
if(plan MATCHES "setup\\.sh --test")
  message(FATAL_ERROR "make run sets up for the tests:\n${plan}")
endif()
string(REGEX MATCHALL "cmake --build[^\n]*" builds "${plan}")
foreach(build IN LISTS builds)
  if(NOT build MATCHES "--target corvid corvid-sidecar$")
    message(FATAL_ERROR "make run builds more than the programs: ${build}")
  endif()
endforeach()
if(NOT builds)
  message(FATAL_ERROR "make run builds nothing:\n${plan}")
endif()
