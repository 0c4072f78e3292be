# Cross build for 64-bit Windows with Debian's mingw-w64 (posix thread model,
# needed for std::thread and std::mutex). TVX_WIN_PREFIX names the folder the
# dependencies were built into (scripts/build-windows passes it).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_SYSTEM_VERSION 10.0)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_AR x86_64-w64-mingw32-ar CACHE FILEPATH "")
set(CMAKE_RANLIB x86_64-w64-mingw32-ranlib CACHE FILEPATH "")

set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
if(TVX_WIN_PREFIX)
  list(PREPEND CMAKE_FIND_ROOT_PATH ${TVX_WIN_PREFIX})
  list(APPEND CMAKE_PREFIX_PATH ${TVX_WIN_PREFIX})
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Tests run under Wine; an unset emulator leaves CTest unable to start them.
# Debian keeps wine64 out of PATH, in its own folder.
find_program(TVX_WINE64 NAMES wine64 wine PATHS /usr/lib/wine)
if(TVX_WINE64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${TVX_WINE64})
endif()
