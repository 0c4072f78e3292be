// XlsxScan: one text per worksheet of an XLSX/XLSM workbook, scanned as
// [sheet "title"]. Sheets are found by position (the n-th sheet of the
// workbook is xl/worksheets/sheet<n>.xml); cells hold shared strings or their
// value as written.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <charconv>
#include <map>
#include <optional>
#include <vector>

#include "config/errors.h"
#include "fsscan/plugins.h"
#include "fsscan/scanengine.h"
#include "plugins/document/asciismash.h"
#include "plugins/document/docplugin.h"
#include "plugins/document/xmlparts.h"
#include "plugins/archive/zippackage.h"

namespace tvx {

namespace {

// The format's own row limit: a larger row number is not a real sheet, and
// would make the text (one line per row up to the last) grow without bound.
constexpr int64_t kMaxRow = 1048576;

int64_t ParseInt(const char* text, const std::string& what) {
    std::string_view s = text ? text : "";
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    int64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (s.empty() || ec != std::errc() || p != s.data() + s.size())
        throw TvxError(fmt::format("{} is not an integer: '{}'", what, text ? text : ""));
    return v;
}

std::vector<std::string> SharedStrings(ZipPackage& pkg) {
    TVX_FN();
    std::vector<std::string> out;
    const std::string part = "xl/sharedStrings.xml";
    if (!pkg.has(part)) return out;
    std::string bytes = pkg.ReadPart(part);
    pugi::xml_document doc;
    ParseXmlPart(doc, bytes, part);
    for (pugi::xml_node si = doc.document_element().first_child(); si; si = si.next_sibling()) {
        if (si.type() != pugi::node_element) continue;
        std::string joined;
        bool first = true;
        ForEachNamespacedT(si, [&](const char* t) {
            if (!first) joined += ' ';
            joined += t;
            first = false;
        });
        out.push_back(ReduceText(joined));
    }
    return out;
}

struct SheetRef {
    std::string title;
    std::string part;
};

std::vector<SheetRef> WorkbookSheets(ZipPackage& pkg) {
    TVX_FN();
    const std::string part = "xl/workbook.xml";
    std::string bytes = pkg.ReadPart(part);
    pugi::xml_document doc;
    ParseXmlPart(doc, bytes, part);
    std::vector<SheetRef> out;
    pugi::xml_node sheets = ChildByLocalName(doc.document_element(), "sheets");
    int n = 0;
    for (pugi::xml_node s = sheets.first_child(); s; s = s.next_sibling()) {
        if (s.type() != pugi::node_element || LocalName(s) != "sheet") continue;
        std::string title = AttrByLocalName(s, "name").value();
        out.push_back({title, fmt::format("xl/worksheets/sheet{}.xml", ++n)});
    }
    return out;
}

// Largest text of cells one sheet gives. Shared strings are expanded per
// cell: a small workbook whose cells all name one large string would
// otherwise ask for gigabytes. Cells past the bound are not scanned and the
// workbook is reported "Partial".
constexpr uint64_t kMaxSheetText = kMaxPackagePart;

struct Sheet {
    std::string text;
    bool cut = false;  // cells were left out at kMaxSheetText
};

// The sheet text: a line of 32 spaces, then one line per row number from 1 to
// the largest, a row without cells giving one space. Null when the sheet has
// no sheetData.
std::optional<Sheet> SheetText(ZipPackage& pkg, const SheetRef& sheet,
                               const std::vector<std::string>& shared) {
    TVX_FN();
    std::string bytes = pkg.ReadPart(sheet.part);
    pugi::xml_document doc;
    ParseXmlPart(doc, bytes, sheet.part);
    pugi::xml_node data = ChildByLocalName(doc.document_element(), "sheetData");
    if (!data) return std::nullopt;

    Sheet out;
    std::map<int64_t, std::string> rows;
    int64_t maxRow = 0;
    uint64_t cellBytes = 0;  // cells and their separators, against kMaxSheetText
    for (pugi::xml_node row = data.first_child(); row && !out.cut; row = row.next_sibling()) {
        if (row.type() != pugi::node_element || LocalName(row) != "row") continue;
        pugi::xml_attribute r = AttrByLocalName(row, "r");
        if (!r) throw TvxError(fmt::format("a row of {} has no row number", sheet.part));
        int64_t num = ParseInt(r.value(), "row number in " + sheet.part);
        if (num < 1 || num > kMaxRow)
            throw TvxError(
                fmt::format("row number {} in {} is outside 1 to {}", num, sheet.part, kMaxRow));
        std::string line;
        bool first = true;
        for (pugi::xml_node c = row.first_child(); c; c = c.next_sibling()) {
            if (c.type() != pugi::node_element || LocalName(c) != "c") continue;
            pugi::xml_node v = ChildByLocalName(c, "v");
            if (!v) continue;
            const char* vt = ElementText(v);
            std::string reduced;
            const std::string* cell = &reduced;
            if (std::string_view(AttrByLocalName(c, "t").value()) == "s") {
                int64_t idx = ParseInt(vt, "shared string index in " + sheet.part);
                if (idx < 0 || idx >= static_cast<int64_t>(shared.size()))
                    throw TvxError(
                        fmt::format("shared string index {} in {} is out of range "
                                    "({} shared strings)",
                                    idx, sheet.part, shared.size()));
                cell = &shared[static_cast<size_t>(idx)];
            } else if (vt) {
                reduced = ReduceText(vt);
            }
            const uint64_t add = cell->size() + (first ? 0 : 1);
            if (cellBytes + add > kMaxSheetText) {
                out.cut = true;
                break;
            }
            cellBytes += add;
            if (!first) line += ' ';
            line += *cell;
            first = false;
        }
        // A row cut short is kept with the cells that fit.
        if (out.cut && first) break;
        maxRow = std::max(maxRow, num);
        rows[num] = std::move(line);
    }

    // Sized first, and each row freed once copied: the rows and the text are
    // never both held whole.
    std::string& text = out.text;
    text.reserve(33 + cellBytes + 2 * static_cast<uint64_t>(maxRow));
    text.assign(32, ' ');
    text += '\n';
    for (int64_t n = 1; n <= maxRow; ++n) {
        if (n > 1) text += '\n';
        auto it = rows.begin();
        if (it != rows.end() && it->first == n) {
            text += it->second;
            rows.erase(it);
        } else {
            text += ' ';
        }
    }
    return out;
}

void XlsxScan(ScanEngine& engine, ScanContext& ctx, IOWrapper& w) {
    TVX_FN();
    ZipPackage pkg(w);
    std::vector<SheetRef> sheets = WorkbookSheets(pkg);
    std::vector<std::string> shared = SharedStrings(pkg);
    std::vector<std::string> cut;
    for (const auto& sheet : sheets) {
        std::optional<Sheet> s = SheetText(pkg, sheet, shared);
        if (!s) continue;
        if (s->cut) cut.push_back(fmt::format("\"{}\"", sheet.title));
        ScanTextChild(engine, ctx, fmt::format("[sheet \"{}\"]", sheet.title), std::move(s->text));
    }
    if (!cut.empty())
        throw PartialScanError(fmt::format(
            "{} {} {} more than {} MiB of cell text: the cells past that were not scanned",
            cut.size() == 1 ? "sheet" : "sheets", fmt::join(cut, ", "),
            cut.size() == 1 ? "gives" : "each give", kMaxSheetText >> 20));
}

}  // namespace

TVX_REGISTER_PLUGIN(XlsxScan, IO_RANDOM_ACCESS, false, &XlsxScan, .extensions = {".xlsx", ".xlsm"},
                    .replaces = {"ZipScan"});

}  // namespace tvx
