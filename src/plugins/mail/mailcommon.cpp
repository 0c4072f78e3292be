#include "plugins/mail/mailcommon.h"

#include <mutex>

#include "base/text.h"
#include "base/utf8.h"
#include "config/errors.h"
#include "fsscan/scanengine.h"

namespace tvx::mail {

void InitGMime() {
    static std::once_flag once;
    std::call_once(once, [] { g_mime_init(); });
}

std::string ToUtf8(std::string_view b) {
    std::string out;
    out.reserve(b.size());
    size_t i = 0;
    while (i < b.size()) {
        const char* start = b.data() + i;
        const gchar* end = nullptr;
        if (g_utf8_validate(start, static_cast<gssize>(b.size() - i), &end)) {
            out.append(start, b.size() - i);
            break;
        }
        size_t good = static_cast<size_t>(end - start);
        out.append(start, good);
        i += good;
        // One invalid byte (or a NUL, which validate also stops at), as Latin-1.
        unsigned char c = static_cast<unsigned char>(b[i++]);
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

std::string MessageSummary(const std::optional<std::string>& from,
                           const std::optional<std::string>& to,
                           const std::optional<std::string>& date,
                           const std::optional<std::string>& subject) {
    auto v = [](const std::optional<std::string>& x) {
        return x ? Utf8Prefix(ToUtf8(*x), 41) : std::string("unknown");
    };
    return "[" + v(from) + "][" + v(to) + "][" + v(date) + "][" + v(subject) + "]";
}

std::optional<std::string> RawHeader(GMimeObject* obj, const char* name) {
    if (!obj) return std::nullopt;
    GMimeHeaderList* list = g_mime_object_get_header_list(obj);
    if (!list) return std::nullopt;
    GMimeHeader* h = g_mime_header_list_get_header(list, name);
    if (!h) return std::nullopt;
    const char* raw = g_mime_header_get_raw_value(h);
    std::string out;
    if (raw)
        for (const char* p = raw; *p; ++p)
            if (*p != '\r' && *p != '\n') out += *p;  // unfold
    return Trim(out, " \t");
}

IOWrapperPtr SpoolCopy(ScanEngine& engine, const std::filesystem::path& folder,
                       const ChunkReader& read) {
    TVX_FN();
    auto file = std::make_unique<SpooledTempFile>(engine.inmem_limit, folder);
    constexpr int64_t kCheckEvery = 8 << 20;
    std::string buf(kCopyChunk, '\0');
    int64_t total = 0, lastCheck = 0;
    for (;;) {
        size_t n = read(buf.data(), buf.size());
        if (n == 0) break;
        file->write(std::string_view(buf.data(), n));
        total += static_cast<int64_t>(n);
        if (total - lastCheck >= kCheckEvery) {
            lastCheck = total;
            engine.tempmgr.TempSizeCheck();
        }
    }
    file->seek(0);
    return std::make_unique<IOWrapperRewindable>(std::move(file), IO_RANDOM_ACCESS);
}

IOWrapperPtr MemoryObject(std::string bytes) {
    return std::make_unique<IOWrapperRewindable>(std::make_unique<MemoryFile>(std::move(bytes)),
                                                 IO_RANDOM_ACCESS);
}

std::string SafeChildName(std::string name) {
    size_t a = name.find_first_not_of("/\\");
    name = a == std::string::npos ? std::string() : name.substr(a);
    return name.empty() ? std::string("unknown") : name;
}

}  // namespace tvx::mail
