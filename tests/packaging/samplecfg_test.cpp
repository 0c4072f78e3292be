// The sample configuration the package ships: it loads, and its logging
// section sends warnings and worse to the system log (the journal under
// systemd) and nothing below that.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "config/foldersconfigs.h"
#include "config/logging.h"
#include "support/tempdir.h"

namespace fs = std::filesystem;

TEST(SampleConfig, LoadsAndLogsWarningsToTheSystemLog) {
    const fs::path sample = fs::path(TVX_SOURCE_DIR) / "packaging" / "tarvexagent.cfg.sample";
    setenv("TARVEX_AGENT_CFG", sample.c_str(), 1);
    tvx::CfgTree cfg = {{"agent", tvx::CfgTree::object()}};
    std::vector<std::string> log;
    tvx::LoadConfigFile(cfg, "tarvexagent.cfg", log);
    unsetenv("TARVEX_AGENT_CFG");
    EXPECT_EQ(cfg["agent"]["server"], "tarvex.example.com");
    EXPECT_EQ(cfg["logging"]["syslog_addr"], "/dev/log");

    // The same settings, with the system log moved to a socket of the test
    // and the log file left out (no folders here).
    tvxtest::TempDir tmp("tvx_samplecfg");
    const fs::path sock = tmp.path() / "log.sock";
    int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock.c_str());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    timeval tv{2, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    cfg["logging"]["syslog_addr"] = sock.string();
    cfg["logging"]["file_enable"] = false;
    ASSERT_NO_THROW(tvx::logging::InitLogger(&cfg));

    const auto& lg = tvx::logging::GetLogger("sample");
    LOG_INFO(lg, "not for the system log");
    LOG_WARNING(lg, "for the system log");
    char buf[2048];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    std::string got(buf, static_cast<size_t>(n));
    EXPECT_EQ(got.rfind("<28>", 0), 0u) << got;  // daemon (3) * 8 + warning (4)
    EXPECT_NE(got.find("for the system log"), std::string::npos) << got;
    EXPECT_EQ(got.find("not for"), std::string::npos) << got;
    tvx::logging::InitLogger(nullptr);
    close(fd);
}
