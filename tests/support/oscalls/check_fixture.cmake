# The checker over a planted tree must fail and print exactly the expected
# findings: calls in code, none from comments, literals, members, other
# namespaces, declarations or the platform folder, and the stale entry.
# Usage: cmake -DCHECKER=<exe> -DROOT=<tree> -DEXPECTED=<file> -P check_fixture.cmake
cmake_policy(VERSION 3.20)
execute_process(COMMAND "${CHECKER}" "${ROOT}" "${ROOT}/allowed.txt"
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 1)
  message(FATAL_ERROR "check_fixture: exit code ${rc}, not 1\n${out}${err}")
endif()
file(READ "${EXPECTED}" want)
if(NOT out STREQUAL want)
  message(FATAL_ERROR "check_fixture: findings differ\n--- got\n${out}--- expected\n${want}")
endif()
