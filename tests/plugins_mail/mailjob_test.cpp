// A "chd_fs" job end to end over mail files: the real agent takes the job from
// the development collector, its scan agent opens a mailbox, a message file,
// Outlook messages (with and without transport headers) and Outlook stores
// (through the real pstdump), and the collector records every planted number
// under its message's report path and the job DONE.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>

#include "mailtest.h"
#include "plugins_archive/archive_testutil.h"
#include "support/fsjob_run.h"
#include "support/results.h"

namespace {

using namespace mailtest;

// Keeps the first six and last four digits, so 4111111111111111 becomes 411111******1111. The
// number needs at least ten digits, as the unsigned subtraction would wrap below that.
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

    // The job, the collector and the agent; the collector ends once the job
    // is final and the channels have fallen quiet.
    tvxtest::FsJobRun run(work.path());
    ASSERT_TRUE(run.StartCollector(std::string(TVX_BIN_DIR) + "/tarvex-collector", "mailjob", tree,
                                   {"--ping-interval", "0"}))
        << run.CollectorOutput();
    const fs::path cfg = work.path() / "agent.cfg";
    std::ofstream(cfg) << run.AgentConfig("root = \"" + (work.path() / "root").string() +
                                          "\"\ntemp = \"" + (work.path() / "temp").string() + "\"");
    ASSERT_TRUE(run.RunAgent({TVX_AGENT_EXE, "run"}, {{"TARVEX_AGENT_CFG", cfg.string()}}, 120))
        << run.CollectorOutput() << run.AgentOutput();
    const fs::path db = run.Db();
    ASSERT_EQ(tvxtest::Rows(db, "select pstate from job_state where jid = 'mailjob'"),
              (std::vector<std::vector<std::string>>{{"DONE"}}));

    std::set<std::pair<std::string, std::string>> hits;
    for (const auto& r : tvxtest::Rows(db, "select ctx, val_masked from hits where typ = 'PAN'"))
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
    for (const auto& r : tvxtest::Rows(db, "select path, status from paths")) status[r[0]] = r[1];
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
