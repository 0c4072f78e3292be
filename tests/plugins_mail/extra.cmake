# The tests write zip archives (libarchive) and Outlook compound files (libgsf).
find_package(LibArchive REQUIRED)
target_link_libraries(test_plugins_mail PRIVATE LibArchive::LibArchive)
