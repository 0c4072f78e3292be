// The contained converter process as seen from inside and from its parent:
// its privileges, filter and limits, and the reason each way of dying gives.
#include "config/sandbox.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

namespace {

namespace sb = tvx::sandbox;

// Every text frame of a probe run, or the converter's failure.
std::string Probe(const char* action, sb::Limits limits = {}) {
    sb::Converter conv("probe", -1, limits, {action});
    std::string text;
    sb::Frame f;
    while (conv.Next(f)) text += f.data + "\n";
    return text;
}

std::string Field(const std::string& status, const std::string& name) {
    auto at = status.find("\n" + name + ":");
    if (at == std::string::npos) return "";
    at += name.size() + 2;
    auto end = status.find('\n', at);
    std::string v = status.substr(at, end - at);
    v.erase(0, v.find_first_not_of(" \t"));
    return v;
}

TEST(Converter, RunsUnprivilegedWithNoNewPrivsAndTheFilter) {
    const std::string status = "\n" + Probe("none");
    EXPECT_EQ(Field(status, "NoNewPrivs"), "1");
    EXPECT_EQ(Field(status, "Seccomp"), "2");
    EXPECT_NE(status.find("open refused"), std::string::npos) << status;
    const std::string uid = Field(status, "Uid");
    ASSERT_FALSE(uid.empty());
    if (::geteuid() == 0) {
        // Real, effective, saved and file-system ids: none is root's.
        for (const char* f : {"Uid", "Gid"}) {
            std::string ids = Field(status, f) + "\t";
            int n = 0;
            for (size_t at = 0, tab; (tab = ids.find('\t', at)) != std::string::npos;
                 at = tab + 1, ++n)
                EXPECT_NE(ids.substr(at, tab - at), "0") << f << ": " << ids;
            EXPECT_EQ(n, 4) << f << ": " << ids;
        }
        EXPECT_EQ(Field(status, "Groups"), "");
    }
}

TEST(Converter, EachWayOfDyingIsAReason) {
    struct Case {
        const char* action;
        const char* reason;
    };
    const Case cases[] = {
        {"forbidden", "probe: converter killed by signal 31 (forbidden system call)"},
        {"crash", "probe: converter killed by signal 11"},
        {"memory", "probe: converter exceeded its memory limit of 64 MiB"},
        {"spin", "probe: converter exceeded its CPU time limit of 1 s"},
    };
    for (const auto& c : cases) {
        sb::Limits limits;
        limits.memoryBytes = uint64_t{64} << 20;
        limits.cpuSeconds = 1;
        try {
            Probe(c.action, limits);
            ADD_FAILURE() << c.action << " ended normally";
        } catch (const sb::ConverterError& e) {
            EXPECT_EQ(std::string(e.what()), c.reason) << c.action;
        }
    }
}

TEST(Converter, ARequestToADeadHelperIsAnErrorNotASignal) {
    sb::Converter conv("probe", -1, {}, {"crash"}, true);
    sb::Frame f;
    EXPECT_THROW(while (conv.Next(f)){}, sb::ConverterError);
    // Without SIGPIPE held back this write would end the test process.
    EXPECT_THROW(conv.Send('q', "SELECT 1"), sb::ConverterError);
}

TEST(Converter, AHelperOutsideTheTrustedFolderIsNotStarted) {
    EXPECT_THROW(sb::Converter("probe", -1, {}, {}, false, "/nonexistent/tvx-convert"),
                 sb::ConverterError);
}

}  // namespace
