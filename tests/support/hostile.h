// Small hostile inputs made by the tests: files whose headers or structure
// ask a parser for far more memory or time than their size suggests.
#pragma once

#include <lzma.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace tvxtest {

/// An xz file holding `payload` whose block header declares an LZMA2
/// dictionary of 2 GiB (dictionary byte 38), with its header checksum
/// mended so that only the declared size is wrong.
inline std::string HugeDictionaryXz(const std::string& payload) {
    std::string out(payload.size() + 4096, '\0');
    size_t n = 0;
    if (lzma_easy_buffer_encode(0, LZMA_CHECK_CRC32, nullptr,
                                reinterpret_cast<const uint8_t*>(payload.data()), payload.size(),
                                reinterpret_cast<uint8_t*>(out.data()), &n, out.size()) != LZMA_OK)
        throw std::runtime_error("xz encode failed");
    out.resize(n);
    // Stream header (12 bytes), then the block header: its size byte, flags
    // (number of filters - 1; optional compressed and uncompressed sizes),
    // then filter flags: id 0x21 (LZMA2), property size 1, the dictionary byte.
    const size_t hdr = 12;
    const size_t hdrSize = (static_cast<uint8_t>(out[hdr]) + 1) * 4;
    const uint8_t flags = static_cast<uint8_t>(out[hdr + 1]);
    size_t p = hdr + 2;
    auto skipVarint = [&] {
        while (static_cast<uint8_t>(out[p++]) & 0x80) {
        }
    };
    if (flags & 0x40) skipVarint();
    if (flags & 0x80) skipVarint();
    if (out[p] != 0x21 || out[p + 1] != 0x01) throw std::runtime_error("unexpected xz filter");
    out[p + 2] = 38;
    const uint32_t crc =
        lzma_crc32(reinterpret_cast<const uint8_t*>(out.data() + hdr), hdrSize - 4, 0);
    for (int i = 0; i < 4; ++i) out[hdr + hdrSize - 4 + i] = static_cast<char>(crc >> (8 * i));
    return out;
}

/// An RTF document whose text follows `depth` unclosed groups.
inline std::string DeepRtf(size_t depth, const std::string& text) {
    return "{\\rtf1\\ansi " + std::string(depth, '{') + text + "}";
}

/// A DOCX main part: `depth` nested unprefixed elements named "t" (no
/// namespace: not text runs), with one text run at the bottom.
inline std::string DeepDocumentXml(size_t depth, const std::string& text) {
    std::string open, close;
    open.reserve(depth * 3);
    close.reserve(depth * 4);
    for (size_t i = 0; i < depth; ++i) {
        open += "<t>";
        close += "</t>";
    }
    return "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\">"
           "<w:body>" +
           open + "<w:t>" + text + "</w:t>" + close + "</w:body></w:document>";
}

/// A one-page PDF of `depth` nested form objects, each drawing the next one
/// `fan` times, the last a text run of `text`: fan^(depth-1) runs from a few
/// kilobytes (10 levels of 4: 262,144 runs, minutes and over 600 MB for the
/// PDF reader's text extraction).
inline std::string NestedFormsPdf(int depth, int fan, const std::string& text) {
    std::vector<std::string> objs = {
        "<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R "
        "/Resources << /XObject << /X 6 0 R >> >> >>",
        "<< /Length 5 >>\nstream\n/X Do\nendstream",
        "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"};
    for (int k = 0; k < depth; ++k) {
        std::string body, res;
        if (k == depth - 1) {
            body = "BT /F 1 Tf (" + text + ") Tj ET";
            res = "<< /Font << /F 5 0 R >> >>";
        } else {
            for (int i = 0; i < fan; ++i)
                body += (i ? " " : "") + std::string("q 1 0 0 1 ") + std::to_string(i) +
                        " 0 cm /X Do Q";
            res = "<< /XObject << /X " + std::to_string(objs.size() + 2) + " 0 R >> >>";
        }
        objs.push_back("<< /Type /XObject /Subtype /Form /BBox [0 0 612 792] /Resources " + res +
                       " /Length " + std::to_string(body.size()) + " >>\nstream\n" + body +
                       "\nendstream");
    }
    std::string out = "%PDF-1.4\n";
    std::vector<size_t> off;
    for (size_t i = 0; i < objs.size(); ++i) {
        off.push_back(out.size());
        out += std::to_string(i + 1) + " 0 obj\n" + objs[i] + "\nendobj\n";
    }
    const size_t xref = out.size();
    out += "xref\n0 " + std::to_string(objs.size() + 1) + "\n0000000000 65535 f \n";
    for (size_t o : off) {
        std::string n = std::to_string(o);
        out += std::string(10 - n.size(), '0') + n + " 00000 n \n";
    }
    return out + "trailer\n<< /Size " + std::to_string(objs.size() + 1) +
           " /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
}

}  // namespace tvxtest
