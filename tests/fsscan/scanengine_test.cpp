// The scan engine over real files: statuses, containers, upgrades, nesting,
// blacklists, limits, and the road to the text scanner.
#include "fsscan/scanengine.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <optional>
#include <set>

#include "config/errors.h"
#include "fsscan/fileinfo.h"
#include "fsscan/scanagent.h"
#include "fsscan_testutil.h"
#include "support/utf16.h"
#include "support/wire_peer.h"
#include "textscan/textscanner.h"

namespace {

using namespace tvx;
using fstest::Rec;
using nlohmann::json;
namespace fs = std::filesystem;

// Engine with a recording reporter, a text scanner in testing mode (counts
// hits, sends nothing) behind the text bridge, and a test zip plugin.
class EngineTest : public ::testing::Test {
protected:
    // Each object is built on the one before: scanner, sink, bridge, engine. Tests must finish
    // their configuration and extra plugins first, and must call this before anything that uses
    // the engine.
    void Build() {
        ts = std::make_unique<TextScanner>(env.cfg, true);
        sink = std::make_shared<TextScannerSink>(*ts, "J1");
        bridge = MakeTextBridge(sink);
        AddAgentRegistrations(sel, {{"ZScanTextScanBridge", bridge}});
        sel.register_plugin_mime("application/zip", fstest::TestZipPlugin());
        engine = std::make_unique<ScanEngine>(sel, env.cfg, rep, bridge);
    }
    // Registers a plugin on an extension before the engine is built.
    void OnExt(const std::string& ext, const std::string& name, int level, PluginFn fn) {
        sel.register_plugin_ext(ext, fstest::FnPlugin(name, level, std::move(fn)));
    }
    // Needs a built engine, since the folder is asked of the engine's own manager.
    fs::path ProcessTemp() { return engine->tempmgr.Path(); }
    // Counts regular files at any depth; folders left empty count as nothing, and so does a
    // process folder that does not exist.
    size_t TempEntries() {
        std::error_code ec;
        if (!fs::exists(ProcessTemp())) return 0;
        size_t n = 0;
        for (auto& e : fs::recursive_directory_iterator(ProcessTemp()))
            if (e.is_regular_file()) ++n;
        return n;
    }
    std::vector<std::string> Statuses() {
        std::vector<std::string> out;
        for (const auto& r : rep.recs) out.push_back(r.path + "=" + r.status);
        return out;
    }

    // Members are destroyed in reverse order, so the engine goes first and the scanner, selector,
    // reporter and environment it works with outlive it. Keep this order when adding members.
    fstest::EngineEnv env;
    fstest::RecordingReporter rep;
    PluginSelector sel;
    std::unique_ptr<TextScanner> ts;
    std::shared_ptr<TextScannerSink> sink;
    PluginPtr bridge;
    std::unique_ptr<ScanEngine> engine;
};

TEST_F(EngineTest, TextFilesReachTheTextScanner) {
    Build();
    auto a = env.File("cards.txt", "order 1\ncard " + fstest::kPanVisa + " exp 12/27\nand " +
                                       fstest::kPanMc + "\n");
    auto b = env.File("wide.txt", tvxtest::Utf16Le("name: x\r\npan: " + fstest::kPanMc + "\r\n"));
    engine->scan_file({a.string(), "/shown/cards.txt"});
    EXPECT_EQ(ts->hit_cnt(), 2);
    engine->scan_file({b.string(), b.string()});
    EXPECT_EQ(ts->hit_cnt(), 3);

    Rec r = rep.For("/shown/cards.txt");
    EXPECT_EQ(r.status, "Scanned");
    EXPECT_EQ(r.reason, "");
    EXPECT_EQ(r.magic["mime"], "text/plain");
    EXPECT_EQ(r.magic["path"], "/shown/cards.txt");
    ASSERT_TRUE(r.fields.contains("TL"));
    EXPECT_EQ(r.fields["TL"]["tlpath"], "/shown/cards.txt");
    EXPECT_EQ(r.fields["TL"]["fsize"], fs::file_size(a));
    EXPECT_EQ(rep.For(b.string()).status, "Scanned");
}

TEST_F(EngineTest, ZipMembersAreScannedAndAFailingMemberDoesNotStopTheArchive) {
    // The failing member sits between two good ones, so the hit in the third shows that the
    // archive went on.
    OnExt(".boom", "Boom", IO_RESTARTABLE, [](ScanEngine&, ScanContext&, IOWrapper&) {
        throw std::runtime_error("member plugin broke");
    });
    Build();
    auto zip =
        env.File("t.zip", fstest::MakeZip({{"a.txt", "first " + fstest::kPanVisa + "\n"},
                                           {"b.boom", "whatever bytes here"},
                                           {"sub/c.txt", "third " + fstest::kPanMc + "\n"}}));
    engine->scan_file({zip.string(), "/d/t.zip"});
    EXPECT_EQ(ts->hit_cnt(), 2);
    EXPECT_EQ(rep.For("/d/t.zip").status, "Scanned");
    EXPECT_EQ(rep.For("/d/t.zip").magic["mime"], "application/zip");
    EXPECT_EQ(rep.For("/d/t.zip/a.txt").status, "Scanned");
    Rec b = rep.For("/d/t.zip/b.boom");
    EXPECT_EQ(b.status, "PluginError");
    // A standard runtime_error is reported under the name RuntimeError with its message in quotes.
    EXPECT_EQ(b.reason, "RuntimeError('member plugin broke')");
    EXPECT_NE(b.ext.get<std::string>().find("member plugin broke"), std::string::npos);
    // A member carries the information of the outermost file, not of itself.
    EXPECT_EQ(b.fields["TL"]["tlpath"], "/d/t.zip");
    EXPECT_EQ(rep.For("/d/t.zip/sub/c.txt").status, "Scanned");
    // Members come before their archive: the archive's status is its last record.
    EXPECT_EQ(rep.recs.back().path, "/d/t.zip");
    // The members' in-memory copies leave nothing behind.
    EXPECT_EQ(TempEntries(), 0u);
}

TEST_F(EngineTest, StatusTable) {
    std::vector<std::string> ran;
    // Prefix rules come first in the choice, so "Halt" runs before "After".
    sel.register_plugin_mime_startswith(
        "application/octet",
        fstest::FnPlugin("Halt", 2, [&](ScanEngine&, ScanContext& c, IOWrapper&) {
            // Noted before any throw, so the list shows that the plugin ran even when it fails.
            ran.push_back("Halt " + c.path);
            // The extension picks the outcome: .part, .ni and .err each throw a different type,
            // and other names return normally.
            if (c.path.ends_with(".part")) throw PartialScanError("stopped early");
            if (c.path.ends_with(".ni")) throw NotImplementedError("not on this platform");
            if (c.path.ends_with(".err")) throw TvxError("bad data");
        }));
    for (const char* ext : {".part", ".ni", ".err", ".ok"})
        OnExt(ext, "After", IO_RESTARTABLE,
              [&](ScanEngine&, ScanContext& c, IOWrapper&) { ran.push_back("After " + c.path); });
    env.cfg["logging"] = {{"master_level", "DEBUG"}};
    Build();

    // The length is given because the fourth byte is zero and would end a plain C string there.
    const std::string bin("\x01\x02\x03\x00\xff\xfe\x00\x10", 8);
    for (const char* n : {"x.part", "x.ni", "x.err", "x.ok"})
        engine->scan_file({env.File(n, bin).string(), n});
    engine->scan_file({env.File("x.unknown", bin).string(), "x.unknown"});
    engine->scan_file({env.File("x.none", bin).string(), "x.none"});

    EXPECT_EQ(rep.For("x.part").status, "Partial");
    EXPECT_EQ(rep.For("x.part").reason, "PartialScanError('stopped early')");
    EXPECT_EQ(rep.For("x.ni").status, "NotImplemented");
    EXPECT_EQ(rep.For("x.ni").reason, "NotImplementedError('not on this platform')");
    EXPECT_EQ(rep.For("x.err").status, "PluginError");
    // A plain TvxError is reported under the name Error.
    EXPECT_EQ(rep.For("x.err").reason, "Error('bad data')");
    EXPECT_EQ(rep.For("x.ok").status, "Scanned");
    for (const char* n : {"x.part", "x.ni", "x.err", "x.ok"}) {
        Rec r = rep.For(n);
        EXPECT_EQ(r.magic["mime"], "application/octet-stream") << n;
        EXPECT_TRUE(r.fields.contains("TL")) << n;
        // Compares two truth values: the extra text is empty exactly when the status is "Scanned".
        EXPECT_EQ(r.ext.get<std::string>().empty(), r.status == "Scanned") << n;
    }
    // The plugin that ended the object stopped the rest.
    EXPECT_EQ(ran, (std::vector<std::string>{"Halt x.part", "Halt x.ni", "Halt x.err", "Halt x.ok",
                                             "After x.ok", "Halt x.unknown", "Halt x.none"}));
    // Octet streams all had a plugin here; an empty object gets none.
    auto empty = env.File("empty.bin", "");
    engine->scan_file({empty.string(), "empty.bin"});
    Rec u = rep.For("empty.bin");
    EXPECT_EQ(u.status, "Unknown");
    // This type does not start with "application/octet", so the prefix rule that caught the other
    // files misses it.
    EXPECT_EQ(u.magic["mime"], "application/x-empty");
    EXPECT_FALSE(u.fields.contains("TL"));
}

TEST_F(EngineTest, PeekErrors) {
    Build();
    // A type number the table lacks.
    auto& names = engine->mutable_filetype_names();
    // The table belongs to the engine, so it can be changed only after Build. The file is still
    // recognized as text, but its type number no longer has a name.
    std::erase_if(names, [](const auto& kv) { return kv.second == "text/plain"; });
    auto txt = env.File("a.txt", "plain words only\n");
    engine->scan_file({txt.string(), "a.txt"});
    Rec r = rep.For("a.txt");
    EXPECT_EQ(r.status, "PeekError");
    EXPECT_NE(r.reason.find("is not in the scanning library's type table"), std::string::npos)
        << r.reason;
    // The type was not settled, so there is no peek result to report, while the top-level
    // information is present.
    EXPECT_TRUE(r.magic.is_null());
    EXPECT_FALSE(r.ext.get<std::string>().empty());
    EXPECT_EQ(r.fields["TL"]["tlpath"], "a.txt");

    // A stream that cannot be read.
    class Unreadable : public MemoryFile {
    public:
        size_t readinto(char*, size_t) override {
            throw std::system_error(EIO, std::generic_category(), "read");
        }
    };
    ScanContext ctx("nested/obj");
    // Scan is called directly with a context that has no top-level file. The read error turns into
    // a record and does not leave scan.
    engine->scan(ctx, std::make_unique<IOWrapperStream>(std::make_unique<Unreadable>()));
    EXPECT_EQ(rep.For("nested/obj").status, "PeekError");
    // A system_error is reported under the name OSError.
    EXPECT_EQ(rep.For("nested/obj").reason.rfind("OSError(", 0), 0u);
}

TEST_F(EngineTest, ShutdownRequestPassesUpThroughEveryContainer) {
    OnExt(".full", "Full", IO_RESTARTABLE, [](ScanEngine&, ScanContext&, IOWrapper&) {
        // The second argument sets the shutdown flag. Without it, as in StatusTable, the exception
        // ends in a "Partial" record and scan_file returns normally.
        throw PartialScanError("temp space '/t' size 9.0k exceeds limit 1.0k", true);
    });
    Build();
    // The order matters: ok.txt is done before the request, and never.txt comes after it and must
    // not be scanned.
    std::string inner = fstest::MakeZip(
        {{"ok.txt", "hello there, nothing here\n"}, {"x.full", "data"}, {"never.txt", "x"}});
    auto outer = env.File("outer.zip", fstest::MakeZip({{"inner.zip", inner}}));
    // Something the scan left in the temporary folder stays until a file completes.
    fstest::WriteFile(engine->tempmgr.ProcureFor("leftover") / "f", "x");

    try {
        engine->scan_file({outer.string(), "/o.zip"});
        FAIL() << "the shutdown request did not come out";
    } catch (const PartialScanError& e) {
        EXPECT_TRUE(e.requestShutdown);
    }
    // Quotes inside the message are not escaped.
    const std::string why = "PartialScanError('temp space '/t' size 9.0k exceeds limit 1.0k')";
    // The exception passes through two archives, and each level reports the same status and reason
    // before letting it go on.
    for (const char* p : {"/o.zip/inner.zip/x.full", "/o.zip/inner.zip", "/o.zip"}) {
        EXPECT_EQ(rep.For(p).status, "Partial") << p;
        EXPECT_EQ(rep.For(p).reason, why) << p;
    }
    EXPECT_EQ(rep.For("/o.zip/inner.zip/ok.txt").status, "Scanned");
    // The four are ok.txt, x.full, inner.zip and the outer archive.
    EXPECT_EQ(rep.recs.size(), 4u);  // never.txt was not reached
    // The one file is the leftover written above; a scan cut short by the request does not clear
    // the folder.
    EXPECT_EQ(TempEntries(), 1u);

    // The next file that completes empties the folder.
    engine->scan_file({env.File("n.txt", "nothing to see\n").string(), "n.txt"});
    EXPECT_EQ(TempEntries(), 0u);
}

TEST_F(EngineTest, ErrorsOfAnUpgradeGoToTheContainer) {
    // The member's stream fails after the peek, while it is being copied.
    class FailsAfterPeek : public MemoryFile {
    public:
        FailsAfterPeek() : MemoryFile(std::string(3000, 'a')) {}
        // Serves the first 1024 bytes and then throws. A request for 4096 bytes at position 0
        // yields 1024, and the next call finds tell() at 1024 and fails. The peek therefore
        // succeeds and the copy breaks.
        size_t readinto(char* b, size_t n) override {
            if (tell() >= 1024)
                throw std::system_error(EIO, std::generic_category(), "member read");
            return MemoryFile::readinto(b, std::min<size_t>(n, 1024 - tell()));
        }
    };
    // The plugin ignores its own content and offers a one-pass member. The text bridge needs more
    // than that, which forces the copy.
    OnExt(".box", "Box", IO_RESTARTABLE, [](ScanEngine& e, ScanContext& c, IOWrapper&) {
        ScanContext child = c.extend("m.txt");
        e.scan(child, std::make_unique<IOWrapperStream>(std::make_unique<FailsAfterPeek>()));
    });
    Build();
    engine->scan_file({env.File("a.box", "container").string(), "/a.box"});
    // The member gets no record of its own: the error leaves scan, reaches the container's plugin
    // and is reported against the container.
    EXPECT_EQ(rep.recs.size(), 1u);
    EXPECT_EQ(rep.For("/a.box").status, "PluginError");
    EXPECT_NE(rep.For("/a.box").reason.find("member read"), std::string::npos);
}

TEST_F(EngineTest, UpgradesGiveEachPluginTheLevelItNeeds) {
    std::map<std::string, std::string> seen;  // path -> what the plugin saw
    std::vector<fs::path> named;
    OnExt(".ra", "RA", IO_RANDOM_ACCESS, [&](ScanEngine&, ScanContext& c, IOWrapper& w) {
        auto* spool = dynamic_cast<SpooledTempFile*>(&w.fp());
        // An ASSERT inside a lambda leaves the lambda, not the test; the missing entry in the map
        // then fails the checks further down.
        ASSERT_NE(spool, nullptr);
        seen[c.path] = std::string(spool->rolled_over() ? "disk:" : "mem:") + w.fp().readall();
        // Only copies on disk are noted, so the small member adds nothing to the list.
        if (spool->rolled_over()) named.push_back(*spool->disk_path());
    });
    OnExt(".nf", "NF", IO_NAMED_FILE, [&](ScanEngine&, ScanContext& c, IOWrapper& w) {
        ASSERT_TRUE(w.fp().name());
        named.push_back(*w.fp().name());
        seen[c.path] = "named:" + fstest::ReadFile(*w.fp().name());
        // Reading through the object and reading by name must give the same bytes, so the copy has
        // to be complete on disk before the plugin runs.
        EXPECT_EQ(w.fp().readall(), fstest::ReadFile(*w.fp().name()));
    });
    Build();
    // With 4096 bytes allowed in memory, the 600-byte member stays there and the 10000-byte one
    // moves to disk.
    engine->inmem_limit = 4096;
    std::string small(600, 's'), big(10000, 'b');
    // A control byte at the start keeps the text bridge from being chosen for this member too.
    small[0] = '\x01';  // not text
    // A different last byte shows that the end of the data arrived.
    big[9999] = 'E';
    auto zip =
        env.File("u.zip", fstest::MakeZip({{"small.ra", small}, {"big.ra", big}, {"n.nf", big}}));
    auto top = env.File("top.nf", "top level file");
    // Files that plugins see must still exist while they run; after the top-level
    // file completes the process folder is empty again.
    engine->scan_file({zip.string(), "/u.zip"});
    EXPECT_EQ(seen["/u.zip/small.ra"], "mem:" + small);
    EXPECT_EQ(seen["/u.zip/big.ra"], "disk:" + big);
    EXPECT_EQ(seen["/u.zip/n.nf"], "named:" + big);
    // One entry from big.ra, which outgrew memory, and one from n.nf, which needs a name at any
    // size.
    ASSERT_EQ(named.size(), 2u);
    for (const auto& p : named) {
        EXPECT_EQ(p.filename().string().rfind("tvxtmp", 0), 0u) << p;
        EXPECT_EQ(p.string().rfind(ProcessTemp().string(), 0), 0u) << p;
        // The copies existed while the plugins ran and are gone once the archive is done.
        EXPECT_FALSE(fs::exists(p)) << p;
    }
    // Each copy lies in the folder of the call chain that asked for the space.
    EXPECT_EQ(named[0].parent_path().filename(), "scan.scan.upgrade_to_random_access");
    // The folder name is the chain of calls: scan of the archive, scan of the member, then the
    // upgrade.
    EXPECT_EQ(named[1].parent_path().filename(), "scan.scan.upgrade_to_named_file");
    // A top-level file is handed over as itself, never copied.
    engine->scan_file({top.string(), "/top.nf"});
    // The plugin saw the path of the file itself, which lies outside the process folder.
    EXPECT_EQ(named.back(), top);
    for (const char* p : {"/u.zip/small.ra", "/u.zip/big.ra", "/u.zip/n.nf", "/u.zip", "/top.nf"})
        EXPECT_EQ(rep.For(p).status, "Scanned") << p;
}

TEST_F(EngineTest, APluginThatFindsAnotherFormatLeavesTheObjectToItsContentType) {
    // "DocxScan" is picked by the name alone and refuses anything but an OLE
    // file; the content's "ZipScan" (dropped beside DocxScan by the office
    // rule) takes over and needs a named file, more than the first copy gave.
    std::vector<std::string> ran;
    std::optional<fs::path> copy;  // the named copy made for memo.docx
    sel.register_plugin_ext(
        ".docx", fstest::FnPlugin("DocxScan", IO_RANDOM_ACCESS,
                                  [&](ScanEngine&, ScanContext& c, IOWrapper& w) {
                                      ran.push_back("DocxScan " + c.path);
                                      // Gone as soon as its object was done.
                                      if (copy) {
                                          EXPECT_FALSE(fs::exists(*copy)) << *copy;
                                      }
                                      RequireSignature(c, w, kOleSignature, "an OLE file");
                                      throw TvxError("damaged OLE file");
                                  }));
    sel.register_plugin_mime(
        "application/zip",
        fstest::FnPlugin(
            "ZipScan", IO_NAMED_FILE, [&](ScanEngine& e, ScanContext& c, IOWrapper& w) {
                ran.push_back("ZipScan " + c.path);
                ASSERT_TRUE(w.fp().name());
                copy = *w.fp().name();
                EXPECT_EQ(fs::status(*copy).permissions(),
                          fs::perms::owner_read | fs::perms::owner_write);
                for (auto& [name, data] : fstest::ReadZip(fstest::ReadFile(*w.fp().name()))) {
                    ScanContext child = c.extend(name);
                    e.scan(child, std::make_unique<IOWrapperRewindable>(
                                      std::make_unique<MemoryFile>(data), IO_RANDOM_ACCESS));
                }
            }));
    // The outer container (a zip behind a header of its own, so no zip to the
    // type check) hands its members over as one-pass streams.
    OnExt(".box", "Box", IO_RESTARTABLE, [](ScanEngine& e, ScanContext& c, IOWrapper& w) {
        for (auto& [name, data] : fstest::ReadZip(w.fp().readall().substr(4))) {
            ScanContext child = c.extend(name);
            e.scan(child, std::make_unique<IOWrapperStream>(std::make_unique<MemoryFile>(data)));
        }
    });
    Build();
    const std::string memo = fstest::MakeZip({{"word/notes.txt", "pan " + fstest::kPanMc + "\n"}});
    const std::string ole = std::string(kOleSignature) + std::string(600, '\x01');
    auto box =
        env.File("b.box", "BOX\x01" + fstest::MakeZip({{"memo.docx", memo},
                                                       {"junk.docx", std::string(700, '\x02')},
                                                       {"real.docx", ole}}));
    engine->scan_file({box.string(), "/b.box"});

    EXPECT_EQ(ts->hit_cnt(), 1);
    EXPECT_EQ(rep.For("/b.box/memo.docx").status, "Scanned");
    EXPECT_EQ(rep.For("/b.box/memo.docx").magic["mime"], "application/zip");
    EXPECT_EQ(rep.For("/b.box/memo.docx/word/notes.txt").status, "Scanned");
    // Nothing fits a blob of no known type: it is Unknown, with the reason.
    Rec junk = rep.For("/b.box/junk.docx");
    EXPECT_EQ(junk.status, "Unknown");
    EXPECT_EQ(junk.reason, "NotMyFormatError('not an OLE file')");
    EXPECT_FALSE(junk.fields.contains("TL"));
    // A file of the plugin's own format that it cannot read stays its error.
    EXPECT_EQ(rep.For("/b.box/real.docx").status, "PluginError");
    EXPECT_EQ(rep.For("/b.box/real.docx").reason, "Error('damaged OLE file')");
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->filename().string().rfind("tvxtmp", 0), 0u) << *copy;
    EXPECT_EQ(ran,
              (std::vector<std::string>{"DocxScan /b.box/memo.docx", "ZipScan /b.box/memo.docx",
                                        "DocxScan /b.box/junk.docx", "DocxScan /b.box/real.docx"}));
    EXPECT_EQ(TempEntries(), 0u);
}

TEST_F(EngineTest, NestingLimitStopsAContainerThatHoldsItself) {
    int calls = 0;
    OnExt(".self", "Self", IO_RANDOM_ACCESS, [&](ScanEngine& e, ScanContext& c, IOWrapper& w) {
        ++calls;
        ScanContext child = c.extend("again.self");
        // The child is given level 3, which is what the plugin asks for, so no copy is needed at
        // any depth.
        e.scan(child, std::make_unique<IOWrapperRewindable>(
                          std::make_unique<MemoryFile>(w.fp().readall()), 3));
    });
    Build();
    engine->scan_file({env.File("loop.self", "\x01\x02 self").string(), "/loop.self"});
    // The plugin runs at depths 1 to 10. The object at depth 11 is refused before it runs, which
    // makes 11 records for 10 calls.
    EXPECT_EQ(calls, 10);
    ASSERT_EQ(rep.recs.size(), 11u);
    // An object is reported after its plugins finish, so the innermost comes first and the
    // top-level file last.
    Rec deepest = rep.recs.front();
    EXPECT_EQ(deepest.status, "Partial");
    EXPECT_NE(deepest.reason.find("nesting limit of 10"), std::string::npos) << deepest.reason;
    // "/loop.self" has one slash, and ten times "/again.self" adds ten.
    EXPECT_EQ(std::count(deepest.path.begin(), deepest.path.end(), '/'), 11);
    EXPECT_TRUE(deepest.fields.contains("TL"));
    for (size_t i = 1; i < rep.recs.size(); ++i)
        EXPECT_EQ(rep.recs[i].status, "Scanned") << rep.recs[i].path;
    EXPECT_EQ(rep.recs.back().path, "/loop.self");
}

// The engine applies the walk's own rule: names compare case-blind and lists
// given as JSON text count too; a nested name without extension passes the
// only-extension list.
TEST_F(EngineTest, InnerBlacklistsFollowTheWalksRule) {
    // Two lists are given as JSON text and one as a real list, to show that both forms work. "zip"
    // is in the allowed list and also in the forbidden one.
    env.cfg["fs_scanner"] = {{"bl_only_ext", "[\"txt\", \"zip\", \"rtf\"]"},
                             {"bl_file_names", {"license.rtf", "AllVCLanguageSamples.zip"}},
                             {"bl_file_ext", "[\"zip\"]"}};
    Build();
    auto zip = env.File("m.zip", fstest::MakeZip({{"report.TXT", "x"},
                                                  {"README", "just words here\n"},
                                                  {"notes.doc", "x"},
                                                  {"LICENSE.RTF", "x"},
                                                  {"ok.txt", "fine text\n"}}));
    // The upper-case extension passes the lower-case "txt" in the list.
    engine->scan_file({env.File("REPORT.TXT", "x").string(), "/d/REPORT.TXT"});
    // The display name decides about the blacklists, while the content still makes it a zip, so
    // the archive passes as m.txt and is opened.
    engine->scan_file({zip.string(), "/d/m.txt"});
    engine->scan_file({zip.string(), "/d/m.zip"});

    EXPECT_EQ(rep.For("/d/REPORT.TXT").status, "Scanned");
    EXPECT_EQ(rep.For("/d/m.zip").status, "blacklisted");
    // The allowed list alone would let it through; the list of forbidden extensions still refuses
    // it.
    EXPECT_EQ(rep.For("/d/m.zip").reason, "inner file ext");
    EXPECT_FALSE(rep.For("/d/m.zip").fields.contains("TL"));
    // The same archive under an allowed name is opened.
    EXPECT_EQ(rep.For("/d/m.txt/report.TXT").status, "Scanned");
    EXPECT_EQ(rep.For("/d/m.txt/README").status, "Scanned");
    // README passes the same list because it has no extension at all.
    EXPECT_EQ(rep.For("/d/m.txt/notes.doc").reason, "inner !ext");
    // The extension rtf is allowed, so it is the name, compared without regard to case, that stops
    // this member.
    EXPECT_EQ(rep.For("/d/m.txt/LICENSE.RTF").reason, "inner file name");
    EXPECT_EQ(rep.For("/d/m.txt/ok.txt").status, "Scanned");
}

TEST_F(EngineTest, FilesThatCannotBeOpenedFailWithTheSystemError) {
    Build();
    try {
        engine->scan_file({(env.dir.path() / "gone.txt").string(), "gone.txt"});
        FAIL();
    } catch (const std::system_error& e) {
        // The error code of the failed open must survive, and the message must name the file, so
        // that a caller can tell the causes apart.
        EXPECT_EQ(e.code().value(), ENOENT);
        EXPECT_NE(std::string(e.what()).find("gone.txt"), std::string::npos);
    }
    try {
        engine->scan_file({env.dir.path().string(), "dir"});
        FAIL();
    } catch (const std::system_error& e) {
        // Linux lets a folder be opened for reading and gives the error on read, so a successful
        // open alone does not show that the path is a file.
        EXPECT_EQ(e.code().value(), EISDIR);
    }
    // A file that cannot be opened gets no record here; the exception leaves it to the caller to
    // report.
    EXPECT_TRUE(rep.recs.empty());
}

TEST_F(EngineTest, AFolderBelowTheRootThatBecameALinkIsNotReadThrough) {
    // The walk listed root/sub/card.txt; then sub was swapped for a link to a
    // folder outside the root holding a file of the same name.
    const fs::path root = env.dir.path() / "files" / "root", outside = env.dir.path() / "outside";
    fs::create_directories(root);
    fs::create_directories(outside / "sub");
    fs::create_directories(root / "real");
    fstest::WriteFile(outside / "sub" / "card.txt", "pay 4111111111111111\n");
    fs::create_directory_symlink(outside / "sub", root / "sub");
    fstest::WriteFile(root / "real" / "card.txt", "pay 5555555555554444\n");
    env.cfg["PARMS"]["dirs"] = json::array({json::array({root.string(), "/r"})});
    Build();
    EXPECT_EQ(engine->WalkRootOf((root / "sub" / "card.txt").string()), root.string());
    AgentScanFile(*engine, rep, {(root / "sub" / "card.txt").string(), "/r/sub/card.txt"});
    AgentScanFile(*engine, rep, {(root / "real" / "card.txt").string(), "/r/real/card.txt"});
    EXPECT_EQ(rep.For("/r/sub/card.txt").status, "FileError");
    EXPECT_NE(rep.For("/r/sub/card.txt").reason.find("a part of its path is a symbolic link"),
              std::string::npos)
        << rep.For("/r/sub/card.txt").reason;
    EXPECT_EQ(rep.For("/r/real/card.txt").status, "Scanned");
    EXPECT_EQ(ts->hit_cnt(), 1);
    // The root itself is taken as named, a link or not.
    fs::create_directory_symlink(root, env.dir.path() / "rootlink");
    env.cfg["PARMS"]["dirs"] =
        json::array({json::array({(env.dir.path() / "rootlink").string(), "/l"})});
    ScanEngine viaLink(sel, env.cfg, rep, bridge);
    AgentScanFile(viaLink, rep,
                  {(env.dir.path() / "rootlink" / "real" / "card.txt").string(), "/l/card.txt"});
    EXPECT_EQ(rep.For("/l/card.txt").status, "Scanned");
}

TEST_F(EngineTest, TopLevelInformationCanBeSwitchedOff) {
    env.cfg["fs_scanner"] = {{"toplevel_fileinfo", 0}, {"disable_limits", "ALL"}};
    Build();
    engine->scan_file({env.File("a.txt", "words\n").string(), "/a.txt"});
    Rec r = rep.For("/a.txt");
    EXPECT_EQ(r.status, "Scanned");
    // The key is present with a null value, unlike the record of a blacklisted object, which has
    // no such key.
    EXPECT_TRUE(r.fields["TL"].is_null());
    // The limit rule does not depend on the top-level information.
    EXPECT_TRUE(engine->LimitsAreDisabled(ScanContext("/a.txt")));
}

TEST_F(EngineTest, DirectBridgeScansWithoutAStatus) {
    Build();
    ScanContext ctx("/x/body");
    // The wrapper already has level 2, so the text can be handed over as it is.
    IOWrapperRewindable w(std::make_unique<MemoryFile>("pan " + fstest::kPanMc + "\n"), 2);
    engine->DirectBridge(ctx, w);
    EXPECT_EQ(ts->hit_cnt(), 1);
    // The call bypasses the peek, the choice of plugins and the report. It counts a hit but adds
    // no record, so the status is left to the plugin that made the call.
    EXPECT_TRUE(rep.recs.empty());
}

// Scan roots as the walker supervisor passes them: (true path, display path) pairs.
json Roots(std::vector<std::pair<std::string, std::string>> pairs) {
    json out = json::array();
    // The explicit array matters: the JSON library reads a braced list of string-first pairs as an
    // object, which would turn the list of roots into a map.
    for (auto& [t, d] : pairs) out.push_back(json::array({t, d}));
    return out;
}

TEST(ScanEngineLimits, LimitsAreDisabled) {
    struct Case {
        std::string mode;
        json roots;
        std::string tlpath;
        bool want;
    } cases[] = {
        {"NONE", json::array(), "/data/x.pst", false},
        {"ALL", json::array(), "/data/x.pst", true},
        {"TOP LEVEL", json::array(), "/data/x.pst", false},
        {"TOP LEVEL", Roots({{"/data", "/DATA"}, {"/", "/"}}), "/data/x.pst", true},
        {"TOP LEVEL", Roots({{"/data", "/DATA"}, {"/", "/"}}), "/Data/sub/y.pst", false},
        {"TOP LEVEL", Roots({{"/", "/"}, {"/data", "/data"}}), "/data/x.pst", false},
        {"TOP LEVEL", Roots({{"/", "/"}, {"/data", "/data"}}), "/x.pst", true},
        {"TOP LEVEL", Roots({{"/srv", "/srv"}}), "/data/x.pst", false},
        // A root written with a trailing separator is the same root.
        {"TOP LEVEL", json::array({"/data/"}), "/data/x.pst", true},
        {"TOP LEVEL", json::array({"/data/"}), "/data/sub/x.pst", false},
        // A root given as text is its own display form.
        {"TOP LEVEL", json::array({"/data"}), "/data/x.pst", true},
        {"ALL", json::array(), "", false},
    };
    fstest::EngineEnv env;
    fstest::RecordingReporter rep;
    PluginSelector sel;
    for (const auto& c : cases) {
        env.cfg["fs_scanner"] = {{"disable_limits", c.mode}};
        env.cfg["PARMS"] = {{"dirs", c.roots}};
        ScanEngine e(sel, env.cfg, rep, nullptr);
        ScanContext top(c.tlpath, std::make_shared<const json>(json{{"tlpath", c.tlpath}}));
        EXPECT_EQ(e.LimitsAreDisabled(top), c.want) << c.mode << " " << c.roots << " " << c.tlpath;
        EXPECT_EQ(e.LimitsAreDisabled(top.extend("in.txt")), c.want);
    }
    // A mode that is none of the three is refused, not taken as "NONE".
    env.cfg["fs_scanner"] = {{"disable_limits", "all"}};
    EXPECT_THROW(ScanEngine(sel, env.cfg, rep, nullptr), ConfigError);
}

TEST(ScanEngineSetup, ExtPluginsFolderGoesFirstOnThePath) {
    tvxtest::TempDir app("tvx-app");
    // Copied into a string, because the pointer from getenv may not survive the later change of
    // PATH.
    const std::string old = getenv("PATH") ? getenv("PATH") : "";
    // Without the folder the function reports false and has nothing to add.
    EXPECT_FALSE(PrependExtPluginsPath(app.path()));
    fs::create_directories(app.path() / "ext-plugins" / "linux");
    EXPECT_TRUE(PrependExtPluginsPath(app.path()));
    EXPECT_EQ(std::string(getenv("PATH")),
              (app.path() / "ext-plugins" / "linux").string() + ":" + old);
    // PATH belongs to the whole process, so the old value is put back for the tests that follow.
    setenv("PATH", old.c_str(), 1);
}

TEST(ScanEngineSetup, FailsWhenTheLibraryIsMissing) {
    fstest::EngineEnv env;
    // The application folder now points to a place without the scanning library, and the
    // constructor must throw rather than leave an engine that cannot peek.
    env.cfg["dirs"]["app"] = env.dir.path().string();
    fstest::RecordingReporter rep;
    PluginSelector sel;
    EXPECT_THROW(ScanEngine(sel, env.cfg, rep, nullptr), TvxError);
}

// The whole road with real components: file -> engine -> text scanner, and the
// path record on a real hit-channel socket.
TEST(ScanEngineEndToEnd, PathRecordArrivesOnTheHitChannel) {
    zmq::context_t zctx;
    zmq::socket_t server(zctx, zmq::socket_type::router);
    server.set(zmq::sockopt::linger, 0);
    int port = tvxtest::BindEphemeral(server);

    fstest::EngineEnv env;
    // In testing mode the reporter opens no socket, so that mode is switched off here. The
    // configuration must be complete before the reporter is built.
    env.cfg["job"]["testing"] = false;
    env.cfg["agent"]["server"] = "127.0.0.1";
    env.cfg["agent"]["hit_port"] = port;
    env.cfg["path_reporter"] = {{"allowed_statuses", {"scanned", "pluginerror"}}};
    PathReporter rep(env.cfg);
    // The scanner stays in testing mode, so hits are counted and not sent; the one message
    // expected on the socket is the path record.
    TextScanner ts(env.cfg, true);
    auto bridge = MakeTextBridge(std::make_shared<TextScannerSink>(ts, "J1"));
    PluginSelector sel;
    AddAgentRegistrations(sel, {{"ZScanTextScanBridge", bridge}});
    ScanEngine engine(sel, env.cfg, rep, bridge);
    auto f = env.File("c.txt", "x " + fstest::kPanVisa + "\n");
    engine.scan_file({f.string(), "/shown/c.txt"});
    EXPECT_EQ(ts.hit_cnt(), 1);

    auto msg = tvxtest::RecvWithin(server, 5000);
    // An ASSERT, because the lines below read from the message and must not run without one.
    ASSERT_TRUE(msg);
    ASSERT_EQ(msg->size(), 3u);
    EXPECT_EQ((*msg)[1].data, "file_v307");
    json rec = json::parse((*msg)[2].data);
    EXPECT_EQ(rec["path"], "/shown/c.txt");
    EXPECT_EQ(rec["status"], "Scanned");
    EXPECT_EQ(rec["mime"], "text/plain");
    EXPECT_EQ(rec["TL"]["tlpath"], "/shown/c.txt");
    // The reporter adds the host name, while the path and the owner come from the engine's
    // top-level information.
    EXPECT_EQ(rec["TL"]["hostname"], rep.host_name());
    EXPECT_EQ(rec["TL"]["owner"], LookupUserName(getuid()));
    rep.Close(1);
}

}  // namespace
