// Long texts are scanned in pieces by the file engine (TextBlockReader) and by
// the database row scan (ScanInPieces); both end a piece by one rule. Every
// layout of card data must be found whole, wherever the nominal piece edge
// falls inside it.
#include <gtest/gtest.h>

#include "fsscan/iowrapper.h"
#include "fsscan/scanengine.h"
#include "sqlscan/driver.h"
#include "support/keepinghits.h"
#include "textscan/textscanner.h"

using namespace tvx;
using json = nlohmann::json;

namespace {

using tvxtest::KeepingTextScanner;

std::string Utf16(const std::string& s, bool bigEndian) {
    std::string out;
    for (char c : s) {
        if (bigEndian) out += '\0';
        out += c;
        if (!bigEndian) out += '\0';
    }
    return out;
}

struct Case {
    const char* name;
    std::string number;  // the card data as it stands in the text
    int encoding;        // 0: 8-bit, 1: UTF-16LE, 2: UTF-16BE
    int typ;             // the hit type expected
};

const std::vector<Case> kCases = {
    {"track 2 with =", ";4111111111111111=25121010000000000?", 0, HTYPE_TRACK2},
    {"track 2 with D", "4111111111111111D25121010000000000", 0, HTYPE_TRACK2},
    {"UTF-16LE", "4111111111111111", 1, HTYPE_PAN},
    {"UTF-16BE", "5555555555554444", 2, HTYPE_PAN},
    {"spaced groups", "4111 1111 1111 1111", 0, HTYPE_PAN},
    {"dashed groups", "5555-5555-5555-4444", 0, HTYPE_PAN},
};

// Prose without line ends around the number, in the case's encoding.
std::string Around(const Case& c, size_t& at, size_t& len) {
    std::string before, after = " was used for the order, thanks";
    while (before.size() < 600) before += "payment note for the customer ";
    before += "card ";
    auto enc = [&](const std::string& s) {
        return c.encoding == 0 ? s : Utf16(s, c.encoding == 2);
    };
    at = enc(before).size();
    len = enc(c.number).size();
    return enc(before) + enc(c.number) + enc(after);
}

int Typ(const json& hit) {
    const json& t = hit.at("typ");
    return t.is_number() ? t.get<int>() : (t.get<std::string>() == "PAN" ? HTYPE_PAN : HTYPE_TRACK2);
}

}  // namespace

TEST(PieceCut, EveryLayoutIsFoundWholeAcrossAPieceEdgeOnBothSides) {
    CfgTree cfg = {{"dirs", {{"app", TVX_BIN_DIR}}}, {"job", {{"testing", true}}}};
    const json fields = {{"ctx", "t"}};
    for (const auto& c : kCases) {
        size_t at = 0, len = 0;
        const std::string text = Around(c, at, len);
        // Every nominal edge from just before the number to just after it.
        for (size_t edge = at - 1; edge <= at + len + 1; ++edge) {
            SCOPED_TRACE(std::string(c.name) + ", edge at byte " + std::to_string(edge - at));
            KeepingTextScanner file(cfg, true), rows(cfg, true);

            IOWrapperRewindable w(std::make_unique<MemoryFile>(text), IO_RESTARTABLE);
            TextBlockReader reader(w, edge);
            std::string joined;
            for (std::string_view b; reader.Next(b);) {
                joined += b;
                file.Scan(b, fields);
            }
            EXPECT_EQ(joined, text);
            sqlscan::ScanInPieces(rows, text, fields, edge);

            for (auto* side : {&file, &rows}) {
                const char* which = side == &file ? "file engine" : "row scan";
                EXPECT_EQ(side->hits.size(), 1u) << which;
                if (!side->hits.empty()) {
                    EXPECT_EQ(Typ(side->hits[0]), c.typ) << which;
                }
            }
        }
    }
}

// The rule itself at the places that matter.
TEST(PieceCut, WhereAPieceEnds) {
    struct {
        std::string text;
        size_t cut;
    } cases[] = {
        {"ab\ncd 4111", 3},                                // after the last line end
        {"x, 4111111111111111", 2},                        // before the blank after a comma
        {"orders 4111111111111111", 5},                    // between two letters
        {std::string("n\0a\0m\0e\0 \0004\0", 12), 6},      // between UTF-16LE letters
        {"4111111111111111=2512101", 24},                  // nothing safe: the whole text
        {"a", 1},
        {"", 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TextPieceCut(c.text), c.cut) << c.text;
    }
}
