// Plugin selection, registration tables, scan contexts and I/O wrappers.
#include "fsscan/plugins.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "base/text.h"
#include "config/errors.h"
#include "config/logging.h"
#include "fsscan/iowrapper.h"
#include "fsscan/scancontext.h"
#include "fsscan/scanengine.h"
#include "fsscan_testutil.h"
#include "sqlscan/connectorregistry.h"

namespace {

using namespace tvx;
using fstest::EngineEnv;
namespace fs = std::filesystem;

// Checks how plugins are chosen for a file and how a file object is prepared for them. The first
// half fills a catalogue with plugins that do nothing, registers them in selectors by MIME type,
// MIME prefix, extension or peek test, and compares the names chosen for a given PeekInfo. The
// second half reads one-pass streams through the I/O wrappers and upgrades them to random-access
// or named copies, looking at the bytes, at where the copy lies and at when it is removed. The
// upgrade tests share the process-wide TempMgr configuration, so it must be set before a copy is
// made.
PluginPtr Dummy(const std::string& name, int level = IO_RANDOM_ACCESS) {
    return fstest::FnPlugin(name, level, [](ScanEngine&, ScanContext&, IOWrapper&) {});
}

// A set forgets order and repeats, so tests that care about a plugin being chosen twice look at
// the vector instead.
std::set<std::string> Names(const std::vector<PluginPtr>& v) {
    std::set<std::string> out;
    for (const auto& p : v) out.insert(p->name);
    return out;
}

// Every plugin this build declares, with the rules it declares, beside the
// scan agent process's bridges; the plugins themselves do nothing here.
std::vector<PluginPtr> DeclaredPlugins() {
    std::vector<PluginPtr> out;
    auto stub = [](const PluginPtr& p) {
        return std::make_shared<const Plugin>(Plugin{p->name, p->iotype, p->container_plugin,
                                                     [](ScanEngine&, ScanContext&, IOWrapper&) {},
                                                     p->rules});
    };
    for (const auto& p : PluginCatalogue::Global().InOrder()) out.push_back(stub(p));
    class NoText : public TextSink {
        void ScanText(ScanEngine&, ScanContext&, IOWrapper&) override {}
    };
    out.push_back(stub(MakeTextBridge(std::make_shared<NoText>())));
    for (const auto& e : sqlscan::ModuleRegistry::Get().Entries())
        if (!e.bridge.name.empty())
            out.push_back(std::make_shared<const Plugin>(
                Plugin{e.bridge.name, IO_NAMED_FILE, false, nullptr, e.bridge.rules}));
    return out;
}

// A registry as the scan agent process builds it.
class SelectorTest : public ::testing::Test {
protected:
    SelectorTest() {
        std::map<std::string, PluginPtr> bridges;
        for (const auto& p : DeclaredPlugins())
            if (PluginCatalogue::Global().Find(p->name))
                cat.Add(p);
            else
                bridges[p->name] = p;
        sel = std::make_unique<BuiltinPluginSelector>(cat);
        AddAgentRegistrations(*sel, bridges);
    }
    std::set<std::string> Choose(const std::string& path, const std::string& mime,
                                 const std::string& magic = "") {
        return Names(sel->choose_plugins(PeekInfo{path, mime, "", "", magic}));
    }
    PluginCatalogue cat;
    std::unique_ptr<BuiltinPluginSelector> sel;
};

TEST_F(SelectorTest, UnionOfRulesAndOfficeExceptions) {
    using S = std::set<std::string>;
    struct Case {
        std::string path, mime;
        S want;
    } cases[] = {
        {"/d/REPORT.XLSX", "application/zip", S{"XlsxScan"}},
        {"/d/book.xlsm", "application/zip", S{"XlsxScan"}},
        {"/d/memo.docx", "application/zip", S{"DocxScan"}},
        {"/d/book.xlsb", "application/zip", S{"XlsbScan"}},
        {"/d/plain.zip", "application/x-zip", S{"ZipScan"}},
        {"/d/doc.rtf", "text/rtf", S{"RtfScan"}},
        {"/d/noext", "text/rtf", S{"RtfScan"}},
        {"/d/a.txt", "text/plain", S{"ZScanTextScanBridge"}},
        {"/d/inbox", "text/x-mail", S{"MboxScan", "ZScanTextScanBridge"}},
        {"/d/archive.XPS", "application/octet-stream", S{"ZipScan"}},
        {"/d/x.bz2", "application/x-bzip2", S{"Bz2Scan"}},
        {"/d/store.PST", "application/octet-stream", S{"PSTScan"}},
        {"/d/old.doc", "application/msword", S{"ZScanTextScanBridge"}},
        {"/d/db.accdb", "application/x-msaccess", S{"ZScanAccessFileBridge"}},
        {"/d/c.sqlite", "application/vnd.sqlite3", S{"ZScanSqliteFileBridge"}},
        {"/d/conf.xml", "application/xml", S{"ZScanTextScanBridge"}},
        {"/d/noext", "application/octet-stream", S{}},
        // A leading dot does not start an extension.
        {"/d/.rtf", "application/octet-stream", S{}},
        // MIME types compare exactly, case included.
        {"/d/noext", "Application/Zip", S{}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Choose(c.path, c.mime), c.want) << c.path << " " << c.mime;
}

TEST_F(SelectorTest, ContentRulesIgnoreTheExtension) {
    using S = std::set<std::string>;
    struct Case {
        std::string path, mime;
        S want;
    } cases[] = {
        {"/d/it.msg", "text/plain", S{"ZScanTextScanBridge"}},
        {"/d/export.xls", "text/html", S{"ZScanTextScanBridge"}},
        // The office rule does not apply: DocxScan comes only from the name.
        {"/d/memo.docx", "application/zip", S{"ZipScan"}},
        {"/d/store.pst", "application/octet-stream", S{}},
        {"/d/inbox", "text/x-mail", S{"MboxScan", "ZScanTextScanBridge"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Names(sel->choose_plugins_by_content(PeekInfo{c.path, c.mime, "", "", ""})),
                  c.want)
            << c.path << " " << c.mime;
}

TEST_F(SelectorTest, TablesHoldTheRegistrations) {
    // Types listed here are left out of the prefix rules, which keeps text/rtf away from the
    // plugin registered for "text/".
    EXPECT_EQ(sel->mime_SW_except_for(), std::set<std::string>{"text/rtf"});
    ASSERT_TRUE(sel->extensions().count(".xps"));
    // Extension keys are stored in lower case with their dot, and each maps to a list of plugins.
    EXPECT_EQ(sel->extensions().at(".xps")[0]->name, "ZipScan");
    EXPECT_EQ(sel->mime_types().at("application/zip").size(), 1u);
    // The engine's peek never sets a magic description, but the test itself works.
    EXPECT_EQ(Choose("/d/noext", "application/octet-stream", "Microsoft Outlook email folder"),
              std::set<std::string>{"PSTScan"});
}

TEST(PluginSelector, PeekTestAndPrefixRulesAddEachPluginOnce) {
    PluginSelector sel;
    // One plugin object is registered by four routes, and "/a/b.txt" with text/plain matches all
    // of them; the result must still hold it once.
    auto p = Dummy("P");
    sel.register_plugin_mime_startswith("text/", p);
    sel.register_plugin_mime_startswith("text/pl", p);
    sel.register_plugin_mime("text/plain", p);
    sel.register_plugin_ext(".TXT", p);
    EXPECT_TRUE(sel.extensions().count(".txt"));
    int calls = 0;
    // The comma expression counts the call and then gives the test's answer. Both tests use the
    // key "t". Had both been kept, calls would be 2 and Q would be chosen as well.
    sel.register_plugin_peek(
        "t", [&](const PeekInfo&) { return ++calls, true; }, Dummy("Q"));
    sel.register_plugin_peek(
        "t", [&](const PeekInfo&) { return ++calls, false; }, Dummy("R"));
    auto got = sel.choose_plugins(PeekInfo{"/a/b.txt", "text/plain", "", "", ""});
    EXPECT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]->name, "P");
    EXPECT_EQ(calls, 1);  // the second registration replaced the first test
    // Absent plugins add nothing.
    sel.register_plugin_mime("application/pdf", nullptr);
    // A null plugin must not leave an empty list behind under its type.
    EXPECT_FALSE(sel.mime_types().count("application/pdf"));
}

TEST(PluginSelector, ACatalogueWithoutAPluginChoosesNothingForItsTypes) {
    PluginCatalogue cat;
    cat.Add(PluginCatalogue::Global().Find("ZipScan"));
    BuiltinPluginSelector sel(cat);
    EXPECT_EQ(Names(sel.choose_plugins(PeekInfo{"/x/a.xps", "application/zip", "", "", ""})),
              std::set<std::string>{"ZipScan"});
    EXPECT_TRUE(sel.choose_plugins(PeekInfo{"/x/a.pst", "application/x-rar", "", "", ""}).empty());
    // A replacing plugin that is absent leaves the plugin it would replace.
    EXPECT_EQ(Names(sel.choose_plugins(PeekInfo{"/x/a.docx", "application/zip", "", "", ""})),
              std::set<std::string>{"ZipScan"});
}

// Every key a plugin or bridge declares chooses it when met alone, no key is
// claimed twice, and every plugin a declaration replaces exists.
TEST(DeclaredRules, EveryRuleIsReachableAndEveryKeyHasOneOwner) {
    const auto plugins = DeclaredPlugins();
    PluginSelector sel;
    std::map<std::string, std::string> owner;  // kind + key -> plugin
    std::set<std::string> names;
    for (const auto& p : plugins) {
        EXPECT_TRUE(names.insert(p->name).second) << "two plugins named " << p->name;
        RegisterRules(sel, p);
        auto claim = [&](const std::string& kind, const std::string& key) {
            auto [it, fresh] = owner.emplace(kind + " " + key, p->name);
            EXPECT_TRUE(fresh) << kind << " " << key << ": " << it->second << " and " << p->name;
        };
        const PluginRules& r = p->rules;
        for (const auto& k : r.mime) claim("mime", k);
        for (const auto& k : r.mimePrefixes) claim("prefix", k);
        for (const auto& k : r.mimePrefixExceptions) claim("exception", k);
        for (const auto& k : r.extensions) {
            claim("extension", tvx::Lower(k));
        }
        for (const auto& k : r.magic) claim("magic", k);
    }
    for (const auto& p : plugins) {
        const PluginRules& r = p->rules;
        for (const auto& rep : r.replaces) EXPECT_TRUE(names.count(rep)) << p->name << " " << rep;
        const std::string anyType = "application/x-no-such-type";
        std::vector<PeekInfo> peeks;
        for (const auto& k : r.mime) peeks.push_back({"/d/noext", k, "", "", ""});
        for (const auto& k : r.mimePrefixes)
            peeks.push_back({"/d/noext", k + "x-probe", "", "", ""});
        for (const auto& k : r.extensions) peeks.push_back({"/d/f" + k, anyType, "", "", ""});
        for (const auto& k : r.magic) peeks.push_back({"/d/noext", anyType, "", "", "a " + k});
        for (const auto& k : r.mimePrefixExceptions) {
            // The exception keeps this plugin's prefix rules off the type.
            for (const auto& pre : r.mimePrefixes) {
                if (k.rfind(pre, 0) != 0) continue;
                EXPECT_FALSE(Names(sel.choose_plugins({"/d/noext", k, "", "", ""})).count(p->name))
                    << k;
            }
        }
        for (const auto& pk : peeks)
            EXPECT_TRUE(Names(sel.choose_plugins(pk)).count(p->name))
                << p->name << " is not chosen for " << pk.str() << " " << pk.magic_type;
    }
    EXPECT_GE(names.size(), 20u);  // the declarations were all found
}

TEST(PluginCatalogue, RegistrarAddsToTheGlobalCatalogue) {
    static PluginRegistrar reg(
        "FsscanTestOnlyPlugin", IO_NAMED_FILE, true, [](ScanEngine&, ScanContext&, IOWrapper&) {},
        PluginRules{.extensions = {".fsscantestonly"}, .order = 99});
    auto p = PluginCatalogue::Global().Find("FsscanTestOnlyPlugin");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->iotype, IO_NAMED_FILE);
    EXPECT_TRUE(p->container_plugin);
    EXPECT_EQ(p->rules.extensions, std::vector<std::string>{".fsscantestonly"});
    EXPECT_EQ(PluginCatalogue::Global().InOrder().back()->name, "FsscanTestOnlyPlugin");
    EXPECT_FALSE(PluginCatalogue::Global().Find("NoSuchPlugin"));
}

TEST(IoLevels, NamesAndStrongest) {
    // Levels run from 1 to 4; numbers on either side give "?".
    EXPECT_EQ(iotype_str(0), "?");
    EXPECT_EQ(iotype_str(1), "IO_FORWARD_ONLY");
    EXPECT_EQ(iotype_str(4), "IO_NAMED_FILE");
    EXPECT_EQ(iotype_str(5), "?");
    // A higher number is a stronger level, so the strongest of a list is its maximum.
    EXPECT_EQ(strongest_iotype({2, 4, 3}), 4);
    EXPECT_EQ(strongest_iotype(std::vector<PluginPtr>{Dummy("a", 2), Dummy("b", 3)}), 3);
}

TEST(ScanContext, ExtendJoinsPathsAndSharesTopLevelInfo) {
    auto tl = std::make_shared<const nlohmann::json>(nlohmann::json{{"tlpath", "/d/a.zip"}});
    ScanContext top("/d/a.zip", tl);
    // The child keeps a plain pointer to its parent, so the parent must outlive it. The top-level
    // information is shared, not copied.
    ScanContext child = top.extend("in/b.txt");
    EXPECT_EQ(child.path, "/d/a.zip/in/b.txt");
    EXPECT_EQ(child.depth, 2);
    EXPECT_EQ(child.parent, &top);
    EXPECT_EQ(child.TLinfo.get(), tl.get());
    // A name that starts with a slash replaces the path instead of being joined to it.
    EXPECT_EQ(child.extend("/abs/c").path, "/abs/c");
    // A path that already ends in a slash gets no second one.
    EXPECT_EQ(ScanContext("/d/").extend("x").path, "/d/x");

    // The extension starts at the last dot and keeps its case. Leading dots belong to the name, so
    // ".profile" has no extension while "..x.y" has ".y".
    EXPECT_EQ(objpath::Extension("a.tar.GZ"), ".GZ");
    EXPECT_EQ(objpath::Extension(".profile"), "");
    EXPECT_EQ(objpath::Extension("..x.y"), ".y");
    EXPECT_EQ(objpath::Extension("README"), "");
    EXPECT_EQ(objpath::DirName("/data/x.pst"), "/data");
    // The root keeps its slash; cutting at the last slash would leave an empty string.
    EXPECT_EQ(objpath::DirName("/x.pst"), "/");
    EXPECT_EQ(objpath::LastComponent("/a/b/"), "");

    PeekInfo pk{"/d/a", "text/plain", "", "abc", ""};
    // The fourth field, "abc", appears neither in the text form nor in the dictionary.
    EXPECT_EQ(pk.str(), "/d/a [text/plain]");
    EXPECT_EQ(
        pk.toDict(),
        (nlohmann::json{{"path", "/d/a"}, {"mime", "text/plain"}, {"magic", ""}, {"menc", ""}}));
}

// ---- Wrappers and upgrades ------------------------------------------------------------

// A one-pass stream that refuses to seek, as a pipe would.
class PipeFile : public FileObject {
public:
    explicit PipeFile(std::string data) : mem_(std::move(data)) {}
    size_t readinto(char* buf, size_t n) override { return mem_.readinto(buf, n); }
    // Throwing here proves that code given this stream reads it strictly forward.
    void seek(uint64_t) override { throw TvxError("pipe cannot seek"); }
    uint64_t tell() override { throw TvxError("pipe cannot tell"); }
    // Closing just sets a flag, which a test can read for as long as the wrapper holds the object.
    void close() override { closed = true; }
    bool closed = false;

private:
    MemoryFile mem_;
};

TEST(IoWrappers, RewindRules) {
    IOWrapperStream s(std::make_unique<MemoryFile>("abc"));
    EXPECT_EQ(s.iotype(), IO_FORWARD_ONLY);
    // A one-pass stream refuses to rewind, because the bytes already read are gone.
    EXPECT_THROW(s.rewind(), NotImplementedError);
    IOWrapperBase b1(std::make_unique<MemoryFile>("abc"), 1);
    EXPECT_THROW(b1.rewind(), NotImplementedError);

    IOWrapperRewindable r(std::make_unique<MemoryFile>("abcdef"), IO_RANDOM_ACCESS);
    EXPECT_EQ(r.fp().read(4), "abcd");
    r.rewind();
    EXPECT_EQ(r.fp().readall(), "abcdef");

    int opened = 0;
    // The factory is called once on construction and again for each rewind. Seeking would not work
    // here, as PipeFile throws on it.
    IOWrapperReopenable ro([&] {
        ++opened;
        return std::make_unique<PipeFile>("xyz");
    });
    EXPECT_EQ(opened, 1);
    EXPECT_EQ(ro.fp().read(2), "xy");
    ro.rewind();
    EXPECT_EQ(opened, 2);
    EXPECT_EQ(ro.fp().readall(), "xyz");
}

TEST(IoWrappers, CloseIsIdempotentAndClosesTheFileObject) {
    auto pipe = std::make_unique<PipeFile>("x");
    // The raw pointer is valid while the wrapper owns the object, so the flag is read inside this
    // block.
    PipeFile* raw = pipe.get();
    {
        IOWrapperStream s(std::move(pipe));
        s.close();
        EXPECT_TRUE(raw->closed);
        // A second close must do nothing and must not throw.
        s.close();
    }
}

class UpgradeTest : public ::testing::Test {
protected:
    // The manager itself is gone at once, but the configuration it gave the process stays, which
    // lets ProcessFolder build a TempMgr without arguments. The member env is constructed before
    // this body runs and has already cleared the previous test's configuration.
    UpgradeTest() { TempMgr mgr(&env.cfg, true); }
    fs::path ProcessFolder() { return TempMgr().Path(); }
    std::vector<fs::path> TempFiles() {
        std::vector<fs::path> out;
        std::error_code ec;
        if (!fs::exists(ProcessFolder())) return out;
        for (auto& e : fs::recursive_directory_iterator(ProcessFolder()))
            if (e.is_regular_file()) out.push_back(e.path());
        return out;
    }
    EngineEnv env;
};

TEST_F(UpgradeTest, RandomAccessCopyInMemoryHoldsPeekedBytesThenTheRest) {
    std::string data(600, '\0');
    // Multiplying by 7 gives a pattern that repeats only every 256 bytes, so a lost, doubled or
    // shifted block of another length shows up.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
    auto pipe = std::make_unique<PipeFile>(data);
    PipeFile* raw = pipe.get();
    IOWrapperPtr w = std::make_unique<IOWrapperStream>(std::move(pipe));
    // These 100 bytes cannot be read from the stream again, so the caller hands them to the
    // upgrade, which writes them ahead of the remaining 500.
    std::string peeked = w->fp().read(100);
    IOWrapperPtr up = w->upgrade_to_random_access(kInMemLimit, peeked);
    // The upgrade uses up its source: both the old wrapper and its file object end up closed.
    EXPECT_TRUE(w->closed());
    EXPECT_TRUE(raw->closed);
    EXPECT_EQ(up->iotype(), IO_RANDOM_ACCESS);
    auto* spool = dynamic_cast<SpooledTempFile*>(&up->fp());
    ASSERT_NE(spool, nullptr);
    EXPECT_FALSE(spool->rolled_over());
    EXPECT_EQ(spool->memory(), data);
    EXPECT_FALSE(up->fp().name().has_value());
    // The copy is handed over positioned at its start, ready for the first plugin.
    EXPECT_EQ(up->fp().tell(), 0u);
    up->fp().seek(590);
    EXPECT_EQ(up->fp().readall(), data.substr(590));
    EXPECT_TRUE(TempFiles().empty());
}

TEST_F(UpgradeTest, RandomAccessCopyMovesToATvxtmpFileOncePastTheLimit) {
    const int64_t limit = 50000;
    // One byte more than the limit, with a different last byte to show that the end was copied
    // too.
    std::string data(limit + 1, 'q');
    data[limit] = 'Z';
    IOWrapperPtr w = std::make_unique<IOWrapperStream>(std::make_unique<PipeFile>(data));
    IOWrapperPtr up = w->upgrade_to_random_access(limit, "");
    auto* spool = dynamic_cast<SpooledTempFile*>(&up->fp());
    ASSERT_NE(spool, nullptr);
    ASSERT_TRUE(spool->rolled_over());
    fs::path disk = *spool->disk_path();
    EXPECT_EQ(disk.filename().string().rfind("tvxtmp", 0), 0u) << disk;
    // The file lies two levels down: process folder, then a folder for the caller, then the file.
    EXPECT_EQ(disk.parent_path().parent_path(), ProcessFolder());
    EXPECT_EQ(fstest::ReadFile(disk), data);
    EXPECT_EQ(up->fp().readall(), data);
    up->close();
    EXPECT_FALSE(fs::exists(disk));

    // Exactly the limit stays in memory.
    IOWrapperPtr w2 =
        std::make_unique<IOWrapperStream>(std::make_unique<PipeFile>(std::string(limit, 'q')));
    IOWrapperPtr up2 = w2->upgrade_to_random_access(limit, "");
    EXPECT_FALSE(dynamic_cast<SpooledTempFile*>(&up2->fp())->rolled_over());
}

TEST_F(UpgradeTest, NamedCopyIsADiskFileRemovedWhenClosed) {
    IOWrapperPtr w = std::make_unique<IOWrapperStream>(std::make_unique<PipeFile>("hello world"));
    std::string peeked = w->fp().read(5);
    // "hello" comes from the peeked bytes and " world" from the stream; together they must form
    // one file.
    IOWrapperPtr up = w->upgrade_to_named_file(peeked);
    EXPECT_EQ(up->iotype(), IO_NAMED_FILE);
    ASSERT_TRUE(up->fp().name().has_value());
    fs::path p = *up->fp().name();
    EXPECT_EQ(p.filename().string().rfind("tvxtmp", 0), 0u);
    EXPECT_EQ(fstest::ReadFile(p), "hello world");
    EXPECT_EQ(up->fp().readall(), "hello world");
    // Copies of one archive's members must not pile up until the file ends.
    up->close();
    EXPECT_FALSE(fs::exists(p));
}

TEST_F(UpgradeTest, ReadErrorWhileCopyingEndsTheUpgrade) {
    class Broken : public PipeFile {
    public:
        Broken() : PipeFile("") {}
        size_t readinto(char*, size_t) override {
            // The error must leave the upgrade unchanged, rather than pass off the three peeked
            // bytes as a complete copy.
            throw std::system_error(EIO, std::generic_category(), "read");
        }
    };
    IOWrapperPtr w = std::make_unique<IOWrapperStream>(std::make_unique<Broken>());
    EXPECT_THROW(w->upgrade_to_random_access(kInMemLimit, "abc"), std::system_error);
    IOWrapperPtr w2 = std::make_unique<IOWrapperStream>(std::make_unique<Broken>());
    EXPECT_THROW(w2->upgrade_to_named_file("abc"), std::system_error);
}

TEST_F(UpgradeTest, TempSpaceOverTheLimitSignalsShutdown) {
    // The fixture has already given the process a configuration without this limit, and the first
    // one stays until it is forgotten.
    tvx::TempMgr::ForgetProcessConfig();
    env.cfg["tempmanager"] = {{"limitmegabytes", 1}};
    TempMgr mgr(&env.cfg, true);
    // The folder is requested while the temporary space is still nearly empty; the 2 MiB file
    // written next takes it past the limit of 1.
    fs::path big = mgr.ProcureFor("filler") / "big";
    fstest::WriteFile(big, std::string(2 * 1024 * 1024, 'x'));
    // Three bytes would fit in memory easily, yet the upgrade refuses: the space in use counts,
    // not the size of this copy.
    IOWrapperPtr w = std::make_unique<IOWrapperStream>(std::make_unique<PipeFile>("abc"));
    try {
        (void)w->upgrade_to_random_access(kInMemLimit, "");
        FAIL() << "no signal";
    } catch (const PartialScanError& e) {
        // The flag is what separates a request to stop the whole process from an ordinary partial
        // scan of one object.
        EXPECT_TRUE(e.requestShutdown);
        EXPECT_EQ(std::string(e.what()).rfind("temp space '", 0), 0u) << e.what();
    }
}

}  // namespace

// A disk file's position is its own: a peek and a rewind, seeks back and
// forth, reads after a seek and writes after a read all see the bytes at the
// position the stream says, and a handed-in descriptor starts where it is.
TEST_F(UpgradeTest, DiskFilePositionAcrossPeekSeekReadAndWrite) {
    const fs::path p = env.File("pos.txt", "0123456789abcdef");
    DiskFile f(p.string(), true);
    EXPECT_EQ(f.read(4), "0123");
    f.seek(0);
    EXPECT_EQ(f.tell(), 0u);
    EXPECT_EQ(f.read(6), "012345");
    f.seek(10);
    EXPECT_EQ(f.read(3), "abc");
    EXPECT_EQ(f.tell(), 13u);
    f.seek(2);
    f.write("XY");
    EXPECT_EQ(f.tell(), 4u);
    EXPECT_EQ(f.read(2), "45");
    f.seek(0);
    EXPECT_EQ(f.readall(), "01XY456789abcdef");
    EXPECT_EQ(f.read(1), "");  // at the end
    f.close();

    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::lseek(fd, 12, SEEK_SET), 12);
    DiskFile handed(fd, p.string());
    EXPECT_EQ(handed.tell(), 12u);
    EXPECT_EQ(handed.readall(), "cdef");
}
