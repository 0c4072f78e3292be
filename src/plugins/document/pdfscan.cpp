// PdfScan: the text of the first ten pages, each scanned as page_<n>.
#include <fmt/format.h>
#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-page.h>

#include <memory>

#include "config/errors.h"
#include "config/logging.h"
#include "fsscan/plugins.h"
#include "fsscan/scanengine.h"
#include "plugins/document/docplugin.h"

namespace tvx {

namespace {

constexpr int kMaxPdfPages = 10;

const logging::Logger& Log() { return logging::GetLogger("fsscanner"); }

// The reader's own messages (syntax warnings of damaged files, mostly) stay
// out of the log: the document's status carries what matters.
void PopplerMessage(const std::string& msg, void*) { LOG_TRACE(Log(), "pdf reader: {}", msg); }

struct QuietReader {
    QuietReader() { poppler::set_debug_error_function(&PopplerMessage, nullptr); }
} g_quietReader;

void PdfScan(ScanEngine& engine, ScanContext& ctx, IOWrapper& w) {
    TVX_FN();
    auto name = w.fp().name();
    if (!name) throw TvxError("PdfScan needs a named file, the stream has no name");
    std::unique_ptr<poppler::document> doc(poppler::document::load_from_file(*name));
    if (!doc) throw TvxError("not a readable PDF document");
    if (doc->is_locked()) throw TvxError("PDF document is encrypted with a password");
    const int pages = doc->pages();
    for (int n = 0; n < kMaxPdfPages && n < pages; ++n) {
        std::unique_ptr<poppler::page> page(doc->create_page(n));
        if (!page) throw TvxError(fmt::format("page {} of the PDF document cannot be read", n));
        poppler::byte_array utf8 = page->text().to_utf8();
        ScanTextChild(engine, ctx, fmt::format("page_{}", n),
                      std::string(utf8.begin(), utf8.end()));
    }
}

}  // namespace

TVX_REGISTER_PLUGIN(PdfScan, IO_NAMED_FILE, true, &PdfScan,
                    .mime = {"application/pdf"});

}  // namespace tvx
