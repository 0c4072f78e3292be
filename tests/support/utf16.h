// Test texts in UTF-16.
#pragma once

#include <string>

namespace tvxtest {

/// `ascii` as UTF-16 little-endian bytes after a byte order mark.
inline std::string Utf16Le(const std::string& ascii) {
    std::string out = "\xFF\xFE";
    for (char c : ascii) {
        out += c;
        out += '\0';
    }
    return out;
}

}  // namespace tvxtest
