// DbfScan and BkfScan: the external tools found on the search path, their
// output scanned, their absence and failure to start, a hung tool killed with
// the scanning process.
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <thread>

#include "doc_testutil.h"
#include "plugins/extconverter.h"

namespace {

using doctest::DocEngine;
namespace fs = std::filesystem;

// A dBASE III table of character fields.
std::string MakeDbf(const std::vector<std::pair<std::string, int>>& fields,
                    const std::vector<std::vector<std::string>>& records) {
    // dBASE stores its integers little-endian, so the low byte goes first: 97 becomes 61 00.
    auto le16 = [](std::string& s, unsigned v) {
        s += static_cast<char>(v & 0xFF);
        s += static_cast<char>((v >> 8) & 0xFF);
    };
    // The extra byte is the deletion flag in front of each record. Fields of 12 and 20 characters
    // give 1 + 12 + 20 = 33.
    unsigned recSize = 1;
    for (const auto& f : fields) recSize += static_cast<unsigned>(f.second);
    std::string h = {0x03, 124, 1, 1};
    uint32_t n = static_cast<uint32_t>(records.size());
    for (int i = 0; i < 4; ++i) h += static_cast<char>((n >> (8 * i)) & 0xFF);
    // Length of everything before the first record: the 32-byte file header, 32 bytes per field
    // and the 0x0D end mark. Two fields give 32 + 64 + 1 = 97. It must agree with the bytes
    // appended below, or a reader starts in the wrong place.
    le16(h, static_cast<unsigned>(32 + 32 * fields.size() + 1));
    le16(h, recSize);
    h += std::string(20, '\0');
    for (const auto& [name, len] : fields) {
        // The name slot is 11 bytes and ends in NUL, so at most 10 characters are kept. Name,
        // type, 4 zero bytes, length and 15 zero bytes add up to the 32 bytes counted in the
        // header length.
        std::string d = name.substr(0, 10);
        d.resize(11, '\0');
        d += 'C';
        d += std::string(4, '\0');
        // The length has a single byte, so a field can be at most 255 wide.
        d += static_cast<char>(len);
        d += std::string(15, '\0');
        h += d;
    }
    h += '\x0D';
    for (const auto& rec : records) {
        // A space marks the record as not deleted.
        h += ' ';
        for (size_t i = 0; i < fields.size(); ++i) {
            // Each record must have a value for every field, since rec[i] is not checked. Values
            // are cut or padded with spaces to the exact width, because records have no
            // separators.
            std::string v = rec[i].substr(0, static_cast<size_t>(fields[i].second));
            v.resize(static_cast<size_t>(fields[i].second), ' ');
            h += v;
        }
    }
    h += '\x1A';
    return h;
}

// PATH set to one folder of fake tools for the life of the object.
class FakeToolPath {
public:
    FakeToolPath() {
        const char* old = ::getenv("PATH");
        // Copied before setenv, which may invalidate the pointer getenv returned.
        old_ = old ? old : "";
        ::setenv("PATH", dir.path().c_str(), 1);
    }
    // Runs before the members are destroyed, so PATH no longer names the folder when dir goes
    // away.
    ~FakeToolPath() { ::setenv("PATH", old_.c_str(), 1); }
    // PATH holds nothing but this folder, so a script can use shell builtins such as echo, but
    // must name other programs by full path. The execute bit is needed for the script to be
    // started at all.
    void Tool(const std::string& name, const std::string& script) {
        fs::path p = dir.path() / name;
        fstest::WriteFile(p, script);
        fs::permissions(p, fs::perms::owner_all);
    }
    tvxtest::TempDir dir{"tvx-tools"};

private:
    std::string old_;
};

TEST(DbfScan, TableListedByTheToolIsScanned) {
    ASSERT_TRUE(tvx::FindOnPath("dbfdump") || tvx::FindOnPath("dbf_dump"))
        << "scripts/install-deps installs dbfdump (libdbd-xbase-perl)";
    DocEngine d;
    auto f = d.env.File(
        "customers.dbf",
        MakeDbf({{"NAME", 12}, {"CARD", 20}},
                {{"Alice", doctest::kVisa}, {"Bob", "5555 5555 5555 4444"}, {"Carol", "no card"}}));
    d.engine->scan_file({f.string(), "/d/customers.dbf"});
    EXPECT_EQ(d.rep.For("/d/customers.dbf").status, "Scanned");
    EXPECT_EQ(d.rep.For("/d/customers.dbf/[dbf]").status, "Scanned");
    // One hit from the unbroken number and one from the number in groups of four; Carol's row adds
    // none.
    EXPECT_EQ(d.ts->hit_cnt(), 2);

    // The sample tables hold no card number, and list without failing.
    DocEngine s;
    // A second engine has its own scanner, so its count starts at zero and not at the two hits
    // above.
    s.engine->scan_file({(fs::path(TVX_FIXTURES_DIR) / "dbf" / "memotest.dbf").string(), "/m.dbf"});
    EXPECT_EQ(s.rep.For("/m.dbf").status, "Scanned");
    EXPECT_EQ(s.rep.For("/m.dbf/[dbf]").status, "Scanned");
    EXPECT_EQ(s.ts->hit_cnt(), 0);
}

TEST(ExternalConverters, WithoutTheToolNotImplemented) {
    // Set before the engine is built, so the tools are missing whether they are looked up at
    // construction or during the scan.
    FakeToolPath path;  // an empty folder: no tool anywhere
    DocEngine d;
    auto dbf = d.env.File("t.dbf", MakeDbf({{"A", 4}}, {{"x"}}));
    auto bkf = d.env.File("b.bkf", "TAPE backup bytes");
    d.engine->scan_file({dbf.string(), "/d/t.dbf"});
    d.engine->scan_file({bkf.string(), "/d/b.bkf"});
    EXPECT_EQ(d.rep.For("/d/t.dbf").status, "NotImplemented");
    // The whole reason is compared, including the child name inside its own pair of brackets.
    EXPECT_EQ(d.rep.For("/d/t.dbf").reason,
              "NotImplementedError('ext cmd for [[dbf]] only available on windows')");
    EXPECT_EQ(d.rep.For("/d/b.bkf").status, "NotImplemented");
    EXPECT_EQ(d.rep.For("/d/b.bkf").reason,
              "NotImplementedError('ext cmd for [[bkf]] only available on windows')");
}

TEST(ExternalConverters, ToolArgumentsOutputAndStartFailure) {
    FakeToolPath path;
    path.Tool("mtftar", "#!/bin/sh\necho \"$1 $# card 4111111111111111\"\n");
    {
        // Each script gets a new engine in its own block, so hit_cnt() covers that run alone.
        DocEngine d;
        auto bkf = d.env.File("b.bkf", "TAPE backup bytes");
        d.engine->scan_file({bkf.string(), "/d/b.bkf"});
        EXPECT_EQ(d.rep.For("/d/b.bkf").status, "Scanned");
        EXPECT_EQ(d.rep.For("/d/b.bkf/[bkf]").status, "Scanned");
        EXPECT_EQ(d.ts->hit_cnt(), 1);
    }
    // A failing exit status is not looked at.
    path.Tool("mtftar", "#!/bin/sh\necho 5555555555554444\nexit 3\n");
    {
        DocEngine d;
        auto bkf = d.env.File("b.bkf", "TAPE");
        d.engine->scan_file({bkf.string(), "/d/b.bkf"});
        EXPECT_EQ(d.rep.For("/d/b.bkf").status, "Scanned");
        // The number printed before "exit 3" still counts.
        EXPECT_EQ(d.ts->hit_cnt(), 1);
    }
    // The file exists and is executable, so the lookup finds it, but exec fails because its
    // interpreter does not exist. That is why the result is PluginError and not the NotImplemented
    // of a missing tool.
    path.Tool("mtftar", "#!/nonexistent/interpreter\n");
    {
        DocEngine d;
        auto bkf = d.env.File("b.bkf", "TAPE");
        d.engine->scan_file({bkf.string(), "/d/b.bkf"});
        auto r = d.rep.For("/d/b.bkf");
        EXPECT_EQ(r.status, "PluginError");
        EXPECT_NE(r.reason.find("cannot start"), std::string::npos) << r.reason;
    }
}

// True when the process has no stat entry or is a zombie. A killed tool stays a zombie until its
// new parent reaps it, which may take a while, so waiting for the entry to vanish would not be
// reliable.
bool Gone(pid_t pid) {
    std::ifstream st("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(st, line)) return true;
    // The command name stands in parentheses and may itself contain spaces or ")", so the search
    // starts from the right. In "4242 (sleep) S 1" the last ")" is at index 11 and the state
    // letter at 13.
    size_t p = line.rfind(')');
    return p != std::string::npos && p + 2 < line.size() && line[p + 2] == 'Z';
}

TEST(ExternalConverters, HungToolDiesWithTheScanningProcess) {
    FakeToolPath path;
    fs::path pidFile = path.dir.path() / "tool.pid";
    // The shell writes its own pid, then exec turns that same process into sleep. Without exec,
    // sleep would be a child with another pid, and the test would watch the wrong process.
    path.Tool("mtftar", "#!/bin/sh\necho $$ > '" + pidFile.string() + "'\nexec /bin/sleep 600\n");
    tvxtest::TempDir work{"tvx-hung"};
    fs::path bkf = work.path() / "h.bkf";
    fstest::WriteFile(bkf, "TAPE");

    // The scanning process: blocked on the tool's output until it is killed,
    // as the supervisor does when the per-file time limit runs out.
    pid_t scanner = ::fork();
    ASSERT_GE(scanner, 0);
    // The child leaves through _exit, so it never runs the destructors of path and work, whose
    // folders the parent still uses.
    if (scanner == 0) {
        DocEngine d;
        d.engine->scan_file({bkf.string(), "/d/h.bkf"});
        ::_exit(0);
    }
    pid_t tool = 0;
    // Waits up to 500 * 10 ms = 5 s. The file can exist before the pid is in it; a failed read
    // leaves tool at 0 and is tried again.
    for (int i = 0; i < 500 && tool == 0; ++i) {
        std::ifstream f(pidFile);
        if (!(f >> tool)) tool = 0;
        if (tool == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_GT(tool, 0) << "the tool did not start";
    int wst = 0;
    // With WNOHANG, 0 means the child is still running, so the scan has not returned while the
    // tool hangs.
    ASSERT_EQ(::waitpid(scanner, &wst, WNOHANG), 0) << "scanner ended early, status " << wst;
    // The tool must be alive here, or its absence after the kill would prove nothing.
    EXPECT_FALSE(Gone(tool));
    ::kill(scanner, SIGKILL);
    ::waitpid(scanner, nullptr, 0);
    // SIGKILL cannot be caught, so the scanner had no chance to clean up; the tool's end must not
    // depend on code the scanner runs at exit.
    bool gone = false;
    for (int i = 0; i < 300 && !gone; ++i) {
        gone = Gone(tool);
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(gone) << "tool " << tool << " outlived the scanning process";
    // Keeps a surviving sleep from running on for its 600 seconds after the test has failed.
    if (!gone) ::kill(tool, SIGKILL);
}

}  // namespace
