#include "platform/paths.h"

#include <vector>

namespace tvx::platform {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

void PutUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

bool IsSep(char c) { return c == '\\' || c == '/'; }

}  // namespace

std::u16string Utf16FromUtf8(std::string_view s) {
    std::u16string out;
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
        const auto b = static_cast<unsigned char>(s[i]);
        char32_t c = kReplacement;
        size_t len = 1;
        size_t need = 0;
        char32_t min = 0;
        if (b < 0x80) {
            c = b;
        } else if (b >= 0xC2 && b <= 0xDF) {
            need = 1, c = b & 0x1F, min = 0x80;
        } else if (b >= 0xE0 && b <= 0xEF) {
            need = 2, c = b & 0x0F, min = 0x800;
        } else if (b >= 0xF0 && b <= 0xF4) {
            need = 3, c = b & 0x07, min = 0x10000;
        }
        if (need) {
            size_t k = 1;
            for (; k <= need && i + k < s.size(); ++k) {
                const auto t = static_cast<unsigned char>(s[i + k]);
                if ((t & 0xC0) != 0x80) break;
                c = (c << 6) | (t & 0x3F);
            }
            if (k == need + 1 && c >= min && c <= 0x10FFFF) {
                len = need + 1;
            } else {
                // Only the lead byte is consumed: what follows is read afresh.
                c = kReplacement;
            }
        }
        i += len;
        if (c >= 0x10000) {
            c -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (c >> 10));
            out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
        } else {
            // A surrogate in three-byte form is a lone unit of a Windows name.
            out += static_cast<char16_t>(c);
        }
    }
    return out;
}

std::string Utf8FromUtf16(std::u16string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        char32_t c = s[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 &&
            s[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
            ++i;
        }
        PutUtf8(out, c);
    }
    return out;
}

std::string LongPathText(std::string_view p) {
    if (p.size() >= 4 && IsSep(p[0]) && IsSep(p[1]) && (p[2] == '?' || p[2] == '.') && IsSep(p[3]))
        return std::string(p);
    std::string root;
    std::string_view rest;
    bool unc = false;
    if (p.size() >= 3 && ((p[0] | 0x20) >= 'a' && (p[0] | 0x20) <= 'z') && p[1] == ':' &&
        IsSep(p[2])) {
        root = std::string("\\\\?\\") + p[0] + ":";
        rest = p.substr(3);
    } else if (p.size() >= 3 && IsSep(p[0]) && IsSep(p[1]) && !IsSep(p[2])) {
        root = "\\\\?\\UNC";
        rest = p.substr(2);
        unc = true;
    } else {
        std::string out(p);
        for (char& c : out)
            if (c == '/') c = '\\';
        return out;
    }
    std::vector<std::string_view> parts;
    const size_t keep = unc ? 2 : 0;  // a share's server and name stay
    size_t i = 0;
    while (i <= rest.size()) {
        size_t j = i;
        while (j < rest.size() && !IsSep(rest[j])) ++j;
        const std::string_view part = rest.substr(i, j - i);
        if (part == "..") {
            if (parts.size() > keep) parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        i = j + 1;
    }
    std::string out = root;
    for (const auto& part : parts) {
        out += '\\';
        out += part;
    }
    if (parts.empty()) out += '\\';
    return out;
}

}  // namespace tvx::platform
