// DocxScan: the text runs of word/document.xml joined by spaces, scanned as
// "[docx]". Headers, footers, notes and comments are other parts, not read.
#include "config/errors.h"
#include "fsscan/plugins.h"
#include "fsscan/scanengine.h"
#include "plugins/document/asciismash.h"
#include "plugins/document/docplugin.h"
#include "plugins/document/xmlparts.h"
#include "plugins/archive/zippackage.h"

namespace tvx {

namespace {

void DocxScan(ScanEngine& engine, ScanContext& ctx, IOWrapper& w) {
    TVX_FN();
    ZipPackage pkg(w);
    const std::string part = "word/document.xml";
    std::string bytes = pkg.ReadPart(part);
    pugi::xml_document doc;
    ParseXmlPart(doc, bytes, part);
    std::string text;
    bool first = true;
    ForEachNamespacedT(doc.document_element(), [&](const char* t) {
        if (!first) text += ' ';
        AppendReducedText(text, t);
        first = false;
    });
    doc.reset();
    ScanTextChild(engine, ctx, "[docx]", std::move(text));
}

}  // namespace

TVX_REGISTER_PLUGIN(DocxScan, IO_RANDOM_ACCESS, false, &DocxScan, .extensions = {".docx"},
                    .replaces = {"ZipScan"});

}  // namespace tvx
