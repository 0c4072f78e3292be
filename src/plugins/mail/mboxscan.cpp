// MboxScan: Unix mailboxes (and single messages) opened with GMime. Every
// message is named by its summary; each node of its MIME tree, depth first,
// goes to the engine as "<summary>\<file name>" or "<summary>\PART<n>" with
// its payload decoded from its transfer encoding.
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "config/errors.h"
#include "config/logging.h"
#include "config/safetext.h"
#include "fsscan/plugins.h"
#include "fsscan/scanengine.h"
#include "platform/files.h"
#include "plugins/mail/mailcommon.h"

namespace tvx {
namespace {

using mail::GPtr;

const logging::Logger& Log() { return logging::GetLogger("fsscanner"); }

// What the parser met that leaves part of the mailbox unread.
struct ParseTrouble {
    bool nesting = false;
};

void OnParserWarning(gint64, GMimeParserWarning code, const gchar*, gpointer user) {
    auto* t = static_cast<ParseTrouble*>(user);
    if (code == GMIME_CRIT_NESTING_OVERFLOW) t->nesting = true;
}

std::optional<std::string> NodeFileName(GMimeObject* node) {
    const char* n = nullptr;
    if (GMIME_IS_PART(node)) {
        n = g_mime_part_get_filename(GMIME_PART(node));
    } else {
        n = g_mime_object_get_content_disposition_parameter(node, "filename");
        if (!n) n = g_mime_object_get_content_type_parameter(node, "name");
    }
    if (!n || !*n) return std::nullopt;
    return mail::ToUtf8(n);
}

// The leaf's payload, decoded from its transfer encoding, as a level-3 object.
IOWrapperPtr DecodedPayload(ScanEngine& engine, const std::filesystem::path& tmp, GMimePart* part) {
    GMimeDataWrapper* content = g_mime_part_get_content(part);
    if (!content) return mail::MemoryObject({});
    GMimeStream* raw = g_mime_data_wrapper_get_stream(content);
    if (!raw) return mail::MemoryObject({});
    g_mime_stream_reset(raw);
    GPtr<GMimeStream> filtered(g_mime_stream_filter_new(raw));
    GMimeContentEncoding enc = g_mime_data_wrapper_get_encoding(content);
    if (enc == GMIME_CONTENT_ENCODING_BASE64 || enc == GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE ||
        enc == GMIME_CONTENT_ENCODING_UUENCODE) {
        GPtr<GMimeFilter> dec(g_mime_filter_basic_new(enc, FALSE));
        g_mime_stream_filter_add(GMIME_STREAM_FILTER(filtered.get()), dec.get());
    }
    return mail::SpoolCopy(engine, tmp, [&](char* buf, size_t n) -> size_t {
        ssize_t got = g_mime_stream_read(filtered.get(), buf, n);
        if (got < 0) throw TvxError("read error in a MIME part");
        return static_cast<size_t>(got);
    });
}

// Depth-first walk, the message's own top part first.
void ScanMessage(ScanEngine& engine, ScanContext& ctx, const std::filesystem::path& tmp,
                 GMimeMessage* msg) {
    GMimeObject* mobj = GMIME_OBJECT(msg);
    const std::string summary =
        mail::MessageSummary(mail::RawHeader(mobj, "From"), mail::RawHeader(mobj, "To"),
                             mail::RawHeader(mobj, "Date"), mail::RawHeader(mobj, "Subject"));
    std::vector<GMimeObject*> stack;
    if (GMimeObject* top = g_mime_message_get_mime_part(msg)) stack.push_back(top);
    for (int n = 0; !stack.empty(); ++n) {
        GMimeObject* node = stack.back();
        stack.pop_back();
        std::string name = NodeFileName(node).value_or(fmt::format("PART{}", n));
        ScanContext child = ctx.extend(summary + "\\" + name);
        IOWrapperPtr payload;
        if (GMIME_IS_MULTIPART(node)) {
            GMimeMultipart* mp = GMIME_MULTIPART(node);
            for (int i = g_mime_multipart_get_count(mp) - 1; i >= 0; --i)
                stack.push_back(g_mime_multipart_get_part(mp, i));
            payload = mail::MemoryObject({});
        } else if (GMIME_IS_MESSAGE_PART(node)) {
            // An attached message: its own parts follow in the walk.
            GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(node));
            if (inner)
                if (GMimeObject* top = g_mime_message_get_mime_part(inner)) stack.push_back(top);
            payload = mail::MemoryObject({});
        } else if (GMIME_IS_PART(node)) {
            payload = DecodedPayload(engine, tmp, GMIME_PART(node));
        } else {
            payload = mail::MemoryObject({});
        }
        engine.scan(child, std::move(payload));
    }
}

// The parser holds a header line in memory several times over: a mailbox with
// a longer line is not parsed (its raw text still reaches the text bridge).
constexpr int64_t kMaxLine = 8 << 20;

// Offset of the first line longer than kMaxLine, or -1.
int64_t LongLineAt(int fd) {
    std::string buf(1 << 20, '\0');
    int64_t off = 0, lineStart = 0;
    for (;;) {
        ssize_t n = ::pread(fd, buf.data(), buf.size(), off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        for (ssize_t i = 0; i < n; ++i)
            if (buf[static_cast<size_t>(i)] == '\n') lineStart = off + i + 1;
        off += n;
        if (off - lineStart > kMaxLine) return lineStart;
    }
    return -1;
}

void MboxScanFn(ScanEngine& engine, ScanContext& ctx, IOWrapper& wrapper) {
    TVX_FN();
    mail::InitGMime();
    auto path = wrapper.fp().name();
    if (!path) throw TvxError("MboxScan needs a named file");
    const int fd = platform::OpenForRead(*path).release();
    if (fd < 0)
        throw TvxError(fmt::format("cannot open mailbox {}: {}", *path, std::strerror(errno)));
    // The stream owns the descriptor; reading from a seekable file lets GMime
    // keep part contents as ranges of the file instead of copies in memory.
    GPtr<GMimeStream> stream(g_mime_stream_fs_new(fd));
    char head[5] = {};
    bool isMbox = ::pread(fd, head, 5, 0) == 5 && std::memcmp(head, "From ", 5) == 0;

    if (int64_t at = LongLineAt(fd); at >= 0)
        throw PartialScanError(fmt::format(
            "a line longer than {} bytes at offset {}: mailbox not parsed", kMaxLine, at));

    GPtr<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
    g_mime_parser_set_format(parser.get(), isMbox ? GMIME_FORMAT_MBOX : GMIME_FORMAT_MESSAGE);
    ParseTrouble trouble;
    std::unique_ptr<GMimeParserOptions, void (*)(GMimeParserOptions*)> opts(
        g_mime_parser_options_new(), g_mime_parser_options_free);
    g_mime_parser_options_set_warning_callback(opts.get(), &OnParserWarning, &trouble);

    // Decoded parts beyond the memory limit go to this process's temporary space.
    const std::filesystem::path tmp = engine.tempmgr.Procure();
    int64_t messages = 0;
    while (!g_mime_parser_eos(parser.get())) {
        GPtr<GMimeMessage> msg(g_mime_parser_construct_message(parser.get(), opts.get()));
        if (!msg) {
            if (messages == 0) throw TvxError(fmt::format("cannot parse {} as a mailbox", *path));
            throw PartialScanError(
                fmt::format("mailbox parsing stopped after {} messages at offset {}", messages,
                            static_cast<long long>(g_mime_parser_tell(parser.get()))));
        }
        ++messages;
        ScanMessage(engine, ctx, tmp, msg.get());
        if (!isMbox) break;
    }
    LOG_DEBUG(Log(), "mailbox {}: {} messages", SafeText(ctx.path), messages);
    if (trouble.nesting)
        throw PartialScanError("MIME parts nested deeper than the parser's limit were not opened");
}

}  // namespace

TVX_REGISTER_PLUGIN(MboxScan, IO_NAMED_FILE, true, &MboxScanFn, .mime = {"text/x-mail"});

}  // namespace tvx
