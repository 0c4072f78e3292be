#include "config/safetext.h"

#include <fmt/format.h>

#include "base/limits.h"
#include "config/jsonconv.h"

namespace tvx {

namespace {

constexpr size_t kKeepHead = 6;
constexpr size_t kKeepTail = 4;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
// Blanks and hyphens group digits; '_' and NUL sit between the digits of
// UTF-16 text shown byte by byte.
bool IsSep(char c) { return c == ' ' || c == '-' || c == '_' || c == '\0'; }

// Calls f(begin, end, digits) for each run of kMinCardDigits or more digits;
// stops when f returns false.
template <class F>
void ForEachPanRun(std::string_view s, F&& f) {
    size_t i = 0, n = s.size();
    while (i < n) {
        if (!IsDigit(s[i])) {
            ++i;
            continue;
        }
        size_t begin = i, end = i, digits = 0;
        while (end < n) {
            if (IsDigit(s[end])) {
                ++digits;
                ++end;
            } else if (IsSep(s[end]) && end + 1 < n && IsDigit(s[end + 1])) {
                ++end;
            } else {
                break;
            }
        }
        if (digits >= kMinCardDigits && !f(begin, end, digits)) return;
        i = end;
    }
}

void AppendHex(std::string& out, unsigned char c) { out += fmt::format("\\x{:02x}", c); }

}  // namespace

bool HasPanRun(std::string_view s) {
    bool found = false;
    ForEachPanRun(s, [&](size_t, size_t, size_t) { return !(found = true); });
    return found;
}

bool MaskPansInPlace(std::string& out) {
    bool changed = false;
    ForEachPanRun(out, [&](size_t begin, size_t end, size_t digits) {
        size_t seen = 0;
        for (size_t k = begin; k < end; ++k) {
            if (!IsDigit(out[k])) continue;
            if (seen >= kKeepHead && seen < digits - kKeepTail) out[k] = '*';
            ++seen;
        }
        changed = true;
        return true;
    });
    return changed;
}

std::string MaskPans(std::string_view text) {
    std::string out(text);
    MaskPansInPlace(out);
    return out;
}

namespace {

// What passes unescaped beside printable text.
enum class Keep { Nothing, Backslash, LinesAndBackslash };

std::string Escape(std::string_view text, Keep keep) {
    // Masked first, on the raw bytes: a NUL between digits still joins a run.
    std::string masked(text);
    MaskPansInPlace(masked);
    std::string out;
    out.reserve(masked.size() + 8);
    for (size_t i = 0; i < masked.size();) {
        const auto c = static_cast<unsigned char>(masked[i]);
        if (c >= 0x80) {
            size_t n = Utf8SeqLen(masked, i);
            // U+0080..U+009F are the C1 controls (0xC2 0x80..0x9F).
            bool c1 = n == 2 && c == 0xC2 && static_cast<unsigned char>(masked[i + 1]) < 0xA0;
            if (n == 0 || c1) {
                for (size_t k = 0; k < (n ? n : 1); ++k)
                    AppendHex(out, static_cast<unsigned char>(masked[i + k]));
                i += n ? n : 1;
            } else {
                out.append(masked, i, n);
                i += n;
            }
            continue;
        }
        if ((c == '\\' && keep != Keep::Nothing) ||
            (keep == Keep::LinesAndBackslash && (c == '\n' || c == '\t'))) {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20 || c == 0x7f)
                    AppendHex(out, c);
                else
                    out += static_cast<char>(c);
        }
        ++i;
    }
    return out;
}

}  // namespace

std::string SafeText(std::string_view text) { return Escape(text, Keep::Nothing); }

std::string SafeDisplayText(std::string_view text) { return Escape(text, Keep::Backslash); }

std::string SafeLogMessage(std::string_view message) {
    return Escape(message, Keep::LinesAndBackslash);
}

}  // namespace tvx
