# tvx_subsystem(<name> LIBS ...): the static library tvx_<name> from every .cpp
# of the calling folder. A folder without sources yet gets an empty unit.
function(tvx_subsystem name)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  tvx_optional_filter(srcs)
  if(NOT srcs)
    file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/empty.cpp "// nothing here yet\n")
    set(srcs ${CMAKE_CURRENT_BINARY_DIR}/empty.cpp)
  endif()
  add_library(tvx_${name} STATIC ${srcs})
  target_include_directories(tvx_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(tvx_${name} PUBLIC tvx_optional ${ARG_LIBS})
endfunction()
