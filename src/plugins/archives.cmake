# Readers of the archive plugins: libzip, zlib, libbz2, and libarchive for
# tar, 7z, rar, xz and zstd.
find_package(LibArchive REQUIRED)
find_package(ZLIB REQUIRED)
find_package(BZip2 REQUIRED)
pkg_check_modules(TVX_ARCHIVE_LIBS REQUIRED IMPORTED_TARGET libzip)
target_link_libraries(tvx_plugins PUBLIC LibArchive::LibArchive ZLIB::ZLIB BZip2::BZip2
  PkgConfig::TVX_ARCHIVE_LIBS)
