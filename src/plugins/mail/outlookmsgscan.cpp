// OutlookMsgScan: Outlook message files (.msg), OLE compound files of MAPI
// property streams, read with libgsf. The message is named by its summary;
// its plain-text body and every attachment go to the engine under it.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gsf/gsf-infile-msole.h>
#include <gsf/gsf-infile.h>
#include <gsf/gsf-input-stdio.h>
#include <gsf/gsf-input.h>
#include <gsf/gsf-utils.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <vector>

#include "config/errors.h"
#include "config/logging.h"
#include "config/safetext.h"
#include "fsscan/plugins.h"
#include "fsscan/scanengine.h"
#include "plugins/mail/mailcommon.h"

namespace tvx {
namespace {

using mail::GPtr;

const logging::Logger& Log() { return logging::GetLogger("fsscanner"); }

// Property stream prefixes; the type ("001F" UTF-16LE, "001E" 8-bit) is appended.
constexpr const char* kSubject = "__substg1.0_0037";
constexpr const char* kHeader = "__substg1.0_007D";
constexpr const char* kSenderName = "__substg1.0_0C1A";
constexpr const char* kSenderEmail = "__substg1.0_0C1F";
constexpr const char* kDisplayTo = "__substg1.0_0E04";
constexpr const char* kBody = "__substg1.0_1000";
constexpr const char* kAttachLongName = "__substg1.0_3707";
constexpr const char* kAttachShortName = "__substg1.0_3704";
constexpr const char* kAttachData = "__substg1.0_37010102";

// Names, headers and subjects longer than this are read only in part: they
// feed a 41-character summary or a header parse, not the scan.
constexpr size_t kSmallPropLimit = 1 << 20;

void InitGsf() {
    static std::once_flag once;
    std::call_once(once, [] { gsf_init(); });
}

// A direct child by name, compared without case (writers differ in the case
// of the hexadecimal digits).
GPtr<GsfInput> Child(GsfInfile* dir, const std::string& name) {
    if (GsfInput* exact = gsf_infile_child_by_name(dir, name.c_str())) return GPtr<GsfInput>(exact);
    int n = gsf_infile_num_children(dir);
    for (int i = 0; i < n; ++i) {
        const char* cn = gsf_infile_name_by_index(dir, i);
        if (cn && g_ascii_strcasecmp(cn, name.c_str()) == 0)
            return GPtr<GsfInput>(gsf_infile_child_by_index(dir, i));
    }
    return nullptr;
}

// A stream (not a storage) of the compound file.
bool IsStream(GsfInput* in) {
    return in && !(GSF_IS_INFILE(in) && gsf_infile_num_children(GSF_INFILE(in)) >= 0);
}

std::string ReadAll(GsfInput* in, size_t limit) {
    gsf_off_t size = gsf_input_size(in);
    if (size < 0) throw TvxError("stream of negative size");
    size_t n = std::min(static_cast<size_t>(size), limit);
    std::string out(n, '\0');
    if (n && !gsf_input_read(in, n, reinterpret_cast<guint8*>(out.data())))
        throw TvxError("stream read failed");
    return out;
}

std::string DropTrailingNuls(std::string s, size_t unit) {
    while (s.size() >= unit && s.compare(s.size() - unit, unit, std::string(unit, '\0')) == 0)
        s.resize(s.size() - unit);
    return s;
}

std::optional<std::string> Utf16LeToUtf8(const std::string& bytes) {
    std::string b = DropTrailingNuls(bytes.substr(0, bytes.size() & ~size_t(1)), 2);
    std::vector<gunichar2> units(b.size() / 2);
    for (size_t i = 0; i < units.size(); ++i)
        units[i] = static_cast<gunichar2>(static_cast<unsigned char>(b[2 * i]) |
                                          (static_cast<unsigned char>(b[2 * i + 1]) << 8));
    GError* err = nullptr;
    glong written = 0;
    gchar* s =
        g_utf16_to_utf8(units.data(), static_cast<glong>(units.size()), nullptr, &written, &err);
    if (!s) {
        if (err) g_error_free(err);
        return std::nullopt;
    }
    std::string out(s, static_cast<size_t>(written));
    g_free(s);
    return out;
}

// OleData: the property as text ("001F" first, then "001E"), or the default;
// every failure of the read gives the default.
std::optional<std::string> OleData(GsfInfile* dir, const std::string& name,
                                   std::optional<std::string> dflt, size_t limit) {
    try {
        if (auto in = Child(dir, name + "001F"); IsStream(in.get())) {
            auto s = Utf16LeToUtf8(ReadAll(in.get(), limit));
            return s ? s : dflt;
        }
        if (auto in = Child(dir, name + "001E"); IsStream(in.get()))
            return mail::ToUtf8(DropTrailingNuls(ReadAll(in.get(), limit), 1));
    } catch (const std::exception& e) {
        LOG_DEBUG(Log(), "property {} unreadable: {}", SafeText(name), SafeText(e.what()));
    }
    return dflt;
}

bool Missing(const std::optional<std::string>& v) { return !v || v->empty(); }

struct Headers {
    std::optional<std::string> from, to, date;
};

// The transport headers as an RFC 5322 header block.
Headers ParseHeaders(const std::string& text) {
    mail::InitGMime();
    std::string block = text;
    block += "\r\n\r\n";  // the block ends here whatever the property held
    GPtr<GMimeStream> st(g_mime_stream_mem_new_with_buffer(block.data(), block.size()));
    GPtr<GMimeParser> parser(g_mime_parser_new_with_stream(st.get()));
    g_mime_parser_set_format(parser.get(), GMIME_FORMAT_MESSAGE);
    GPtr<GMimeMessage> msg(g_mime_parser_construct_message(parser.get(), nullptr));
    Headers h;
    if (!msg) return h;
    GMimeObject* o = GMIME_OBJECT(msg.get());
    h.from = mail::RawHeader(o, "From");
    h.to = mail::RawHeader(o, "To");
    h.date = mail::RawHeader(o, "Date");
    return h;
}

// Attached Outlook items nest no deeper than this.
constexpr int kMaxEmbedded = 8;
// An attached Outlook item: a message storage inside the attachment storage.
constexpr const char* kAttachMessage = "__substg1.0_3701000D";

// One message: the file's root storage, or an attached item's storage. Names
// of attachment storages that could not be scanned are added to `skipped`.
void ScanMessageStorage(ScanEngine& engine, const ScanContext& ctx, GsfInfile* root, int depth,
                        const std::string& where, std::vector<std::string>& skipped) {
    Headers hdr;
    if (auto text = OleData(root, kHeader, std::nullopt, kSmallPropLimit))
        hdr = ParseHeaders(*text);

    std::optional<std::string> from = hdr.from;
    if (Missing(from))
        from =
            fmt::format("{} <{}>", OleData(root, kSenderName, "unknown", kSmallPropLimit).value(),
                        OleData(root, kSenderEmail, "unknown", kSmallPropLimit).value());
    std::optional<std::string> to = hdr.to;
    if (Missing(to)) to = OleData(root, kDisplayTo, std::nullopt, kSmallPropLimit);
    std::optional<std::string> subject = OleData(root, kSubject, std::nullopt, kSmallPropLimit);

    ScanContext msgCtx = ctx.extend(mail::MessageSummary(from, to, hdr.date, subject));

    // The body is read whole: it is part of the file and no larger than it.
    if (auto body = OleData(root, kBody, std::nullopt, SIZE_MAX); !Missing(body)) {
        ScanContext bodyCtx = msgCtx;  // the body is reported as the message itself
        engine.scan(bodyCtx, mail::MemoryObject(std::move(*body)));
    }

    std::set<std::string> storages;
    for (int i = 0, n = gsf_infile_num_children(root); i < n; ++i)
        if (const char* cn = gsf_infile_name_by_index(root, i))
            if (g_str_has_prefix(cn, "__attach")) storages.insert(cn);

    std::optional<std::filesystem::path> tmp;
    for (const std::string& sname : storages) {
        GPtr<GsfInput> st = Child(root, sname);
        if (!st || IsStream(st.get()) || !GSF_IS_INFILE(st.get())) {
            skipped.push_back(where + sname);
            continue;
        }
        GsfInfile* att = GSF_INFILE(st.get());
        std::string fname =
            OleData(att, kAttachLongName, std::nullopt, kSmallPropLimit)
                .value_or(OleData(att, kAttachShortName, "unknown", kSmallPropLimit).value());
        ScanContext attCtx = msgCtx.extend(mail::SafeChildName(fname));
        if (g_utf8_strlen(fname.c_str(), static_cast<gssize>(fname.size())) > 14) {
            ScanContext nameCtx = attCtx.extend("tfn");
            engine.scan(nameCtx, mail::MemoryObject(fname));
        }
        GPtr<GsfInput> data = Child(att, kAttachData);
        if (!IsStream(data.get())) {
            // An attached Outlook item: a message storage of its own.
            GPtr<GsfInput> inner = Child(att, kAttachMessage);
            if (inner && !IsStream(inner.get()) && GSF_IS_INFILE(inner.get()) &&
                depth < kMaxEmbedded)
                ScanMessageStorage(engine, attCtx, GSF_INFILE(inner.get()), depth + 1,
                                   where + sname + "/", skipped);
            else
                skipped.push_back(where + sname);
            continue;
        }
        if (gsf_input_size(data.get()) > 14) {
            if (!tmp) tmp = engine.tempmgr.Procure();
            GsfInput* d = data.get();
            engine.scan(attCtx, mail::SpoolCopy(engine, *tmp, [d](char* buf, size_t n) -> size_t {
                            gsf_off_t left = gsf_input_remaining(d);
                            size_t k =
                                std::min(n, static_cast<size_t>(std::max<gsf_off_t>(left, 0)));
                            if (k == 0) return 0;
                            if (!gsf_input_read(d, k, reinterpret_cast<guint8*>(buf)))
                                throw TvxError("attachment data read failed");
                            return k;
                        }));
        }
    }
}

void OutlookMsgScanFn(ScanEngine& engine, ScanContext& ctx, IOWrapper& wrapper) {
    TVX_FN();
    InitGsf();
    // Text catalogues and other files that merely end in .msg are left to
    // the plugins of their content; a compound file that fails to open is damaged.
    RequireSignature(ctx, wrapper, kOleSignature, "an OLE compound file");
    auto path = wrapper.fp().name();
    if (!path) throw TvxError("OutlookMsgScan needs a named file");
    GError* err = nullptr;
    GPtr<GsfInput> input(gsf_input_stdio_new(path->c_str(), &err));
    if (!input) {
        std::string why = err ? err->message : "unknown error";
        if (err) g_error_free(err);
        throw TvxError(fmt::format("cannot open {}: {}", *path, why));
    }
    GPtr<GsfInfile> ole(gsf_infile_msole_new(input.get(), &err));
    if (!ole) {
        std::string why = err ? err->message : "unknown error";
        if (err) g_error_free(err);
        throw TvxError(fmt::format("damaged OLE compound file: {}", why));
    }
    std::vector<std::string> skipped;
    ScanMessageStorage(engine, ctx, ole.get(), 0, "", skipped);
    if (!skipped.empty())
        throw PartialScanError(
            fmt::format("{} attachment(s) without a data stream or an attached message not "
                        "scanned: {}",
                        skipped.size(), fmt::join(skipped, ", ")));
}

}  // namespace

TVX_REGISTER_PLUGIN(OutlookMsgScan, IO_NAMED_FILE, true, &OutlookMsgScanFn,
                    .extensions = {".msg"});

}  // namespace tvx
