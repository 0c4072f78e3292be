// A "chd_fs" job end to end over mail files: the real agent takes the job from
// the development collector, its scan agent opens a mailbox, a message file,
// Outlook messages (with and without transport headers) and Outlook stores
// (through the real pstdump), and the collector records every planted number
// under its message's report path and the job DONE.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <set>

#include "cncagent/agent_fixture.h"
#include "mailtest.h"
#include "plugins_archive/archive_testutil.h"

namespace {

using namespace mailtest;

std::vector<std::vector<std::string>> Query(const fs::path& db, const std::string& sql) {
    std::vector<std::vector<std::string>> rows;
    sqlite3* h = nullptr;
    if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(h);
        return rows;
    }
    sqlite3_busy_timeout(h, 2000);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(h, sql.c_str(), -1, &st, nullptr) == SQLITE_OK) {
        while (sqlite3_step(st) == SQLITE_ROW) {
            std::vector<std::string> row;
            for (int c = 0; c < sqlite3_column_count(st); ++c) {
                auto* t = sqlite3_column_text(st, c);
                row.push_back(t ? reinterpret_cast<const char*>(t) : "NULL");
            }
            rows.push_back(std::move(row));
        }
    }
    sqlite3_finalize(st);
    sqlite3_close(h);
    return rows;
}

std::string Masked(const std::string& pan) {
    return pan.substr(0, 6) + std::string(pan.size() - 10, '*') + pan.substr(pan.size() - 4);
}

TEST(MailJob, PlantedNumbersInMailFilesArriveUnderTheirMessagesAndTheJobIsDone) {
    tvxtest::TempDir work("tvx-mailjob");
    const fs::path tree = work.path() / "tree";
    fs::create_directories(tree / "mail");
    fs::create_directories(tree / "stores");

    // A mailbox: a plain message, and a multipart one with a base64
    // attachment and an attached message.
    std::string box = "From alice@example.com Mon Jan  1 00:00:00 2024\n";
    box += "From: alice@example.com\nTo: bob@example.com\nSubject: one\n\ncard " + kVisa + "\n\n";
    box += "From carol@example.com Tue Jan  2 00:00:00 2024\n";
    box += "From: carol@example.com\nTo: dave@example.com\nSubject: two\nMIME-Version: 1.0\n";
    box += "Content-Type: multipart/mixed; boundary=\"XX\"\n\n";
    box += "--XX\nContent-Type: text/plain\n\nsee attached\n";
    box +=
        "--XX\nContent-Type: application/octet-stream\n"
        "Content-Disposition: attachment; filename=\"cards.txt\"\n"
        "Content-Transfer-Encoding: base64\n\n" +
        B64("mc " + kMc + "\n");
    box +=
        "--XX\nContent-Type: message/rfc822\n\nFrom: eve@example.com\nSubject: fwd\n"
        "Content-Transfer-Encoding: base64\n\n" +
        B64("amex " + kAmex + "\n");
    // Attachments that are themselves containers and documents.
    box +=
        "--XX\nContent-Type: application/zip\n"
        "Content-Disposition: attachment; filename=\"bundle.zip\"\n"
        "Content-Transfer-Encoding: base64\n\n" +
        B64(arctest::MakeArchive("zip", "", {{"in/notes.txt", "discover " + kDiscover + "\n"}}));
    box +=
        "--XX\nContent-Type: application/rtf\n"
        "Content-Disposition: attachment; filename=\"letter.rtf\"\n"
        "Content-Transfer-Encoding: base64\n\n" +
        B64("{\\rtf1\\ansi Card " + kJcb + "\\par}");
    box += "--XX--\n";
    fstest::WriteFile(tree / "mail" / "inbox", box);

    // Outlook messages.
    Storage withHeaders;
    withHeaders.streams["__substg1.0_007D001F"] =
        U16("From: Ann <ann@example.com>\r\nTo: shop@example.com\r\nDate: Wed, 3 Jan 2024\r\n");
    withHeaders.streams["__substg1.0_0037001F"] = U16("order");
    withHeaders.streams["__substg1.0_1000001F"] = U16("pay with " + kVisa);
    withHeaders.storages["__attach_version1.0_#00000000"].streams = {
        {"__substg1.0_3707001F", U16("receipt.txt")},
        {"__substg1.0_37010102", "receipt " + kMc + "\n"}};
    WriteMsg(tree / "mail" / "order.msg", withHeaders);
    Storage noHeaders;
    noHeaders.streams["__substg1.0_0C1A001E"] = "Bob";
    noHeaders.streams["__substg1.0_0C1F001E"] = "bob@example.com";
    noHeaders.streams["__substg1.0_0037001E"] = "refund";
    noHeaders.streams["__substg1.0_1000001E"] = "refund to " + kAmex;
    WriteMsg(tree / "mail" / "refund.msg", noHeaders);

    // Outlook stores: the sample stores, read by the real pstdump.
    for (const char* f : {"dist-list.pst", "passworded.pst"})
        fs::copy_file(fs::path(TVX_FIXTURES_DIR) / "pst" / f, tree / "stores" / f);

    // The job, the collector and the agent.
    fs::path colDir = work.path() / "collector";
    fs::create_directories(colDir);
    fstest::WriteFile(work.path() / "hitpass.txt", "mail job test passphrase\n");
    ::chmod((work.path() / "hitpass.txt").c_str(), 0600);
    nlohmann::json jobs = {
        {"mailjob",
         {{"jid", "mailjob"},
          {"tmod", "chd_fs"},
          {"start", "now-60"},
          {"end", "now+3600"},
          {"prefs",
           {{"path_reporter",
             {{"allowed_statuses",
               {"scanned", "unknown", "blacklisted", "partial", "fileerror", "tlerror",
                "pluginerror", "peekerror", "agenterror", "notimplemented", "folder",
                "foldererror"}}}}}},
          {"parms",
           {{"cmdline", "scandirs"}, {"fsaction", "fsscan"}, {"dirs", {tree.string()}}}}}}};
    fstest::WriteFile(colDir / "jobs.json", jobs.dump());
    tvxtest::CollectorProc col(colDir,
                               {"--jobs", (colDir / "jobs.json").string(), "--passphrase-file",
                                (work.path() / "hitpass.txt").string(), "--ping-interval", "0"});
    ASSERT_NE(col.CmdPort(), 0);
    std::string ready = tvxtest::ReadText(colDir / "collector.ready");
    int hitPort = std::stoi(ready.substr(ready.find("hit_port=") + 9));
    tvxtest::AgentEnv env(col.CmdPort());
    {
        std::string cfg = tvxtest::ReadText(env.CfgPath());
        size_t a = cfg.find("hit_port = ");
        cfg.replace(a, cfg.find('\n', a) - a, "hit_port = " + std::to_string(hitPort));
        cfg.replace(cfg.find("[agent]\n") + 8, 0,
                    "hit_passphrase_file = \"" + (work.path() / "hitpass.txt").string() +
                        "\"\ndone_flush_wait = 3\n");
        fstest::WriteFile(env.CfgPath(), cfg);
    }
    auto agent = env.Start({"run"});

    const fs::path db = colDir / "results.db";
    auto done = [&] {
        auto r = Query(db, "select pstate from job_state where jid = 'mailjob'");
        return !r.empty() && r[0][0] == "DONE";
    };
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!done() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_TRUE(done()) << agent->Output();
    // Records may still be on their way on the hit channel: wait until quiet.
    size_t last = 0;
    for (int quiet = 0; quiet < 5 && std::chrono::steady_clock::now() < deadline;) {
        size_t n =
            Query(db, "select id from hits").size() + Query(db, "select id from paths").size();
        quiet = n == last ? quiet + 1 : 0;
        last = n;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    agent->Signal(SIGTERM);
    agent->Wait(15);

    std::set<std::pair<std::string, std::string>> hits;
    for (const auto& r : Query(db, "select ctx, val_masked from hits where typ = 'PAN'"))
        hits.insert({r[0], r[1]});
    const std::string inbox = (tree / "mail" / "inbox").string();
    const std::string order = (tree / "mail" / "order.msg").string() +
                              "/[Ann <ann@example.com>][shop@example.com][Wed, 3 Jan 2024][order]";
    const std::string refund = (tree / "mail" / "refund.msg").string() +
                               "/[Bob <bob@example.com>][unknown][unknown][refund]";
    const std::set<std::pair<std::string, std::string>> want = {
        {inbox + "/[alice@example.com][bob@example.com][unknown][one]\\PART0", Masked(kVisa)},
        {inbox + "/[carol@example.com][dave@example.com][unknown][two]\\cards.txt", Masked(kMc)},
        {inbox + "/[carol@example.com][dave@example.com][unknown][two]\\PART4", Masked(kAmex)},
        {inbox + "/[carol@example.com][dave@example.com][unknown][two]\\bundle.zip/in/notes.txt",
         Masked(kDiscover)},
        {inbox + "/[carol@example.com][dave@example.com][unknown][two]\\letter.rtf/[rtf]",
         Masked(kJcb)},
        {order, Masked(kVisa)},
        {order + "/receipt.txt", Masked(kMc)},
        {refund, Masked(kAmex)},
    };
    for (const auto& w : want) EXPECT_TRUE(hits.count(w)) << w.first << " " << w.second;

    std::map<std::string, std::string> status;
    for (const auto& r : Query(db, "select path, status from paths")) status[r[0]] = r[1];
    for (const char* f : {"mail/inbox", "mail/order.msg", "mail/refund.msg", "stores/dist-list.pst",
                          "stores/passworded.pst"})
        EXPECT_EQ(status[(tree / f).string()], "Scanned") << f;
    bool pstMessage = false;
    for (const auto& [p, s] : status)
        if (p.rfind((tree / "stores" / "dist-list.pst").string() + "/Top of Personal Folders/",
                    0) == 0)
            pstMessage = true;
    EXPECT_TRUE(pstMessage);
    for (const auto& [p, s] : status) EXPECT_NE(s, "PluginError") << p;
}

}  // namespace
