// PdfScan: pages as children, the ten-page limit, and damaged documents.
#include <gtest/gtest.h>

#include "doc_testutil.h"

namespace {

using doctest::DocEngine;
using doctest::MakePdf;

// Runs generated and fixture PDF documents through the engine and checks the records and the
// number of card hits. Pages are reported as children numbered from 0, ahead of the record of the
// document itself. Damaged or encrypted documents must instead end in a PluginError whose reason
// names the cause.
TEST(PdfScan, FirstTenPagesOnly) {
    DocEngine d;
    std::vector<std::string> pages;
    for (int i = 0; i < 25; ++i) pages.push_back("page " + std::to_string(i) + " 4111111111111111");
    auto f = d.env.File("long.pdf", MakePdf(pages));
    d.engine->scan_file({f.string(), "/d/long.pdf"});
    EXPECT_EQ(d.rep.For("/d/long.pdf").status, "Scanned");
    EXPECT_EQ(d.rep.For("/d/long.pdf").magic["mime"], "application/pdf");
    std::vector<std::string> want;
    for (int i = 0; i < 10; ++i)
        want.push_back("/d/long.pdf/page_" + std::to_string(i) + "=Scanned");
    // The document comes last, after its pages, and stays "Scanned" although fifteen pages were
    // left out.
    want.push_back("/d/long.pdf=Scanned");
    EXPECT_EQ(d.Statuses(), want);
    // Every page carries one card number, so ten hits confirm that pages 10 to 24 were not read.
    EXPECT_EQ(d.ts->hit_cnt(), 10);
}

TEST(PdfScan, CardsOnAShortDocument) {
    DocEngine d;
    auto f = d.env.File("two.pdf", MakePdf({"Visa 4111 1111 1111 1111", "MC 5555555555554444"}));
    d.engine->scan_file({f.string(), "/d/two.pdf"});
    EXPECT_EQ(d.ts->hit_cnt(), 2);
    // Two pages and the document itself.
    EXPECT_EQ(d.rep.recs.size(), 3u);
}

TEST(PdfScan, DamagedDocumentsEndWithAReason) {
    struct Case {
        const char* name;
        std::string bytes;
        const char* reason;
    };
    std::string whole = MakePdf({"4111111111111111"});
    const Case cases[] = {
        {"truncated", whole.substr(0, 40), "not a readable PDF document"},
        {"garbage after header", "%PDF-1.4\n" + std::string(2000, 'x'), "not a readable PDF"},
        {"page tree loop", MakePdf({"4111111111111111"}, "2 0 R"), "cannot be read"},
    };
    for (const auto& c : cases) {
        // A fresh engine for each case keeps records apart, as all cases share one report path.
        DocEngine d;
        auto f = d.env.File("bad.pdf", c.bytes);
        d.engine->scan_file({f.string(), "/d/bad.pdf"});
        auto r = d.rep.For("/d/bad.pdf");
        EXPECT_EQ(r.status, "PluginError") << c.name;
        EXPECT_NE(r.reason.find(c.reason), std::string::npos) << c.name << ": " << r.reason;
    }
}

}  // namespace

namespace {

const std::filesystem::path kDocs = std::filesystem::path(TVX_FIXTURES_DIR) / "docs";

TEST(PdfScan, FixtureWithDeflatedPagesAndAnEncryptedCopy) {
    DocEngine d;
    d.engine->scan_file({(kDocs / "cards.pdf").string(), "/d/cards.pdf"});
    EXPECT_EQ(d.rep.For("/d/cards.pdf").status, "Scanned");
    EXPECT_EQ(d.rep.For("/d/cards.pdf/page_2").status, "Scanned");
    EXPECT_EQ(d.ts->hit_cnt(), 3);

    DocEngine e;
    e.engine->scan_file({(kDocs / "encrypted.pdf").string(), "/d/encrypted.pdf"});
    auto r = e.rep.For("/d/encrypted.pdf");
    EXPECT_EQ(r.status, "PluginError");
    EXPECT_NE(r.reason.find("encrypted with a password"), std::string::npos) << r.reason;
    // The failed document must not yield hits by some other route either.
    EXPECT_EQ(e.ts->hit_cnt(), 0);
}

}  // namespace
