// PdfScan: the text of the first ten pages, each scanned as page_<n>. The PDF
// reader runs in the contained converter process: a crash or a limit there
// (a few kilobytes of nested forms can ask it for minutes and gigabytes) is
// this file's plugin error.
#include <fmt/format.h>

#include <memory>

#include "config/errors.h"
#include "config/sandbox.h"
#include "convhelper/docconvert.h"
#include "fsscan/plugins.h"
#include "fsscan/scanengine.h"
#include "plugins/document/docplugin.h"

namespace tvx {

namespace {

namespace sb = sandbox;

void PdfScan(ScanEngine& engine, ScanContext& ctx, IOWrapper& w) {
    TVX_FN();
    auto name = w.fp().name();
    if (!name) throw TvxError("PdfScan needs a named file, the stream has no name");
    sb::UniqueInput input(*name);
    sb::Converter conv("pdf", input.handle(), sb::LimitsFrom(engine.inCfg), {}, false, {},
                       &ConvertPdf);
    input.reset();

    sb::Frame f;
    std::optional<std::string> page;
    std::string pageName;
    while (conv.Next(f)) {
        switch (f.type) {
            case sb::kFrameBegin:
                pageName = f.data;
                page.emplace();
                break;
            case sb::kFrameText:
                if (!page) throw sb::ConverterError("pdf: page text outside a page");
                *page += f.data;
                break;
            case sb::kFrameEnd:
                if (!page) throw sb::ConverterError("pdf: page end outside a page");
                ScanTextChild(engine, ctx, pageName, std::move(*page));
                page.reset();
                break;
            case sb::kFrameError:
                throw TvxError(f.data);
            default:
                throw sb::ConverterError(fmt::format("pdf: unknown frame type {}", int(f.type)));
        }
    }
}

}  // namespace

TVX_REGISTER_PLUGIN(PdfScan, IO_NAMED_FILE, true, &PdfScan, .mime = {"application/pdf"});

}  // namespace tvx
