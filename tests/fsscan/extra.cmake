# The tests build real zip archives with libarchive.
find_package(LibArchive REQUIRED)
target_link_libraries(test_fsscan PRIVATE LibArchive::LibArchive)
