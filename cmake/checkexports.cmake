# cmake -DOBJDUMP=... -DDLL=... -DMAP=... -P checkexports.cmake
# Fails unless the DLL's export table holds exactly the global names of the
# version script the Linux build links with.
execute_process(COMMAND ${OBJDUMP} -p ${DLL} OUTPUT_VARIABLE dump RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "objdump failed on ${DLL}")
endif()
string(REGEX MATCH "\\[Ordinal/Name Pointer\\] Table\n([^\n]+\n)+" table "${dump}")
string(REGEX MATCHALL "\\[ *[0-9]+\\] [A-Za-z_][A-Za-z0-9_]*" exported "${table}")
list(TRANSFORM exported REPLACE "^.* " "")
list(SORT exported)

file(READ ${MAP} map)
string(REGEX MATCH "global:[^}]*local:" global "${map}")
string(REGEX REPLACE "(global|local):" "" global "${global}")
string(REGEX MATCHALL "[A-Za-z_][A-Za-z0-9_]*" wanted "${global}")
list(SORT wanted)

if(NOT wanted OR NOT exported STREQUAL wanted)
  message(FATAL_ERROR "exports: ${exported}\nwanted: ${wanted}")
endif()
message(STATUS "exports match: ${exported}")
