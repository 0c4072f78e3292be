// OutlookMsgScan over compound files written here with libgsf, and over the
// sample .msg files: summaries with and without transport headers, 8-bit and
// Unicode properties, the 14-character and 14-byte attachment rules, "tfn",
// attached items stored as storages.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

#include "mailtest.h"

namespace {

using namespace mailtest;

std::string Attach(int i) { return "__attach_version1.0_#0000000" + std::to_string(i); }

const std::string kLongName = "card-" + kAmex + ".txt";

TEST(OutlookMsgScan, TransportHeadersBodyAndAttachmentRules) {
    MailEngine me;
    me.Build();
    Storage m;
    m.streams["__substg1.0_007D001F"] =
        U16("Received: from mx\r\nFrom: Alice <alice@example.com>\r\nTo: bob@example.com\r\n"
            "Date: Tue, 2 Jan 2024 10:00:00 +0000\r\nSubject: not this one\r\n");
    m.streams["__substg1.0_0037001F"] = U16("Order 42");
    m.streams["__substg1.0_1000001F"] = U16("please charge " + kVisa + " today");
    m.streams["__substg1.0_0C1A001F"] = U16("Not Used");
    // 12-character name, data over 14 bytes: scanned as data, not by name.
    m.storages[Attach(0)].streams = {{"__substg1.0_3707001F", U16("data1234.txt")},
                                     {"__substg1.0_37010102", "mc " + kMc + "\n"}};
    // Long name with a number in it, 10 bytes of data: only the name is scanned.
    m.storages[Attach(1)].streams = {{"__substg1.0_3707001F", U16(kLongName)},
                                     {"__substg1.0_37010102", "0123456789"}};
    // Short name only; the data is a message of its own, opened by MboxScan.
    m.storages[Attach(2)].streams = {
        {"__substg1.0_3704001E", "fwd.eml"},
        {"__substg1.0_37010102",
         "From: eve@example.com\nTo: f@example.com\nSubject: fw\n\nold card " + kVisa + "\n"}};
    auto p = me.env.File("order.msg", "");
    WriteMsg(p, m);
    me.ScanFile(p);

    const std::string msg = p.string() +
                            "/[Alice <alice@example.com>][bob@example.com][Tue, 2 Jan 2024 "
                            "10:00:00 +0000][Order 42]";
    EXPECT_EQ(me.Status(p.string()), "Scanned") << me.rep.For(p.string()).reason;
    EXPECT_EQ(me.sink->hits[msg], 1);  // the body, under the summary
    EXPECT_EQ(me.sink->hits[msg + "/data1234.txt"], 1);
    EXPECT_EQ(me.sink->hits[msg + "/" + kLongName + "/tfn"], 1);
    for (const auto& r : me.rep.recs) {
        EXPECT_NE(r.path, msg + "/data1234.txt/tfn");  // 12 characters: no name scan
        EXPECT_NE(r.path, msg + "/" + kLongName);      // 10 bytes: no data scan
    }
    EXPECT_EQ(me.sink->hits[msg + "/fwd.eml/[eve@example.com][f@example.com][unknown][fw]\\PART0"],
              1);
    // Body, data1234.txt, tfn, and fwd.eml twice (raw, and its message part).
    EXPECT_EQ(me.HitsUnder(msg), 5);
}

TEST(OutlookMsgScan, NoTransportHeaders8BitPropertiesAndAttachedItems) {
    MailEngine me;
    me.Build();
    Storage m;
    m.streams["__substg1.0_0C1A001E"] = "B\xF6rje";  // Windows-1252 o-umlaut
    m.streams["__substg1.0_0C1F001E"] = "borje@example.com";
    m.streams["__substg1.0_0E04001E"] = "Carol";
    m.streams["__substg1.0_0037001E"] = std::string(60, 'q');
    m.streams["__substg1.0_1000001E"] = "number " + kMc + "\r\n";
    // An attached Outlook item (a message storage, no data stream) holding
    // an attachment of its own; and an attachment storage with neither.
    Storage& item = m.storages[Attach(0)].storages["__substg1.0_3701000D"];
    m.storages[Attach(0)].streams = {{"__substg1.0_3707001F", U16("meeting.msg")}};
    item.streams = {{"__substg1.0_0037001F", U16("inner")},
                    {"__substg1.0_1000001F", U16("inner card " + kVisa)}};
    item.storages[Attach(0)].streams = {{"__substg1.0_3707001F", U16("deep.txt")},
                                        {"__substg1.0_37010102", "deep " + kAmex + "\n"}};
    m.storages[Attach(1)].streams = {{"__substg1.0_3707001F", U16("b.txt")},
                                     {"__substg1.0_37010102", "visa " + kVisa + "\n"}};
    m.storages[Attach(2)].streams = {{"__substg1.0_3707001F", U16("lost.bin")}};
    auto p = me.env.File("noheaders.msg", "");
    WriteMsg(p, m);
    me.ScanFile(p);

    const std::string msg = p.string() + "/[B\xC3\xB6rje <borje@example.com>][Carol][unknown][" +
                            std::string(41, 'q') + "]";
    EXPECT_EQ(me.sink->hits[msg], 1);
    EXPECT_EQ(me.sink->hits[msg + "/b.txt"], 1);
    // The attached item is opened as a message of its own, below its name.
    const std::string inner = msg + "/meeting.msg/[unknown <unknown>][unknown][unknown][inner]";
    EXPECT_EQ(me.sink->hits[inner], 1);
    EXPECT_EQ(me.sink->hits[inner + "/deep.txt"], 1);
    // The storage without data does not stop the others; the file names it.
    auto rec = me.rep.For(p.string());
    EXPECT_EQ(rec.status, "Partial");
    EXPECT_NE(rec.reason.find(Attach(2)), std::string::npos) << rec.reason;
    EXPECT_EQ(rec.reason.find(Attach(0)), std::string::npos) << rec.reason;
}

// Documents attached to a message are read by converters of their own while
// the message's converter is still sending; a crashing one costs only itself.
TEST(OutlookMsgScan, AttachedDocumentsAreConvertedWhileTheMessageIsRead) {
    MailEngine me;
    me.Build();
    auto read = [](const fs::path& f) {
        std::ifstream in(f, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    const fs::path fixtures = TVX_FIXTURES_DIR;
    Storage m;
    m.streams["__substg1.0_0037001F"] = U16("docs");
    m.storages[Attach(0)].streams = {{"__substg1.0_3707001F", U16("cards.pdf")},
                                     {"__substg1.0_37010102", read(fixtures / "docs/cards.pdf")}};
    m.storages[Attach(1)].streams = {
        {"__substg1.0_3707001F", U16("wild.xls")},
        {"__substg1.0_37010102", read(fixtures / "hostile/wild-free.xls")}};
    m.storages[Attach(2)].streams = {{"__substg1.0_3707001F", U16("cards.xls")},
                                     {"__substg1.0_37010102", read(fixtures / "docs/cards.xls")}};
    auto p = me.env.File("docs.msg", "");
    WriteMsg(p, m);
    me.ScanFile(p);

    const std::string msg = p.string() + "/[unknown <unknown>][unknown][unknown][docs]";
    EXPECT_EQ(me.Status(p.string()), "Scanned") << me.rep.For(p.string()).reason;
    EXPECT_EQ(me.sink->hits[msg + "/cards.pdf/page_0"], 1);
    EXPECT_EQ(me.sink->hits[msg + "/cards.pdf/page_2"], 1);
    EXPECT_EQ(me.Status(msg + "/wild.xls"), "PluginError");
    EXPECT_NE(me.rep.For(msg + "/wild.xls").reason.find("xls: converter killed by signal"),
              std::string::npos)
        << me.rep.For(msg + "/wild.xls").reason;
    EXPECT_EQ(me.sink->hits[msg + "/cards.xls/[sheet \"Cards\"]"], 3);
}

TEST(OutlookMsgScan, SampleFilesAndBrokenFiles) {
    MailEngine me;
    me.Build();
    const fs::path dir = fs::path(TVX_FIXTURES_DIR) / "msg";
    for (const char* f : {"sample.msg", "Swetlana.msg", "strangeDate.msg", "test_Blammo.msg",
                          "qwerty_1-orig.msg", "note.msg"}) {
        me.ScanFile(dir / f);
        EXPECT_EQ(me.Status((dir / f).string()), "Scanned") << f;
    }
    EXPECT_EQ(me.HitsUnder(dir.string()), 0);
    // sample.msg: a summary from its headers and three attachments below it.
    int sampleChildren = 0;
    for (const auto& r : me.rep.recs)
        if (r.path.rfind((dir / "sample.msg").string() + "/[", 0) == 0) ++sampleChildren;
    EXPECT_EQ(sampleChildren, 4);
}

TEST(OutlookMsgScan, FilesThatOnlyEndInMsgGoByTheirContent) {
    MailEngine me;
    me.Build();
    // A message catalogue of the kind scripting languages keep as *.msg.
    std::string catalogue =
        "# Tk message catalogue\nnamespace eval ::tk {\n"
        "    ::msgcat::mcset it \"&Abort\" \"&Interrompi\"\n";
    catalogue += "    ::msgcat::mcset it \"Card\" \"" + kVisa + "\"\n}\n";
    auto text = me.env.File("it.msg", catalogue);
    me.ScanFile(text);
    auto rec = me.rep.For(text.string());
    EXPECT_EQ(rec.status, "Scanned");
    EXPECT_EQ(rec.reason, "");
    EXPECT_EQ(me.sink->hits[text.string()], 1);

    // The same inside an archive, where the engine made the named copy.
    auto zip = me.env.File("msgs.zip", fstest::MakeZip({{"msgs/it.msg", catalogue}}));
    me.ScanFile(zip);
    EXPECT_EQ(me.Status(zip.string() + "/msgs/it.msg"), "Scanned");
    EXPECT_EQ(me.sink->hits[zip.string() + "/msgs/it.msg"], 1);

    // A compound file that cannot be read is a damaged message, whatever the
    // text bridge found in its raw bytes.
    const fs::path dir = fs::path(TVX_FIXTURES_DIR) / "msg";
    std::string broken = fstest::ReadFile(dir / "sample.msg").substr(0, 8);
    broken += std::string(2000, '\xff');
    auto damaged = me.env.File("damaged.msg", broken);
    me.ScanFile(damaged);
    rec = me.rep.For(damaged.string());
    EXPECT_EQ(rec.status, "PluginError");
    EXPECT_NE(rec.reason.find("damaged OLE compound file"), std::string::npos) << rec.reason;

    // Bytes of no known type: nothing else fits, the reason says why.
    auto blob = me.env.File("blob.msg", std::string(600, '\x01'));
    me.ScanFile(blob);
    rec = me.rep.For(blob.string());
    EXPECT_EQ(rec.status, "Unknown");
    EXPECT_EQ(rec.reason, "NotMyFormatError('not an OLE compound file')");
}

}  // namespace
