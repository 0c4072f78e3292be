# The Windows cross build (cmake/mingw-w64.cmake): libcorva as a DLL, the
# platform layer, the agent's core and tarvexagent.exe, with their tests,
# which CTest runs under Wine.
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

# The agent's core: configuration, logging, the wire, the envelope, the
# job-state store, temporary space and the outbox, over the platform layer.
set(TVX_WIN_CORE
  src/base/sqlite.cpp
  src/base/text.cpp
  src/base/utf8.cpp
  src/config/errors.cpp
  src/config/foldersconfigs.cpp
  src/config/jsonconv.cpp
  src/config/fntrail.cpp
  src/config/logging.cpp
  src/config/plat.cpp
  src/config/prefreader.cpp
  src/config/prefschema.cpp
  src/config/safetext.cpp
  src/config/spinlog.cpp
  src/cnc/curve.cpp
  src/cnc/jobstore.cpp
  src/cnc/jobtable.cpp
  src/cnc/messagesender.cpp
  src/cnc/outbox.cpp
  src/cnc/outbox_handoff.cpp
  src/cnc/outbox_orphans.cpp
  src/cnc/outbox_transport.cpp
  src/cnc/outboxfile.cpp
  src/cnc/outboxpolicy.cpp
  src/cnc/wire.cpp
  src/textscan/hitenvelope.cpp
  src/textscan/textscanner.cpp
  src/textscan/corvabinding.cpp)
find_package(ZeroMQ REQUIRED)
set(TVX_ERRORS_LIB tvx_wincore)
add_subdirectory(src/platform)
add_library(tvx_wincore STATIC ${TVX_WIN_CORE})
target_include_directories(tvx_wincore PUBLIC ${CMAKE_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/generated
  ${CMAKE_SOURCE_DIR}/corva/include
  ${TVX_WIN_INCLUDE})
target_compile_definitions(tvx_wincore PUBLIC ZMQ_STATIC)
target_link_libraries(tvx_wincore PUBLIC tvx_platform libzmq-static SQLite::SQLite3 OpenSSL::Crypto
  Threads::Threads ws2_32 iphlpapi crypt32 bcrypt)
add_dependencies(tvx_wincore tvx_buildinfo_gen)

# tarvexagent.exe: the command loop, its job table, store and job processes.
# Not in this Windows build: the database connectors; their jobs end as not
# built. Every optional part is off here, and every connector is listed as
# not built: the header comes from the deps files, as in the Linux build.
find_package(PkgConfig QUIET)
include(cmake/optional.cmake)
# The extensions this build has are those whose deps file says "windows
# build" (cmake/tvx.cmake): their sources, prefix libraries, system libraries
# and definitions are gathered here, and an optional one is on. Every other
# part is off, every other connector is listed as not built.
set(TVX_WIN_CONNECTORS "")
set(TVX_WIN_EXT_SRCS "")
set(TVX_WIN_EXT_LIBS "")
set(TVX_WIN_EXT_SYSLIBS "")
set(TVX_WIN_EXT_DEFS "")
file(GLOB_RECURSE TVX_win_deps ${CMAKE_SOURCE_DIR}/src/*/deps)
foreach(df ${TVX_win_deps})
  file(STRINGS ${df} wlines REGEX "^windows ")
  set(wbuilt OFF)
  foreach(w ${wlines})
    string(REGEX MATCHALL "[^ \t]+" words "${w}")
    list(GET words 1 sub)
    list(LENGTH words n)
    if(sub STREQUAL "build")
      set(wbuilt ON)
    elseif(n GREATER 2)
      list(GET words 2 what)
      if(sub STREQUAL "lib")
        find_library(TVX_WIN_LIB_${what} NAMES ${what} REQUIRED)
        list(APPEND TVX_WIN_EXT_LIBS ${TVX_WIN_LIB_${what}})
      elseif(sub STREQUAL "system")
        list(APPEND TVX_WIN_EXT_SYSLIBS ${what})
      elseif(sub STREQUAL "define")
        list(APPEND TVX_WIN_EXT_DEFS ${what})
      endif()
    endif()
  endforeach()
  get_filename_component(wdir ${df} DIRECTORY)
  if(wbuilt)
    file(GLOB wsrcs ${wdir}/*.cpp)
    list(APPEND TVX_WIN_EXT_SRCS ${wsrcs})
    get_filename_component(wname ${wdir} NAME)
    list(APPEND TVX_WIN_CONNECTORS ${wname})
  endif()
  file(STRINGS ${df} opt REGEX "^option ")
  if(opt)
    string(REGEX MATCH "^option ([A-Z0-9_]+)" _ "${opt}")
    set(${CMAKE_MATCH_1} ${wbuilt})
  endif()
  tvx_optional_part(${df} _)
endforeach()
get_property(TVX_win_off GLOBAL PROPERTY TVX_NOT_BUILT_connector)
file(GLOB TVX_win_connectors LIST_DIRECTORIES true ${CMAKE_SOURCE_DIR}/src/sqlscan/connectors/*)
foreach(d ${TVX_win_connectors})
  get_filename_component(n ${d} NAME)
  if(IS_DIRECTORY ${d} AND NOT n IN_LIST TVX_win_off AND NOT n IN_LIST TVX_WIN_CONNECTORS)
    set_property(GLOBAL APPEND PROPERTY TVX_NOT_BUILT_connector ${n})
  endif()
endforeach()
tvx_optional_header()
set(TVX_WIN_OPTIONAL ${CMAKE_BINARY_DIR}/generated/optional)
set(TVX_WIN_AGENT
  src/cnc/cncagent.cpp
  src/cnc/childproc.cpp
  src/cnc/dummymod.cpp
  src/cnc/eventlog.cpp
  src/cnc/ipc.cpp
  src/cnc/jobchild.cpp
  src/cnc/jobprocess.cpp
  src/cnc/proccontrol.cpp
  src/cnc/taskmodule.cpp
  src/cnc/tempmgr.cpp
  src/startup/agentservice.cpp
  src/startup/buildinfo.cpp
  src/startup/cncloop.cpp
  src/startup/instancelock.cpp
  src/startup/startup.cpp
  src/sqlscan/commandjob.cpp
  src/sqlscan/connectorregistry.cpp
  # The database job: its driver, the ODBC layer (the system's driver
  # manager), the file scan's path reporter it reports through, and the
  # extensions of this build (TVX_WIN_CONNECTORS).
  src/fsscan/pathreporter.cpp
  src/sqlscan/connector.cpp
  src/sqlscan/databasefiles.cpp
  src/sqlscan/diagcommands.cpp
  src/sqlscan/driver.cpp
  src/sqlscan/odbc.cpp
  src/sqlscan/reconnect.cpp
  src/sqlscan/rowscan.cpp
  src/sqlscan/sqlscanmodule.cpp
  src/sqlscan/tablepolicy.cpp
  ${TVX_WIN_EXT_SRCS})
add_library(tvx_winagent STATIC ${TVX_WIN_AGENT})
target_include_directories(tvx_winagent PUBLIC ${TVX_WIN_OPTIONAL})
target_link_libraries(tvx_winagent PUBLIC tvx_wincore psapi)
# The extensions' static libraries from the prefix, then OpenSSL, which they
# may use, then the system's libraries.
target_compile_definitions(tvx_winagent PUBLIC ${TVX_WIN_EXT_DEFS})
list(REMOVE_DUPLICATES TVX_WIN_EXT_SYSLIBS)
target_link_libraries(tvx_winagent PUBLIC odbc32 ${TVX_WIN_EXT_LIBS} OpenSSL::SSL OpenSSL::Crypto
  ${TVX_WIN_EXT_SYSLIBS} crypt32 bcrypt ws2_32 shell32 advapi32)

# The file-system job: the walk, the engine, the scan agent, the walker
# supervisor and the content plugins whose readers cross-build (archives, the
# office packages, RTF, DBF). PDF, mail (mailboxes, Outlook messages and
# stores) and legacy spreadsheets stay off: their libraries are not cross-built.
# The readers are the static libraries of the dependency prefix.
foreach(l bz2 lzma zstd zip archive_static pugixml)
  find_library(TVX_LIB_${l} NAMES lib${l}.a REQUIRED)
endforeach()
find_library(TVX_LIB_z NAMES libz.a REQUIRED)
file(GLOB TVX_WIN_FS ${CMAKE_SOURCE_DIR}/src/fsscan/*.cpp ${CMAKE_SOURCE_DIR}/src/plugins/*.cpp)
# Every plugin folder but those of the parts switched off above.
file(GLOB_RECURSE TVX_win_plugin_srcs ${CMAKE_SOURCE_DIR}/src/plugins/*.cpp)
list(FILTER TVX_win_plugin_srcs EXCLUDE REGEX "/tests/")
file(GLOB_RECURSE TVX_win_plugin_deps ${CMAKE_SOURCE_DIR}/src/plugins/deps)
foreach(df ${TVX_win_plugin_deps})
  tvx_optional_part(${df} part_on)
  if(NOT part_on)
    get_filename_component(dir ${df} DIRECTORY)
    list(FILTER TVX_win_plugin_srcs EXCLUDE REGEX "^${dir}/")
  endif()
endforeach()
list(APPEND TVX_WIN_FS ${TVX_win_plugin_srcs})
list(REMOVE_DUPLICATES TVX_WIN_FS)
# The path reporter is the agent's already (the database jobs report through it).
list(FILTER TVX_WIN_FS EXCLUDE REGEX "/src/fsscan/pathreporter\\.cpp$")
add_library(tvx_winfs STATIC ${TVX_WIN_FS})
# Static readers: no DLL import declarations.
target_compile_definitions(tvx_winfs PUBLIC LIBARCHIVE_STATIC ZIP_STATIC LZMA_API_STATIC)
target_include_directories(tvx_winfs PUBLIC ${TVX_WIN_OPTIONAL})
# The agent's library comes with it where it is linked (tvx_winagent).
target_link_libraries(tvx_winfs PUBLIC tvx_wincore ${TVX_LIB_archive_static} ${TVX_LIB_zip}
  ${TVX_LIB_pugixml} ${TVX_LIB_zstd} ${TVX_LIB_lzma} ${TVX_LIB_bz2} ${TVX_LIB_z} bcrypt)

# The shadow-copy tool, where the file scan looks for it (named after the
# Windows release and processor it is for).
add_executable(tvss tools/tvss/tvss.cpp)
target_link_libraries(tvss PRIVATE tvx_platform)
set_target_properties(tvss PROPERTIES OUTPUT_NAME tvss_SHINY_AMD64
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin/ext-plugins/vss)
# The event log's message table, inside the executable (registered as the
# message file of the service's event source).
find_program(TVX_WINDMC NAMES x86_64-w64-mingw32-windmc REQUIRED)
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/generated/eventlog.rc
  COMMAND ${TVX_WINDMC} -r ${CMAKE_BINARY_DIR}/generated -h ${CMAKE_BINARY_DIR}/generated
    ${CMAKE_SOURCE_DIR}/src/platform/win/eventlog.mc
  DEPENDS ${CMAKE_SOURCE_DIR}/src/platform/win/eventlog.mc)
add_executable(tarvexagent src/startup/main.cpp ${CMAKE_BINARY_DIR}/generated/eventlog.rc)
# The job and scan modules register themselves: every object goes in.
target_link_libraries(tarvexagent PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,tvx_winagent>"
  "$<LINK_LIBRARY:WHOLE_ARCHIVE,tvx_winfs>")
add_dependencies(tarvexagent corva)

if(TVX_BUILD_TESTS)
  enable_testing()
  find_package(GTest REQUIRED)
  include(GoogleTest)
  # The agent's child entries plus the test-only modules and the spawn tests' tool.
  add_executable(tvxtestchild tests/support/testchild/testchild.cpp)
  target_include_directories(tvxtestchild PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(tvxtestchild PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,tvx_winagent>")
  # One test executable per area from the listed files of tests/<area>.
  # NO_DISCOVERY: built only, run by a script test.
  function(tvx_win_test area)
    cmake_parse_arguments(PARSE_ARGV 1 W "NO_DISCOVERY" "" "")
    set(files ${W_UNPARSED_ARGUMENTS})
    list(TRANSFORM files PREPEND ${CMAKE_SOURCE_DIR}/tests/${area}/)
    add_executable(test_${area} ${files})
    target_include_directories(test_${area} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
    target_compile_definitions(test_${area} PRIVATE
      TVX_BIN_DIR="${CMAKE_BINARY_DIR}/bin"
      TVX_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
      TVX_FIXTURES_DIR="${CMAKE_SOURCE_DIR}/tests/fixtures"
      TVX_AGENT_EXE="$<TARGET_FILE:tarvexagent>"
      TVX_TEST_CHILD_EXE="$<TARGET_FILE:tvxtestchild>")
    # Whole, as in the agent: connectors, task modules and plugins declare themselves.
    target_link_libraries(test_${area} PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,tvx_winagent>"
      "$<LINK_LIBRARY:WHOLE_ARCHIVE,tvx_winfs>" GTest::gtest GTest::gtest_main GTest::gmock)
    add_dependencies(test_${area} tarvexagent tvxtestchild)
    if(W_NO_DISCOVERY)
      return()
    endif()
    # Tests are listed when CTest runs, under Wine in the prefix that
    # scripts/test prepares, never during the build.
    gtest_discover_tests(test_${area} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 180
      PROPERTIES TIMEOUT 300)
  endfunction()
  # The suites of what is built here. Not yet: those that need POSIX modes
  # (folder set-up, the POSIX rule of the folder walk), and every scanning,
  # startup and SQL suite.
  tvx_win_test(base corvafunctions_test.cpp sqlite_test.cpp text_test.cpp utf8_test.cpp)
  tvx_win_test(corva contract_test.cpp filetype_test.cpp scan_test.cpp)
  tvx_win_test(config fntrail_test.cpp plat_test.cpp safetext_test.cpp prefschema_test.cpp prefreader_test.cpp
    logging_test.cpp spinlog_test.cpp)
  tvx_win_test(cnc jsonconv_test.cpp wire_test.cpp jobstore_test.cpp jobtable_test.cpp curve_test.cpp
    tempmgr_test.cpp)
  tvx_win_test(platform paths_test.cpp safefs_portable_test.cpp system_test.cpp
    fileread_portable_test.cpp threadslot_test.cpp)
  add_dependencies(test_platform corva)
  tvx_win_test(textscan hitenvelope_test.cpp)
  # The file scan: the path reporter, the text blocks, the walk with the
  # engine and the archive plugins over a tree made here. The walk, engine
  # and file-information suites of the Linux build stay there: they make
  # FIFOs, sockets, devices and links, and change owners and modes.
  tvx_win_test(fsscan pathreporter_test.cpp textblock_test.cpp)
  tvx_win_test(plugins_archive walk_and_scan_test.cpp archive_plugins_test.cpp)
  add_dependencies(test_fsscan corva)
  add_dependencies(test_plugins_archive corva)
  # The database driver in this process: SQLite files, Access without a
  # driver; the SQL Server rules and discovery against a scripted browser.
  tvx_win_test(sqlscan sqlscan_test.cpp sqlserver_test.cpp)
  add_dependencies(test_sqlscan corva)
  # The PostgreSQL client against a Linux server (scripts/test --windows
  # builds its helper in build/ and names it here).
  tvx_win_test(windows pgclient_test.cpp NO_DISCOVERY)
  add_dependencies(test_windows corva)
  if(TVX_NATIVE_PGSERVE AND TVX_WINE64)
    add_test(NAME WinPostgres.ClientAgainstTheLinuxServer
      COMMAND bash ${CMAKE_SOURCE_DIR}/tests/windows/pg_from_wine.sh ${TVX_NATIVE_PGSERVE}
        ${TVX_WINE64} $<TARGET_FILE:test_windows>)
    set_tests_properties(WinPostgres.ClientAgainstTheLinuxServer PROPERTIES TIMEOUT 180)
  endif()
  # Shadow copies: the set-up's steps, and the real tool beside the tests.
  # One CTest entry: some cases move the tool aside for a while.
  add_executable(test_vss tests/vss/vss_test.cpp src/fsscan/vss.cpp)
  target_include_directories(test_vss PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(test_vss PRIVATE tvx_winagent GTest::gtest GTest::gtest_main)
  add_dependencies(test_vss tvss tarvexagent)
  add_test(NAME VssSetup COMMAND test_vss)
  # It takes the shipped tool away for a while and plants others beside it:
  # nothing else may read that folder meanwhile.
  set_tests_properties(VssSetup PROPERTIES RESOURCE_LOCK tvx_vss_folder)
  set_tests_properties(VssSetup PROPERTIES TIMEOUT 120)
  add_dependencies(test_corva corva)
  # Child processes, job objects and the channels between processes.
  target_sources(test_platform PRIVATE tests/platform/process_test.cpp)
  target_sources(test_cnc PRIVATE tests/cnc/proccontrol_test.cpp tests/cnc/outbox_test.cpp
    tests/cnc/outboxhandoff_test.cpp tests/cnc/outboxorphans_test.cpp tests/cnc/outboxpolicy_test.cpp)
  tvx_win_test(jobproc ipc_test.cpp jobprocess_test.cpp)
  # The agent under Wine against the native collector (scripts/test --windows
  # builds it in build/ and names it here).
  if(TVX_NATIVE_COLLECTOR AND TVX_WINE64)
    add_test(NAME WinAgent.CommandLoopAgainstTheLinuxCollector
      COMMAND bash ${CMAKE_SOURCE_DIR}/tests/windows/agent_loop.sh ${TVX_NATIVE_COLLECTOR}
        ${TVX_WINE64} $<TARGET_FILE:tarvexagent>)
    set_tests_properties(WinAgent.CommandLoopAgainstTheLinuxCollector PROPERTIES TIMEOUT 180)
    # A file job over plain text, zip, 7z and tar.gz, end to end.
    add_test(NAME WinAgent.FileJobAgainstTheLinuxCollector
      COMMAND bash ${CMAKE_SOURCE_DIR}/tests/windows/fs_job.sh ${TVX_NATIVE_COLLECTOR}
        ${TVX_WINE64} $<TARGET_FILE:tarvexagent> ${CMAKE_SOURCE_DIR}/tests/fixtures/winjob)
    set_tests_properties(WinAgent.FileJobAgainstTheLinuxCollector PROPERTIES TIMEOUT 240)
    add_test(NAME WinAgent.SqlJobAgainstTheLinuxCollector
      COMMAND bash ${CMAKE_SOURCE_DIR}/tests/windows/sql_job.sh ${TVX_NATIVE_COLLECTOR}
        ${TVX_WINE64} $<TARGET_FILE:tarvexagent>)
    set_tests_properties(WinAgent.SqlJobAgainstTheLinuxCollector PROPERTIES TIMEOUT 180)
    # The service in a Wine prefix of its own: its wineserver is ended at the
    # end of the test without touching the other tests' one.
    add_test(NAME WinService.InstallStartStopRemove
      COMMAND bash ${CMAKE_SOURCE_DIR}/tests/windows/service.sh ${TVX_NATIVE_COLLECTOR}
        ${TVX_WINE64} ${CMAKE_BINARY_DIR}/wineprefix-service $<TARGET_FILE_DIR:tarvexagent>)
    set_tests_properties(WinService.InstallStartStopRemove PROPERTIES TIMEOUT 240)
  endif()
  # The trace ring across processes: a helper writes, the agent prints.
  add_executable(spinlog_writer tests/support/spinlog_writer.cpp)
  target_link_libraries(spinlog_writer PRIVATE tvx_wincore)
  if(TVX_WINE64)
    add_test(NAME WinAgent.SpinlogPrintsAnotherProcesssRing
      COMMAND bash ${CMAKE_SOURCE_DIR}/tests/windows/spinlog.sh ${TVX_WINE64}
        $<TARGET_FILE:tarvexagent> $<TARGET_FILE:spinlog_writer>)
    # One ring named "agent" for the whole machine's session.
    set_tests_properties(WinAgent.SpinlogPrintsAnotherProcesssRing PROPERTIES TIMEOUT 120
      RESOURCE_LOCK spinlog_agent)
  endif()
  if(TVX_WINE64)
    add_test(NAME WinPackage.UnpacksAndRuns
      COMMAND bash ${CMAKE_SOURCE_DIR}/tests/windows/package.sh ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}
        ${TVX_WINE64})
    set_tests_properties(WinPackage.UnpacksAndRuns PROPERTIES TIMEOUT 120 RESOURCE_LOCK tvx_vss_folder)
  endif()
  add_test(NAME WinAgent.DbtypesListsTheConnectorsBuilt COMMAND tarvexagent dbtypes)
  set_tests_properties(WinAgent.DbtypesListsTheConnectorsBuilt PROPERTIES
    PASS_REGULAR_EXPRESSION "Available database types:\nsqlserver +: Ok\npostgresql +: Ok\nmongo +: Ok\naccess +: Ok\nsqlite +: Ok\nmysql +: N/A: not built\noracle +: N/A: not built\n$")
  add_test(NAME WinAgent.UsageNamesTheCommands COMMAND tarvexagent help)
  set_tests_properties(WinAgent.UsageNamesTheCommands PROPERTIES
    PASS_REGULAR_EXPRESSION "Tarvex Agent 5[.0-9]+-win-intel.*dbtypes +- list available db types")
  find_program(TVX_OBJDUMP NAMES x86_64-w64-mingw32-objdump REQUIRED)
  add_test(NAME CorvaDll.ExportsExactlyTheContract
    COMMAND ${CMAKE_COMMAND} -DOBJDUMP=${TVX_OBJDUMP} -DDLL=$<TARGET_FILE:corva>
      -DMAP=${CMAKE_SOURCE_DIR}/corva/corva.map -P ${CMAKE_SOURCE_DIR}/cmake/checkexports.cmake)
  gtest_discover_tests(test_corva TEST_PREFIX "sse2." DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 180
    PROPERTIES TIMEOUT 300 ENVIRONMENT "CORVA_SCAN_IMPL=sse2")
endif()
