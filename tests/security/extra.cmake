# A marker library (named like the scanning library) in a folder of its own,
# the collector as the server handing out crafted jobs, and zip archives built
# with libarchive.
add_library(tvxmarker SHARED ${CMAKE_CURRENT_SOURCE_DIR}/security/marker/marker.c)
set_target_properties(tvxmarker PROPERTIES OUTPUT_NAME corva
  LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin/marker)
add_dependencies(test_security tvxmarker tarvex-collector)
find_package(SQLite3 REQUIRED)
find_package(LibArchive REQUIRED)
target_link_libraries(test_security PRIVATE SQLite::SQLite3 LibArchive::LibArchive ${CMAKE_DL_LIBS})
target_compile_definitions(test_security PRIVATE
  TVX_MARKER_LIB="$<TARGET_FILE:tvxmarker>")
