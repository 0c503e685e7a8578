# Runs the probe and checks its exit status and standard error.
# EMULATOR runs a cross-built probe (Wine for the Windows build).
execute_process(COMMAND ${EMULATOR} ${PROBE} ${PATTERN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc STREQUAL EXPECT_RC)
  message(FATAL_ERROR "exit status ${rc}, expected ${EXPECT_RC}; stderr: ${err}")
endif()
if(NOT err MATCHES "${EXPECT_ERR}")
  message(FATAL_ERROR "stderr does not match '${EXPECT_ERR}': '${err}'")
endif()
string(REGEX MATCHALL "\n" lines "${err}")
list(LENGTH lines count)
if(count GREATER 1)
  message(FATAL_ERROR "expected at most one line on stderr, got: '${err}'")
endif()
