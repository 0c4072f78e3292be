# The tests run the agent against the collector and build a zip with libarchive.
add_dependencies(test_security tarvex-collector)
find_package(LibArchive REQUIRED)
target_link_libraries(test_security PRIVATE LibArchive::LibArchive)
