// The MongoDB connector: documents flattened and scanned whole, and a live
// server when one runs on localhost.
#include "sqlscan/connectors/mongo/mongo.h"

#include <gtest/gtest.h>

#include "config/errors.h"
#include "sqlscan/connectors/sqlite/sqlite.h"  // kDefaultMaxValueBytes
#include "support/keepinghits.h"

using namespace tvx;
using namespace tvx::sqlscan;
using json = nlohmann::json;

namespace {

using tvxtest::KeepingTextScanner;

bson_t* Bson(const std::string& js) {
    bson_error_t err;
    bson_t* b = bson_new_from_json(reinterpret_cast<const uint8_t*>(js.data()),
                                   static_cast<ssize_t>(js.size()), &err);
    if (!b) throw std::runtime_error(err.message);
    return b;
}

TEST(MongoDocuments, FlattenedWholeWithIdAsKeyColumn) {
    bson_t* doc = Bson(R"({"_id": {"$oid": "5f1d7a3e9b1e8a3c4d2f1a0b"}, "name": "alice",
        "payment": {"card": "4111 1111 1111 1111", "exp": 1227},
        "history": [{"pan": "5555555555554444"}, 42],
        "amount": {"$numberLong": "378282246310005"}, "ratio": 0.5, "ok": true,
        "none": null})");
    const std::string text = FlattenDocument(doc);
    EXPECT_EQ(text,
              "name: alice\npayment.card: 4111 1111 1111 1111\npayment.exp: 1227\n"
              "history.0.pan: 5555555555554444\nhistory.1: 42\namount: 378282246310005\n"
              "ratio: 0.5\nok: true\n");

    CfgTree cfg = {{"dirs", {{"app", TVX_BIN_DIR}}}, {"job", {{"testing", true}}}};
    KeepingTextScanner ts(cfg, true);
    EXPECT_EQ(ScanMongoDocument(ts, doc, "m/shop.orders", "J1", kDefaultMaxValueBytes), 3);
    ASSERT_EQ(ts.hits.size(), 3u);
    for (const auto& h : ts.hits) {
        EXPECT_EQ(h["ctx"], "m/shop.orders");
        EXPECT_EQ(h["job"], "J1");
        EXPECT_EQ(h["f0n"], "_id");
        EXPECT_EQ(h["f0v"], "5f1d7a3e9b1e8a3c4d2f1a0b");
        EXPECT_EQ(h["f1n"], "");
        EXPECT_EQ(h["f1v"], "");
    }
    bson_destroy(doc);

    // Other id types in their text form; no id at all fails the collection.
    doc = Bson(R"({"_id": "order-17", "v": "x"})");
    bson_iter_t id;
    ASSERT_TRUE(bson_iter_init_find(&id, doc, "_id"));
    EXPECT_EQ(MongoIdText(id), "order-17");
    bson_destroy(doc);
    doc = Bson(R"({"v": "4111111111111111"})");
    EXPECT_THROW(ScanMongoDocument(ts, doc, "m/a.b", "J1", kDefaultMaxValueBytes), TvxError);
    bson_destroy(doc);
}

// max_value_bytes bounds a whole document: its encoding, and its flattened
// text (which can be longer: every field's path is written out).
TEST(MongoDocuments, DocumentOverTheValueBoundIsTooBig) {
    CfgTree cfg = {{"dirs", {{"app", TVX_BIN_DIR}}}, {"job", {{"testing", true}}}};
    KeepingTextScanner ts(cfg, true);
    bson_t* doc =
        Bson(R"({"_id": 7, "card": "4111111111111111", "pad": ")" + std::string(2000, 'x') + "\"}");
    auto message = [&](int64_t bound) {
        try {
            ScanMongoDocument(ts, doc, "m/a.b", "J1", bound);
        } catch (const TvxError& e) {
            return std::string(e.what());
        }
        return std::string();
    };
    EXPECT_NE(message(1000).find("string or blob too big: the encoding of document 7"),
              std::string::npos);
    EXPECT_TRUE(ts.hits.empty()) << "nothing of a document over the bound is scanned";
    EXPECT_EQ(message(4096), "");
    EXPECT_EQ(ts.hits.size(), 1u);
    bson_destroy(doc);

    // 300 one-digit items under a long path: a small encoding, a long text.
    std::string many = R"({"_id": 8, "customer_profile": {"payment_history": [)";
    for (int i = 0; i < 300; ++i) many += (i ? ", " : "") + std::string("1");
    doc = Bson(many + "]}}");
    ASSERT_LT(doc->len, 5000u);
    EXPECT_NE(message(5000).find("string or blob too big: the text of document 8"),
              std::string::npos);
    bson_destroy(doc);
}

TEST(MongoServer, ListsAndScansWhenAServerIsReachable) {
    // No MongoDB server package exists here: this runs only against a server
    // someone started on localhost:27017.
    Facilities fac;
    std::vector<std::string> reported;
    fac.reportTable = [&](const std::string& t, const std::string& s, const std::string&,
                          std::optional<int64_t>,
                          const std::string&) { reported.push_back(s + " " + t); };
    Instance inst;
    inst.db_name = "m";
    inst.cfg = {
        {"dbtype", "mongo"},
        {"connect", {{"host", "127.0.0.1"}, {"port", 27017}, {"serverSelectionTimeoutMS", 500}}}};
    std::unique_ptr<Connector> sc;
    try {
        sc = LoadMongoConnector()(fac, inst);
    } catch (const std::exception& e) {
        GTEST_SKIP() << "no MongoDB server on 127.0.0.1:27017 (" << e.what() << ")";
    }
    auto names = sc->EnumTableNames();
    ASSERT_TRUE(names);
    for (const auto& n : *names) EXPECT_EQ(n.find(".system."), std::string::npos);
    auto counts = sc->EstimateRowCounts();
    ASSERT_TRUE(counts);
}

}  // namespace
