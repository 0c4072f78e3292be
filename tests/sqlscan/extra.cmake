# The end-to-end test runs the development collector as the server.
add_dependencies(test_sqlscan tarvex-collector)
# The file-scan tests put databases into archives written with libarchive.
find_package(LibArchive REQUIRED)
target_link_libraries(test_sqlscan PRIVATE LibArchive::LibArchive)
