// MboxScan over mailboxes written here: summaries, the depth-first part walk
// and its names, transfer decoding, attached messages, and hostile input.
#include <gtest/gtest.h>

#include <algorithm>

#include "mailtest.h"

namespace {

using namespace mailtest;

const std::string kSubject60 = std::string(30, 'S') + std::string(30, 'T');

std::string Mailbox() {
    std::string m;
    m += "From alice@example.com Mon Jan  1 00:00:00 2024\n";
    m += "From: Alice <alice@example.com>\nTo: bob@example.com\n";
    m += "Date: Mon, 1 Jan 2024 00:00:00 +0000\nSubject: " + kSubject60 + "\n\n";
    m += "my card " + kVisa + " thanks\n\n";
    m += "From carol@example.com Tue Jan  2 00:00:00 2024\n";
    m += "From: =?UTF-8?Q?Carol?= <carol@example.com>\nTo: dave@example.com\n";
    m += "Subject: files\nMIME-Version: 1.0\n";
    m += "Content-Type: multipart/mixed; boundary=\"XX\"\n\n";
    m += "--XX\nContent-Type: text/plain\nContent-Transfer-Encoding: quoted-printable\n\n";
    m += "see attached=\n, nothing here\n";
    m += "--XX\nContent-Type: application/octet-stream\n";
    m += "Content-Disposition: attachment; filename=\"a.txt\"\n";
    m += "Content-Transfer-Encoding: base64\n\n" + B64("note: " + kMc + "\n");
    m += "--XX\nContent-Type: message/rfc822\n\n";
    m += "From: eve@example.com\nSubject: inner\nContent-Type: text/plain\n";
    m += "Content-Transfer-Encoding: base64\n\n" + B64("amex " + kAmex + "\n");
    m += "--XX--\n";
    return m;
}

TEST(MboxScan, MessagesPartsNamesAndDecoding) {
    MailEngine me;
    me.Build();
    auto box = me.env.File("inbox", Mailbox());
    me.ScanFile(box);
    const std::string root = box.string();
    const std::string s1 = root + "/[Alice <alice@example.com>][bob@example.com][Mon, 1 Jan 2024 " +
                           "00:00:00 +0000][" + kSubject60.substr(0, 41) + "]";
    const std::string s2 =
        root + "/[=?UTF-8?Q?Carol?= <carol@example.com>][dave@example.com][unknown][files]";

    EXPECT_EQ(me.Status(root), "Scanned");
    EXPECT_EQ(me.Status(s1 + "\\PART0"), "Scanned");
    EXPECT_EQ(me.sink->hits[s1 + "\\PART0"], 1);
    // The container first, then its parts in order; the attached message's
    // own part follows its message/rfc822 node.
    std::vector<std::string> want = {s2 + "\\PART0", s2 + "\\PART1", s2 + "\\a.txt", s2 + "\\PART3",
                                     s2 + "\\PART4"};
    std::vector<std::string> got;
    for (const auto& r : me.rep.recs)
        if (r.path.compare(0, s2.size(), s2) == 0) got.push_back(r.path);
    EXPECT_EQ(got, want);
    EXPECT_EQ(me.sink->hits[s2 + "\\a.txt"], 1);  // base64 decoded
    EXPECT_EQ(me.sink->hits[s2 + "\\PART4"], 1);  // inside the attached message
    EXPECT_EQ(me.sink->hits[s2 + "\\PART1"], 0);
    // The raw mailbox also goes through the text bridge: only the plain number shows.
    EXPECT_EQ(me.sink->hits[root], 1);
}

TEST(MboxScan, SingleMessageFile) {
    MailEngine me;
    me.Build();
    auto eml = me.env.File("m.eml",
                           "From: x@example.com\nTo: y@example.com\nSubject: hi\n\n" + kMc + "\n");
    me.ScanFile(eml);
    EXPECT_EQ(me.sink->hits[eml.string() + "/[x@example.com][y@example.com][unknown][hi]\\PART0"],
              1);
    EXPECT_EQ(me.Status(eml.string()), "Scanned");
}

TEST(MboxScan, HostileMailboxesEndWithAStatus) {
    MailEngine me;
    me.Build();
    // MIME nested far deeper than any mailer writes.
    std::string deep = "From a@b Mon Jan  1 00:00:00 2024\nFrom: a@b\nSubject: deep\n";
    const int kDepth = 3000;
    for (int i = 0; i < kDepth; ++i)
        deep += "Content-Type: multipart/mixed; boundary=\"b" + std::to_string(i) + "\"\n\n--b" +
                std::to_string(i) + "\n";
    deep += "Content-Type: text/plain\n\n" + kVisa + "\n";
    auto d = me.env.File("deep.mbox", deep);
    me.ScanFile(d);
    // The parser stops nesting at its own limit: the mailbox says so, and the
    // raw text bridge still sees the number.
    EXPECT_EQ(me.Status(d.string()), "Partial");
    EXPECT_NE(me.rep.For(d.string()).reason.find("nested"), std::string::npos);
    EXPECT_EQ(me.sink->hits[d.string()], 1);

    // A header line of 4 MB: the summary keeps 41 characters of it.
    std::string longSubj(4 << 20, 'x');
    auto l = me.env.File("long.mbox", "From a@b Mon Jan  1 00:00:00 2024\nFrom: a@b\nSubject: " +
                                          longSubj + "\n\nbody " + kAmex + "\n");
    me.ScanFile(l);
    EXPECT_EQ(me.Status(l.string()), "Scanned");
    EXPECT_EQ(
        me.sink
            ->hits[l.string() + "/[a@b][unknown][unknown][" + longSubj.substr(0, 41) + "]\\PART0"],
        1);

    // A header line beyond the limit (20 MB here, 100 MB alike) is not handed to
    // the parser at all.
    auto h = me.env.File("huge-header.mbox",
                         "From a@b Mon Jan  1 00:00:00 2024\nFrom: a@b\nSubject: " +
                             std::string(20 << 20, 'y') + "\n\ncard " + kVisa + "\n");
    me.ScanFile(h);
    auto rec = me.rep.For(h.string());
    EXPECT_EQ(rec.status, "Partial");
    EXPECT_NE(rec.reason.find("mailbox not parsed"), std::string::npos) << rec.reason;
    EXPECT_EQ(me.sink->hits[h.string()], 1);  // the raw text is still scanned
}

std::string BigPartBox(size_t bytes) {
    std::string data(bytes, 'z');
    data += "\nlast line " + mailtest::kMc + "\n";
    return "From a@b Mon Jan  1 00:00:00 2024\nFrom: a@b\nSubject: big\nMIME-Version: 1.0\n"
           "Content-Type: multipart/mixed; boundary=\"B\"\n\n--B\nContent-Type: "
           "application/octet-stream\nContent-Disposition: attachment; filename=\"big.bin\"\n"
           "Content-Transfer-Encoding: base64\n\n" +
           mailtest::B64(data) + "--B--\n";
}

TEST(MboxScan, LargeDecodedPartsSpillToDiskAndStopAtTheTempLimit) {
    {
        MailEngine me;
        me.Build();
        me.engine->inmem_limit = 256 << 10;
        auto p = me.env.File("big.mbox", BigPartBox(3 << 20));
        me.ScanFile(p);
        const std::string part = p.string() + "/[a@b][unknown][unknown][big]\\big.bin";
        EXPECT_EQ(me.Status(part), "Scanned");
        EXPECT_EQ(me.sink->hits[part], 1);
        EXPECT_EQ(me.Status(p.string()), "Scanned");
    }
    {
        // A part that decodes to more than the temporary space allows.
        MailEngine me;
        me.env.cfg["tempmanager"] = {{"limitmegabytes", 1}};
        me.Build();
        me.engine->inmem_limit = 256 << 10;
        auto p = me.env.File("huge.mbox", BigPartBox(10 << 20));
        try {
            me.ScanFile(p);
            ADD_FAILURE() << "no temp-space signal";
        } catch (const tvx::PartialScanError& e) {
            EXPECT_TRUE(e.requestShutdown);
        }
        const std::string part = p.string() + "/[a@b][unknown][unknown][big]\\big.bin";
        // The copy stops before the part reaches the engine: the mailbox
        // carries the status.
        for (const auto& r : me.rep.recs) EXPECT_NE(r.path, part);
        EXPECT_EQ(me.rep.For(p.string()).status, "Partial");
        EXPECT_NE(me.rep.For(p.string()).reason.find("exceeds limit"), std::string::npos);
    }
}

}  // namespace
