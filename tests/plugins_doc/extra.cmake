# fsscan's test helpers build zips with libarchive; packages are written with libzip.
find_package(LibArchive REQUIRED)
target_link_libraries(test_plugins_doc PRIVATE LibArchive::LibArchive)
# The library findings job scans an Outlook store with the real dump tool.
add_dependencies(test_plugins_doc pstdump)
