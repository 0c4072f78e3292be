// A "chd_fs" job over a folder of documents: the real agent executable, scan
// agent processes, scanning library and both channels. Every planted number
// must arrive under the written child name of its document.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <set>

#include "cnc/childproc.h"
#include "cnc/jobprocess.h"
#include "cnc/wire.h"
#include "config/plat.h"
#include "doc_testutil.h"
#include "plugins/extconverter.h"
#include "support/hostile.h"
#include "support/jobharness.h"
#include "support/tempdir.h"
#include "support/utf16.h"
#include "support/wire_peer.h"

namespace {

using namespace tvx;
using json = nlohmann::json;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Used on both sides: written to certs/hitkey for the agent, with a newline added, and passed
// without it to simcrypt::decrypt when hits arrive.
const std::string kPass = "document job passphrase";
const fs::path kDocs = fs::path(TVX_FIXTURES_DIR) / "docs";

// The header numbers are fixed for this one layout, low byte first: 1 record, 32 + 2 * 32 + 1 = 97
// header bytes, and 1 + 12 + 20 = 33 bytes per record. Changing a field width means changing the
// 33 and the matching resize below as well.
std::string Dbf(const std::string& name, const std::string& card) {
    // dBASE III, two character fields, one record.
    std::string h = {0x03, 124, 1, 1, 1, 0, 0, 0, char(97), 0, 33, 0};
    h += std::string(20, '\0');
    for (auto [n, len] : {std::pair<const char*, int>{"NAME", 12}, {"CARD", 20}}) {
        std::string d = n;
        d.resize(11, '\0');
        d += 'C';
        d += std::string(4, '\0');
        d += static_cast<char>(len);
        d += std::string(15, '\0');
        h += d;
    }
    h += '\x0D';
    std::string a = name, b = card;
    // Pads to the field width, and cuts a longer value.
    a.resize(12, ' ');
    b.resize(20, ' ');
    // The leading space is the flag of a record that is not deleted.
    return h + " " + a + b + "\x1A";
}

// What a job sent: hits (number, context path), path statuses and reasons.
struct JobOutcome {
    std::set<std::pair<std::string, std::string>> hits;
    std::map<std::string, std::string> status, reason;
    std::string lastOstat;
    bool ended = false;
    double seconds = 0;
};

// Runs a "chd_fs" job over `root` with the real agent executable, `dir`
// holding its folders (log, tmp, certs with the hit key).
JobOutcome RunJob(const fs::path& dir, const fs::path& root, const json& fsScanner,
                  double limitSeconds = 90) {
    tvxtest::JobTree tree{dir, kPass};
    tree.ScanDirs({root.string()},
                  {"scanned", "unknown", "blacklisted", "partial", "fileerror", "tlerror",
                   "pluginerror", "notimplemented", "agenterror", "folder", "foldererror"},
                  fsScanner);
    tree.RunToEnd("chd_fs", limitSeconds);
    tree.Job()->Join(5.0);  // reaped: its peak memory counts in this process's children
    const tvxtest::JobResults& r = tree.results;
    return {r.PanHits(), r.LastStatus(), r.LastReason(), r.LastOstat(), r.ended, r.seconds};
}

TEST(DocumentJob, EveryPlantedNumberUnderItsChildName) {
    tvxtest::TempDir dir{"docjob"};
    fs::path root = dir.path() / "docs";
    fs::create_directories(root);

    const std::string ns = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
    auto workbook = [&](const std::string& title) {
        return "<workbook xmlns=\"" + ns + "\"><sheets><sheet name=\"" + title +
               "\"/></sheets></workbook>";
    };
    auto sheet = [&](const std::string& cells) {
        return "<worksheet xmlns=\"" + ns + "\"><sheetData><row r=\"2\">" + cells +
               "</row></sheetData></worksheet>";
    };
    fs::copy_file(kDocs / "cards.pdf", root / "cards.pdf");
    fs::copy_file(kDocs / "cards.xls", root / "cards.xls");
    fs::copy_file(kDocs / "numbers.xls", root / "numbers.xls");
    fstest::WriteFile(
        root / "letter.rtf",
        "{\\rtf1\\ansi{\\fonttbl{\\f0 Arial;}}\\f0 Card 4012\\'A08888 8888 1881\\par}");
    fstest::WriteFile(root / "book.xlsx",
                      doctest::MakePackage(
                          {{"xl/workbook.xml", workbook("Cards")},
                           {"xl/sharedStrings.xml",
                            "<sst xmlns=\"" + ns + "\"><si><t>5105 1051 0510 5100</t></si></sst>"},
                           {"xl/worksheets/sheet1.xml", sheet("<c t=\"s\"><v>0</v></c>")}}));
    fstest::WriteFile(root / "macro.xlsm",
                      doctest::MakePackage(
                          {{"xl/workbook.xml", workbook("S")},
                           {"xl/worksheets/sheet1.xml", sheet("<c><v>6011111111111117</v></c>")}}));
    fstest::WriteFile(
        root / "bin.xlsb",
        doctest::MakePackage(
            {{"xl/workbook.bin", "wb"}, {"xl/sharedStrings.bin", "\x01 3530111333300000 \x02"}}));
    fstest::WriteFile(
        root / "memo.docx",
        doctest::MakePackage(
            {{"word/document.xml",
              "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/"
              "main\"><w:body><w:p><w:r><w:t>Amex</w:t></w:r><w:r><w:t>371449635398431</w:t>"
              "</w:r></w:p></w:body></w:document>"}}));
    // OpenDocument files and presentations are plain zips of XML parts.
    fstest::WriteFile(root / "notes.odt",
                      doctest::MakePackage({{"mimetype", "application/vnd.oasis.opendocument.text"},
                                            {"content.xml",
                                             "<office:text><text:p>Visa 4012 8888 "
                                             "8888 1881</text:p></office:text>"}}));
    fstest::WriteFile(
        root / "sheet.ods",
        doctest::MakePackage({{"mimetype", "application/vnd.oasis.opendocument.spreadsheet"},
                              {"content.xml",
                               "<table:table-cell><text:p>6011000990139424"
                               "</text:p></table:table-cell>"}}));
    fstest::WriteFile(root / "deck.pptx",
                      doctest::MakePackage({{"ppt/slides/slide1.xml",
                                             "<p:sld><a:t>card 5105105105105100</a:t></p:sld>"}}));
    fstest::WriteFile(root / "customers.dbf", Dbf("Diners", "30569309025904"));
    fstest::WriteFile(root / "legacy.doc",
                      tvxtest::Utf16Le("old letter: card 4111111111111111\r\n"));
    fstest::WriteFile(root / "slides.ppt", tvxtest::Utf16Le("slide 2: 5555555555554444\r\n"));

    // Hostile and unsupported documents: each ends with its status, the job goes on.
    fstest::WriteFile(root / "broken.pdf",
                      doctest::ReadFixture(kDocs / "cards.pdf").substr(0, 300));
    fstest::WriteFile(root / "rows.xlsx",
                      doctest::MakePackage({{"xl/workbook.xml", workbook("Big")},
                                            {"xl/worksheets/sheet1.xml",
                                             "<worksheet xmlns=\"" + ns +
                                                 "\"><sheetData><row r=\"2147483648\"><c><v>1</v>"
                                                 "</c></row></sheetData></worksheet>"}}));
    fstest::WriteFile(root / "locked.pdf", doctest::ReadFixture(kDocs / "encrypted.pdf"));
    fstest::WriteFile(root / "tape.bkf", "TAPE not a real backup");
    // Files that crash or blow up their third-party reader: contained.
    const fs::path hostile = fs::path(TVX_FIXTURES_DIR) / "hostile";
    for (const char* f : {"huge-sheets.xls", "many-rows.xls", "alloc-blowup.mdb"})
        fs::copy_file(hostile / f, root / f);

    JobOutcome out = RunJob(dir.path(), root, json::object());
    ASSERT_TRUE(out.ended) << "job did not end; last progress: " << out.lastOstat;
    EXPECT_EQ(out.lastOstat, "Filesystem Scan Complete");
    auto& hits = out.hits;
    auto& status = out.status;
    auto& reason = out.reason;

    auto P = [&](const std::string& rel) { return (root / rel).string(); };
    const std::set<std::pair<std::string, std::string>> want = {
        {"4111111111111111", P("cards.pdf/page_0")},
        {"5555555555554444", P("cards.pdf/page_1")},
        {"378282246310005", P("cards.pdf/page_2")},
        {"4012888888881881", P("letter.rtf/[rtf]")},
        {"5105105105105100", P("book.xlsx/[sheet \"Cards\"]")},
        {"6011111111111117", P("macro.xlsm/[sheet \"S\"]")},
        {"3530111333300000", P("bin.xlsb/sharedStrings.bin")},
        {"371449635398431", P("memo.docx/[docx]")},
        {"4111111111111111", P("cards.xls/[sheet \"Cards\"]")},
        {"378282246310005", P("cards.xls/[sheet \"Cards\"]")},
        // a number cell, written "5555555555554444.0": a number stored as a
        // number is still the card number
        {"5555555555554444", P("cards.xls/[sheet \"Cards\"]")},
        {"4263982640269299", P("numbers.xls/[sheet \"Accounts\"]")},
        {"371449635398431", P("numbers.xls/[sheet \"Accounts\"]")},
        // The workbook's own bytes go through the text bridge too (compound
        // documents are typed application/msword); its string table keeps
        // 8-bit text.
        {"4111111111111111", P("cards.xls")},
        {"378282246310005", P("cards.xls")},
        {"30569309025904", P("customers.dbf/[dbf]")},
        {"4111111111111111", P("legacy.doc")},
        {"5555555555554444", P("slides.ppt")},
        {"4012888888881881", P("notes.odt/content.xml")},
        {"6011000990139424", P("sheet.ods/content.xml")},
        {"5105105105105100", P("deck.pptx/ppt/slides/slide1.xml")},
    };
    EXPECT_EQ(hits, want);
    for (const char* doc : {"cards.pdf", "cards.xls", "numbers.xls", "letter.rtf", "book.xlsx",
                            "macro.xlsm", "bin.xlsb", "memo.docx", "customers.dbf", "legacy.doc",
                            "slides.ppt", "notes.odt", "sheet.ods", "deck.pptx"})
        EXPECT_EQ(status[P(doc)], "Scanned") << doc;
    EXPECT_EQ(status[P("cards.pdf/page_0")], "Scanned");
    for (const char* bad : {"broken.pdf", "rows.xlsx", "locked.pdf"})
        EXPECT_EQ(status[P(bad)], "PluginError") << bad;
    for (const auto& [bad, why] : std::map<std::string, std::string>{
             {"huge-sheets.xls", "xls: converter exceeded its memory limit"},
             {"many-rows.xls", "more than the format holds"},
             {"alloc-blowup.mdb", "access: converter "}}) {
        EXPECT_EQ(status[P(bad)], "PluginError") << bad;
        EXPECT_NE(reason[P(bad)].find(why), std::string::npos) << bad << ": " << reason[P(bad)];
    }
    if (!FindOnPath("mtftar")) {
        EXPECT_EQ(status[P("tape.bkf")], "NotImplemented");
    }
    EXPECT_EQ(status[P("customers.dbf/[dbf]")], "Scanned");
}

TEST(DocumentJob, HostileFilesEndWithAReasonInBoundedMemoryAndTime) {
    tvxtest::TempDir dir{"hostilejob"};
    fs::path root = dir.path() / "docs";
    fs::create_directories(root);
    const std::string visa = "4111111111111111", mc = "5555555555554444";
    const std::string w = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";
    const std::string ns = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
    // A 2 GiB dictionary declared by a tiny xz file.
    fstest::WriteFile(root / "dict.txt.xz", tvxtest::HugeDictionaryXz("card " + visa + "\n"));
    // 24 MiB of unclosed groups: 16 bytes of group stack each would be 384 MB.
    fstest::WriteFile(root / "braces.rtf", tvxtest::DeepRtf(24u << 20, "card " + visa));
    // 200,000 nested elements outside a namespace: each would look through
    // all its ancestors for one.
    const std::string deep =
        doctest::MakePackage({{"word/document.xml", tvxtest::DeepDocumentXml(200000, visa)}});
    EXPECT_LT(deep.size(), 10000u);
    fstest::WriteFile(root / "deep.docx", deep);
    // One 1.1 MB shared string in 1,000 cells: over a gigabyte of sheet text.
    std::string cells = "<row r=\"1\"><c t=\"s\"><v>0</v></c>";
    for (int i = 0; i < 1000; ++i) cells += "<c t=\"s\"><v>1</v></c>";
    fstest::WriteFile(
        root / "bomb.xlsx",
        doctest::MakePackage(
            {{"xl/workbook.xml",
              "<workbook xmlns=\"" + ns + "\"><sheets><sheet name=\"B\"/></sheets></workbook>"},
             {"xl/sharedStrings.xml", "<sst xmlns=\"" + ns + "\"><si><t>card " + visa +
                                          "</t></si><si><t>" + std::string(1100000, 'x') +
                                          "</t></si></sst>"},
             {"xl/worksheets/sheet1.xml", "<worksheet xmlns=\"" + ns + "\"><sheetData>" + cells +
                                              "</row></sheetData></worksheet>"}}));
    // 3 KB of nested forms: minutes and over 600 MB for the PDF reader, here
    // stopped at its limits.
    const std::string forms = tvxtest::NestedFormsPdf(10, 4, "nothing to find");
    EXPECT_LT(forms.size(), 4000u);
    fstest::WriteFile(root / "forms.pdf", forms);
    // A workbook that makes FreeXL free a wild pointer: its converter dies
    // (SIGSEGV, or SIGABRT where the C library notices the bad pointer first).
    fs::copy_file(fs::path(TVX_FIXTURES_DIR) / "hostile" / "wild-free.xls", root / "wild-free.xls");
    // The readers still serve the files after those.
    fs::copy_file(kDocs / "cards.xls", root / "z_cards.xls");
    fs::copy_file(kDocs / "cards.pdf", root / "z_cards.pdf");
    fstest::WriteFile(root / "z_after.txt", "card " + mc + "\n");

    const double limit = 60;
    JobOutcome out = RunJob(dir.path(), root,
                            {{"large_file_timeout", limit},
                             {"converter_memory_mb", 128},
                             {"converter_cpu_seconds", 5}});
    ASSERT_TRUE(out.ended) << "job did not end; last progress: " << out.lastOstat;
    EXPECT_EQ(out.lastOstat, "Filesystem Scan Complete");

    auto P = [&](const std::string& rel) { return (root / rel).string(); };
    struct {
        const char* file;
        const char* status;
        const char* reason;
    } want[] = {
        {"dict.txt.xz", "PluginError", "needs 2049 MiB of memory to decompress"},
        {"braces.rtf", "Scanned", ""},
        {"deep.docx", "Scanned", ""},
        {"bomb.xlsx", "Partial", "more than 64 MiB of cell text"},
        // Past the limit, or poppler's own abort when an allocation fails.
        {"forms.pdf", "PluginError", "pdf: converter "},
        {"wild-free.xls", "PluginError", "xls: converter killed by signal "},
        {"z_cards.xls", "Scanned", ""},
        {"z_cards.pdf", "Scanned", ""},
        {"z_after.txt", "Scanned", ""},
    };
    for (const auto& c : want) {
        EXPECT_EQ(out.status[P(c.file)], c.status) << c.file << ": " << out.reason[P(c.file)];
        EXPECT_NE(out.reason[P(c.file)].find(c.reason), std::string::npos)
            << c.file << ": " << out.reason[P(c.file)];
    }
    EXPECT_EQ(out.reason[P("forms.pdf")].find("forbidden"), std::string::npos);
    const std::set<std::pair<std::string, std::string>> hits = {
        {visa, P("braces.rtf/[rtf]")},
        {visa, P("deep.docx/[docx]")},
        {visa, P("bomb.xlsx/[sheet \"B\"]")},
        {mc, P("z_after.txt")},
        {visa, P("z_cards.xls/[sheet \"Cards\"]")},
        {"378282246310005", P("z_cards.xls/[sheet \"Cards\"]")},
        {mc, P("z_cards.xls/[sheet \"Cards\"]")},
        {visa, P("z_cards.xls")},
        {"378282246310005", P("z_cards.xls")},
        {"4111111111111111", P("z_cards.pdf/page_0")},
        {"5555555555554444", P("z_cards.pdf/page_1")},
        {"378282246310005", P("z_cards.pdf/page_2")},
    };
    EXPECT_EQ(out.hits, hits);
    // Every file well within its time limit, and the whole job too.
    EXPECT_LT(out.seconds, limit / 2);
    // The job process and its scan agent processes, all reaped by now (a
    // sanitizer's own shadow and quarantine would dwarf the figure).
    struct rusage ru {};
    ASSERT_EQ(::getrusage(RUSAGE_CHILDREN, &ru), 0);
    if (!plat::SANITIZER_BUILD) {
        EXPECT_LT(ru.ru_maxrss, 256 * 1024) << "peak resident KiB of a scan process";
    }
    ::testing::Test::RecordProperty("peak_resident_kib", std::to_string(ru.ru_maxrss));
}

}  // namespace

// The inputs on which the fuzz campaigns found faults inside the readers'
// libraries (FreeXL reading past its buffers and a date overflow, poppler
// reserving 1.3 GB for one object number, mdbtools spinning), in one job
// beside an Outlook store: each file ends with its own record, a status and
// a reason where it failed, within the converter's limits; the job goes on
// to the files after them.
TEST(DocumentJob, LibraryFindingsEndWithAReasonInBoundedMemoryAndTime) {
    tvxtest::TempDir dir{"docjob"};
    fs::path root = dir.path() / "docs";
    fs::create_directories(root);
    const fs::path hostile = fs::path(TVX_FIXTURES_DIR) / "hostile";
    const char* const findings[] = {
        "freexl-destroy-cell.xls",   "freexl-destroy-cell-2.xls", "freexl-destroy-cell-3.xls",
        "freexl-sst-past-record.xls", "freexl-date-past-int.xls", "poppler-xref-reserve.pdf",
        "mdbtools-spin.mdb",          "mdbtools-spin-2.mdb"};
    for (const char* f : findings) fs::copy_file(hostile / f, root / f);
    fs::copy_file(fs::path(TVX_FIXTURES_DIR) / "pst" / "dist-list.pst", root / "store.pst");
    fs::copy_file(kDocs / "cards.xls", root / "z_cards.xls");
    fs::copy_file(kDocs / "cards.pdf", root / "z_cards.pdf");
    const std::string mc = "5555555555554444";
    fstest::WriteFile(root / "z_after.txt", "card " + mc + "\n");

    // A spinning driver is stopped by the CPU limit: 5 s here, not the 60 s
    // of the default.
    const double limit = 120;
    JobOutcome out = RunJob(dir.path(), root, {{"converter_cpu_seconds", 5}}, limit);
    ASSERT_TRUE(out.ended) << "job did not end; last progress: " << out.lastOstat;
    EXPECT_EQ(out.lastOstat, "Filesystem Scan Complete");

    auto P = [&](const std::string& rel) { return (root / rel).string(); };
    const std::set<std::string> known = {"Scanned", "Partial", "PluginError", "FileError"};
    for (const char* f : findings) {
        ASSERT_TRUE(out.status.count(P(f))) << f << " has no record of its own";
        EXPECT_TRUE(known.count(out.status[P(f)])) << f << ": " << out.status[P(f)];
        if (out.status[P(f)] != "Scanned") {
            EXPECT_FALSE(out.reason[P(f)].empty()) << f << " failed without a reason";
        }
        ::testing::Test::RecordProperty(f, out.status[P(f)] + ": " + out.reason[P(f)]);
    }
    for (const char* f : {"mdbtools-spin.mdb", "mdbtools-spin-2.mdb"}) {
        EXPECT_EQ(out.status[P(f)], "PluginError") << f;
        EXPECT_NE(out.reason[P(f)].find("access: converter exceeded its CPU time limit of 5 s"),
                  std::string::npos)
            << f << ": " << out.reason[P(f)];
    }
    // Under the converter's address-space limit the 1.3 GB reservation
    // fails and the reader gives the document up (unlimited it takes 880 MB).
    EXPECT_EQ(out.status[P("poppler-xref-reserve.pdf")], "PluginError");
    for (const char* f : {"store.pst", "z_cards.xls", "z_cards.pdf", "z_after.txt"})
        EXPECT_EQ(out.status[P(f)], "Scanned") << f << ": " << out.reason[P(f)];
    EXPECT_TRUE(out.hits.count({mc, P("z_after.txt")}));
    EXPECT_TRUE(out.hits.count({"4111111111111111", P("z_cards.pdf/page_0")}));
    EXPECT_TRUE(out.hits.count({"4111111111111111", P("z_cards.xls/[sheet \"Cards\"]")}));
    EXPECT_LT(out.seconds, limit / 2);
    struct rusage ru {};
    ASSERT_EQ(::getrusage(RUSAGE_CHILDREN, &ru), 0);
    if (!plat::SANITIZER_BUILD) {
        EXPECT_LT(ru.ru_maxrss, 512 * 1024) << "peak resident KiB of a scan process";
    }
    ::testing::Test::RecordProperty("peak_resident_kib", std::to_string(ru.ru_maxrss));
}
