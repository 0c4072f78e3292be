# Readers of the archive plugins: libzip, zlib, libbz2, liblzma (lone xz
# files), and libarchive for tar, 7z, rar and zstd.
find_package(LibArchive REQUIRED)
find_package(ZLIB REQUIRED)
find_package(BZip2 REQUIRED)
find_package(LibLZMA REQUIRED)
pkg_check_modules(TVX_ARCHIVE_LIBS REQUIRED IMPORTED_TARGET libzip)
target_link_libraries(tvx_plugins PUBLIC LibArchive::LibArchive ZLIB::ZLIB BZip2::BZip2
  LibLZMA::LibLZMA PkgConfig::TVX_ARCHIVE_LIBS)
