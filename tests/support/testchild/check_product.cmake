# Fails when the agent executable holds any of NAMES (the test-only task
# modules and child entries of tvxtestchild). The same search must find every
# name in tvxtestchild, so a search that sees nothing cannot pass.
# Usage: cmake -DAGENT=<exe> -DTEST_CHILD=<exe> -DNAMES="a;b" -P check_product.cmake
cmake_policy(VERSION 3.20)
foreach(v AGENT TEST_CHILD NAMES)
  if(NOT DEFINED ${v})
    message(FATAL_ERROR "check_product: ${v} not given")
  endif()
endforeach()

# Printable runs in the whole file: string literals, type names and the symbol table.
function(tvx_binary_strings exe out)
  file(STRINGS "${exe}" s)
  list(JOIN s "\n" s)
  set(${out} "${s}" PARENT_SCOPE)
endfunction()

tvx_binary_strings("${AGENT}" agent)
tvx_binary_strings("${TEST_CHILD}" child)
set(bad "")
foreach(n ${NAMES})
  string(FIND "${child}" "${n}" c)
  if(c EQUAL -1)
    message(FATAL_ERROR "check_product: '${n}' not found in ${TEST_CHILD}; the search or the name list is wrong")
  endif()
  string(FIND "${agent}" "${n}" a)
  if(NOT a EQUAL -1)
    list(APPEND bad "${n}")
  endif()
endforeach()
if(bad)
  message(FATAL_ERROR "check_product: test-only code in ${AGENT}: ${bad}")
endif()
list(LENGTH NAMES count)
message(STATUS "check_product: none of ${count} test-only names in ${AGENT}")
