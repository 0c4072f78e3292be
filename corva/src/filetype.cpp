#include "filetype.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace corva {
namespace {

// Type numbers are part of the library's interface (keys of FileTypeNames):
// append new types, never renumber.
constexpr FileTypeName kTypes[] = {
    {kTypeBinary, "application/octet-stream"},
    {kTypeText, "text/plain"},
    {kTypeEmpty, "application/x-empty"},
    {kTypeZip, "application/zip"},
    {kTypeGzip, "application/x-gzip"},
    {kTypeBzip2, "application/x-bzip2"},
    {kTypeTar, "application/x-tar"},
    {kType7z, "application/x-7z-compressed"},
    {kTypeRar, "application/x-rar"},
    {kTypePdf, "application/pdf"},
    {kTypeRtf, "text/rtf"},
    {kTypeOle2, "application/msword"},
    {kTypeAccess, "application/x-msaccess"},
    {kTypeSqlite, "application/vnd.sqlite3"},
    {kTypeMail, "text/x-mail"},
    {kTypeXml, "application/xml"},
    {kTypeHtml, "text/html"},
    {kTypeXz, "application/x-xz"},
    {kTypeZstd, "application/zstd"},
    {kTypePng, "image/png"},
    {kTypeJpeg, "image/jpeg"},
    {kTypeGif, "image/gif"},
    {kTypeTiff, "image/tiff"},
    {kTypeElf, "application/x-executable"},
    {kTypePe, "application/x-dosexec"},
    {kTypePst, "application/vnd.ms-outlook"},
    {kTypeCab, "application/vnd.ms-cab-compressed"},
    {kTypeMachO, "application/x-mach-binary"},
    {kTypeMp4, "video/mp4"},
    {kTypeOgg, "audio/ogg"},
    {kTypeWav, "audio/x-wav"},
    {kTypeWebp, "image/webp"},
    {kTypeAvi, "video/x-msvideo"},
    {kTypeLz4, "application/x-lz4"},
    {kTypeCompress, "application/x-compress"},
    {kTypeWoff, "font/woff"},
    {kTypeWoff2, "font/woff2"},
    {kTypeFlac, "audio/flac"},
    {kTypeMp3, "audio/mpeg"},
    {kTypeClass, "application/java-vm"},
};

// Magic numbers, tried in order; `part2` (when set) must match as well.
struct Magic {
    size_t offset;
    // Null marks an absent part, which MatchMagic treats as matching.
    const char* bytes;
    // Stored explicitly because several magics contain zero bytes.
    size_t len;
};
struct Signature {
    Magic part1;
    Magic part2;
    int type;
};

// sizeof minus one drops only the terminator and keeps embedded zeros: "MM\0*" has length 4, where
// strlen would give 2.
#define M(off, lit) \
    Magic { off, lit, sizeof(lit) - 1 }
constexpr Magic kNone{0, nullptr, 0};

// The first matching row wins. Some literals are split in two because a hex escape swallows every
// hex digit after it: "\x7f" followed directly by "ELF" would read the E as part of the escape.
// The bzip2 rows leave offset 3 unchecked, as the block-size digit there varies.
constexpr Signature kSignatures[] = {
    {M(0, "PK\x03\x04"), kNone, kTypeZip},
    {M(0, "PK\x05\x06"), kNone, kTypeZip},  // empty archive
    {M(0, "PK\x07\x08"), kNone, kTypeZip},  // spanned archive
    {M(0, "\x1f\x8b\x08"), kNone, kTypeGzip},
    {M(0, "BZh"), M(4, "\x31\x41\x59\x26\x53\x59"), kTypeBzip2},
    {M(0, "BZh"), M(4, "\x17\x72\x45\x38\x50\x90"), kTypeBzip2},  // empty stream
    {M(257, "ustar"), kNone, kTypeTar},
    {M(0, "7z\xbc\xaf\x27\x1c"), kNone, kType7z},
    {M(0, "Rar!\x1a\x07\x00"), kNone, kTypeRar},
    {M(0, "Rar!\x1a\x07\x01\x00"), kNone, kTypeRar},
    {M(0, "%PDF-"), kNone, kTypePdf},
    {M(0, "\xef\xbb\xbf%PDF-"), kNone, kTypePdf},
    {M(0, "{\\rtf"), kNone, kTypeRtf},
    {M(0, "\xef\xbb\xbf{\\rtf"), kNone, kTypeRtf},
    {M(0, "\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1"), kNone, kTypeOle2},
    {M(4, "Standard Jet DB\0"), kNone, kTypeAccess},
    {M(4, "Standard ACE DB\0"), kNone, kTypeAccess},
    {M(0, "SQLite format 3\0"), kNone, kTypeSqlite},
    {M(0,
       "\xfd"
       "7zXZ\0"),
     kNone, kTypeXz},
    {M(0, "\x28\xb5\x2f\xfd"), kNone, kTypeZstd},
    {M(0, "\x89PNG\r\n\x1a\n"), kNone, kTypePng},
    {M(0, "\xff\xd8\xff"), kNone, kTypeJpeg},
    {M(0, "GIF87a"), kNone, kTypeGif},
    {M(0, "GIF89a"), kNone, kTypeGif},
    {M(0, "II*\0"), kNone, kTypeTiff},
    {M(0, "MM\0*"), kNone, kTypeTiff},
    {M(0,
       "\x7f"
       "ELF"),
     kNone, kTypeElf},
    {M(0, "!BDN"), kNone, kTypePst},
    {M(0, "MSCF\0\0\0\0"), kNone, kTypeCab},
    {M(0, "\xcf\xfa\xed\xfe"), kNone, kTypeMachO},
    {M(0, "\xce\xfa\xed\xfe"), kNone, kTypeMachO},
    {M(0, "\xfe\xed\xfa\xcf"), kNone, kTypeMachO},
    {M(0, "\xfe\xed\xfa\xce"), kNone, kTypeMachO},
    {M(4, "ftyp"), kNone, kTypeMp4},
    {M(0, "OggS\0"), kNone, kTypeOgg},
    {M(0, "RIFF"), M(8, "WAVE"), kTypeWav},
    {M(0, "RIFF"), M(8, "WEBP"), kTypeWebp},
    {M(0, "RIFF"), M(8, "AVI "), kTypeAvi},
    {M(0, "\x04\x22\x4d\x18"), kNone, kTypeLz4},
    {M(0, "\x1f\x9d"), kNone, kTypeCompress},
    {M(0, "wOFF"), kNone, kTypeWoff},
    {M(0, "wOF2"), kNone, kTypeWoff2},
    {M(0, "fLaC"), kNone, kTypeFlac},
    {M(0, "ID3\x02"), kNone, kTypeMp3},
    {M(0, "ID3\x03"), kNone, kTypeMp3},
    {M(0, "ID3\x04"), kNone, kTypeMp3},
    {M(0, "\xca\xfe\xba\xbe"), kNone, kTypeClass},
};

// Signatures too short to trust over text: only used for data that is not text.
constexpr Signature kWeakSignatures[] = {
    {M(0, "MZ"), kNone, kTypePe},
};
#undef M

bool MatchMagic(const uint8_t* b, size_t n, const Magic& m) {
    if (!m.bytes) return true;
    // The length test comes first, so a buffer too short for the magic simply does not match. The
    // tar magic, for example, needs 257 + 5 = 262 bytes.
    return m.offset + m.len <= n && std::memcmp(b + m.offset, m.bytes, m.len) == 0;
}

int MatchSignatures(const uint8_t* b, size_t n, const Signature* sigs, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        if (MatchMagic(b, n, sigs[i].part1) && MatchMagic(b, n, sigs[i].part2)) {
            return sigs[i].type;
        }
    }
    // Type numbers start at 0, so -1 cannot be mistaken for one.
    return -1;
}

// Old (pre-POSIX) tar headers have no magic: recognise them by the header
// checksum, the sum of the 512 header bytes with the checksum field read as
// blanks, stored as octal digits at offset 148.
bool IsV7Tar(const uint8_t* b, size_t n) {
    // A header fills a whole 512-byte block and begins with the file name, so a zero first byte
    // rules it out.
    if (n < 512 || b[0] == 0) return false;
    unsigned long stored = 0;
    int digits = 0;
    // Blanks and zeros before the number are skipped, the first one after it ends it, and any
    // other byte means this is no checksum field.
    for (int i = 148; i < 156; ++i) {
        const uint8_t c = b[i];
        if (c >= '0' && c <= '7') {
            stored = stored * 8 + (c - '0');
            ++digits;
        } else if (c == ' ' || c == 0) {
            if (digits) break;
        } else {
            return false;
        }
    }
    if (!digits) return false;
    unsigned long sum = 0;
    // The eight checksum bytes count as blanks, adding 8 * 32 = 256 whatever they hold. At most
    // 512 * 255 is summed, so nothing overflows.
    for (int i = 0; i < 512; ++i) sum += (i >= 148 && i < 156) ? ' ' : b[i];
    return sum == stored;
}

// Narrow stands for any byte-oriented text, including UTF-8: bytes from 0x80 up are not held
// against it.
enum class TextKind { None, Narrow, Utf16Le, Utf16Be };

// Control bytes that do not occur in text (tab, LF, VT, FF, CR and ESC do).
constexpr bool IsBadControl(unsigned c) {
    return c < 0x20 ? !(c == '\t' || c == '\n' || c == 0x0b || c == 0x0c || c == '\r' || c == 0x1b)
                    : c == 0x7f;
}

// Judges whole 16-bit units and ignores an odd last byte. needAscii is set when no byte-order mark
// backs up the guess, and then at least half the units must be ASCII.
bool Utf16LooksLikeText(const uint8_t* b, size_t n, bool littleEndian, bool needAscii) {
    const size_t units = n / 2;
    // A lone byte-order mark counts as text.
    if (units == 0) return true;
    size_t bad = 0, ascii = 0;
    for (size_t i = 0; i < units; ++i) {
        // The low byte comes first in little-endian data: 'A' is 41 00 there and 00 41 in
        // big-endian.
        const unsigned lo = b[2 * i + (littleEndian ? 0 : 1)];
        const unsigned hi = b[2 * i + (littleEndian ? 1 : 0)];
        const unsigned u = lo | (hi << 8);
        // 0xfffe is a byte-order mark read in the wrong order, and 0xffff is not a character.
        if ((hi == 0 && IsBadControl(lo)) || u == 0xfffe || u == 0xffff) ++bad;
        if (hi == 0 && lo != 0) ++ascii;
    }
    // Up to one bad unit in 16 is tolerated: of 160 units 10 may be bad, 11 may not.
    if (bad * 16 > units) return false;
    return !needAscii || ascii * 2 >= units;
}

// 1 for a byte that counts against text: NUL and the bad control bytes.
struct BadByteTable {
    uint8_t bad[256];
    constexpr BadByteTable() : bad() {
        for (unsigned c = 0; c < 256; ++c) bad[c] = c == 0 || IsBadControl(c) ? 1 : 0;
    }
};
constexpr BadByteTable kBadByte;

// Generous: a few stray bytes do not make text binary.
TextKind DetectText(const uint8_t* b, size_t n) {
    if (n >= 2 && b[0] == 0xff && b[1] == 0xfe) {
        return Utf16LooksLikeText(b + 2, n - 2, true, false) ? TextKind::Utf16Le : TextKind::None;
    }
    if (n >= 2 && b[0] == 0xfe && b[1] == 0xff) {
        return Utf16LooksLikeText(b + 2, n - 2, false, false) ? TextKind::Utf16Be : TextKind::None;
    }
    // Counted a pair of bytes at a time, without branches: this runs on the
    // head of every file scanned.
    size_t zeroEven = 0, zeroOdd = 0, bad = 0;
    size_t i = 0;
    for (; i + 1 < n; i += 2) {
        zeroEven += b[i] == 0;
        zeroOdd += b[i + 1] == 0;
        bad += kBadByte.bad[b[i]] + kBadByte.bad[b[i + 1]];
    }
    if (i < n) {
        zeroEven += b[i] == 0;
        bad += kBadByte.bad[b[i]];
    }
    const size_t units = n / 2;
    if (units >= 2) {
        // UTF-16 without a byte-order mark: zero high bytes in one column.
        if (zeroOdd * 5 >= units * 2 && zeroEven * 10 <= units &&
            Utf16LooksLikeText(b, n, true, true)) {
            return TextKind::Utf16Le;
        }
        if (zeroEven * 5 >= units * 2 && zeroOdd * 10 <= units &&
            Utf16LooksLikeText(b, n, false, true)) {
            return TextKind::Utf16Be;
        }
    }
    return bad * 32 <= n ? TextKind::Narrow : TextKind::None;
}

// The first characters of text as ASCII (UTF-16 narrowed, BOM and leading
// white space skipped), for the text-format checks.
size_t TextHead(const uint8_t* b, size_t n, TextKind kind, char* head, size_t cap) {
    size_t i = 0, step = 1, lo = 0;
    if (kind == TextKind::Utf16Le || kind == TextKind::Utf16Be) {
        step = 2;
        lo = kind == TextKind::Utf16Le ? 0 : 1;
        if (n >= 2 && ((b[0] == 0xff && b[1] == 0xfe) || (b[0] == 0xfe && b[1] == 0xff))) i = 2;
    } else if (n >= 3 && b[0] == 0xef && b[1] == 0xbb && b[2] == 0xbf) {
        i = 3;
    }
    size_t k = 0;
    if (step == 1) {
        // Narrow text is its own head once the leading white space is passed.
        while (i < n && (b[i] == ' ' || b[i] == '\t' || b[i] == '\r' || b[i] == '\n')) ++i;
        k = std::min(n - i, cap);
        if (k) std::memcpy(head, b + i, k);
        return k;
    }
    bool leading = true;
    for (; i + step <= n && k < cap; i += step) {
        if (step == 2 && b[i + 1 - lo] != 0) {
            head[k++] = '\x7f';  // non-ASCII code unit
            leading = false;
            continue;
        }
        const char c = static_cast<char>(b[i + lo]);
        if (leading && (c == ' ' || c == '\t' || c == '\r' || c == '\n')) continue;
        leading = false;
        head[k++] = c;
    }
    return k;
}

// Only s is folded to lower case, so prefix must be given in lower case. The folding covers ASCII
// alone and does not depend on the locale.
bool StartsWithNoCase(const char* s, size_t n, const char* prefix) {
    const size_t len = std::strlen(prefix);
    if (n < len) return false;
    for (size_t i = 0; i < len; ++i) {
        char c = s[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i]) return false;
    }
    return true;
}

bool IsHeaderNameChar(char c) { return c > ' ' && c < 0x7f && c != ':'; }

// A mailbox ("From " line) or a message starting with its header block.
bool LooksLikeMail(const char* s, size_t n) {
    if (n >= 6 && std::memcmp(s, "From ", 5) == 0 && s[5] != ' ') {
        // A mailbox's separator line carries the sender and a time
        // ("From alice@example.com Mon Jan  1 00:00:00 2024").
        for (size_t i = 6; i + 2 < n && s[i] != '\n'; ++i) {
            // Looks for a digit, a colon and two digits, as in 00:00. Starting at 6 and stopping
            // two short of the end keeps the neighbouring reads inside the buffer.
            if (s[i] == ':' && s[i - 1] >= '0' && s[i - 1] <= '9' && s[i + 1] >= '0' &&
                s[i + 1] <= '9' && s[i + 2] >= '0' && s[i + 2] <= '9') {
                return true;
            }
        }
    }
    // Names that point to mail. Those in kShared also appear in other header blocks, such as HTTP
    // responses, so they support a verdict but cannot carry it alone.
    static const char* const kMailOnly[] = {
        "from",         "to",          "cc",           "subject",       "received",
        "return-path",  "message-id",  "delivered-to", "x-mailer",      "dkim-signature",
        "in-reply-to",  "references",  "reply-to",     "x-original-to", "envelope-to",
        "thread-topic", "thread-index"};
    static const char* const kShared[] = {"date", "mime-version", "content-type",
                                          "content-transfer-encoding", "sender"};
    int known = 0, mailOnly = 0;
    size_t i = 0;
    bool first = true;
    while (i < n) {
        size_t e = i;
        while (e < n && s[e] != '\n') ++e;
        size_t len = e - i;
        if (len && s[i + len - 1] == '\r') --len;
        if (len == 0) break;  // end of the header block
        // An indented line continues the header above it and is passed over; as the very first
        // line it has nothing to continue.
        if (s[i] == ' ' || s[i] == '\t') {
            if (first) return false;
        } else {
            size_t k = i;
            while (k < i + len && IsHeaderNameChar(s[k])) ++k;
            // A line that is no header ends the search without rejecting: the headers counted so
            // far still decide. This also covers a last line cut off by the head's size limit.
            if (k == i || k >= i + len || s[k] != ':') break;
            const size_t nameLen = k - i;
            for (const char* h : kMailOnly) {
                // The lengths must be equal too, otherwise a name like "topic" would pass as "to".
                if (std::strlen(h) == nameLen && StartsWithNoCase(s + i, nameLen, h)) {
                    ++mailOnly;
                    ++known;
                }
            }
            for (const char* h : kShared) {
                if (std::strlen(h) == nameLen && StartsWithNoCase(s + i, nameLen, h)) ++known;
            }
        }
        first = false;
        i = e + 1;
    }
    // Subject plus Date gives two known and one mail-only, so it is mail; Date plus Content-Type
    // gives two known but no mail-only, so it stays plain text.
    return known >= 2 && mailOnly >= 1;
}

int TextFormat(const uint8_t* b, size_t n, TextKind kind) {
    // Not zero-terminated, so the checks below all take the length k. Headers beyond the first
    // 1024 characters are not seen.
    char head[1024];
    const size_t k = TextHead(b, n, kind, head, sizeof head);
    // The signature table has already caught RTF at offset 0; this finds it after white space, in
    // another letter case or in UTF-16.
    if (StartsWithNoCase(head, k, "{\\rtf")) return kTypeRtf;
    // Tested before HTML, so an XHTML page with an XML declaration is reported as XML.
    if (StartsWithNoCase(head, k, "<?xml")) return kTypeXml;
    if (StartsWithNoCase(head, k, "<!doctype html") || StartsWithNoCase(head, k, "<html") ||
        StartsWithNoCase(head, k, "<head") || StartsWithNoCase(head, k, "<body")) {
        return kTypeHtml;
    }
    if (LooksLikeMail(head, k)) return kTypeMail;
    return kTypeText;
}

}  // namespace

const FileTypeName* FileTypeTable(size_t* count) {
    *count = sizeof(kTypes) / sizeof(kTypes[0]);
    return kTypes;
}

int ClassifyBuffer(const uint8_t* b, size_t n) {
    if (n == 0 || !b) return n == 0 ? kTypeEmpty : kTypeBinary;
    // Goes before the text test because formats such as PDF can open with readable characters and
    // would otherwise pass as text.
    int t = MatchSignatures(b, n, kSignatures, sizeof kSignatures / sizeof kSignatures[0]);
    if (t >= 0) return t;
    if (IsV7Tar(b, n)) return kTypeTar;
    const TextKind kind = DetectText(b, n);
    if (kind != TextKind::None) return TextFormat(b, n, kind);
    // Reached only once text is ruled out, so a note that happens to begin with "MZ" is not called
    // an executable.
    t = MatchSignatures(b, n, kWeakSignatures, sizeof kWeakSignatures / sizeof kWeakSignatures[0]);
    return t >= 0 ? t : kTypeBinary;
}

std::string FileTypeNamesJson() {
    std::string json = "{";
    for (const FileTypeName& t : kTypes) {
        // Anything beyond the opening brace means an entry precedes this one.
        if (json.size() > 1) json.push_back(',');
        json.push_back('"');
        json.append(std::to_string(t.id));
        json.append("\":\"");
        // Appended without escaping, so names in kTypes must not contain quotes or backslashes.
        json.append(t.mime);
        json.push_back('"');
    }
    json.push_back('}');
    return json;
}

}  // namespace corva
