// OutlookMsgScan: Outlook message files (.msg), OLE compound files of MAPI
// property streams. The compound file is read with libgsf in the contained
// converter process, which sends each message's properties, body and
// attachments as frames; here the message is named by its summary and its
// body and every attachment go to the engine under it. A crash or a limit in
// the converter is this file's plugin error; what was scanned before keeps
// its own reports.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <glib.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <vector>

#include "config/errors.h"
#include "config/sandbox.h"
#include "convhelper/accessserve.h"
#include "convhelper/docconvert.h"
#include "fsscan/plugins.h"
#include "fsscan/scanengine.h"
#include "plugins/mail/mailcommon.h"

namespace tvx {
namespace {

namespace sb = sandbox;
using mail::GPtr;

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

// The converter's frames, with one frame of look-ahead.
class Frames {
public:
    explicit Frames(sb::Converter& conv) : conv_(conv) {}
    const sb::Frame& Peek() {
        if (!have_) {
            if (!conv_.Next(f_)) throw sb::ConverterError("msg: converter output ended early");
            if (f_.type == sb::kFrameError) throw TvxError(f_.data);
            have_ = true;
        }
        return f_;
    }
    sb::Frame Take() {
        Peek();
        have_ = false;
        return std::move(f_);
    }
    sb::Frame Expect(char type) {
        sb::Frame f = Take();
        if (f.type != type)
            throw sb::ConverterError(
                fmt::format("msg: frame type {} where {} belongs", int(f.type), int(type)));
        return f;
    }
    // True at the clean end of the stream.
    bool AtEnd() {
        if (have_) return false;
        if (!conv_.Next(f_)) return true;
        if (f_.type == sb::kFrameError) throw TvxError(f_.data);
        have_ = true;
        return false;
    }

private:
    sb::Converter& conv_;
    sb::Frame f_;
    bool have_ = false;
};

std::optional<std::string> Prop(const std::vector<std::string>& values,
                                const std::vector<char>& nulls, size_t i) {
    if (i >= values.size() || nulls[i]) return std::nullopt;
    return mail::ToUtf8(values[i]);
}

// One message, from its kFrameMessage to its kFrameEnd. Attachments that
// could not be scanned are added to `skipped`.
void ScanMessage(ScanEngine& engine, const ScanContext& ctx, Frames& in, const std::string& fields,
                 std::optional<std::filesystem::path>& tmp, std::vector<std::string>& skipped) {
    std::vector<std::string> values;
    std::vector<char> nulls;
    if (!SplitFields(fields, values, nulls) || values.size() != 5)
        throw sb::ConverterError("msg: malformed message properties from the converter");
    Headers hdr;
    if (auto text = Prop(values, nulls, 0)) hdr = ParseHeaders(*text);
    std::optional<std::string> from = hdr.from;
    if (Missing(from))
        from = fmt::format("{} <{}>", Prop(values, nulls, 1).value_or("unknown"),
                           Prop(values, nulls, 2).value_or("unknown"));
    std::optional<std::string> to = hdr.to;
    if (Missing(to)) to = Prop(values, nulls, 3);
    ScanContext msgCtx = ctx.extend(mail::MessageSummary(from, to, hdr.date, Prop(values, nulls, 4)));

    for (;;) {
        sb::Frame f = in.Take();
        if (f.type == sb::kFrameEnd) return;
        if (f.type == kFrameSkipped) {
            skipped.push_back(f.data);
        } else if (f.type == kFrameBody) {
            std::string body;
            while (in.Peek().type == sb::kFrameText) body += in.Take().data;
            in.Expect(sb::kFrameEnd);
            if (!body.empty()) {
                ScanContext bodyCtx = msgCtx;  // the body is reported as the message itself
                engine.scan(bodyCtx, mail::MemoryObject(mail::ToUtf8(body)));
            }
        } else if (f.type == kFrameAttach) {
            const std::string fname = mail::ToUtf8(f.data);
            ScanContext attCtx = msgCtx.extend(mail::SafeChildName(fname));
            if (g_utf8_strlen(fname.c_str(), static_cast<gssize>(fname.size())) > 14) {
                ScanContext nameCtx = attCtx.extend("tfn");
                engine.scan(nameCtx, mail::MemoryObject(fname));
            }
            const char next = in.Peek().type;
            if (next == kFrameMessage) {
                ScanMessage(engine, attCtx, in, in.Take().data, tmp, skipped);
            } else if (next == kFrameSkipped) {
                skipped.push_back(in.Take().data);
            } else if (next == kFrameData) {
                if (!tmp) tmp = engine.tempmgr.Procure();
                uint64_t size = 0;
                std::string part;
                size_t at = 0;
                IOWrapperPtr data =
                    mail::SpoolCopy(engine, *tmp, [&](char* buf, size_t n) -> size_t {
                        if (at == part.size()) {
                            if (in.Peek().type != kFrameData) return 0;
                            part = in.Take().data;
                            at = 0;
                        }
                        const size_t k = std::min(n, part.size() - at);
                        std::memcpy(buf, part.data() + at, k);
                        at += k;
                        size += k;
                        return k;
                    });
                if (size > 14) engine.scan(attCtx, std::move(data));
            }
            in.Expect(sb::kFrameEnd);
        } else {
            throw sb::ConverterError(fmt::format("msg: unknown frame type {}", int(f.type)));
        }
    }
}

void OutlookMsgScanFn(ScanEngine& engine, ScanContext& ctx, IOWrapper& wrapper) {
    TVX_FN();
    // Text catalogues and other files that merely end in .msg are left to
    // the plugins of their content; a compound file that fails to open is damaged.
    RequireSignature(ctx, wrapper, kOleSignature, "an OLE compound file");
    auto path = wrapper.fp().name();
    if (!path) throw TvxError("OutlookMsgScan needs a named file");
    sb::UniqueInput input(*path);
    sb::Converter conv("msg", input.handle(), sb::LimitsFrom(engine.inCfg), {}, false, {},
                       &ConvertMsg);
    input.reset();
    Frames in(conv);
    std::vector<std::string> skipped;
    std::optional<std::filesystem::path> tmp;
    ScanMessage(engine, ctx, in, in.Expect(kFrameMessage).data, tmp, skipped);
    if (!in.AtEnd()) throw sb::ConverterError("msg: frames after the message");
    if (!skipped.empty())
        throw PartialScanError(
            fmt::format("{} attachment(s) without a data stream or an attached message not "
                        "scanned: {}",
                        skipped.size(), fmt::join(skipped, ", ")));
}

}  // namespace

TVX_REGISTER_PLUGIN(OutlookMsgScan, IO_NAMED_FILE, true, &OutlookMsgScanFn, .extensions = {".msg"});

}  // namespace tvx
