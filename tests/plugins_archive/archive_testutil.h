// Archives made by the tests with the libraries' own writers: zip with
// libzip (names with and without the UTF-8 flag, encrypted entries), every
// other format with libarchive.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <zip.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "platform/paths.h"

namespace arctest {

namespace fs = std::filesystem;
using Members = std::vector<std::pair<std::string, std::string>>;

inline std::string Slurp(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

/// A zip written by libzip. Names are stored as UTF-8 (bit 11) unless `cp437`
/// lists them; members named in `encrypted` get AES-256 with password "pw".
inline std::string MakeZip(const fs::path& scratch, const Members& members,
                           const std::vector<std::string>& cp437 = {},
                           const std::vector<std::string>& encrypted = {}) {
    fs::path p = scratch / "w.zip";
    fs::remove(p);
    int err = 0;
    // libzip takes UTF-8 names on every system.
    zip_t* za = zip_open(tvx::platform::PathUtf8(p).c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    if (!za) throw std::runtime_error("zip_open failed");
    for (const auto& [name, data] : members) {
        bool cp = std::find(cp437.begin(), cp437.end(), name) != cp437.end();
        zip_int64_t idx;
        if (name.back() == '/') {
            idx = zip_dir_add(za, name.c_str(), ZIP_FL_ENC_UTF_8);
        } else {
            // libzip frees a buffer it was given only when it holds bytes.
            char* copy = nullptr;
            if (!data.empty()) {
                copy = static_cast<char*>(malloc(data.size()));
                memcpy(copy, data.data(), data.size());
            }
            zip_source_t* src = zip_source_buffer(za, copy, data.size(), copy ? 1 : 0);
            idx = zip_file_add(za, name.c_str(), src, cp ? ZIP_FL_ENC_CP437 : ZIP_FL_ENC_UTF_8);
            if (idx < 0) zip_source_free(src);
        }
        if (idx < 0) throw std::runtime_error(zip_strerror(za));
        if (std::find(encrypted.begin(), encrypted.end(), name) != encrypted.end() &&
            zip_file_set_encryption(za, static_cast<zip_uint64_t>(idx), ZIP_EM_AES_256, "pw") != 0)
            throw std::runtime_error(zip_strerror(za));
    }
    if (zip_close(za) != 0) throw std::runtime_error("zip_close failed");
    std::string out = Slurp(p);
    fs::remove(p);
    return out;
}

/// An archive written by libarchive: `format` one of "tar", "7z", "zip",
/// "raw"; `filter` one of "", "gzip", "bzip2", "xz", "zstd". A raw archive
/// holds the single member's bytes, compressed by the filter.
inline std::string MakeArchive(const std::string& format, const std::string& filter,
                               const Members& members) {
    struct archive* a = archive_write_new();
    if (format == "tar") archive_write_set_format_pax_restricted(a);
    if (format == "7z") archive_write_set_format_7zip(a);
    if (format == "zip") archive_write_set_format_zip(a);
    if (format == "raw") archive_write_set_format_raw(a);
    if (filter == "gzip") archive_write_add_filter_gzip(a);
    if (filter == "bzip2") archive_write_add_filter_bzip2(a);
    if (filter == "xz") archive_write_add_filter_xz(a);
    if (filter == "zstd") archive_write_add_filter_zstd(a);
    std::string out;
    archive_write_set_bytes_in_last_block(a, 1);
    auto writer = [](struct archive*, void* self, const void* buf, size_t n) -> la_ssize_t {
        static_cast<std::string*>(self)->append(static_cast<const char*>(buf), n);
        return static_cast<la_ssize_t>(n);
    };
    if (archive_write_open(a, &out, nullptr, writer, nullptr) != ARCHIVE_OK)
        throw std::runtime_error(archive_error_string(a));
    for (const auto& [name, data] : members) {
        struct archive_entry* e = archive_entry_new();
        archive_entry_set_pathname(e, name.c_str());
        if (name.back() == '/') {
            archive_entry_set_filetype(e, AE_IFDIR);
            archive_entry_set_perm(e, 0755);
        } else if (name.rfind("link:", 0) == 0) {  // "link:<name>" is a symbolic link to data
            archive_entry_set_pathname(e, name.substr(5).c_str());
            archive_entry_set_filetype(e, AE_IFLNK);
            archive_entry_set_symlink(e, data.c_str());
            archive_entry_set_perm(e, 0777);
        } else if (name.rfind("fifo:", 0) == 0) {
            archive_entry_set_pathname(e, name.substr(5).c_str());
            archive_entry_set_filetype(e, AE_IFIFO);
            archive_entry_set_perm(e, 0644);
        } else {
            archive_entry_set_filetype(e, AE_IFREG);
            archive_entry_set_perm(e, 0644);
            archive_entry_set_size(e, static_cast<la_int64_t>(data.size()));
        }
        if (archive_write_header(a, e) != ARCHIVE_OK)
            throw std::runtime_error(archive_error_string(a));
        if (archive_entry_filetype(e) == AE_IFREG && !data.empty())
            archive_write_data(a, data.data(), data.size());
        archive_entry_free(e);
    }
    archive_write_close(a);
    archive_write_free(a);
    return out;
}

}  // namespace arctest
