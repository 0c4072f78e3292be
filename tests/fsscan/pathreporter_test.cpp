// The path reporter against a real ZeroMQ ROUTER peer standing in for the server.
#include "fsscan/pathreporter.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "config/jsonconv.h"
#include "fsscan_testutil.h"
#include "support/wire_peer.h"

namespace {

using namespace tvx;
using nlohmann::json;
namespace fs = std::filesystem;

// Drives PathReporter through Emit and checks what comes out at its three ends: messages on a
// ZeroMQ socket, lines in the mono file, and aligned text in testing mode. The fixture binds a
// ROUTER socket to a free local port and writes that port into the configuration, so a reporter
// built from Cfg connects back to the test. Next then takes records off the socket in the order
// they were emitted. Most checks concern the status filter, the running number and the cookie that
// mark each record.
const std::string kAid = "0123456789abcdef0123456789abcdef";

class PathReporterTest : public ::testing::Test {
protected:
    PathReporterTest() : server_(zctx_, zmq::socket_type::router) {
        // With no linger, closing the socket drops unsent messages, so destroying the context
        // cannot hang on them.
        server_.set(zmq::sockopt::linger, 0);
        port_ = tvxtest::BindEphemeral(server_);
    }

    CfgTree Cfg(json allowed, int mono = 0) const {
        return CfgTree{
            {"dirs", {{"lowdata", (dir_.path() / "data").string()}}},
            {"agent", {{"server", "127.0.0.1"}, {"hit_port", port_}, {"agent_id", kAid}}},
            {"job", {{"job_name", "J9"}}},
            {"path_reporter", {{"allowed_statuses", allowed}, {"local_monofile", mono}}}};
    }

    // The next record on the socket, or null when none comes within `ms`.
    json Next(int ms = 3000) {
        auto m = tvxtest::RecvWithin(server_, ms);
        if (!m) return nullptr;
        // A ROUTER socket puts the sender's identity in front, so the frames are identity, message
        // type and JSON text.
        EXPECT_EQ(m->size(), 3u);
        EXPECT_EQ((*m)[1].data, "file_v307");
        return json_loads((*m)[2].data);
    }

    tvxtest::TempDir dir_{"tvx-pathrep"};
    // The context is declared before the socket: the socket is built from it and, in reverse
    // order, destroyed first.
    zmq::context_t zctx_;
    zmq::socket_t server_;
    int port_ = 0;
};

TEST_F(PathReporterTest, RecordsCarryTheirFieldsCookieAndCounter) {
    PathReporter rep(Cfg({"Scanned", "pluginerror", "FOLDER"}));
    // After "pr-" come ten consonant-vowel pairs, 23 characters in all.
    EXPECT_TRUE(std::regex_match(rep.uscookie(), std::regex("pr-([bdfgjklmnprstvwxz][aiueo]){10}")))
        << rep.uscookie();
    // The list is kept in lower case, and statuses are compared without regard to case:
    // "PluginError" and "SCANNED" below pass and keep their own spelling in the record.
    EXPECT_EQ(rep.allowed_statuses(),
              (std::vector<std::string>{"scanned", "pluginerror", "folder"}));

    json magic = {{"path", "/d/a.zip/b"}, {"mime", "text/plain"}, {"magic", ""}, {"menc", ""}};
    json tl = {{"tlpath", "/d/a.zip"}, {"fsize", 10}, {"hostname", "someone-else"}};
    rep.Emit("/d/a.zip/b", "PluginError", "Error('x')", magic, json{{"typ", "t"}, {"sz", 3}},
             {{"TL", tl}, {"extra", 5}});
    rep.Emit("/d", "folder");
    rep.Emit("/d/a.zip", "Partial", "not allowed");  // filtered out
    rep.Emit("/d/c", "SCANNED");

    // Declarators in one declaration are initialized left to right, so r0 is the first record
    // received.
    json r0 = Next(), r1 = Next(), r2 = Next();
    ASSERT_FALSE(r0.is_null());
    ASSERT_FALSE(r2.is_null());
    EXPECT_EQ(r0["aid"], kAid);
    EXPECT_EQ(r0["job"], "J9");
    EXPECT_EQ(r0["path"], "/d/a.zip/b");
    EXPECT_EQ(r0["status"], "PluginError");
    EXPECT_EQ(r0["reason"], "Error('x')");
    // A mapping in ext arrives as JSON text.
    ASSERT_TRUE(r0["ext"].is_string());
    EXPECT_EQ(json::parse(r0["ext"].get<std::string>()), (json{{"typ", "t"}, {"sz", 3}}));
    EXPECT_EQ(r0["mime"], "text/plain");
    EXPECT_EQ(r0["magic"], "");
    EXPECT_EQ(r0["TL"]["tlpath"], "/d/a.zip");
    // The reporter's own host name replaces the "someone-else" passed in.
    EXPECT_EQ(r0["TL"]["hostname"], rep.host_name());
    EXPECT_EQ(r0["extra"], 5);
    EXPECT_EQ(r0["uscookie"], rep.uscookie());
    EXPECT_EQ(r0["monocount"], 0);

    EXPECT_EQ(r1["path"], "/d");
    EXPECT_EQ(r1["reason"], "");
    EXPECT_EQ(r1["ext"], "");
    EXPECT_EQ(r1["mime"], "");
    EXPECT_EQ(r1["TL"], (json{{"hostname", rep.host_name()}}));
    EXPECT_EQ(r1["monocount"], 1);
    // The filtered record took no number.
    EXPECT_EQ(r2["status"], "SCANNED");
    EXPECT_EQ(r2["monocount"], 2);
    EXPECT_TRUE(Next(300).is_null());
    rep.Close(1);
}

TEST_F(PathReporterTest, RecordTextIsTheRecordsOwnJsonText) {
    PathReporter rep(Cfg({"scanned"}));
    const json magic = {{"mime", "text/plain"}, {"magic", "ASCII text"}, {"menc", 7}};
    const json tlNoHost = {{"tlpath", "/d/f"}, {"fsize", 10}, {"owner", "root"}, {"mtime", 1.5}};
    const json tlHost = {{"tlpath", "/d/f"}, {"hostname", "elsewhere"}, {"a", nullptr}};
    struct Case {
        std::string path, status, reason;
        json magic, ext, fields;
    };
    const std::vector<Case> cases = {
        {"/d/f", "Scanned", "", nullptr, "", json::object()},
        {"/d/f", "Scanned", "", nullptr, "", {{"TL", tlNoHost}}},
        {"/d/f", "Scanned", "", nullptr, "", {{"TL", nullptr}, {"ctx", "/d/f"}}},
        {"/d/a.zip/b", "PluginError", "Error('x')", magic, json{{"typ", "t"}, {"sz", 3}},
         {{"TL", tlHost}, {"extra", {1, "two", json::object()}}}},
        {"/d/caf\xe9 \"q\"\t.txt", "Partial", "bad \xff byte", magic, nullptr,
         {{"TL", {{"tlpath", "/d/caf\xe9"}, {"zz", "\xfe"}}}, {"b", "\x01"}}},
        {"/d/\xe6\x97\xa5\xe6\x9c\xac.txt", "Scanned", "", json::array(), "x\xc3", json(5)},
    };
    for (const Case& c : cases) {
        const int64_t n = rep.monocount();
        auto fast = rep.RecordText(c.path, c.status, c.reason, c.magic, c.ext, c.fields);
        ASSERT_TRUE(fast) << c.path;
        std::string built = json_dumps(rep.Record(c.path, c.status, c.reason, c.magic, c.ext, c.fields));
        // The two took numbers n and n + 1; all else is byte for byte the same.
        const std::string tail = "\"monocount\": " + std::to_string(n + 1) + "}";
        ASSERT_TRUE(built.ends_with(tail)) << built;
        built.replace(built.size() - tail.size(), tail.size(),
                      "\"monocount\": " + std::to_string(n) + "}");
        EXPECT_EQ(*fast, built);
    }
    // A field that would replace one of the record's own is left to Record,
    // and takes no number.
    const int64_t before = rep.monocount();
    EXPECT_FALSE(rep.RecordText("/d/f", "Scanned", "", nullptr, "", {{"status", "x"}}));
    EXPECT_FALSE(rep.RecordText("/d/f", "Scanned", "", nullptr, "", {{"TL", nullptr}, {"job", "J"}}));
    EXPECT_EQ(rep.monocount(), before);
    rep.Close(0);
}

TEST_F(PathReporterTest, FailedSendUsesUpItsNumberAndTheScanGoesOn) {
    PathReporter rep(Cfg({"scanned"}));
    // Infinity cannot be written as JSON, so this record fails after taking number 0; the next one
    // arrives with number 1.
    rep.Emit("/a", "Scanned", "", nullptr, "", {{"TL", json{{"bad", 1.0 / 0.0}}}});  // no JSON form
    rep.Emit("/b", "Scanned");
    json r = Next();
    EXPECT_EQ(r["path"], "/b");
    EXPECT_EQ(r["monocount"], 1);
    rep.Close(1);
}

TEST_F(PathReporterTest, NamesThatAreNotUtf8AreStillSent) {
    PathReporter rep(Cfg({"scanned"}));
    // The single byte E9 is not valid UTF-8 here; it arrives as the three bytes EF BF BD, the
    // replacement character U+FFFD.
    rep.Emit("/d/caf\xe9.txt", "Scanned");
    json r = Next();
    EXPECT_EQ(r["path"], "/d/caf\xEF\xBF\xBD.txt");
    rep.Close(1);
}

TEST_F(PathReporterTest, MonoFileListsScannedPathsThatPassTheFilter) {
    PathReporter rep(Cfg({"scanned", "folder"}, 1));
    ASSERT_TRUE(rep.mono_file());
    EXPECT_EQ(rep.mono_file()->filename(), "monoFile_" + kAid + "_" + rep.uscookie() + ".txt");
    EXPECT_EQ(rep.mono_file()->parent_path(), dir_.path() / "data" / "FileScanner");
    rep.Emit("/d/one", "Scanned");
    rep.Emit("/d", "folder");
    rep.Emit("/d/two", "scanned");  // only the exact word goes to the mono file
    rep.Emit("/d/three", "Scanned");
    // Read while the reporter is still open, so each line must have reached the file without
    // waiting for Close. The first line is a rule of 80 equal signs.
    EXPECT_EQ(fstest::ReadFile(*rep.mono_file()), std::string(80, '=') + "\n/d/one\n/d/three\n");
    rep.Close(1);
}

TEST_F(PathReporterTest, EmptyAllowedListDisablesSending) {
    PathReporter rep(Cfg(json::array(), 1));
    EXPECT_TRUE(rep.disabled());
    EXPECT_FALSE(rep.has_socket());
    rep.Emit("/d/one", "Scanned");
    // The mono file is still created with its heading line, but the path is filtered out.
    EXPECT_EQ(fstest::ReadFile(*rep.mono_file()), std::string(80, '=') + "\n");
    EXPECT_TRUE(Next(300).is_null());
    rep.Close(1);

    CfgTree noKey = Cfg(json::array());
    // A configuration without the whole section counts as an empty list.
    noKey.erase("path_reporter");
    EXPECT_TRUE(PathReporter(noKey).disabled());
}

TEST_F(PathReporterTest, MonoFileThatCannotBeCreatedFailsConstruction) {
    // A regular file in the place of the folder makes it impossible to create anything below it.
    fstest::WriteFile(dir_.path() / "data", "a file where the data folder should be");
    EXPECT_ANY_THROW(PathReporter(Cfg({"scanned"}, 1)));
}

TEST(PathReporterHost, LocalhostIsReportedEmpty) {
    EXPECT_EQ(PathReporter::HostNameFor("localhost"), "");
    EXPECT_EQ(PathReporter::HostNameFor("localhost.localdomain"), "");
    EXPECT_EQ(PathReporter::HostNameFor("scanbox"), "scanbox");
    EXPECT_EQ(WithThousands(1234567), "1,234,567");
    EXPECT_EQ(WithThousands(999), "999");
    EXPECT_EQ(WithThousands(-1000), "-1,000");
}

TEST(PathReporterTesting, PrintsEveryRecordAligned) {
    // No server or port is configured: in testing mode the reporter opens no socket. "tableok" is
    // not in the allowed list and is printed all the same.
    PathReporter rep(CfgTree{{"job", {{"job_name", "J"}, {"testing", true}}},
                             {"path_reporter", {{"allowed_statuses", {"scanned"}}}}});
    EXPECT_FALSE(rep.has_socket());
    std::ostringstream out;
    rep.SetPrintStreamForTests(&out);
    rep.Emit("db/t1", "tableok", "", nullptr, "", {{"TL", {{"fsize", 1234567}}}});
    rep.Emit("db/t2", "tableskip", "too many", nullptr, "", {{"TL", {{"fsize", 12}}}});
    rep.Emit("/x/y", "AVeryLongStatusWordHere", "r", nullptr, json{{"typ", "PAN"}, {"sz", 3}});
    rep.Emit("/x/z", "Scanned", "", nullptr, "abcdef");
    // The status column starts 12 wide, grows to the 23 characters of the long word and stays that
    // wide for "Scanned". A "tableok" row shows the size with thousands separators where others
    // show the reason; "tableskip" adds it as a count.
    const std::string want =
        "[      tableok ]     1,234,567  :  db/t1\n"
        "[    tableskip ]      too many  :  db/t2\t\t\t (count 12)\n"
        "[ AVeryLongStatusWordHere ]             r  :  /x/y (typ PAN)  (sz 3) \n"
        "[                 Scanned ]                :  /x/z (ext len 6) \n";
    EXPECT_EQ(out.str(), want);
    rep.Close(1);
}

}  // namespace
