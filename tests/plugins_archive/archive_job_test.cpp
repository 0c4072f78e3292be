// A "chd_fs" job over a tree of archives in every format, hostile ones among
// them: a real job process, real scan agent processes, the real scanning
// library and a ZeroMQ server on both channels. Hits are opened with the test
// passphrase.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <map>
#include <set>

#include "archive_testutil.h"
#include "cnc/childproc.h"
#include "cnc/jobprocess.h"
#include "cnc/wire.h"
#include "support/jobharness.h"
#include "support/tempdir.h"

namespace {

using namespace tvx;
using arctest::MakeArchive;
using json = nlohmann::json;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The key file gets this text with a newline after it, while decrypt gets it bare.
const std::string kPass = "archive job passphrase";

// Missing parent folders are made first. The stream is closed when the function returns, so each
// file is complete before the job starts.
void Write(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream f(p, std::ios::binary);
    f << bytes;
}

TEST(ArchiveJob, EveryPlantedNumberIsFoundAndHostileFilesEndWithAReason) {
    tvxtest::TempDir dir{"arcjob"};
    tvxtest::JobTree tree{dir.path(), kPass};
    const fs::path root = dir.path() / "tree";
    for (auto d : {"tree", "scratch"}) fs::create_directories(dir.path() / d);
    const fs::path scratch = dir.path() / "scratch";

    const std::string visa = "4111111111111111", mc = "5555555555554444", amex = "378282246310005",
                      visa2 = "4012888888881881";
    auto line = [](const std::string& n) { return "customer card " + n + " on file\n"; };
    const std::string innerZip = arctest::MakeZip(scratch, {{"deep.txt", line(visa2)}});
    const std::string tgz = MakeArchive("tar", "gzip", {{"inner/m.txt", line(mc)}});
    Write(root / "a.zip", arctest::MakeZip(scratch, {{"docs/a.txt", line(visa)}, {"d/", ""}}));
    Write(root / "b.tgz", tgz);
    Write(root / "c.tar.bz2", MakeArchive("tar", "bzip2", {{"x.txt", line(amex)}}));
    Write(root / "d.7z", MakeArchive("7z", "", {{"in.zip", innerZip}}));
    Write(root / "e.txt.gz", MakeArchive("raw", "gzip", {{"d", line(visa)}}));
    Write(root / "f.log.bz2", MakeArchive("raw", "bzip2", {{"d", line(mc)}}));
    Write(root / "g.txt.xz", MakeArchive("raw", "xz", {{"d", line(amex)}}));
    Write(root / "h.txt.zst", MakeArchive("raw", "zstd", {{"d", line(visa2)}}));
    Write(root / "i.zip", arctest::MakeZip(scratch, {{"j.tgz", tgz}}));
    Write(root / "k.tar",
          MakeArchive("tar", "", {{"link:ln", "/etc/shadow"}, {"t.txt", line(visa)}}));
    fs::copy_file(fs::path(TVX_FIXTURES_DIR) / "rar" / "rar5_zip_in_rar.rar", root / "r.rar");
    // The hostile set.
    arctest::Members bomb;
    for (int i = 0; i < 3; ++i)
        bomb.push_back(
            {"b" + std::to_string(i) + ".zip", "PK\x03\x04" + std::string(24 << 20, '\0')});
    bomb.push_back({"after.txt", line(amex)});
    Write(root / "bomb.zip", arctest::MakeZip(scratch, bomb));
    Write(root / "enc.zip",
          arctest::MakeZip(scratch, {{"a.txt", "nothing\n"}, {"s.txt", line(mc)}}, {}, {"s.txt"}));
    std::string cut = MakeArchive("raw", "gzip", {{"d", std::string(300000, 'x')}});
    Write(root / "cut.gz", cut.substr(0, cut.size() / 2));
    std::string nest = arctest::MakeZip(scratch, {{"card.txt", line(visa)}});
    for (int i = 0; i < 14; ++i) nest = arctest::MakeZip(scratch, {{"n.zip", nest}});
    Write(root / "nest.zip", nest);
    Write(root / "z_plain.txt", line(mc));

    tree.ScanDirs({root.string()},
                  {"scanned", "unknown", "partial", "pluginerror", "notimplemented", "peekerror",
                   "fileerror", "tlerror", "agenterror"});
    tree.cfg["logging"]["file_level"] = "WARNING";
    tree.cfg["tempmanager"] = {{"limitmegabytes", 4}};
    tree.RunToEnd("chd_fs", 90);
    const bool ended = tree.results.ended;
    const std::string lastOstat = tree.results.LastOstat();
    const auto hits = tree.results.PanHits();
    std::map<std::string, std::pair<std::string, std::string>> paths;  // path -> status, reason
    for (const auto& p : tree.results.paths) paths[p.path] = {p.status, p.reason};
    ASSERT_TRUE(ended) << "job did not end; last progress: " << lastOstat;
    EXPECT_EQ(lastOstat, "Filesystem Scan Complete");

    const std::string r = root.string();
    std::set<std::pair<std::string, std::string>> want = {
        {visa, r + "/a.zip/docs/a.txt"},
        {mc, r + "/b.tgz/[gzdata]/inner/m.txt"},
        {amex, r + "/c.tar.bz2/[bzdata]/x.txt"},
        {visa2, r + "/d.7z/in.zip/deep.txt"},
        {visa, r + "/e.txt.gz/[gzdata " + r + "/e.txt]"},
        {mc, r + "/f.log.bz2/[bzdata]"},
        {amex, r + "/g.txt.xz/[xzdata " + r + "/g.txt]"},
        {visa2, r + "/h.txt.zst/[zstdata " + r + "/h.txt]"},
        {mc, r + "/i.zip/j.tgz/[gzdata]/inner/m.txt"},
        {visa, r + "/k.tar/t.txt"},
        {amex, r + "/bomb.zip/after.txt"},
        {mc, r + "/z_plain.txt"},
    };
    EXPECT_EQ(hits, want);

    auto status = [&](const std::string& p) { return paths.count(p) ? paths[p].first : "(none)"; };
    auto reason = [&](const std::string& p) { return paths.count(p) ? paths[p].second : ""; };
    for (const char* f :
         {"a.zip", "b.tgz", "c.tar.bz2", "d.7z", "e.txt.gz", "f.log.bz2", "g.txt.xz", "h.txt.zst",
          "i.zip", "k.tar", "r.rar", "bomb.zip", "nest.zip", "z_plain.txt"})
        EXPECT_EQ(status(r + "/" + f), "Scanned") << f << " " << reason(r + "/" + f);
    EXPECT_EQ(status(r + "/r.rar/payload/inner.zip"), "Scanned");
    EXPECT_EQ(status(r + "/r.rar/payload/real_after.txt"), "Scanned");
    EXPECT_EQ(status(r + "/k.tar/ln"), "(none)");
    for (int i = 0; i < 3; ++i) {
        std::string p = r + "/bomb.zip/b" + std::to_string(i) + ".zip";
        EXPECT_EQ(status(p), "Partial") << p;
        EXPECT_NE(reason(p).find("temporary space limit"), std::string::npos) << reason(p);
    }
    EXPECT_EQ(status(r + "/enc.zip"), "PluginError");
    EXPECT_NE(reason(r + "/enc.zip").find("encrypted"), std::string::npos);
    EXPECT_EQ(status(r + "/cut.gz"), "PluginError");
    EXPECT_NE(reason(r + "/cut.gz").find("truncated"), std::string::npos);
    std::string deep = r + "/nest.zip";
    for (int i = 0; i < 10; ++i) deep += "/n.zip";
    EXPECT_EQ(status(deep), "Partial");
    EXPECT_NE(reason(deep).find("nesting limit"), std::string::npos);
    // The scan agent's temporary space is empty again.
    uint64_t left = 0;
    for (auto& e : fs::recursive_directory_iterator(dir.path() / "tmp"))
        if (e.is_regular_file()) left += e.file_size();
    EXPECT_EQ(left, 0u);
}

}  // namespace
