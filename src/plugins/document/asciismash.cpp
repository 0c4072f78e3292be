#include "plugins/document/asciismash.h"

namespace tvx {

std::string AsciiSmash(std::string_view bytes) {
    std::string out(bytes);
    for (char& c : out)
        if (static_cast<unsigned char>(c) >= 128) c = '_';
    return out;
}

void AppendReducedText(std::string& out, std::string_view s) {
    const size_t n = s.size();
    size_t i = 0;
    while (i < n) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        // Length of the sequence from its lead byte; a stray byte counts as one.
        size_t len = c >= 0xF0 && c < 0xF8 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        if (c >= 0xF8) len = 1;
        bool valid = len > 1 && i + len <= n;
        for (size_t k = 1; valid && k < len; ++k)
            valid = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
        if (!valid) {
            ++i;
            continue;
        }
        // Two-byte sequences C2 80 .. C3 BF are U+0080..U+00FF: Latin-1, smashed.
        if (len == 2 && (c == 0xC2 || c == 0xC3)) out.push_back('_');
        i += len;
    }
}

std::string ReduceText(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size());
    AppendReducedText(out, utf8);
    return out;
}

}  // namespace tvx
