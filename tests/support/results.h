// Reading what a test run left behind: rows of the collector's SQLite results
// database, and every byte of the files under a folder (to check that no
// secret or full card number reached a log).
#pragma once

#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace tvxtest {

/// Rows of `sql` on the database file `db`, every value as text ("" for NULL);
/// none when the file cannot be opened.
inline std::vector<std::vector<std::string>> Rows(const std::filesystem::path& db,
                                                  const std::string& sql) {
    std::vector<std::vector<std::string>> out;
    sqlite3* h = nullptr;
    if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(h);
        return out;
    }
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(h, sql.c_str(), -1, &st, nullptr);
    while (st && sqlite3_step(st) == SQLITE_ROW) {
        std::vector<std::string> r;
        for (int i = 0; i < sqlite3_column_count(st); ++i) {
            auto t = sqlite3_column_text(st, i);
            r.emplace_back(t ? reinterpret_cast<const char*>(t) : "");
        }
        out.push_back(r);
    }
    sqlite3_finalize(st);
    sqlite3_close(h);
    return out;
}

/// Every regular file under `root`, concatenated.
inline std::string ReadTree(const std::filesystem::path& root) {
    std::string all;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
         !ec && it != std::filesystem::end(it); it.increment(ec))
        if (it->is_regular_file(ec)) {
            std::ifstream in(it->path(), std::ios::binary);
            all.append(std::istreambuf_iterator<char>(in), {});
        }
    return all;
}

}  // namespace tvxtest
