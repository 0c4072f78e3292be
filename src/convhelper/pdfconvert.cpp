#include <fmt/format.h>
#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-page.h>

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>

#include "config/sandbox.h"
#include "convhelper/docconvert.h"

namespace tvx {

namespace {

namespace sb = sandbox;

// The reader's own messages (syntax warnings of damaged files, mostly) are
// not wanted: the document's status carries what matters.
void Quiet(const std::string&, void*) {}

void SendText(int outFd, std::string_view text) {
    do {
        sb::WriteFrame(outFd, sb::kFrameText, text.substr(0, sb::kMaxFramePayload));
        text.remove_prefix(std::min(text.size(), sb::kMaxFramePayload));
    } while (!text.empty());
}

}  // namespace

int ConvertPdf(const char* name, int outFd) {
    poppler::set_debug_error_function(&Quiet, nullptr);
    std::unique_ptr<poppler::document> doc(poppler::document::load_from_file(name));
    if (!doc) {
        sb::WriteFrame(outFd, sb::kFrameError, "not a readable PDF document");
        return 0;
    }
    if (doc->is_locked()) {
        sb::WriteFrame(outFd, sb::kFrameError, "PDF document is encrypted with a password");
        return 0;
    }
    const int pages = doc->pages();
    for (int n = 0; n < kMaxPdfPages && n < pages; ++n) {
        std::unique_ptr<poppler::page> page(doc->create_page(n));
        if (!page) {
            sb::WriteFrame(outFd, sb::kFrameError,
                           fmt::format("page {} of the PDF document cannot be read", n));
            return 0;
        }
        poppler::byte_array utf8 = page->text().to_utf8();
        sb::WriteFrame(outFd, sb::kFrameBegin, fmt::format("page_{}", n));
        SendText(outFd, std::string_view(utf8.data(), utf8.size()));
        sb::WriteFrame(outFd, sb::kFrameEnd, {});
    }
    return 0;
}

void WarmPdfReader() {
    // One page of text, read once: the reader's global tables are made here.
    static const char kPdf[] =
        "%PDF-1.4\n1 0 obj << /Type /Catalog /Pages 2 0 R >> endobj\n"
        "2 0 obj << /Type /Pages /Kids [3 0 R] /Count 1 >> endobj\n"
        "3 0 obj << /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents 4 0 R "
        "/Resources << /Font << /F1 5 0 R >> >> >> endobj\n"
        "4 0 obj << /Length 34 >> stream\nBT /F1 12 Tf 10 10 Td (warm) Tj ET\nendstream endobj\n"
        "5 0 obj << /Type /Font /Subtype /Type1 /BaseFont /Helvetica >> endobj\n"
        "trailer << /Root 1 0 R >>\n%%EOF\n";
    poppler::set_debug_error_function(&Quiet, nullptr);
    // Kept open for good: the reader's global state lives while any document
    // does, so every forked converter finds it made instead of building it.
    static poppler::document* doc = poppler::document::load_from_raw_data(kPdf, sizeof kPdf - 1);
    if (!doc || doc->pages() < 1) return;
    std::unique_ptr<poppler::page> page(doc->create_page(0));
    if (page) (void)page->text();
}

}  // namespace tvx
