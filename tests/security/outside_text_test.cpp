// Names from the scanned system reach the log and the console only escaped
// and with card numbers masked, whatever bytes they hold.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "config/jsonconv.h"
#include "fsscan/fsscan_testutil.h"
#include "support/proc.h"
#include "support/results.h"
#include "support/tempdir.h"

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// Lines of `text` that begin like a log record written by someone else.
bool HasLineStartingWith(const std::string& text, const std::string& head) {
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        auto b = line.find_first_not_of(' ');
        if (b != std::string::npos && line.compare(b, head.size(), head) == 0) return true;
    }
    return false;
}

}  // namespace

TEST(OutsideText, NamesWithLineEndsEscapesAndCardNumbersNeverReachLogOrConsoleRaw) {
    tvxtest::TempDir dir("tvx_outside");
    const fs::path tree = dir.path() / "tree";
    fs::create_directories(tree);
    const std::string forged = "2027-01-01 00:00:00,000 CRITICAL forged";
    // A file name with a card number and a terminal escape, and an archive
    // member whose name forges a log line; each holds two card numbers, one
    // more than the job allows, so each is named in a "Hits > max" warning.
    const std::string twoCards = "4111111111111111 and 5555555555554444\n";
    std::ofstream(tree / "cards 5555555555554444 \x1b[31mdump.txt") << twoCards;
    std::ofstream(tree / "mail.zip", std::ios::binary)
        << fstest::MakeZip({{"x\n" + forged + " 4012888888881881.txt", twoCards}});

    const fs::path cfg = dir.path() / "agent.cfg";
    std::ofstream(cfg) << "[agent]\nserver = \"127.0.0.1\"\n[dirs]\nroot = \""
                       << (dir.path() / "root").string() << "\"\ntemp = \""
                       << (dir.path() / "temp").string()
                       << "\"\n[logging]\nfile_level = \"DEBUG\"\n";
    json job = {{"jid", "names"},
                {"tmod", "chd_fs"},
                {"prefs", {{"fs_scanner", {{"max_hits_per_file", 1}}}}},
                {"parms",
                 {{"cmdline", "scandirs"}, {"fsaction", "fsscan"}, {"dirs", {tree.string()}}}}};
    std::ofstream(dir.path() / "job.json") << tvx::json_dumps(job);
    auto r = tvxtest::RunProcess({TVX_AGENT_EXE, "run", "runjob", (dir.path() / "job.json").string()},
                                 {{"TARVEX_AGENT_CFG", cfg.string()}}, 120);
    ASSERT_FALSE(r.timedOut) << r.out;

    const std::string logs = tvxtest::ReadTree(dir.path() / "root" / "logs");
    for (const auto& [what, text] : {std::pair<std::string, std::string>{"console", r.out},
                                     {"logs", logs}}) {
        SCOPED_TRACE(what);
        for (const char* pan : {"4111111111111111", "5555555555554444", "4012888888881881"})
            EXPECT_EQ(text.find(pan), std::string::npos) << pan << " in\n" << text;
        EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
        EXPECT_FALSE(HasLineStartingWith(text, forged)) << text;
    }
    // The names are there, escaped and masked: the lines were written.
    EXPECT_NE(logs.find("Hits > max for " + tree.string() + "/cards 555555******4444 \\x1b[31mdump.txt"),
              std::string::npos)
        << logs;
    EXPECT_NE(logs.find("mail.zip/x\\n" + forged + " 401288******1881.txt"), std::string::npos)
        << logs;
    EXPECT_NE(r.out.find("cards 555555******4444 \\x1b[31mdump.txt"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("x\\n" + forged + " 401288******1881.txt"), std::string::npos) << r.out;
}
