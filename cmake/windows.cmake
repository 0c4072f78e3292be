# The Windows cross build (cmake/mingw-w64.cmake): libcorva as a DLL and the
# sources that are portable today, with their tests, which CTest runs under
# Wine. The rest of the agent still calls POSIX directly and is not built here.
option(TVX_BUILD_TESTS "Build the test suite" ON)

add_compile_options(-Wall -Wextra)
# windows.h defines min/max and ERROR unless told not to.
add_compile_definitions(NOMINMAX WIN32_LEAN_AND_MEAN NOGDI _WIN32_WINNT=0x0A00 FMT_HEADER_ONLY)
# One self-contained folder: no MinGW runtime DLLs to ship or find.
add_link_options(-static)

set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
set(CMAKE_LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)

set(OPENSSL_USE_STATIC_LIBS TRUE)
find_package(OpenSSL REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(Threads REQUIRED)

add_subdirectory(corva)
# The library's own contract: exactly its exported functions, nothing else.
target_link_options(corva PRIVATE -Wl,--exclude-all-symbols)

# Header-only in this build: nlohmann-json, toml++, fmt, cppzmq (all from the
# dependency prefix's include folder, found through the toolchain's root).
find_path(TVX_WIN_INCLUDE nlohmann/json.hpp REQUIRED)

set(TVX_WIN_CORE
  src/base/sqlite.cpp
  src/base/text.cpp
  src/base/utf8.cpp
  src/config/errors.cpp
  src/config/jsonconv.cpp
  src/config/fntrail.cpp
  src/config/plat.cpp
  src/config/prefreader.cpp
  src/config/prefschema.cpp
  src/config/safetext.cpp
  src/textscan/hitenvelope.cpp)
add_library(tvx_wincore STATIC ${TVX_WIN_CORE})
target_include_directories(tvx_wincore PUBLIC ${CMAKE_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/generated
  ${CMAKE_SOURCE_DIR}/corva/include
  ${TVX_WIN_INCLUDE})
target_link_libraries(tvx_wincore PUBLIC OpenSSL::Crypto SQLite::SQLite3 Threads::Threads ws2_32 crypt32 bcrypt)
add_dependencies(tvx_wincore tvx_buildinfo_gen)

if(TVX_BUILD_TESTS)
  enable_testing()
  find_package(GTest REQUIRED)
  include(GoogleTest)
  # One test executable per area from the listed files of tests/<area>.
  function(tvx_win_test area)
    list(TRANSFORM ARGN PREPEND ${CMAKE_SOURCE_DIR}/tests/${area}/)
    add_executable(test_${area} ${ARGN})
    target_include_directories(test_${area} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
    target_compile_definitions(test_${area} PRIVATE
      TVX_BIN_DIR="${CMAKE_BINARY_DIR}/bin"
      TVX_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
      TVX_FIXTURES_DIR="${CMAKE_SOURCE_DIR}/tests/fixtures")
    target_link_libraries(test_${area} PRIVATE tvx_wincore GTest::gtest GTest::gtest_main GTest::gmock)
    # Tests are listed when CTest runs, under Wine in the prefix that
    # scripts/test prepares, never during the build.
    gtest_discover_tests(test_${area} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 180
      PROPERTIES TIMEOUT 300)
  endfunction()
  # The suites that are portable today. Not yet here, since they need POSIX
  # through safefs, logging, child processes or sockets: the rest of config
  # (safefs, logging, foldersconfigs), cnc (wire, curve, outbox, job store,
  # temporary space, ...), and every scanning, startup and SQL suite.
  tvx_win_test(base corvafunctions_test.cpp sqlite_test.cpp text_test.cpp utf8_test.cpp)
  tvx_win_test(corva contract_test.cpp filetype_test.cpp scan_test.cpp)
  tvx_win_test(config fntrail_test.cpp plat_test.cpp safetext_test.cpp prefschema_test.cpp prefreader_test.cpp)
  tvx_win_test(cnc jsonconv_test.cpp)
  tvx_win_test(textscan hitenvelope_test.cpp)
  add_dependencies(test_corva corva)
  find_program(TVX_OBJDUMP NAMES x86_64-w64-mingw32-objdump REQUIRED)
  add_test(NAME CorvaDll.ExportsExactlyTheContract
    COMMAND ${CMAKE_COMMAND} -DOBJDUMP=${TVX_OBJDUMP} -DDLL=$<TARGET_FILE:corva>
      -DMAP=${CMAKE_SOURCE_DIR}/corva/corva.map -P ${CMAKE_SOURCE_DIR}/cmake/checkexports.cmake)
  gtest_discover_tests(test_corva TEST_PREFIX "sse2." DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 180
    PROPERTIES TIMEOUT 300 ENVIRONMENT "CORVA_SCAN_IMPL=sse2")
endif()
