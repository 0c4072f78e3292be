// The contained converter process as seen from inside and from its parent:
// its privileges, filter and limits, and the reason each way of dying gives.
#include "config/sandbox.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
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
    // Forked by the converter server, and started afresh.
    for (auto how : {sb::Containment::kServer, sb::Containment::kExec}) {
        sb::SetContainment(how);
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
        EXPECT_NE(Probe("none").find("open refused"), std::string::npos);
    }
    sb::SetContainment(sb::Containment::kServer);
}

// The process a served converter was forked from.
std::string ServerOf(const std::string& probe) { return Field("\n" + probe, "PPid"); }

TEST(ConverterServer, ServesDocumentsOneFreshChildEachUntilOneCrashes) {
    const std::string first = Probe("none"), second = Probe("none");
    ASSERT_FALSE(ServerOf(first).empty());
    EXPECT_EQ(ServerOf(first), ServerOf(second));
    EXPECT_NE(ServerOf(first), std::to_string(::getpid()));
    // Each document its own process: the first child has gone.
    EXPECT_NE(Field("\n" + first, "Pid"), Field("\n" + second, "Pid"));
    // A crash retires the server: its siblings would share the layout.
    EXPECT_THROW(Probe("crash"), sb::ConverterError);
    const std::string after = Probe("none");
    EXPECT_NE(ServerOf(after), ServerOf(first));
    EXPECT_NE(after.find("open refused"), std::string::npos);
}

TEST(ConverterServer, ConvertsDocumentsSideBySideAndOutlivesItsServer) {
    // A document inside a document: the outer conversion is still open.
    sb::Converter outer("probe", -1, {}, {"none"});
    const std::string inner = Probe("none");
    sb::Frame f;
    std::string text;
    while (outer.Next(f)) text += f.data + "\n";
    EXPECT_EQ(ServerOf(text), ServerOf(inner));
    EXPECT_NE(text.find("open refused"), std::string::npos);

    // A server that dies is replaced for the next document.
    const pid_t server = std::stoi(ServerOf(inner));
    ASSERT_EQ(::kill(server, SIGKILL), 0);
    ASSERT_EQ(::waitpid(server, nullptr, 0), server);
    const std::string next = Probe("none");
    EXPECT_NE(ServerOf(next), std::to_string(server));
    EXPECT_NE(next.find("open refused"), std::string::npos);
}

int WritesAPage(const char*, int out) {
    sb::WriteFrame(out, sb::kFrameBegin, "page_0");
    sb::WriteFrame(out, sb::kFrameText, "text");
    sb::WriteFrame(out, sb::kFrameEnd, {});
    return 0;
}
int RunsOutOfMemory(const char*, int) { return sb::kExitNoMemory; }

TEST(Converter, InProcessRunsTheConversionOnAThread) {
    sb::SetContainment(sb::Containment::kInProcess);
    {
        sb::Converter conv("doc", -1, {}, {}, false, {}, &WritesAPage);
        std::string got;
        sb::Frame f;
        while (conv.Next(f)) got += std::string(1, f.type) + f.data;
        EXPECT_EQ(got, "Bpage_0TtextE");
        sb::Converter oom("doc", -1, {}, {}, false, {}, &RunsOutOfMemory);
        EXPECT_THROW(while (oom.Next(f)){}, sb::ConverterError);
        // A mode without an in-process form is never run uncontained.
        EXPECT_THROW(sb::Converter("probe", -1, {}, {"none"}), sb::ConverterError);
    }
    sb::SetContainment(sb::Containment::kServer);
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
