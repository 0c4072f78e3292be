// XlsxScan: one text per worksheet of an XLSX/XLSM workbook, scanned as
// [sheet "title"]. Sheets are found by position (the n-th sheet of the
// workbook is xl/worksheets/sheet<n>.xml); cells hold shared strings or their
// value as written.
#include <fmt/format.h>

#include <charconv>
#include <map>
#include <optional>
#include <vector>

#include "config/errors.h"
#include "fsscan/plugins.h"
#include "fsscan/scanengine.h"
#include "plugins/asciismash.h"
#include "plugins/docplugin.h"
#include "plugins/xmlparts.h"
#include "plugins/zippackage.h"

namespace tvx {

namespace {

// The format's own row limit: a larger row number is not a real sheet, and
// would make the text (one line per row up to the last) grow without bound.
constexpr int64_t kMaxRow = 1048576;

// Strict decimal parser for row numbers and string indexes. Spaces and tabs around the number are
// trimmed, a null text counts as empty, and `what` only names the value in the error.
int64_t ParseInt(const char* text, const std::string& what) {
    std::string_view s = text ? text : "";
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    // std::from_chars takes a minus sign but no plus sign, so a leading plus is dropped first.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    int64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // Requiring the parse to end at the last character rejects "12x" and "3.5", which from_chars
    // alone would read as 12 and 3. A number too large for int64_t arrives here through `ec`.
    if (s.empty() || ec != std::errc() || p != s.data() + s.size())
        throw TvxError(fmt::format("{} is not an integer: '{}'", what, text ? text : ""));
    return v;
}

// Builds the table that cells of type "s" index into. A workbook without the part gives an empty
// table, so a cell that refers to it then fails the range check in SheetText.
std::vector<std::string> SharedStrings(ZipPackage& pkg) {
    TVX_FN();
    std::vector<std::string> out;
    const std::string part = "xl/sharedStrings.xml";
    if (!pkg.has(part)) return out;
    std::string bytes = pkg.ReadPart(part);
    pugi::xml_document doc;
    ParseXmlPart(doc, bytes, part);
    for (pugi::xml_node si = doc.document_element().first_child(); si; si = si.next_sibling()) {
        // Each child element takes one slot, whatever its name, because a cell's index is the
        // element's position.
        if (si.type() != pugi::node_element) continue;
        std::string joined;
        bool first = true;
        // The pieces of one entry are joined with a space: runs "Net" and "total" become "Net
        // total" before ReduceText.
        ForEachNamespacedT(si, [&](const char* t) {
            if (!first) joined += ' ';
            joined += t;
            first = false;
        });
        // An entry without text is still pushed as a slot; skipping it would shift every later
        // index by one.
        out.push_back(ReduceText(joined));
    }
    return out;
}

struct SheetRef {
    std::string title;
    std::string part;
};

// The workbook part is mandatory: ReadPart throws when it is absent. Without a "sheets" element
// the result is empty, since a null pugixml node has no children.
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
        // The counter advances for "sheet" elements only, so the second one maps to
        // xl/worksheets/sheet2.xml whatever its title. A missing name attribute gives an empty
        // title.
        out.push_back({title, fmt::format("xl/worksheets/sheet{}.xml", ++n)});
    }
    return out;
}

// The sheet text: a line of 32 spaces, then one line per row number from 1 to
// the largest, a row without cells giving one space. Null when the sheet has
// no sheetData.
std::optional<std::string> SheetText(ZipPackage& pkg, const SheetRef& sheet,
                                     const std::vector<std::string>& shared) {
    TVX_FN();
    std::string bytes = pkg.ReadPart(sheet.part);
    pugi::xml_document doc;
    ParseXmlPart(doc, bytes, sheet.part);
    pugi::xml_node data = ChildByLocalName(doc.document_element(), "sheetData");
    if (!data) return std::nullopt;

    // Ordered by row number, so the output loop can walk it once even if the part lists its rows
    // out of order.
    std::map<int64_t, std::string> rows;
    int64_t maxRow = 0;
    for (pugi::xml_node row = data.first_child(); row; row = row.next_sibling()) {
        if (row.type() != pugi::node_element || LocalName(row) != "row") continue;
        pugi::xml_attribute r = AttrByLocalName(row, "r");
        if (!r) throw TvxError(fmt::format("a row of {} has no row number", sheet.part));
        int64_t num = ParseInt(r.value(), "row number in " + sheet.part);
        // Checked before maxRow is raised, because the output loop runs up to maxRow.
        if (num < 1 || num > kMaxRow)
            throw TvxError(
                fmt::format("row number {} in {} is outside 1 to {}", num, sheet.part, kMaxRow));
        maxRow = std::max(maxRow, num);
        std::string line;
        bool first = true;
        for (pugi::xml_node c = row.first_child(); c; c = c.next_sibling()) {
            if (c.type() != pugi::node_element || LocalName(c) != "c") continue;
            pugi::xml_node v = ChildByLocalName(c, "v");
            // A cell without a "v" element adds nothing, not even a separator: values A and C
            // around such a cell give "A C".
            if (!v) continue;
            const char* vt = ElementText(v);
            std::string cell;
            // For type "s" the value is an index, not text. An empty "v" yields a null `vt`, which
            // ParseInt rejects; for other types it leaves an empty cell that still gets its
            // separator.
            if (std::string_view(AttrByLocalName(c, "t").value()) == "s") {
                int64_t idx = ParseInt(vt, "shared string index in " + sheet.part);
                // Valid indexes run from 0 to size - 1: with 3 shared strings, 2 is accepted and 3
                // throws.
                if (idx < 0 || idx >= static_cast<int64_t>(shared.size()))
                    throw TvxError(
                        fmt::format("shared string index {} in {} is out of range "
                                    "({} shared strings)",
                                    idx, sheet.part, shared.size()));
                cell = shared[static_cast<size_t>(idx)];
            } else if (vt) {
                cell = ReduceText(vt);
            }
            if (!first) line += ' ';
            line += cell;
            first = false;
        }
        // When a row number occurs twice, the later row replaces the earlier one.
        rows[num] = std::move(line);
    }

    std::string text(32, ' ');
    text += '\n';
    auto it = rows.begin();
    // Rows 1 and 3 holding A and B give "A", a single space and "B" on three lines after the blank
    // lead line. With no rows, maxRow stays 0 and only the lead line remains.
    for (int64_t n = 1; n <= maxRow; ++n) {
        if (n > 1) text += '\n';
        if (it != rows.end() && it->first == n) {
            text += it->second;
            ++it;
        } else {
            text += ' ';
        }
    }
    return text;
}

// The shared strings are loaded once and passed to every sheet. Sheets are parsed and handed on
// one at a time, so an exception from a later sheet comes after the earlier ones were passed to
// ScanTextChild.
void XlsxScan(ScanEngine& engine, ScanContext& ctx, IOWrapper& w) {
    TVX_FN();
    ZipPackage pkg(w);
    std::vector<SheetRef> sheets = WorkbookSheets(pkg);
    std::vector<std::string> shared = SharedStrings(pkg);
    for (const auto& sheet : sheets) {
        std::optional<std::string> text = SheetText(pkg, sheet, shared);
        if (!text) continue;
        ScanTextChild(engine, ctx, fmt::format("[sheet \"{}\"]", sheet.title), std::move(*text));
    }
}

}  // namespace

// Random access is required because the ZipPackage constructor rejects any lower stream level.
TVX_REGISTER_PLUGIN(XlsxScan, IO_RANDOM_ACCESS, false, &XlsxScan);

}  // namespace tvx
