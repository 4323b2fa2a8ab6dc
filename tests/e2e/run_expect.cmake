# cmake -DPROGRAM=... [-DEMULATOR=...] [-DARGS=a;b] -DEXPECT_EXIT=N [-DEXPECT_STDERR=text]
#       -P run_expect.cmake
# Runs a program and checks its exit code and, when given, a text in its standard error.
execute_process(COMMAND ${EMULATOR} ${PROGRAM} ${ARGS}
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 120)
if(NOT rc STREQUAL "${EXPECT_EXIT}")
  message(FATAL_ERROR "exit code ${rc}, expected ${EXPECT_EXIT}\nstdout: ${out}\nstderr: ${err}")
endif()
if(DEFINED EXPECT_STDERR)
  string(FIND "${err}" "${EXPECT_STDERR}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "standard error lacks '${EXPECT_STDERR}'\nstderr: ${err}")
  endif()
endif()
message(STATUS "exit code ${rc} as expected")
