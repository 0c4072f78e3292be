// The text scanner against a real ZeroMQ ROUTER peer standing in for the server.
#include "textscan/textscanner.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>
#include <zmq.hpp>

#include "config/errors.h"
#include "config/jsonconv.h"
#include "textscan/hitenvelope.h"

namespace {

using nlohmann::json;
using namespace tvx;
namespace fs = std::filesystem;

// 19 bytes with its spaces, while val in a hit has 16 digits; the offset checks count the spaces.
const std::string kPan = "4111 1111 1111 1111";
// The inner space matters: trimming the passphrase file may remove blanks at the ends only.
const std::string kPass = "s3cret pass";

// Owns a fresh folder for one test and removes it with everything inside, also when an ASSERT
// leaves the test early.
class TempDir {
public:
    TempDir() {
        static int n = 0;
        path_ = fs::temp_directory_path() /
                ("tvx-ts-" + std::to_string(getpid()) + "-" + std::to_string(++n));
        fs::create_directories(path_);
    }
    ~TempDir() {
        std::error_code ec;
        // The error_code form does not throw on a file system error, which matters in a
        // destructor.
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// Binary mode keeps "\r\n" as written. An ASSERT here returns from this helper only, so the
// calling test goes on after a failure.
void WriteFile(const fs::path& p, const std::string& text, mode_t mode) {
    std::ofstream(p, std::ios::binary) << text;
    // Sets the exact mode afterwards, because the mode a new file gets depends on the process
    // umask.
    ASSERT_EQ(::chmod(p.c_str(), mode), 0);
}

// A server stand-in: ROUTER on a random local port.
class Server {
public:
    Server() : sock_(ctx_, zmq::socket_type::router) {
        // Without a linger of zero, destroying the context could block on unsent messages.
        sock_.set(zmq::sockopt::linger, 0);
        sock_.bind("tcp://127.0.0.1:*");
        std::string ep = sock_.get(zmq::sockopt::last_endpoint);
        port_ = std::stoi(ep.substr(ep.rfind(':') + 1));
    }
    int port() const { return port_; }

    // Frames of the next message without the routing frame; empty on timeout.
    std::vector<std::string> Recv(int timeoutMs = 5000) {
        zmq::pollitem_t item{sock_.handle(), 0, ZMQ_POLLIN, 0};
        // Zero means the wait ran out and a negative value an error; both give an empty list,
        // which is how tests check that nothing was sent.
        if (zmq::poll(&item, 1, std::chrono::milliseconds(timeoutMs)) <= 0) return {};
        std::vector<std::string> frames;
        bool more = true;
        while (more) {
            zmq::message_t m;
            (void)sock_.recv(m);
            frames.push_back(m.to_string());
            // ZeroMQ delivers a multipart message as a whole, so once the first frame is there the
            // remaining ones can be read without polling again.
            more = m.more();
        }
        // A ROUTER socket puts the sender's identity in front, so a hit of two frames arrives as
        // three.
        frames.erase(frames.begin());  // routing identity
        return frames;
    }

private:
    // Declared before the socket because members are built in this order and destroyed in reverse:
    // the socket needs the context first and must close before it ends.
    zmq::context_t ctx_;
    zmq::socket_t sock_;
    int port_ = 0;
};

class TextScannerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Blanks around the passphrase, a CR and a second line are all to be ignored. RecvHit
        // opens messages with the bare kPass, so each hit received also proves the trimming.
        WriteFile(dir_.path() / "hitkey", "  " + kPass + " \r\nline2\n", 0600);
    }

    // A context length of 8 keeps snippets short enough to write out in full.
    CfgTree Cfg(int port) const {
        return CfgTree{{"dirs", {{"app", TVX_BIN_DIR}, {"certs", dir_.path().string()}}},
                       {"agent",
                        {{"server", "127.0.0.1"},
                         {"hit_port", port},
                         {"agent_id", "0123456789abcdef0123456789abcdef"}}},
                       {"job", {{"job_name", "J7"}}},
                       {"text_scanner", {{"context_length", 8}}}};
    }

    // Receives one hit message and opens it.
    json RecvHit() {
        auto frames = server_.Recv();
        EXPECT_EQ(frames.size(), 2u);
        if (frames.size() != 2) return json();
        EXPECT_EQ(frames[0], "hit_C_v307");
        return json::parse(envelope::decrypt(kPass, frames[1]));
    }

    TempDir dir_;
    Server server_;
};

// Follows two hits from the buffer to the server and checks what the sender adds: agent id, cookie
// and sequence number.
TEST_F(TextScannerTest, HitsArriveSealedWithSenderFields) {
    TextScanner ts(Cfg(server_.port()));
    ASSERT_FALSE(ts.testing());
    // Ten pairs of consonant and vowel after "ts-", 23 characters in all.
    EXPECT_TRUE(std::regex_match(ts.uscookie(), std::regex("ts-([bdfgjklmnprstvwxz][aiueo]){10}")))
        << ts.uscookie();

    const std::string buf = "a: " + kPan + "\nb: 5555555555554444\n";
    EXPECT_EQ(ts.Scan(buf, {{"ctx", "/data/x.zip/in.txt"}, {"job", "J7"}, {"TL", nullptr}}), 2);
    EXPECT_EQ(ts.hit_cnt(), 2);

    json h0 = RecvHit();
    json h1 = RecvHit();
    EXPECT_EQ(h0["typ"], "PAN");
    EXPECT_EQ(h0["val"], "4111111111111111");
    EXPECT_EQ(h0["start"], 3);
    // The number starts after the three bytes "a: " and takes 19, so the end is 22.
    EXPECT_EQ(h0["end"], 3 + kPan.size());
    EXPECT_EQ(h0["lineno"], 1);
    EXPECT_EQ(h0["snip0"], "a: ");
    // Eight bytes after the match: the line end, turned into '_', then "b: 5555". Context may run
    // into the next hit.
    EXPECT_EQ(h0["snip1"], "_b: 5555");
    EXPECT_EQ(h0["ctx"], "/data/x.zip/in.txt");
    EXPECT_EQ(h0["job"], "J7");
    EXPECT_TRUE(h0.contains("TL") && h0["TL"].is_null());
    EXPECT_FALSE(h0.contains("f0n"));
    EXPECT_EQ(h0["fh"], "Go");
    EXPECT_EQ(h0["aid"], "0123456789abcdef0123456789abcdef");
    EXPECT_EQ(h0["uscookie"], ts.uscookie());
    // Numbering starts at 0 for a new scanner and goes up by one per hit, while the cookie stays
    // the same for the scanner's life.
    EXPECT_EQ(h0["monocount"], 0);
    EXPECT_EQ(h1["val"], "5555555555554444");
    EXPECT_EQ(h1["lineno"], 2);
    EXPECT_EQ(h1["uscookie"], ts.uscookie());
    EXPECT_EQ(h1["monocount"], 1);
    ts.Close(1);
}

// Buffers scanned faster than the outbox's thread takes their hits (more
// than the batches kept for reuse are on their way, so some hits go alone):
// every hit arrives once, in order, with its own buffer's fields.
TEST_F(TextScannerTest, ManyBuffersInARowArriveOnceInOrder) {
    TextScanner ts(Cfg(server_.port()));
    const std::string buf = "card " + kPan + " end";
    ASSERT_EQ(ts.Scan(buf, {{"ctx", "/warm-up"}}), 1);
    ASSERT_EQ(RecvHit()["ctx"], "/warm-up");  // connected: hits are handed over
    const int n = 3000;
    for (int i = 0; i < n; ++i)
        ASSERT_EQ(ts.Scan(buf, {{"ctx", "/f" + std::to_string(i)}, {"job", "J7"}}), 1);
    for (int i = 0; i < n; ++i) {
        json h = RecvHit();
        ASSERT_EQ(h["monocount"], i + 1);
        ASSERT_EQ(h["ctx"], "/f" + std::to_string(i));
        ASSERT_EQ(h["val"], "4111111111111111");
    }
    EXPECT_TRUE(server_.Recv(300).empty());
    ts.Close(1);
}

// Key column names and values pass through as the caller gave them, so "42" stays a string. The
// match fills the whole buffer, which leaves both snippets empty.
TEST_F(TextScannerTest, DatabaseHitCarriesKeyColumns) {
    TextScanner ts(Cfg(server_.port()));
    ASSERT_EQ(ts.Scan("5555555555554444", {{"ctx", "shop/orders/card"},
                                           {"job", "J7"},
                                           {"TL", nullptr},
                                           {"f0n", "id"},
                                           {"f0v", "42"},
                                           {"f1n", "region"},
                                           {"f1v", "eu"}}),
              1);
    json h = RecvHit();
    EXPECT_EQ(h["ctx"], "shop/orders/card");
    EXPECT_EQ(h["f0n"], "id");
    EXPECT_EQ(h["f0v"], "42");
    EXPECT_EQ(h["f1n"], "region");
    EXPECT_EQ(h["f1v"], "eu");
    EXPECT_EQ(h["start"], 0);
    EXPECT_EQ(h["snip0"], "");
    EXPECT_EQ(h["snip1"], "");
}

// Buffers under 13 bytes are skipped before the binding sees them. Line numbers are the evidence
// here, since a skipped buffer must not move the library's counter.
TEST_F(TextScannerTest, ShortBuffersAreNotScanned) {
    TextScanner ts(Cfg(server_.port()));
    // "4222222222222" is a 13-digit Visa test number.
    EXPECT_EQ(ts.Scan("\n\n4222222222222", {{"ctx", "p"}}), 1);
    // 12 bytes never reach the library: neither their line ends nor their ctx
    // count, so the next buffer of "p" goes on from line 3.
    EXPECT_EQ(ts.Scan(std::string(12, '\n'), {{"ctx", "p"}}), 0);
    // Had this "q" reached the library, the ctx change back to "p" would have restarted the count
    // at 1.
    EXPECT_EQ(ts.Scan("abcd efgh ij", {{"ctx", "q"}}), 0);
    EXPECT_EQ(ts.Scan("\n4222222222222", {{"ctx", "p"}}), 1);
    // Exactly 13 bytes are scanned.
    EXPECT_EQ(ts.Scan("4222222222222", {{"ctx", "p"}}), 1);
    EXPECT_EQ(RecvHit()["lineno"], 3);
    EXPECT_EQ(RecvHit()["lineno"], 4);
    EXPECT_EQ(RecvHit()["lineno"], 4);
}

TEST_F(TextScannerTest, NonUtf8ContextStillSends) {
    TextScanner ts(Cfg(server_.port()));
    ASSERT_EQ(ts.Scan(kPan + " end", {{"ctx", "/data/caf\xe9.txt"}}), 1);
    json h = RecvHit();
    // A lone E9 byte is not valid UTF-8 and cannot stand in JSON text. It arrives as U+FFFD,
    // encoded as EF BF BD, instead of making the send fail.
    EXPECT_EQ(h["ctx"], "/data/caf\xef\xbf\xbd.txt");
}

// Sealing that fails for one hit: the hit is dropped, its number is used up.
class FailingSeal : public TextScanner {
public:
    using TextScanner::TextScanner;
    int calls = 0;

protected:
    std::string SealHit(std::string_view plaintext) override {
        if (calls++ == 0) throw envelope::EncryptionException("sealing refused in test");
        return TextScanner::SealHit(plaintext);
    }
};

// A failed seal does not stop the scan: both hits count, but only number 1 arrives and number 0 is
// never reused.
TEST_F(TextScannerTest, FailedSealUsesUpItsSequenceNumber) {
    FailingSeal ts(Cfg(server_.port()));
    EXPECT_EQ(ts.Scan(kPan + " x\n" + kPan + " y", {{"ctx", "f"}}), 2);
    EXPECT_EQ(ts.hit_cnt(), 2);
    json h = RecvHit();
    EXPECT_EQ(h["monocount"], 1);
    // A short wait is enough to show that the first hit was not sent late.
    EXPECT_TRUE(server_.Recv(200).empty());
    json hit = {{"typ", "PAN"}};
    // A hit handed in directly draws from the same sequence as hits from Scan, so it gets number
    // 2.
    EXPECT_TRUE(ts.SendHitDict(hit));
    EXPECT_EQ(RecvHit()["monocount"], 2);
}

// Testing mode still finds and counts hits, but it draws no sequence numbers, has an empty cookie
// and sends nothing.
TEST_F(TextScannerTest, TestingModeCountsAndSendsNothing) {
    fs::remove(dir_.path() / "hitkey");  // no passphrase needed
    CfgTree cfg = Cfg(server_.port());
    cfg["job"]["testing"] = true;
    TextScanner ts(cfg);
    EXPECT_TRUE(ts.testing());
    EXPECT_EQ(ts.uscookie(), "");
    EXPECT_EQ(ts.Scan(kPan + "\n" + kPan, {{"ctx", "t"}}), 2);
    EXPECT_EQ(ts.hit_cnt(), 2);
    json hit = {{"typ", "PAN"}};
    // False means the hit was not sent; the counter goes up from 2 to 3 all the same.
    EXPECT_FALSE(ts.SendHitDict(hit));
    EXPECT_EQ(ts.hit_cnt(), 3);
    EXPECT_EQ(ts.monocount(), 0);
    ts.Close(1);
    EXPECT_TRUE(server_.Recv(300).empty());

    // The constructor flag alone is enough: this config does not set job.testing, and the hitkey
    // file is gone, so a live scanner would refuse to start.
    TextScanner flagged(Cfg(server_.port()), /*justTesting=*/true);
    EXPECT_TRUE(flagged.testing());
}

TEST_F(TextScannerTest, CloseLingersAtMostTheGivenTime) {
    // Nobody listens on this port: the queued hit can never leave.
    int deadPort;
    {
        // Borrowing a port from a server that is destroyed at once gives a number that was free a
        // moment ago.
        Server gone;
        deadPort = gone.port();
    }
    TextScanner ts(Cfg(deadPort));
    ASSERT_EQ(ts.Scan(kPan + " zz", {{"ctx", "l"}}), 1);
    auto t0 = std::chrono::steady_clock::now();
    // The argument is in seconds. The limit of five checked below is deliberately wide, so a slow
    // machine does not fail the test.
    ts.Close(0.2);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    json hit = {{"typ", "PAN"}};
    EXPECT_FALSE(ts.SendHitDict(hit));  // after Close nothing goes out
}

// ---- The hit passphrase ----------------------------------------------------

struct PassCase {
    const char* name;
    const char* content;   // nullptr: no file
    bool useSetting;       // name the file with hit_passphrase_file
    const char* expected;  // nullptr: ConfigError
    // Read only when expected is null: a piece of text the error message must contain.
    const char* errorPart;
};

// Only the first line counts: a blank one is an error even when the second line holds text. Blanks
// at its ends go, blanks inside stay.
TEST(HitPassphrase, FileCases) {
    const PassCase cases[] = {
        {"trimmed first line", "\t pass word  \r\nsecond\n", false, "pass word", nullptr},
        {"no line end", "abc", false, "abc", nullptr},
        {"named by setting", "fromsetting\n", true, "fromsetting", nullptr},
        {"missing file", nullptr, false, nullptr, "hitkey"},
        {"missing named file", nullptr, true, nullptr, "hit_passphrase_file"},
        {"empty file", "", false, nullptr, "holds no passphrase"},
        {"blank first line", "   \nsecret-on-line-2\n", false, nullptr, "holds no passphrase"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        // The file named by the setting gets a different name, so finding it cannot be the work of
        // the default "hitkey" lookup.
        fs::path file = dir.path() / (c.useSetting ? "elsewhere.key" : "hitkey");
        // Null leaves the file out, while an empty string creates an empty file; these are two
        // separate cases.
        if (c.content) WriteFile(file, c.content, 0600);
        CfgTree cfg{{"dirs", {{"certs", dir.path().string()}}}, {"agent", json::object()}};
        if (c.useSetting) cfg["agent"]["hit_passphrase_file"] = file.string();
        if (c.expected) {
            EXPECT_EQ(LoadHitPassphrase(cfg), c.expected);
        } else {
            try {
                LoadHitPassphrase(cfg);
                // ADD_FAILURE records the failure and goes on, where FAIL would end the test and
                // skip the remaining cases.
                ADD_FAILURE() << "no error";
            } catch (const ConfigError& e) {
                std::string msg = e.what();
                EXPECT_NE(msg.find(c.errorPart), std::string::npos) << msg;
                // Whatever the cause, the message names both the file tried and the setting that
                // can point elsewhere.
                EXPECT_NE(msg.find(file.string()), std::string::npos) << msg;
                EXPECT_NE(msg.find("hit_passphrase_file"), std::string::npos) << msg;
            }
        }
    }
}

// With neither dirs.certs nor the setting there is no path to try, so the message has to name both
// ways of supplying the passphrase.
TEST(HitPassphrase, NothingConfigured) {
    try {
        LoadHitPassphrase(CfgTree{{"agent", json::object()}});
        FAIL() << "no error";
    } catch (const ConfigError& e) {
        std::string msg = e.what();
        EXPECT_NE(msg.find("hit_passphrase_file"), std::string::npos) << msg;
        EXPECT_NE(msg.find("hitkey"), std::string::npos) << msg;
    }
}

// The same file with mode 0644 is tried three ways: loaded directly, through the scanner's
// constructor, and in testing mode. Only the last accepts it, and then with a warning.
TEST(HitPassphrase, ReadableByOthersFailsExceptWhenTesting) {
    TempDir dir;
    CfgTree cfg{{"dirs", {{"app", TVX_BIN_DIR}, {"certs", dir.path().string()}}},
                {"agent", {{"server", "127.0.0.1"}}}};
    WriteFile(dir.path() / "hitkey", "k1\n", 0644);
    std::vector<std::string> warnings;
    try {
        LoadHitPassphrase(cfg, &warnings);
        ADD_FAILURE() << "a hitkey readable by others was accepted";
    } catch (const ConfigError& e) {
        std::string msg = e.what();
        EXPECT_NE(msg.find("can be read by other accounts (mode 0644)"), std::string::npos) << msg;
        EXPECT_NE(msg.find("chmod 600"), std::string::npos) << msg;
        EXPECT_EQ(msg.find("k1"), std::string::npos);  // never the passphrase itself
    }
    try {  // the scanning job does not start
        TextScanner ts(cfg);
        ADD_FAILURE() << "the scanner started with a hitkey readable by others";
    } catch (const ConfigError& e) {
        EXPECT_NE(std::string(e.what()).find("other accounts"), std::string::npos) << e.what();
    }

    // Testing mode turns the refusal into one warning that states the mode, and still returns the
    // passphrase.
    EXPECT_EQ(LoadHitPassphrase(cfg, &warnings, /*testing=*/true), "k1");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("0644"), std::string::npos);

    // Emptied first, so that the check below shows mode 0600 adds no warning of its own.
    warnings.clear();
    ASSERT_EQ(::chmod((dir.path() / "hitkey").c_str(), 0600), 0);
    EXPECT_EQ(LoadHitPassphrase(cfg, &warnings), "k1");
    EXPECT_TRUE(warnings.empty());
}

// The constructor itself throws, both for a missing file and for one whose only line is blank, so
// no live scanner exists without a passphrase.
TEST(HitPassphrase, ScannerRefusesToStartWithout) {
    TempDir dir;
    CfgTree cfg{{"dirs", {{"app", TVX_BIN_DIR}, {"certs", dir.path().string()}}},
                {"agent", {{"server", "127.0.0.1"}}}};
    EXPECT_THROW(TextScanner ts(cfg), ConfigError);
    WriteFile(dir.path() / "hitkey", "\n", 0600);
    EXPECT_THROW(TextScanner ts(cfg), ConfigError);
}

TEST(SenderCookie, ShapeAndFreshness) {
    std::string a = MakeSenderCookie(), b = MakeSenderCookie();
    EXPECT_TRUE(std::regex_match(a, std::regex("ts-([bdfgjklmnprstvwxz][aiueo]){10}"))) << a;
    // With 17 consonants and 5 vowels there are 85 possible pairs, and ten of them give about 2 ×
    // 10^19 cookies, so equal values would point to a repeated seed rather than to chance.
    EXPECT_NE(a, b);
}

}  // namespace

namespace {

// What the mapping path sends for a hit: json_dumps of the full mapping with
// the channel's fields, texts repaired.
std::string MappingText(const HitSource& src, const std::string& aid, const std::string& cookie,
                        int64_t seq) {
    json m = FullHitMapping(src);
    m["aid"] = aid;
    m["uscookie"] = cookie;
    m["monocount"] = seq;
    RepairUtf8Texts(m);
    return json_dumps(m);
}

}  // namespace

// The direct writer gives the very bytes of the mapping path.
TEST(HitTextWriter, SameBytesAsTheMapping) {
    // Context with quotes, a backslash, DEL, a line end and bytes above 127.
    const std::string buf =
        "4111 1111 1111 1111 pay\"d\\ \x7f\n\xc3\xa9 " + kPan + "\ttail \"\x01\xff" + kPan;
    const size_t mid = buf.find(kPan, 1), last = buf.rfind(kPan);
    const json tl = {{"path", "/srv/caf\xe9/a.txt"},
                     {"size", 1234},
                     {"mtime", {{"__$cls__", "DTFMT1"}, {"val", "2026-12-01T10:00:00"}}},
                     {"owner", nullptr},
                     {"ratio", 0.5}};
    struct Case {
        const char* what;
        HitRecord rec;
        json fields;
        int ctxLen;
    };
    const std::vector<Case> cases = {
        {"file hit at offset 0",
         {HTYPE_PAN, STYPE_DEFAULT, 0, 19, 1},
         {{"ctx", "/srv/caf\xe9/a.txt"}, {"job", "J1"}, {"TL", tl}},
         80},
        {"file hit inside, short context",
         {HTYPE_PAN, STYPE_CUSTOMBIN, uint32_t(mid), uint32_t(mid + 19), 2},
         {{"ctx", "a.zip/in\"ner.txt"}, {"job", "J1"}, {"TL", nullptr}},
         5},
        {"hit ending the buffer, no context",
         {HTYPE_PAN, STYPE_PROPCARD, uint32_t(last), uint32_t(buf.size()), 3},
         {{"ctx", "x"}, {"job", "J\xe2\x82\xac"}},
         0},
        {"track 2",
         {HTYPE_TRACK2, STYPE_DEFAULT, 5, 30, 4294967295u},
         {{"ctx", "db/t/c"},
          {"job", "J"},
          {"TL", nullptr},
          {"f0n", "id"},
          {"f0v", "7"},
          {"f1n", ""},
          {"f1v", ""}},
         80},
        {"no caller fields", {HTYPE_PAN, STYPE_DEFAULT, 0, 19, 1}, json(), 80},
        {"empty caller fields", {HTYPE_PAN, STYPE_DEFAULT, 0, 19, 1}, json::object(), 80},
        {"keys sorting before and after every fixed key",
         {HTYPE_PAN, STYPE_DEFAULT, 0, 19, 1},
         {{"A", 1}, {"b", true}, {"fy", json::array({1, "two"})}, {"zz", "last"}},
         80},
    };
    HitTextWriter w("0123456789abcdef0123456789abcdef", "ts-bakodifuga");
    std::string out;
    uint64_t scan = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        HitSource src{c.rec, buf, c.ctxLen, c.fields, ++scan};
        ASSERT_TRUE(w.Takes(src));
        for (int64_t seq : {int64_t{0}, int64_t{987654321012}}) {
            w.Write(src, seq, out);
            EXPECT_EQ(out,
                      MappingText(src, "0123456789abcdef0123456789abcdef", "ts-bakodifuga", seq));
        }
    }
    // A caller field that replaces one of the binding's or the channel's is
    // left to the mapping path.
    for (const char* key : {"snip0", "val", "monocount", "aid", "fx"}) {
        const json fields = {{"ctx", "c"}, {key, "mine"}};
        HitSource src{{HTYPE_PAN, STYPE_DEFAULT, 0, 19, 1}, buf, 80, fields, ++scan};
        EXPECT_FALSE(w.Takes(src)) << key;
    }
}

// Hits scanned in two buffers with different fields carry each buffer's fields.
TEST_F(TextScannerTest, FieldsFollowEachScanCall) {
    TextScanner ts(Cfg(server_.port()));
    ASSERT_EQ(ts.Scan(kPan + " one", {{"ctx", "first"}, {"job", "J"}}), 1);
    ASSERT_EQ(ts.Scan(kPan + " two", {{"ctx", "second"}, {"job", "J"}, {"f0n", "id"}}), 1);
    json a = RecvHit(), b = RecvHit();
    EXPECT_EQ(a["ctx"], "first");
    EXPECT_FALSE(a.contains("f0n"));
    EXPECT_EQ(b["ctx"], "second");
    EXPECT_EQ(b["f0n"], "id");
    EXPECT_EQ(b["monocount"], a["monocount"].get<int64_t>() + 1);
}

// A caller field whose name is not UTF-8 cannot be written: that hit is
// counted, its number used up, nothing sent; the next hit goes.
TEST_F(TextScannerTest, FieldNameThatIsNotUtf8LosesOnlyThatHit) {
    TextScanner ts(Cfg(server_.port()));
    EXPECT_EQ(ts.Scan(kPan + " bad", {{"ctx", "a"}, {"k\xff", 1}}), 1);
    EXPECT_EQ(ts.hit_cnt(), 1);
    EXPECT_EQ(ts.monocount(), 1);
    ASSERT_EQ(ts.Scan(kPan + " good", {{"ctx", "b"}}), 1);
    json h = RecvHit();
    EXPECT_EQ(h["ctx"], "b");
    EXPECT_EQ(h["monocount"], 1);
}
