# The tests write zip archives (libarchive) and Outlook compound files (libgsf).
find_package(LibArchive REQUIRED)
target_link_libraries(test_plugins_mail PRIVATE LibArchive::LibArchive)
# PSTScan runs the real dump tool from the external-tool folder beside the tests.
add_dependencies(test_plugins_mail pstdump)
# The job test runs the agent against the development collector.
add_dependencies(test_plugins_mail tarvex-collector)
find_package(SQLite3 REQUIRED)
target_link_libraries(test_plugins_mail PRIVATE SQLite::SQLite3)
