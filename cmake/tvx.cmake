# tvx_subsystem(<name> LIBS ...): the static library tvx_<name> from every .cpp
# of the calling folder. A folder without sources yet gets an empty unit.
function(tvx_subsystem name)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT srcs)
    file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/empty.cpp "// nothing here yet\n")
    set(srcs ${CMAKE_CURRENT_BINARY_DIR}/empty.cpp)
  endif()
  add_library(tvx_${name} STATIC ${srcs})
  target_include_directories(tvx_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(tvx_${name} PUBLIC tvx_optional ${ARG_LIBS})
endfunction()

# tvx_extensions(<target> <folder>): adds to <target> the sources of every
# extension below <folder> (its subfolders, at any depth) with the build needs
# their "deps" files name. A deps file holds one need a line ('#' starts a
# comment); scripts/install-deps reads the same files:
#   pkgconfig <module>             a pkg-config module, linked
#   cmake <package> <target>       a CMake package and its imported target, linked
#   target <name>                  a target of this build, linked and built first
#   builds <name>                  a target of this build, built first (a helper program)
#   debian <package>               a Debian package (install-deps installs it)
#   option <NAME> <AUTO|ON|OFF> <text>  the folder is an optional part
#                                  (cmake/optional.cmake); off leaves it out
#   folder <path>                  a tests/, bench/ or tools/ folder or file that needs it
#   provides <plugin|connector> <name>  listed as not built when it is off
#   windows build                  the Windows build has it (cmake/windows.cmake),
#   windows source <pkg>=<version> with this library cross-built by the
#                                  windows-build.sh beside the deps file
#                                  (scripts/build-windows),
#   windows lib <file.a>           linked from its prefix, then
#   windows system <name>          system libraries, and
#   windows define <NAME>          compile definitions
# Sources in a folder without a deps file go with the nearest one above. The
# tests/ folder of a built extension becomes the test executable test_<name>.
function(tvx_extensions target folder)
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${folder}/*.cpp)
  file(GLOB_RECURSE depsfiles CONFIGURE_DEPENDS ${folder}/deps)
  # The folder's own files belong to its library, not to an extension; an
  # extension's tests/ folder is built by tests/CMakeLists.txt.
  list(FILTER srcs EXCLUDE REGEX "^${folder}/[^/]+$")
  list(FILTER srcs EXCLUDE REGEX "/tests/")
  list(FILTER depsfiles EXCLUDE REGEX "^${folder}/[^/]+$")
  set(libs "")
  set(deps "")
  foreach(df ${depsfiles})
    get_filename_component(dir ${df} DIRECTORY)
    file(STRINGS ${df} lines)
    set(enabled ON)
    set(needs "")
    foreach(line ${lines})
      string(REGEX REPLACE "#.*" "" line "${line}")
      string(STRIP "${line}" line)
      if(line STREQUAL "")
        continue()
      endif()
      string(REGEX MATCHALL "[^ \t]+" words "${line}")
      list(GET words 0 key)
      list(LENGTH words n)
      if(key MATCHES "^(pkgconfig|cmake|target|builds)$")
        list(APPEND needs "${line}")
      elseif(NOT key MATCHES "^(debian|option|folder|provides|windows)$")
        message(FATAL_ERROR "${df}: unknown build need '${line}'")
      endif()
    endforeach()
    tvx_optional_part(${df} enabled)
    if(NOT enabled)
      list(FILTER srcs EXCLUDE REGEX "^${dir}/")
      message(STATUS "${target}: ${dir} switched off")
      continue()
    endif()
    if(IS_DIRECTORY ${dir}/tests)
      set_property(GLOBAL APPEND PROPERTY TVX_EXTENSION_TEST_DIRS ${dir}/tests)
    endif()
    foreach(line ${needs})
      string(REGEX MATCHALL "[^ \t]+" words "${line}")
      list(GET words 0 key)
      list(GET words 1 what)
      if(key STREQUAL "pkgconfig")
        string(MAKE_C_IDENTIFIER "TVX_PC_${what}" prefix)
        if(NOT TARGET PkgConfig::${prefix})
          pkg_check_modules(${prefix} REQUIRED IMPORTED_TARGET GLOBAL ${what})
        endif()
        list(APPEND libs PkgConfig::${prefix})
      elseif(key STREQUAL "cmake")
        list(GET words 2 imported)
        find_package(${what} REQUIRED)
        list(APPEND libs ${imported})
      elseif(key STREQUAL "target")
        list(APPEND libs ${what})
        list(APPEND deps ${what})
      else()
        list(APPEND deps ${what})
      endif()
    endforeach()
  endforeach()
  target_sources(${target} PRIVATE ${srcs})
  if(libs)
    list(REMOVE_DUPLICATES libs)
    target_link_libraries(${target} PUBLIC ${libs})
  endif()
  foreach(d ${deps})
    add_dependencies(${target} ${d})
  endforeach()
endfunction()
