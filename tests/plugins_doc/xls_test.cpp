// ExcelScan over the fixture workbook, its number text, and the spool to disk.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <limits>

#include "config/sandbox.h"
#include "convhelper/xlsconvert.h"
#include "doc_testutil.h"
#include "plugins/document/xls/excelscan.h"

namespace {

using doctest::CaptureEngine;
using doctest::DocEngine;
namespace fs = std::filesystem;

const fs::path kDocs = fs::path(TVX_FIXTURES_DIR) / "docs";
const fs::path kHostile = fs::path(TVX_FIXTURES_DIR) / "hostile";

TEST(FormatFloatShortest, RoundTripFormWithPointZero) {
    const std::pair<double, const char*> cases[] = {
        {42, "42.0"},
        {42.5, "42.5"},
        {0, "0.0"},
        {-0.0, "-0.0"},
        {0.1, "0.1"},
        {-1.25, "-1.25"},
        {1e-4, "0.0001"},
        {1.5e-5, "1.5e-05"},
        {5555555555554444.0, "5555555555554444.0"},
        {1e16, "1e+16"},
        {1.2345e20, "1.2345e+20"},
        {123456789012345.6, "123456789012345.6"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
        {5e-324, "5e-324"},
        {std::numeric_limits<double>::infinity(), "inf"},
    };
    for (const auto& [v, text] : cases) EXPECT_EQ(tvx::FormatFloatShortest(v), text) << text;
    EXPECT_EQ(tvx::FormatFloatShortest(std::nan("")), "nan");
}

TEST(ExcelScan, SheetsAsCommaSeparatedText) {
    CaptureEngine c;
    c.engine->scan_file({(kDocs / "cards.xls").string(), "/d/cards.xls"});
    EXPECT_EQ(c.rep.For("/d/cards.xls").status, "Scanned");
    EXPECT_EQ(c.sink->texts["/d/cards.xls/[sheet \"Cards\"]"],
              "Visa,4111 1111 1111 1111,\r\n"
              "42.0,5555555555554444.0,\r\n"
              ",,\r\n"
              "\"Amex, \"\"gold\"\"\",,378282246310005\r\n");
    EXPECT_EQ(c.sink->texts["/d/cards.xls/[sheet \"Zürich\"]"],
              "42.5,1e+16,0.1\r\n\"two\nlines\",,\r\n");
    EXPECT_TRUE(c.sink->spilled.empty());
}

TEST(ExcelScan, PlantedNumbersAreFoundAndLargeSheetsSpillToDisk) {
    DocEngine d;
    d.engine->scan_file({(kDocs / "cards.xls").string(), "/d/cards.xls"});
    // The Visa and the Amex text cells of the sheets, and the same two in the
    // raw bytes: compound documents are typed application/msword and go
    // through the text bridge as well, and the string table keeps 8-bit text.
    // The number cell 5555555555554444 is written "5555555555554444.0", which
    // the scanning library reports like the bare number.
    EXPECT_EQ(d.ts->hit_cnt(), 5);

    CaptureEngine c;
    c.engine->inmem_limit = 16;  // the sheet text passes it: spooled to a file
    c.engine->scan_file({(kDocs / "cards.xls").string(), "/d/cards.xls"});
    EXPECT_EQ(c.rep.For("/d/cards.xls").status, "Scanned");
    EXPECT_EQ(c.sink->spilled.size(), 2u);
    EXPECT_NE(c.sink->texts["/d/cards.xls/[sheet \"Cards\"]"].find("378282246310005\r\n"),
              std::string::npos);
}

TEST(ExcelScan, CardNumbersKeptAsNumbersAreFound) {
    // 16 and 15 digits as number cells: whole numbers keep their ".0", and
    // are found like the bare digits; the number that fails the check digit is
    // no card.
    CaptureEngine c;
    c.engine->scan_file({(kDocs / "numbers.xls").string(), "/d/numbers.xls"});
    EXPECT_EQ(c.sink->texts["/d/numbers.xls/[sheet \"Accounts\"]"],
              "Account,Card,Amex,Amount\r\n"
              "A-1,4263982640269299.0,371449635398431.0,1234.5\r\n"
              "A-2,1000000000000001.0,,20.0\r\n");
    EXPECT_EQ(c.rep.For("/d/numbers.xls").status, "Scanned");
    DocEngine d;
    d.engine->scan_file({(kDocs / "numbers.xls").string(), "/d/numbers.xls"});
    EXPECT_EQ(d.ts->hit_cnt(), 2);
}

TEST(ExcelScan, DamagedWorkbooksEndWithAReason) {
    std::string whole = doctest::ReadFixture(kDocs / "cards.xls");
    CaptureEngine e;
    e.Scan("bad.xls", whole.substr(0, 2048));
    auto r = e.rep.For("/d/bad.xls");
    EXPECT_EQ(r.status, "PluginError");
    EXPECT_NE(r.reason.find("legacy spreadsheet: the directory starts at sector 8, past the end "
                            "of the file (2048 bytes)"),
              std::string::npos)
        << r.reason;
}

TEST(ExcelScan, FilesThatOnlyEndInXlsGoByTheirContent) {
    // A comma-separated export and a renamed zip workbook, both named .xls.
    CaptureEngine e;
    e.Scan("export.xls", "name,card\r\nalice," + doctest::kVisa + "\r\n");
    e.Scan("renamed.xls",
           doctest::MakePackage(
               {{"xl/sharedStrings.xml", "<sst><si><t>" + doctest::kMc + "</t></si></sst>"}}));
    EXPECT_EQ(e.rep.For("/d/export.xls").status, "Scanned");
    EXPECT_EQ(e.rep.For("/d/export.xls").reason, "");
    EXPECT_EQ(e.sink->texts["/d/export.xls"], "name,card\r\nalice," + doctest::kVisa + "\r\n");
    EXPECT_EQ(e.rep.For("/d/renamed.xls").status, "Scanned");
    EXPECT_EQ(e.rep.For("/d/renamed.xls").magic["mime"], "application/zip");
    EXPECT_EQ(e.rep.For("/d/renamed.xls/xl/sharedStrings.xml").status, "Scanned");
    EXPECT_NE(e.sink->texts["/d/renamed.xls/xl/sharedStrings.xml"].find(doctest::kMc),
              std::string::npos);
}

// Workbooks whose claims would blow up the reader or the sheet writer: the
// reader runs contained and the claim is refused or stopped at a limit.
TEST(ExcelScan, HostileWorkbooksEndWithAReasonAndTheScanGoesOn) {
    struct Case {
        const char* file;
        const char* reason;
    };
    const Case cases[] = {
        {"huge-sheets.xls", "xls: converter exceeded its memory limit of 512 MiB"},
        {"many-rows.xls",
         "legacy spreadsheet: a sheet claims 2214592514 rows and 0 columns, more than the format "
         "holds (65536 x 256)"},
        // The reader would follow the claimed DIFAT chain for minutes.
        {"difat-loop.xls",
         "legacy spreadsheet: the compound file claims 1 FAT and 250 DIFAT sectors, more than "
         "its 11 sectors hold"},
        // The reader would convert 64 KiB from its 512-byte directory block.
        {"long-dir-name.xls",
         "legacy spreadsheet: a directory entry claims a name of 65535 bytes, more than 64"},
    };
    CaptureEngine c;
    for (const auto& k : cases) {
        c.Scan(k.file, doctest::ReadFixture(kHostile / k.file));
        auto r = c.rep.For(std::string("/d/") + k.file);
        EXPECT_EQ(r.status, "PluginError") << k.file;
        EXPECT_NE(r.reason.find(k.reason), std::string::npos) << k.file << ": " << r.reason;
        EXPECT_TRUE(c.sink->texts.empty()) << k.file;
    }
    c.engine->scan_file({(kDocs / "cards.xls").string(), "/d/cards.xls"});
    EXPECT_EQ(c.rep.For("/d/cards.xls").status, "Scanned");
}

// The converter refuses what is no compound file, whoever hands it over: the
// reader takes such a file for a bare legacy stream and allocates the cells
// it claims (gigabytes for this one) while only listing the sheets.
TEST(ConvertWorkbook, RefusesWhatIsNoCompoundFile) {
    namespace sb = tvx::sandbox;
    const int out = ::memfd_create("frames", MFD_CLOEXEC);
    ASSERT_GE(out, 0);
    EXPECT_EQ(tvx::ConvertWorkbook((kHostile / "bare-biff.xls").c_str(), out), 0);
    ASSERT_EQ(::lseek(out, 0, SEEK_SET), 0);
    sb::Frame f;
    ASSERT_TRUE(sb::ReadFrame(out, f));
    EXPECT_EQ(f.type, sb::kFrameError);
    EXPECT_EQ(f.data, "legacy spreadsheet: not a compound file");
    EXPECT_FALSE(sb::ReadFrame(out, f));
    ::close(out);
}

// A sheet whose text passes the temporary space left is stopped there: the
// workbook is "Partial", with the reason.
TEST(ExcelScan, SheetTextIsHeldToTheTemporarySpaceLimit) {
    CaptureEngine c;
    c.env.cfg["tempmanager"] = {{"limitmegabytes", 1}};
    // Room for the reader's cells: the sheet text is what must be stopped.
    c.env.cfg["fs_scanner"]["converter_memory_mb"] = 2048;
    tvx::TempMgr::ForgetProcessConfig();
    c.engine = std::make_unique<tvx::ScanEngine>(c.sel, c.env.cfg, c.rep, c.bridge);
    c.engine->inmem_limit = 65536;
    c.Scan("huge.xls", doctest::ReadFixture(kHostile / "huge-sheets.xls"));
    auto r = c.rep.For("/d/huge.xls");
    EXPECT_EQ(r.status, "Partial");
    EXPECT_NE(r.reason.find("temporary space limit of 1048576 bytes"), std::string::npos)
        << r.reason;
}

}  // namespace
