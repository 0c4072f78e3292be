// XlsxScan, DocxScan and XlsbScan over packages built here with libzip.
#include <gtest/gtest.h>

#include <string>

#include "doc_testutil.h"
#include "support/hostile.h"

namespace {

using doctest::CaptureEngine;
using doctest::DocEngine;
using doctest::MakePackage;
namespace fs = std::filesystem;

// Builds small Office packages from literal XML or short byte strings, runs them through the scan
// engine and checks the records and output that result. Helpers wrap the test's markup in the
// outer elements, and MakePackage turns pairs of part name and content into package bytes. Tests
// that care about the exact text use the capturing engine, whose sink keeps texts by report path;
// the one that cares about card numbers counts hits instead. Sheet titles and sheet parts are
// matched by position, so the first title goes with sheet1.xml, and titles and part names must be
// kept in step.
const std::string kNs = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";

// Numbers the sheets from 1 in the order given, so {"Cards", "Zürich"} gets rId1 and rId2. The
// tests supply no relationships part for these ids to point into. Titles are pasted in without XML
// escaping, so they must not contain quotes, ampersands or angle brackets.
std::string Workbook(const std::vector<std::string>& titles) {
    std::string s = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><workbook xmlns=\"" + kNs +
                    "\" xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/"
                    "relationships\"><sheets>";
    int id = 0;
    for (const auto& t : titles) {
        ++id;
        s += "<sheet name=\"" + t + "\" sheetId=\"" + std::to_string(id) + "\" r:id=\"rId" +
             std::to_string(id) + "\"/>";
    }
    return s + "</sheets></workbook>";
}

// The rows are inserted verbatim, which lets a test pass missing numbers, repeated numbers or no
// rows at all.
std::string Sheet(const std::string& rows) {
    return "<worksheet xmlns=\"" + kNs + "\"><sheetData>" + rows + "</sheetData></worksheet>";
}

// An item's position in the list is the zero-based index that a cell with t="s" refers to. Each
// item is the inner markup of its entry, not plain text, so that it can hold several runs.
std::string Shared(const std::vector<std::string>& items) {
    std::string s = "<sst xmlns=\"" + kNs + "\">";
    for (const auto& i : items) s += "<si>" + i + "</si>";
    return s + "</sst>";
}

// Expected start of the text of a sheet that has a sheetData element, even an empty one. Row 1
// follows directly after the newline.
const std::string kPrefix = std::string(32, ' ') + "\n";

TEST(XlsxScan, SheetTextRowsSharedStringsAndReduction) {
    CaptureEngine c;
    c.Scan(
        "book.xlsx",
        MakePackage(
            {{"xl/workbook.xml", Workbook({"Cards", "Zürich"})},
             {"xl/sharedStrings.xml",
              Shared({"<t>Zürich</t>", "<t>Αθήνα</t>",
                      "<r><t>4111 1111</t></r><r><rPr/><t xml:space=\"preserve\">1111 1111</t></r>",
                      "<t>plain</t><rPh><t>ruby</t></rPh>"})},
             {"xl/worksheets/sheet1.xml",
              Sheet("<row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c><c r=\"B1\" t=\"s\"><v>1</v>"
                    "</c><c r=\"C1\"><v>42.5</v></c></row>"
                    "<row r=\"3\"><c t=\"s\"><v>2</v></c><c t=\"inlineStr\"><is><t>skip</t>"
                    "</is></c><c t=\"b\"><v>1</v></c><c t=\"str\"><f>A1</f><v>Grüße</v></c>"
                    "</row>")},
             {"xl/worksheets/sheet2.xml",
              Sheet("<row r=\"2\"><c t=\"s\"><v>3</v></c></row>"
                    "<row r=\"2\"><c><v>5555555555554444</v></c></row>")}}));
    EXPECT_EQ(c.rep.For("/d/book.xlsx").status, "Scanned");
    EXPECT_EQ(c.rep.For("/d/book.xlsx/[sheet \"Cards\"]").status, "Scanned");
    // Cells of a row are joined by one space and rows by a newline. Row 1 is "Zürich Αθήνα 42.5":
    // the ü becomes an underscore and the Greek word vanishes, which leaves its two separators
    // side by side. The absent row 2 becomes a single space. In row 3 the two runs of the shared
    // string are joined by a space, and the inline string adds neither text nor separator. The
    // title in the report path keeps its ü, because only the text is reduced.
    EXPECT_EQ(c.sink->texts["/d/book.xlsx/[sheet \"Cards\"]"],
              kPrefix + "Z_rich  42.5\n \n4111 1111 1111 1111 1 Gr__e");
    // A later row with the same number replaces the earlier one.
    EXPECT_EQ(c.sink->texts["/d/book.xlsx/[sheet \"Zürich\"]"], kPrefix + " \n5555555555554444");
}

TEST(XlsxScan, HitsInXlsmAndNamespacePrefixes) {
    DocEngine d;
    // Prefixed names everywhere (x:), as some writers produce.
    std::string ns = "xmlns:x=\"" + kNs + "\"";
    // The upper-case extension is part of the test, as are the prefixed attributes x:r and x:t.
    auto f = d.env.File(
        "macro.XLSM",
        MakePackage(
            {{"xl/workbook.xml",
              "<x:workbook " + ns + "><x:sheets><x:sheet name=\"S\"/></x:sheets></x:workbook>"},
             {"xl/sharedStrings.xml", "<x:sst " + ns +
                                          "><x:si><x:t>378282246310005</x:t>"
                                          "</x:si></x:sst>"},
             {"xl/worksheets/sheet1.xml",
              "<x:worksheet " + ns +
                  "><x:sheetData><x:row x:r=\"1\"><x:c x:t=\"s\"><x:v>0</x:v></x:c><x:c>"
                  "<x:v>4111111111111111</x:v></x:c></x:row></x:sheetData></x:worksheet>"}}));
    d.engine->scan_file({f.string(), "/d/macro.XLSM"});
    EXPECT_EQ(d.rep.For("/d/macro.XLSM").status, "Scanned");
    // One hit comes from the shared string and one from the plain number cell, so a prefix
    // overlooked in either part would lower the count.
    EXPECT_EQ(d.ts->hit_cnt(), 2);
}

TEST(XlsxScan, FailuresAfterEarlierSheetsKeepTheirReports) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> parts;
        const char* reason;
        // Number of sheet texts that reached the sink. A failing sheet hands over nothing, while
        // sheets finished before it stay delivered.
        int sheetsScanned;
    };
    const std::string one = Sheet("<row r=\"1\"><c><v>4111111111111111</v></c></row>");
    // Each reason is a fragment that must occur in the recorded reason. The row number 2147483648
    // is one more than a signed 32-bit integer can hold, so it also shows that the range check
    // sees the value before any narrowing. The shared string case has one item, whose only valid
    // index is 0, and asks for index 1.
    const Case cases[] = {
        {"deleted sheet2",
         {{"xl/workbook.xml", Workbook({"A", "B"})},
          {"xl/worksheets/sheet1.xml", one},
          {"xl/worksheets/sheet3.xml", one}},
         "package has no part xl/worksheets/sheet2.xml",
         1},
        {"no workbook",
         {{"xl/worksheets/sheet1.xml", one}},
         "package has no part xl/workbook.xml",
         0},
        {"row without number",
         {{"xl/workbook.xml", Workbook({"A", "B"})},
          {"xl/worksheets/sheet1.xml", one},
          {"xl/worksheets/sheet2.xml", Sheet("<row><c><v>1</v></c></row>")}},
         "has no row number",
         1},
        {"huge row number",
         {{"xl/workbook.xml", Workbook({"A"})},
          {"xl/worksheets/sheet1.xml", Sheet("<row r=\"2147483648\"><c><v>1</v></c></row>")}},
         "row number 2147483648 in xl/worksheets/sheet1.xml is outside 1 to 1048576",
         0},
        {"shared index out of range",
         {{"xl/workbook.xml", Workbook({"A"})},
          {"xl/sharedStrings.xml", Shared({"<t>x</t>"})},
          {"xl/worksheets/sheet1.xml", Sheet("<row r=\"1\"><c t=\"s\"><v>1</v></c></row>")}},
         "shared string index 1 in xl/worksheets/sheet1.xml is out of range",
         0},
        {"broken xml",
         {{"xl/workbook.xml", Workbook({"A"})},
          {"xl/worksheets/sheet1.xml", "<worksheet><sheetData><row r=\"1\">"}},
         "is not well-formed XML",
         0},
        {"not a zip", {}, "damaged or unreadable zip package", 0},
    };
    for (const auto& c : cases) {
        CaptureEngine e;
        // An empty part list selects bytes that start with the signature of a zip entry but hold
        // no archive.
        std::string bytes =
            c.parts.empty() ? std::string("PK\x03\x04 truncated", 15) : MakePackage(c.parts);
        e.Scan("w.xlsx", bytes);
        auto r = e.rep.For("/d/w.xlsx");
        EXPECT_EQ(r.status, "PluginError") << c.name;
        EXPECT_NE(r.reason.find(c.reason), std::string::npos) << c.name << ": " << r.reason;
        EXPECT_EQ(static_cast<int>(e.sink->texts.size()), c.sheetsScanned) << c.name;
    }
}

TEST(XlsxScan, SheetWithoutSheetDataIsSkipped) {
    CaptureEngine c;
    c.Scan("w.xlsx",
           MakePackage({{"xl/workbook.xml", Workbook({"Chart", "Data"})},
                        {"xl/worksheets/sheet1.xml", "<worksheet xmlns=\"" + kNs + "\"/>"},
                        {"xl/worksheets/sheet2.xml", Sheet("")}}));
    EXPECT_EQ(c.rep.For("/d/w.xlsx").status, "Scanned");
    // The size has to be checked before the lookup below, because operator[] on the map inserts an
    // empty entry for an unknown path. Only "Data" gives a text: its sheetData is empty but
    // present, so the prefix alone is delivered.
    ASSERT_EQ(c.sink->texts.size(), 1u);
    EXPECT_EQ(c.sink->texts["/d/w.xlsx/[sheet \"Data\"]"], kPrefix);
}

TEST(XlsxScan, OversizedPartEndsWithAClearReason) {
    CaptureEngine c;
    // 80 MiB of shared strings compress to little; the part is refused by size.
    std::string big = "<sst xmlns=\"" + kNs + "\">" + std::string(80u << 20, ' ') + "</sst>";
    c.Scan("big.xlsx", MakePackage({{"xl/workbook.xml", Workbook({"A"})},
                                    {"xl/sharedStrings.xml", big},
                                    {"xl/worksheets/sheet1.xml", Sheet("")}}));
    auto r = c.rep.For("/d/big.xlsx");
    EXPECT_EQ(r.status, "PluginError");
    EXPECT_NE(r.reason.find("xl/sharedStrings.xml is 83886157 bytes uncompressed, more than "
                            "the 67108864 bytes read into memory"),
              std::string::npos)
        << "reason: " << r.reason;
}

TEST(DocxScan, TextRunsOfTheMainDocument) {
    CaptureEngine c;
    const std::string w = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";
    c.Scan("memo.docx",
           MakePackage({{"word/document.xml",
                         "<w:document xmlns:w=\"" + w +
                             "\"><w:body><w:p><w:r><w:t>Card</w:t></w:r><w:r><w:t>4111 1111 "
                             "1111 1111</w:t></w:r></w:p><w:p><w:r><w:t>Zürich Αθήνα</w:t></w:r>"
                             "<w:r><w:t/></w:r><t>no namespace</t></w:p></w:body></w:document>"},
                        {"word/footer1.xml", "<w:ftr xmlns:w=\"" + w +
                                                 "\"><w:p><w:r><w:t>5555555555554444</w:t>"
                                                 "</w:r></w:p></w:ftr>"}}));
    EXPECT_EQ(c.rep.For("/d/memo.docx").status, "Scanned");
    // Runs are joined by one space, also across paragraphs. The last space is the one inside
    // "Zürich Αθήνα", left over when the Greek is dropped; the empty run adds no separator of its
    // own. The element outside the namespace and the footer part do not show up in this text.
    EXPECT_EQ(c.sink->texts["/d/memo.docx/[docx]"], "Card 4111 1111 1111 1111 Z_rich ");

    CaptureEngine bad;
    bad.Scan("x.docx", MakePackage({{"word/other.xml", "<a/>"}}));
    EXPECT_EQ(bad.rep.For("/d/x.docx").status, "PluginError");
    EXPECT_NE(bad.rep.For("/d/x.docx").reason.find("package has no part word/document.xml"),
              std::string::npos);
}

TEST(DocxScan, DefaultNamespacesAreCarriedDownTheTree) {
    const std::string w = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";
    struct {
        const char* name;
        std::string xml;
        std::string text;
    } cases[] = {
        {"default namespace on the root",
         "<document xmlns=\"" + w + "\"><body><p><t>a</t><t>b</t></p></body></document>", "a b"},
        {"undeclared below a default",
         "<document xmlns=\"" + w +
             "\"><p><t>a</t><q xmlns=\"\"><t>no</t><r><t>no</t></r></q>"
             "<t>b</t></p></document>",
         "a b"},
        {"declared on a deep element only",
         "<document><p><t>no</t><r xmlns=\"" + w + "\"><s><t>a</t></s></r><t>no</t></p></document>",
         "a"},
        {"prefixed runs only",
         "<w:document xmlns:w=\"" + w + "\"><t>no</t><w:t>a</w:t></w:document>", "a"},
        {"200000 nested elements outside any namespace",
         tvxtest::DeepDocumentXml(200000, "4111 1111 1111 1111"), "4111 1111 1111 1111"},
    };
    for (const auto& c : cases) {
        CaptureEngine e;
        e.Scan("d.docx", MakePackage({{"word/document.xml", c.xml}}));
        EXPECT_EQ(e.rep.For("/d/d.docx").status, "Scanned") << c.name;
        EXPECT_EQ(e.sink->texts["/d/d.docx/[docx]"], c.text) << c.name;
    }
}

TEST(XlsxScan, OneLargeSharedStringInManyCellsIsBoundedAndPartial) {
    CaptureEngine c;
    // 1.1 MB of shared string, referenced by 1,000 cells after a card number:
    // the workbook is a few KB, its cells would make over a gigabyte of text.
    std::string cells = "<row r=\"1\"><c t=\"s\"><v>0</v></c></row><row r=\"2\">";
    for (int i = 0; i < 1000; ++i) cells += "<c t=\"s\"><v>1</v></c>";
    cells += "</row>";
    std::string pkg = MakePackage(
        {{"xl/workbook.xml", Workbook({"Bomb"})},
         {"xl/sharedStrings.xml",
          Shared({"<t>card 4111111111111111</t>", "<t>" + std::string(1100000, 'x') + "</t>"})},
         {"xl/worksheets/sheet1.xml", Sheet(cells)}});
    EXPECT_LT(pkg.size(), 20000u);
    c.Scan("bomb.xlsx", pkg);
    auto r = c.rep.For("/d/bomb.xlsx");
    EXPECT_EQ(r.status, "Partial");
    EXPECT_NE(r.reason.find("sheet \"Bomb\" gives more than 64 MiB of cell text: the cells past "
                            "that were not scanned"),
              std::string::npos)
        << r.reason;
    const std::string& text = c.sink->texts["/d/bomb.xlsx/[sheet \"Bomb\"]"];
    EXPECT_EQ(text.substr(0, kPrefix.size() + 21), kPrefix + "card 4111111111111111");
    // As many whole cells as fit in 64 MiB, no more.
    const size_t fit = ((64u << 20) - 21) / 1100001;
    EXPECT_EQ(text.size(), kPrefix.size() + 21 + 1 + fit * 1100001 - 1);
}

TEST(XlsbScan, NineSheetsAndSharedStringsGoStraightToTheBridge) {
    CaptureEngine c;
    // Placeholder bytes are enough here, since the parts are handed on without being parsed.
    std::vector<std::pair<std::string, std::string>> parts = {
        {"xl/workbook.bin", "wb"}, {"xl/sharedStrings.bin", "ss 4111111111111111"}};
    // Ten sheets are packed so that the tenth can be seen to be left out.
    for (int i = 1; i <= 10; ++i)
        parts.push_back({"xl/worksheets/sheet" + std::to_string(i) + ".bin",
                         "\x01\x02 sheet " + std::to_string(i)});
    c.Scan("b.xlsb", MakePackage(parts));
    EXPECT_EQ(c.rep.For("/d/b.xlsb").status, "Scanned");
    // Nine sheets and the shared strings make ten texts; workbook.bin is not among them. The
    // report paths drop the leading "xl/".
    ASSERT_EQ(c.sink->texts.size(), 10u);
    EXPECT_EQ(c.sink->texts["/d/b.xlsb/worksheets/sheet1.bin"], "\x01\x02 sheet 1");
    EXPECT_EQ(c.sink->texts["/d/b.xlsb/worksheets/sheet9.bin"], "\x01\x02 sheet 9");
    EXPECT_EQ(c.sink->texts["/d/b.xlsb/sharedStrings.bin"], "ss 4111111111111111");
    EXPECT_EQ(c.sink->texts.count("/d/b.xlsb/worksheets/sheet10.bin"), 0u);
    // The parts have no records of their own: only the workbook is reported.
    EXPECT_EQ(c.rep.recs.size(), 1u);
}

}  // namespace
