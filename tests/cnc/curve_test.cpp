#include "cnc/curve.h"

#include <gtest/gtest.h>
#if !defined(_WIN32)
#include <sys/stat.h>
#endif

#include <filesystem>
#include <fstream>
#include <string>

#include "config/errors.h"
#include "support/tempdir.h"

using namespace tvx;
namespace fs = std::filesystem;

namespace {

CfgTree KeyCfg(const std::string& value, const fs::path& certs) {
    return CfgTree{{"agent", {{"server_public_key", value}}}, {"dirs", {{"certs", certs.string()}}}};
}

}  // namespace

TEST(Curve, ServerKeyFromTextOrFileAndOffWithout) {
    tvxtest::TempDir dir("curve");
    const CurvePair server = WriteCurvePairFile(dir.path() / "server.key");
    ASSERT_TRUE(IsZ85Key(server.publicKey));
    EXPECT_FALSE(IsZ85Key(server.publicKey.substr(1)));
    EXPECT_FALSE(IsZ85Key(std::string(40, '"')));  // not Z85 characters

    std::ofstream(dir.path() / "bare.pub") << "\n" << server.publicKey << "\n";
    std::ofstream(dir.path() / "cert.pub") << "# server\npublic-key = \"" << server.publicKey
                                           << "\"\n";
    for (const std::string& v : {server.publicKey, "  " + server.publicKey + " ",
                                 (dir.path() / "bare.pub").string(),
                                 (dir.path() / "cert.pub").string(),
                                 (dir.path() / "server.key").string()})
        EXPECT_EQ(ServerPublicKey(KeyCfg(v, dir.path())), server.publicKey) << v;

    EXPECT_FALSE(ServerPublicKey(CfgTree::object()));
    EXPECT_FALSE(ServerPublicKey(KeyCfg("", dir.path())));
    EXPECT_FALSE(CurveKeysFor(CfgTree{{"agent", {{"server", "x"}}}}, true));
    for (const CfgTree& bad : {KeyCfg("short", dir.path()), KeyCfg((dir.path() / "none").string(), dir.path()),
                               CfgTree{{"agent", {{"server_public_key", 42}}}}})
        EXPECT_THROW(ServerPublicKey(bad), ConfigError) << bad.dump();
}

#if !defined(_WIN32)  // POSIX mode bits
TEST(Curve, AgentPairIsMadeOnceWithOwnerOnlyRights) {
    tvxtest::TempDir dir("curve");
    const std::string serverPub = WriteCurvePairFile(dir.path() / "server.key").publicKey;
    // A job process reads the pair; only the agent makes it.
    EXPECT_THROW(CurveKeysFor(KeyCfg(serverPub, dir.path()), false), ConfigError);
    auto keys = CurveKeysFor(KeyCfg(serverPub, dir.path()), true);
    ASSERT_TRUE(keys);
    EXPECT_EQ(keys->serverPublic, serverPub);
    EXPECT_TRUE(IsZ85Key(keys->agent.publicKey));
    EXPECT_TRUE(IsZ85Key(keys->agent.secretKey));
    EXPECT_NE(keys->agent.publicKey, keys->agent.secretKey);

    const fs::path file = dir.path() / kAgentCurveKeyFile;
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto again = CurveKeysFor(KeyCfg(serverPub, dir.path()), true);
    EXPECT_EQ(again->agent.publicKey, keys->agent.publicKey);
    EXPECT_EQ(again->agent.secretKey, keys->agent.secretKey);
    EXPECT_THROW(WriteCurvePairFile(file), std::exception);  // never over an existing file

    // Open to others: the secret is refused, not used.
    ::chmod(file.c_str(), 0644);
    EXPECT_THROW(AgentCurvePair(dir.path(), true), ConfigError);
}
#endif

