#include <fmt/format.h>
#include <gsf/gsf-infile-msole.h>
#include <gsf/gsf-infile.h>
#include <gsf/gsf-input-stdio.h>
#include <gsf/gsf-input.h>
#include <gsf/gsf-utils.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "config/sandbox.h"
#include "convhelper/accessserve.h"
#include "convhelper/docconvert.h"

namespace tvx {

void WarmPdfReader();

namespace {

namespace sb = sandbox;

struct GUnref {
    void operator()(void* p) const {
        if (p) g_object_unref(p);
    }
};
template <class T>
using GPtr = std::unique_ptr<T, GUnref>;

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
// An attached Outlook item: a message storage inside the attachment storage.
constexpr const char* kAttachMessage = "__substg1.0_3701000D";

// Names, headers and subjects longer than this are read only in part: they
// feed a 41-character summary or a header parse, not the scan.
constexpr size_t kSmallPropLimit = 1 << 20;
// Attached Outlook items nest no deeper than this.
constexpr int kMaxEmbedded = 8;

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
    if (size < 0) throw std::runtime_error("stream of negative size");
    size_t n = std::min(static_cast<size_t>(size), limit);
    std::string out(n, '\0');
    if (n && !gsf_input_read(in, n, reinterpret_cast<guint8*>(out.data())))
        throw std::runtime_error("stream read failed");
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

// The property as text ("001F" first, then "001E"), or none; every failure
// of the read gives none.
std::optional<std::string> OleData(GsfInfile* dir, const std::string& name, size_t limit) {
    try {
        if (auto in = Child(dir, name + "001F"); IsStream(in.get()))
            return Utf16LeToUtf8(ReadAll(in.get(), limit));
        if (auto in = Child(dir, name + "001E"); IsStream(in.get()))
            return DropTrailingNuls(ReadAll(in.get(), limit), 1);
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

void SendChunked(int outFd, char type, std::string_view data) {
    while (!data.empty()) {
        sb::WriteFrame(outFd, type, data.substr(0, sb::kMaxFramePayload));
        data.remove_prefix(std::min(data.size(), sb::kMaxFramePayload));
    }
}

void ConvertStorage(int outFd, GsfInfile* root, int depth, const std::string& where) {
    std::string fields;
    for (const char* prop : {kHeader, kSenderName, kSenderEmail, kDisplayTo, kSubject}) {
        std::optional<std::string> v = OleData(root, prop, kSmallPropLimit);
        std::string_view view = v ? std::string_view(*v) : std::string_view();
        AppendField(fields, v ? &view : nullptr);
    }
    sb::WriteFrame(outFd, kFrameMessage, fields.substr(0, sb::kMaxFramePayload));

    // The body is read whole: it is part of the file and no larger than it.
    if (auto body = OleData(root, kBody, SIZE_MAX); body && !body->empty()) {
        sb::WriteFrame(outFd, kFrameBody, {});
        SendChunked(outFd, sb::kFrameText, *body);
        sb::WriteFrame(outFd, sb::kFrameEnd, {});
    }

    std::set<std::string> storages;
    for (int i = 0, n = gsf_infile_num_children(root); i < n; ++i)
        if (const char* cn = gsf_infile_name_by_index(root, i))
            if (g_str_has_prefix(cn, "__attach")) storages.insert(cn);

    for (const std::string& sname : storages) {
        GPtr<GsfInput> st = Child(root, sname);
        if (!st || IsStream(st.get()) || !GSF_IS_INFILE(st.get())) {
            sb::WriteFrame(outFd, kFrameSkipped, where + sname);
            continue;
        }
        GsfInfile* att = GSF_INFILE(st.get());
        std::string fname = OleData(att, kAttachLongName, kSmallPropLimit)
                                .value_or(OleData(att, kAttachShortName, kSmallPropLimit)
                                              .value_or("unknown"));
        sb::WriteFrame(outFd, kFrameAttach, fname.substr(0, sb::kMaxFramePayload));
        GPtr<GsfInput> data = Child(att, kAttachData);
        if (IsStream(data.get())) {
            std::string buf(sb::kMaxFramePayload, '\0');
            for (;;) {
                const gsf_off_t left = gsf_input_remaining(data.get());
                const size_t k =
                    std::min(buf.size(), static_cast<size_t>(std::max<gsf_off_t>(left, 0)));
                if (k == 0) break;
                if (!gsf_input_read(data.get(), k, reinterpret_cast<guint8*>(buf.data())))
                    throw std::runtime_error("attachment data read failed");
                sb::WriteFrame(outFd, kFrameData, std::string_view(buf.data(), k));
            }
        } else if (GPtr<GsfInput> inner = Child(att, kAttachMessage);
                   inner && !IsStream(inner.get()) && GSF_IS_INFILE(inner.get()) &&
                   depth < kMaxEmbedded) {
            ConvertStorage(outFd, GSF_INFILE(inner.get()), depth + 1, where + sname + "/");
        } else {
            sb::WriteFrame(outFd, kFrameSkipped, where + sname);
        }
        sb::WriteFrame(outFd, sb::kFrameEnd, {});
    }
    sb::WriteFrame(outFd, sb::kFrameEnd, {});
}

std::string TakeError(GError* err) {
    std::string why = err ? err->message : "unknown error";
    if (err) g_error_free(err);
    return why;
}

}  // namespace

void WarmMsgReader() {
    gsf_init();
    // Property times are read in local time: the zone is loaded (and kept
    // by GLib) here, from files the filter would refuse.
    g_time_zone_unref(g_time_zone_new_local());
}

int ConvertMsg(const char* name, int outFd) {
    static const bool init = (gsf_init(), true);
    (void)init;
    GError* err = nullptr;
    GPtr<GsfInput> input(gsf_input_stdio_new(name, &err));
    if (!input) {
        sb::WriteFrame(outFd, sb::kFrameError, "cannot open the message: " + TakeError(err));
        return 0;
    }
    GPtr<GsfInfile> ole(gsf_infile_msole_new(input.get(), &err));
    if (!ole) {
        sb::WriteFrame(outFd, sb::kFrameError, "damaged OLE compound file: " + TakeError(err));
        return 0;
    }
    try {
        ConvertStorage(outFd, ole.get(), 0, "");
    } catch (const std::system_error&) {
        throw;  // the output is gone
    } catch (const std::exception& e) {
        sb::WriteFrame(outFd, sb::kFrameError, e.what());
    }
    return 0;
}

}  // namespace tvx
