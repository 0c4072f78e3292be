// The SQL Server connector's rules (catalogue filters, quoting, connection
// strings) and the discovery of instances: a scripted UDP responder on a
// loopback port answers the resolution protocol as a browser service does.
#include <gtest/gtest.h>
#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "config/plat.h"
#include "sqlscan/connectors/sqlserver/sqlserver.h"
#include "sqlscan/driver.h"
#include "sqlscan/odbc.h"
#if !defined(_WIN32)
#include "support/proc.h"
#endif
#include "support/tempdir.h"

using namespace tvx;
using namespace tvx::sqlscan;
using json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

// The scripted browser's sockets: BSD sockets here, Winsock on Windows.
#if defined(_WIN32)
using Sock = SOCKET;
using socklen_t = int;
constexpr int kCloexec = 0;
void CloseSock(Sock s) { ::closesocket(s); }
int PollSock(pollfd* p, int ms) { return ::WSAPoll(p, 1, ms); }
bool SockOk(Sock s) { return s != INVALID_SOCKET; }
const bool kWinsock = [] {
    WSADATA d;
    return ::WSAStartup(MAKEWORD(2, 2), &d) == 0;
}();
#else
using Sock = int;
constexpr int kCloexec = SOCK_CLOEXEC;
void CloseSock(Sock s) { ::close(s); }
int PollSock(pollfd* p, int ms) { return ::poll(p, 1, ms); }
bool SockOk(Sock s) { return s >= 0; }
#endif

// A SVR_RESP datagram around `body`.
std::string SvrResp(const std::string& body) {
    // The length is 16-bit little-endian and counts only the body, not these three header bytes. A
    // body of 300 bytes gives 0x2c 0x01. Above 65535 bytes the upper bits would be cut off, so
    // bodies must stay shorter than that.
    std::string d = {'\x05', static_cast<char>(body.size() & 0xff),
                     static_cast<char>((body.size() >> 8) & 0xff)};
    // `body` is joined as a std::string, so zero bytes inside it survive. The answers with
    // trailing zeros depend on this.
    return d + body;
}

// Answers every CLNT_UCAST_EX request on a free loopback port with `answer`
// (nothing when it is empty), until destroyed.
class SsrpResponder {
public:
    explicit SsrpResponder(std::string answer) : answer_(std::move(answer)) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | kCloexec, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (!SockOk(fd_) || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
            throw std::runtime_error("cannot bind a UDP port");
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { Serve(); });
    }
    ~SsrpResponder() {
        stop_ = true;
        thread_.join();
        CloseSock(fd_);
    }
    uint16_t port() const { return port_; }
    int requests() const { return requests_; }

private:
    void Serve() {
        char buf[64];
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (PollSock(&p, 50) <= 0) continue;
            sockaddr_in from{};
            socklen_t fl = sizeof from;
            const auto n =
                ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
            if (n != 1 || buf[0] != '\x03') continue;
            ++requests_;
            if (!answer_.empty())
                ::sendto(fd_, answer_.data(), static_cast<int>(answer_.size()), 0,
                         reinterpret_cast<sockaddr*>(&from), fl);
        }
    }
    std::string answer_;
    Sock fd_{};
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> requests_{0};
    std::thread thread_;
};

// A loopback TCP port with nothing listening on it.
uint16_t ClosedTcpPort() {
    Sock s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    CloseSock(s);
    return ntohs(a.sin_port);
}

// `ext` holds a JSON string, not an object: the tests take it out with get<std::string>() and,
// where they need its fields, parse that text again.
struct Rec {
    std::string path, status, reason;
    json ext;
};

// Stands in for the real output so that a test can check what was reported and in which order. The
// base is built with NoConfig, so no configuration is needed. Emit() drops the two other JSON
// arguments, and it takes no lock, so reports must come from one thread at a time.
class RecordingReporter : public PathReporter {
public:
    RecordingReporter() : PathReporter(NoConfig{}) {}
    void Emit(const std::string& path, const std::string& status, const std::string& reason,
              const json&, const json& ext, const json&) override {
        recs.push_back({path, status, reason, ext});
    }
    std::vector<Rec> recs;
};

// Discovery with the databases an instance would have listed set by the test.
class Enumerator : public HostDBEnumerator {
public:
    using HostDBEnumerator::HostDBEnumerator;
    // Fills the protected result that a login to the server would otherwise have supplied, so
    // UpdateCfg() can be tested without a server. The keys are instance names as EnumInstances()
    // returns them, for example HOST\SQLEXPRESS.
    void SetDatabases(InstanceDatabases dbs) { databases_ = std::move(dbs); }
};

// `timeoutMs` limits the wait for the browser's answer, while `loginTimeout` is separate and stays
// at 5. The host keeps its default.
DiscoverOptions At(uint16_t port, int timeoutMs = 1000) {
    DiscoverOptions o;
    o.port = port;
    o.timeout = std::chrono::milliseconds(timeoutMs);
    o.loginTimeout = 5;
    return o;
}

// Two records, each ended by an empty field (";;"). The first carries further keys after its TCP
// port, the second ends right after it, so both endings are covered.
const std::string kDefaultAndNamed =
    "ServerName;HOST;InstanceName;MSSQLSERVER;IsClustered;No;Version;15.0.2000.5;tcp;1433;"
    "np;\\\\HOST\\pipe\\sql\\query;;"
    "ServerName;HOST;InstanceName;SQLEXPRESS;IsClustered;No;Version;16.0.1000.6;tcp;"
    "49172;;";

// Linux connects through FreeTDS; Windows names {SQL Server}, which Wine has not.
bool FreeTdsInstalled() {
    if (plat::WINDOWS) return false;
    for (const auto& d : odbc::InstalledDrivers())
        if (d == "FreeTDS") return true;
    return false;
}

// CI installs FreeTDS on Linux; Windows has no such driver to install.
bool FreeTdsRequired() { return !plat::WINDOWS && getenv("CI"); }

}  // namespace

// ---- Resolution protocol answers ---------------------------------------------------------

TEST(SqlServerSsrp, ParsesSeveralInstancesOfOneAnswer) {
    const auto got = ParseSsrpResponse(SvrResp(kDefaultAndNamed));
    // ASSERT rather than EXPECT, because the lines below index both elements and must not run on a
    // shorter vector.
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].serverName, "HOST");
    EXPECT_EQ(got[0].instanceName, "MSSQLSERVER");
    EXPECT_EQ(got[0].tcpPort, 1433);
    EXPECT_EQ(got[0].version, "15.0.2000.5");
    EXPECT_EQ(got[1].instanceName, "SQLEXPRESS");
    EXPECT_EQ(got[1].tcpPort, 49172);
}

TEST(SqlServerSsrp, HostileAnswersFailCleanlyOrDropTheBadRecord) {
    // Whole answers that are not a server response.
    for (const std::string& bad : {std::string(), std::string("\x05\x10", 2),
                                   std::string("\x04\x02\x00;;", 5),
                                   SvrResp("ServerName;H;;").substr(0, 8)})
        EXPECT_THROW(ParseSsrpResponse(bad), SsrpError) << json(bad).dump();

    // `instances` is the number of records that must survive parsing. A body with a bad record is
    // not an error for the whole answer, unlike the datagrams above, which throw.
    struct Case {
        const char* what;
        std::string body;
        size_t instances;
    };
    // A record needs both names, and the names must be acceptable ones. A record whose text ends
    // before ";;" is dropped whole: "tcp;14" must not become an instance with port 14, since the
    // digits may be incomplete. The last case gives its length, 34, because the string would
    // otherwise end at the first zero byte: 32 characters of text plus two zeros.
    const Case cases[] = {
        {"no instance name", "ServerName;HOST;tcp;1433;;", 0},
        {"no server name", "InstanceName;SQLEXPRESS;tcp;1433;;", 0},
        {"non-ASCII name", "ServerName;H\xc3\xb6ST;InstanceName;MSSQLSERVER;;", 0},
        {"name that would add a keyword", "ServerName;H;InstanceName;X}=1;;", 0},
        {"over-long name", "ServerName;" + std::string(300, 'A') + ";InstanceName;I;;", 0},
        {"record cut short", "ServerName;HOST;InstanceName;SQLEXPRESS;tcp;14", 0},
        {"key without value", "ServerName;HOST;InstanceName;SQLEXPRESS;tcp", 0},
        {"bad record, then a good one",
         "ServerName;HOST;;ServerName;HOST;InstanceName;B;tcp;1500;;", 1},
        {"no keys at all", ";;;;;;", 0},
        {"trailing zero bytes", std::string("ServerName;HOST;InstanceName;A;;\0\0", 34), 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ParseSsrpResponse(SvrResp(c.body)).size(), c.instances) << c.what;

    // Ports that are no ports are dropped, the instance kept.
    for (const char* port : {"0", "65536", "14x3", "-1", "123456"}) {
        // 65536 is the first number beyond the 16-bit range, and 14x3 shows that the digits in
        // front of other characters are not taken as a port. The result is an instance with an
        // empty `tcpPort`, not one with port 0.
        auto got = ParseSsrpResponse(
            SvrResp(std::string("ServerName;HOST;InstanceName;A;tcp;") + port + ";;"));
        ASSERT_EQ(got.size(), 1u);
        EXPECT_FALSE(got[0].tcpPort) << port;
    }
    // Bytes after the announced length are not read.
    auto got = ParseSsrpResponse(SvrResp("ServerName;HOST;InstanceName;A;;") + "garbage;;");
    EXPECT_EQ(got.size(), 1u);
}

// ---- Discovery over the network ----------------------------------------------------------

TEST(SqlServerDiscovery, DefaultAndNamedInstancesFromTheBrowser) {
    SsrpResponder browser(SvrResp(kDefaultAndNamed));
    RecordingReporter rep;
    HostDBEnumerator dbe(CfgTree::object(), nullptr, &rep, At(browser.port()));
    // The default instance, MSSQLSERVER, is addressed by the bare server name, and a named one as
    // server, backslash, instance. The order is that of the answer.
    EXPECT_EQ(dbe.EnumInstances(), (std::vector<std::string>{"HOST", "HOST\\SQLEXPRESS"}));
    // One request is enough for both instances, and a successful search reports nothing by itself.
    EXPECT_EQ(browser.requests(), 1);
    EXPECT_TRUE(rep.recs.empty());
}

TEST(SqlServerDiscovery, NoAnswerOrBadAnswerGivesNoInstances) {
    // An empty `answer` and no `answer` are different cases: with the first a responder receives
    // the request and stays silent, with the second the port is closed.
    struct Case {
        const char* what;
        std::optional<std::string> answer;  // none: nothing bound on the port
        bool ssrpError;
    };
    // Only the last two cases are protocol errors. The final one announces 0xffff, that is 65535
    // bytes, but just two follow. A silent browser or a closed port is the ordinary state of a
    // computer without SQL Server.
    const Case cases[] = {
        {"browser silent", std::string(), false},
        {"port closed", std::nullopt, false},
        {"not a server response", std::string("\x07garbage"), true},
        {"length beyond the datagram", std::string("\x05\xff\xff;;", 5), true},
    };
    for (const auto& c : cases) {
        // Built in place with emplace(), as the responder can be neither copied nor moved. It
        // lives until the end of the round, so it still listens while the enumerator asks.
        std::optional<SsrpResponder> browser;
        uint16_t port = 0;
        if (c.answer) {
            browser.emplace(*c.answer);
            port = browser->port();
        } else {
            // This responder only serves to find a free port. It is destroyed at the end of the
            // block, which leaves the port unbound before the discovery starts.
            SsrpResponder gone("");
            port = gone.port();
        }
        RecordingReporter rep;
        std::vector<std::string> progress;
        HostDBEnumerator dbe(
            CfgTree::object(), [&](const std::string& p) { progress.push_back(p); }, &rep,
            At(port, 300));
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_TRUE(dbe.EnumInstances().empty()) << c.what;
        // The wait is set to 300 ms, so two seconds leaves room for a slow machine and still
        // catches a search that ignores its timeout.
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2)) << c.what;
        ASSERT_EQ(rep.recs.size(), 1u) << c.what;
        EXPECT_EQ(rep.recs[0].status, "NoInstances");
        EXPECT_EQ(rep.recs[0].reason, "No MS SQL instances found");
        // All four cases give the same status and reason. Only a malformed answer adds an "ssrp"
        // entry to the extra data, which is how a broken browser can be told from an absent one.
        EXPECT_EQ(rep.recs[0].ext.get<std::string>().find("ssrp") != std::string::npos,
                  c.ssrpError)
            << c.what;
        // Nothing to list, nothing to read.
        EXPECT_TRUE(dbe.EnumReadOnly().empty());
        EXPECT_TRUE(progress.empty());
    }
}

TEST(SqlServerDiscovery, UnreachableInstancesAreReportedAndSkipped) {
    if (!FreeTdsInstalled()) {
        if (FreeTdsRequired()) FAIL() << "the FreeTDS ODBC driver (tdsodbc) is not installed";
        GTEST_SKIP() << "the FreeTDS ODBC driver (tdsodbc) is not installed";
    }
    // One instance announces a port where nothing listens, one announces none.
    const uint16_t closed = ClosedTcpPort();
    SsrpResponder browser(SvrResp("ServerName;HOST;InstanceName;SQLEXPRESS;tcp;" +
                                  std::to_string(closed) +
                                  ";;ServerName;HOST;InstanceName;PIPESONLY;np;\\\\HOST\\x;;"));
    RecordingReporter rep;
    std::vector<std::string> progress;
    HostDBEnumerator dbe(
        CfgTree::object(), [&](const std::string& p) { progress.push_back(p); }, &rep,
        At(browser.port()));
    EXPECT_TRUE(dbe.EnumReadOnly().empty());
    ASSERT_EQ(rep.recs.size(), 4u);
    EXPECT_EQ(rep.recs[0].path, "MSSQL:HOST\\SQLEXPRESS");
    EXPECT_EQ(rep.recs[0].status, "instance");
    EXPECT_EQ(rep.recs[0].reason, "MS SQL Instance found");
    EXPECT_EQ(rep.recs[1].path, "HOST\\SQLEXPRESS");
    EXPECT_EQ(rep.recs[1].status, "ConnectError");
    EXPECT_FALSE(rep.recs[1].reason.empty());
    EXPECT_TRUE(json::parse(rep.recs[1].ext.get<std::string>()).contains("tb"));
    EXPECT_EQ(rep.recs[2].path, "MSSQL:HOST\\PIPESONLY");
    EXPECT_EQ(rep.recs[3].status, "ConnectError");
    EXPECT_NE(rep.recs[3].reason.find("no TCP port"), std::string::npos) << rep.recs[3].reason;
    EXPECT_EQ(progress, (std::vector<std::string>{"Checking instance HOST\\SQLEXPRESS",
                                                  "Checking instance HOST\\PIPESONLY"}));
}

TEST(SqlServerDiscovery, OptionsFromConfigKeepTheHostPlain) {
    // Builds a whole configuration around one host, so each call checks the parsing afresh. The
    // timeout is given in seconds and may be a fraction: 0.25 becomes 250 ms.
    auto opts = [](json host) {
        return DiscoverOptions::FromConfig(
            {{"sql_scanner", {{"discover_host", host}, {"discover_port", 14330},
                              {"discover_timeout", 0.25}}}});
    };
    EXPECT_EQ(opts("db-1.example.org").host, "db-1.example.org");
    EXPECT_EQ(opts("::1").host, "::1");
    EXPECT_EQ(opts("10.0.0.5").port, 14330);
    EXPECT_EQ(opts("10.0.0.5").timeout, std::chrono::milliseconds(250));
    // A host that would add a keyword to the instances' connection strings.
    for (const char* bad : {"db;UID=sa", "db}", "", "d b"}) EXPECT_EQ(opts(bad).host, "127.0.0.1");
}

// ---- The auto configuration file ---------------------------------------------------------

class AutoConfig : public ::testing::Test {
protected:
    // Must be declared before `file` and `cfg`: members are initialised in the order of
    // declaration, and both take their paths from it.
    tvxtest::TempDir dir{"autocfg"};
    fs::path file = dir.path() / "auto_databases.cfg";
    CfgTree cfg = {{"dirs", {{"data", dir.path().string()}}}};

    // Binary mode keeps every byte, as the format test compares the text exactly. A missing file
    // gives an empty string.
    std::string Read() {
        std::ifstream in(file, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), {});
    }
    // Discovers HOST\SQLEXPRESS (port 1433) with the given databases and writes.
    std::vector<std::string> Discover(const std::vector<std::string>& dbs) {
        // The steps depend on each other: EnumInstances() learns the instance from the browser,
        // SetDatabases() then names its databases, and UpdateCfg() combines the two into entries.
        // The name set here must be the one the answer yields.
        SsrpResponder browser(
            SvrResp("ServerName;HOST;InstanceName;SQLEXPRESS;Version;16.0;tcp;1433;;"));
        RecordingReporter rep;
        Enumerator dbe(cfg, nullptr, &rep, At(browser.port()));
        dbe.EnumInstances();
        dbe.SetDatabases({{"HOST\\SQLEXPRESS", dbs}});
        auto names = dbe.UpdateCfg();
        // Copied out because the reporter ends with this function, while the tests check the
        // reports afterwards.
        recs = rep.recs;
        return names;
    }
    std::vector<Rec> recs;
};

TEST_F(AutoConfig, WritesTheExactFormat) {
    const auto names = Discover({"shop", "caf\xc3\xa9"});
    EXPECT_EQ(names, (std::vector<std::string>{"MSSQL:HOST\\SQLEXPRESS:shop",
                                               "MSSQL:HOST\\SQLEXPRESS:caf\xc3\xa9"}));
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0].path, "MSSQL:HOST\\SQLEXPRESS:shop");
    EXPECT_EQ(recs[0].status, "database");
    EXPECT_EQ(recs[0].reason, "Database found");
    const std::string cs =
        plat::WINDOWS ? "DRIVER={SQL Server};SERVER=HOST\\SQLEXPRESS;Network Library=DBMSSOCN;"
                        "Trusted_Connection=yes;DATABASE="
                      : "DRIVER={FreeTDS};SERVER=127.0.0.1;PORT=1433;Trusted_Connection=yes;"
                        "ClientCharset=UTF-8;DATABASE=";
    // As the file writes it (a backslash doubled).
    const std::string csText = json(cs).dump().substr(1, json(cs).dump().size() - 2);
    EXPECT_EQ(Read(),
              "{\n"
              "    \"MSSQL:HOST\\\\SQLEXPRESS:caf\\u00e9\": {\n"
              "        \"connect\": {},\n"
              "        \"connection_string\": \"" +
                  csText +
                  "caf\\u00e9\",\n"
                  "        \"dbtype\": \"sqlserver\"\n"
                  "    },\n"
                  "    \"MSSQL:HOST\\\\SQLEXPRESS:shop\": {\n"
                  "        \"connect\": {},\n"
                  "        \"connection_string\": \"" +
                  csText +
                  "shop\",\n"
                  "        \"dbtype\": \"sqlserver\"\n"
                  "    }\n"
                  "}");
#if !defined(_WIN32)
    struct stat st {};
    ASSERT_EQ(::lstat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
#endif
    // The driver takes exactly these entries.
    const json back = ReadAutoConfig(cfg);
    EXPECT_EQ(back["MSSQL:HOST\\SQLEXPRESS:shop"]["connection_string"], cs + "shop");
}

TEST_F(AutoConfig, KeepsOldEntriesAndReplacesRediscoveredOnes) {
    // In the raw string the two backslashes are JSON's escape for one, so this key equals the name
    // the discovery produces. A differing key would leave the old entry beside the new one, and
    // the count below would be 3.
    std::ofstream(file) << R"({"mine": {"dbtype": "sqlite", "connect": {"filename": "/x.db"}},
        "MSSQL:HOST\\SQLEXPRESS:shop": {"dbtype": "sqlserver", "connection_string": "old"}})";
    Discover({"shop"});
    const json j = json::parse(Read());
    EXPECT_EQ(j.size(), 2u);
    EXPECT_EQ(j["mine"]["connect"]["filename"], "/x.db");
    EXPECT_NE(j["MSSQL:HOST\\SQLEXPRESS:shop"]["connection_string"], "old");
    // The old entry had no "connect" at all. Its presence shows that the entry is replaced as a
    // whole and not merged field by field.
    EXPECT_EQ(j["MSSQL:HOST\\SQLEXPRESS:shop"]["connect"], json::object());
}

TEST_F(AutoConfig, UnreadableFileIsReplacedAndLinksAreNotFollowed) {
    const fs::path elsewhere = dir.path() / "elsewhere.cfg";
    std::ofstream(elsewhere) << R"({"theirs": {}})";
    for (const char* kind : {"garbage", "array", "link"}) {
        fs::remove(file);
        if (std::string(kind) == "garbage") std::ofstream(file) << "{not json";
        if (std::string(kind) == "array") std::ofstream(file) << "[1, 2]";
        if (std::string(kind) == "link") {
            std::error_code ec;
            fs::create_symlink(elsewhere, file, ec);
            if (ec) continue;  // Wine's account may make no links
        }
        Discover({"shop"});
        EXPECT_FALSE(fs::is_symlink(file)) << kind;
        const json j = json::parse(Read());
        EXPECT_EQ(j.size(), 1u) << kind;
        EXPECT_TRUE(j.contains("MSSQL:HOST\\SQLEXPRESS:shop")) << kind;
    }
    std::ifstream in(elsewhere);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), R"({"theirs": {}})");
}

// ---- Connector rules ---------------------------------------------------------------------

TEST(SqlServerRules, ScanQueryQuotesEveryNameWithBrackets) {
    using mssql::ScanQuery;
    // The key columns come before the value columns in the SELECT list. A limit of 100 gives TOP
    // 100, while 0 and -1 both mean no limit and leave TOP out.
    EXPECT_EQ(ScanQuery({"dbo", "orders"}, {"id", "ref"}, {"card"}, 100),
              "SELECT TOP 100 [id], [ref], [card] FROM [dbo].[orders]");
    EXPECT_EQ(ScanQuery({"dbo", "orders"}, {}, {"card"}, 0), "SELECT [card] FROM [dbo].[orders]");
    // An empty schema drops its dot too; [].[t] would not be a valid name.
    EXPECT_EQ(ScanQuery({"", "t"}, {}, {"v"}, -1), "SELECT [v] FROM [t]");
    // A closing bracket is doubled wherever it is; an opening one needs nothing.
    EXPECT_EQ(ScanQuery({"we]ird", "a]b];drop table x;--"}, {"k]"}, {"[v]"}, 5),
              "SELECT TOP 5 [k]]], [[v]]] FROM [we]]ird].[a]]b]];drop table x;--]");
    // Each of the two brackets is doubled, giving four, and the enclosing pair makes six
    // characters in all.
    EXPECT_EQ(mssql::Bracket("]]"), "[]]]]]");
}

TEST(SqlServerRules, TableSkipRules) {
    struct Case {
        const char *schema, *table, *type;
        bool denyViews;
        const char* reason;  // "" = listed
    };
    // The comparison is case-sensitive: A_log is skipped but a_log is listed, and SYS is not taken
    // for sys. `denyViews` changes the result for views and also the wording for other types, as
    // the two "trace_xe" rows show.
    const Case cases[] = {
        {"dbo", "A_log", "TABLE", true, "A_ AA_ table"},
        {"dbo", "AA_log", "TABLE", true, "A_ AA_ table"},
        {"dbo", "a_log", "TABLE", true, ""},
        {"dbo", "aa_log", "TABLE", true, ""},
        {"sys", "objects", "TABLE", true, "sys schema"},
        {"SYS", "objects", "TABLE", true, ""},
        {"INFORMATION_SCHEMA", "COLUMNS", "VIEW", false, "INFORMATION_SCHEMA schema"},
        {"dbo", "v_orders", "VIEW", true, "not TABLE (VIEW disallowed)"},
        {"dbo", "v_orders", "VIEW", false, ""},
        {"dbo", "trace_xe", "SYSTEM TABLE", false, "not TABLE or VIEW"},
        {"dbo", "trace_xe", "SYSTEM TABLE", true, "not TABLE (VIEW disallowed)"},
    };
    for (const auto& c : cases) {
        auto skip = mssql::TableSkip(c.schema, c.table, c.type, c.denyViews);
        EXPECT_EQ(skip ? skip->reason : "", c.reason) << c.schema << "." << c.table;
        // Only the skips due to the type carry extra data, namely the type itself. rfind() with
        // position 0 tests whether the reason starts with that text.
        if (skip && std::string(c.reason).rfind("not TABLE", 0) == 0) {
            EXPECT_EQ(json::parse(skip->ext), json({{"typ", c.type}}));
        }
    }
}

TEST(SqlServerRules, ValueColumnFilter) {
    struct Case {
        const char* what;
        const char* type;
        std::optional<int64_t> chars, precision;
        bool scanned;
    };
    // The limit lies between 12 and 13 characters: shorter columns are not read. -1 is the
    // catalogue's length for (max) types and counts as unlimited, 0 as not given. Numbers are
    // judged by precision, so bigint with 19 digits passes and int with 10 doesn't. Binary and
    // date types are refused whatever their length, and the type name is compared without regard
    // to case.
    const Case cases[] = {
        {"varchar(max)", "varchar", -1, std::nullopt, true},
        {"varchar(12)", "varchar", 12, std::nullopt, false},
        {"varchar(13)", "varchar", 13, std::nullopt, true},
        {"nvarchar(4000)", "nvarchar", 4000, std::nullopt, true},
        {"decimal(18,0)", "decimal", std::nullopt, 18, true},
        {"numeric(12,0)", "numeric", std::nullopt, 12, false},
        {"bigint", "bigint", std::nullopt, 19, true},
        {"int", "int", std::nullopt, 10, false},
        {"int, no precision given", "int", std::nullopt, std::nullopt, false},
        {"varbinary(max)", "varbinary", -1, std::nullopt, false},
        {"datetime2", "datetime2", std::nullopt, std::nullopt, false},
        {"DATETIME upper case", "DATETIME", std::nullopt, std::nullopt, false},
        {"text", "text", 2147483647, std::nullopt, true},
        {"zero length means not set", "xml", 0, std::nullopt, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(mssql::ValueColumn(c.type, c.chars, c.precision), c.scanned) << c.what;
}

namespace {

// Rows of a catalogue result, as a cursor.
class RowsCursor : public Cursor {
public:
    // Takes complete rows, where an empty optional stands for SQL NULL.
    explicit RowsCursor(std::vector<std::vector<std::optional<std::string>>> rows)
        : rows_(std::move(rows)) {}
    // The statement is ignored: the cursor only goes back to before the first row, so the same
    // rows can be read again.
    void Execute(const std::string&) override { at_ = -1; }
    // `at_` starts at -1, so the first call moves to row 0. The size is cast to int because
    // comparing -1 or any other signed index with an unsigned size invites conversion errors.
    bool Next() override { return ++at_ < static_cast<int>(rows_.size()); }
    // Takes the width of the first row, so it needs at least one row; at() throws on an empty
    // result.
    int ColumnCount() const override { return static_cast<int>(rows_.at(0).size()); }
    // Returns false for NULL and leaves `out` alone. The view points into `rows_`, so it is valid
    // as long as the cursor is. Calling this before Next() throws, because -1 becomes a huge
    // index.
    bool ColumnText(int i, std::string_view& out) override {
        const auto& v = rows_.at(static_cast<size_t>(at_)).at(static_cast<size_t>(i));
        if (!v) return false;
        out = *v;
        return true;
    }

private:
    std::vector<std::vector<std::optional<std::string>>> rows_;
    int at_ = -1;
};

struct Seen {
    std::vector<std::string> progress;
    std::vector<Rec> recs;
    bool stop = false;
    int stopAfter = -1;
    Facilities fac;
    Seen() {
        fac.progressFn = [this](const std::string& s) { progress.push_back(s); };
        fac.reportTable = [this](const std::string& t, const std::string& s, const std::string& r,
                                 std::optional<int64_t>, const std::string& e) {
            recs.push_back({t, s, r, e});
            if (stopAfter >= 0 && static_cast<int>(recs.size()) >= stopAfter) stop = true;
        };
        fac.stopIsSet = [this] { return stop; };
    }
};

using Row = std::vector<std::optional<std::string>>;

// The five columns of an ODBC table listing: catalogue, schema, name, type, remarks. A null
// `schema` is turned into an empty optional explicitly, since a std::string must not be built from
// a null pointer.
Row TableRow(const char* schema, const char* table, const char* type = "TABLE") {
    return {"shop", schema ? std::optional<std::string>(schema) : std::nullopt, table, type,
            std::nullopt};
}

}  // namespace

TEST(SqlServerRules, TableListingCutoffAndStop) {
    std::vector<Row> rows = {TableRow("dbo", "A_log"),       TableRow("dbo", "orders"),
                             TableRow("sys", "objects"),     TableRow(nullptr, "loose"),
                             TableRow("dbo", "v", "VIEW"),   TableRow("dbo", "late"),
                             TableRow("dbo", "later")};
    {
        RowsCursor cur(rows);
        Seen s;
        std::vector<std::pair<std::string, mssql::TableRef>> refs;
        // The cut-off of 5 ends the listing after the view "v", so "late" and "later" are not
        // reached. Of the five rows read, A_log, sys.objects and the view are skipped, which
        // leaves two names.
        auto got = mssql::ListTables(cur, json{{"tables_testing_cutoff", 5}}, s.fac, &refs);
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, (std::vector<std::string>{"dbo.orders", "loose"}));
        // `refs` runs parallel to the returned names and keeps schema and table apart. A NULL
        // schema becomes an empty string there, and the listed name is then just the table.
        EXPECT_EQ(refs[1].second.schema, "");
        EXPECT_EQ(s.progress.back(), "Tables truncated at table cutoff 5 for testing!");
        int found = 0;
        // Every row read is first reported as "tablefound", also when a skip report follows. That
        // is why the first skip, for dbo.A_log, is the second record.
        for (const auto& r : s.recs) found += r.status == "tablefound";
        EXPECT_EQ(found, 5) << "skipped rows count toward the cut-off";
        EXPECT_EQ(s.recs[1].path, "dbo.A_log");
        EXPECT_EQ(s.recs[1].reason, "A_ AA_ table");
    }
    {
        // Views allowed with blacklist_views 0; -1 counts as 1.
        for (int bv : {0, -1}) {
            RowsCursor cur(rows);
            Seen s;
            auto got = mssql::ListTables(cur, json{{"blacklist_views", bv}}, s.fac, nullptr);
            ASSERT_TRUE(got);
            EXPECT_EQ(std::count(got->begin(), got->end(), "dbo.v"), bv == 0 ? 1 : 0) << bv;
            // Seven rows, less A_log and sys.objects, make five. Without views it is four.
            EXPECT_EQ(got->size(), bv == 0 ? 5u : 4u);
        }
    }
    {
        RowsCursor cur(rows);
        Seen s;
        // The first table alone makes two reports, found and skipped, so the stop falls early in
        // the list. A stopped listing gives no value at all, so a partial list can't be mistaken
        // for a complete one.
        s.stopAfter = 2;
        EXPECT_FALSE(mssql::ListTables(cur, json::object(), s.fac, nullptr));
    }
}

TEST(SqlServerRules, ColumnMapOfListedTables) {
    // TABLE_CATALOG, TABLE_SCHEMA, TABLE_NAME, COLUMN_NAME, ORDINAL_POSITION,
    // COLUMN_DEFAULT, IS_NULLABLE, DATA_TYPE, CHARACTER_MAXIMUM_LENGTH,
    // CHARACTER_OCTET_LENGTH, NUMERIC_PRECISION
    auto col = [](const char* schema, const char* table, const char* name, int ord,
                  const char* type, std::optional<std::string> chars,
                  std::optional<std::string> prec) {
        return Row{"shop", schema, table, name, std::to_string(ord), std::nullopt, "YES",
                   type, chars, chars, prec};
    };
    // The rows are not in the order of their ordinals, so the map has to sort them. For
    // dbo.orders, "id" is dropped as an int and "code" as too short at 12, which leaves note (2),
    // card (3) and amount (5).
    std::vector<Row> rows = {
        col("dbo", "orders", "card", 3, "varchar", "-1", std::nullopt),
        col("dbo", "orders", "id", 1, "int", std::nullopt, "10"),
        col("dbo", "orders", "note", 2, "nvarchar", "200", std::nullopt),
        col("dbo", "orders", "code", 4, "varchar", "12", std::nullopt),
        col("dbo", "orders", "amount", 5, "decimal", std::nullopt, "18"),
        col("sales", "orders", "other", 1, "varchar", "50", std::nullopt),
        col("x", "loose", "v", 1, "text", "2147483647", std::nullopt),
        col("dbo", "unlisted", "v", 1, "text", "2147483647", std::nullopt),
    };
    RowsCursor cur(rows);
    Seen s;
    std::map<std::string, std::string> c0, c1;
    // Both "dbo.orders" and "orders" are listed. The dbo columns go to the first; sales.orders has
    // no listed schema form, so its column falls to the bare "orders". "loose" is matched the same
    // way, and dbo.unlisted matches nothing and is left out.
    auto map = mssql::MapColumns(cur, {"dbo.orders", "loose", "orders"}, s.fac, c0, c1);
    ASSERT_TRUE(map);
    // The schema form wins over the bare name; the bare name matches otherwise.
    ASSERT_EQ(map->size(), 3u);
    EXPECT_EQ((*map)[0], (std::pair<std::string, std::vector<std::string>>{
                             "dbo.orders", {"note", "card", "amount"}}));
    EXPECT_EQ((*map)[1].first, "loose");
    EXPECT_EQ((*map)[2], (std::pair<std::string, std::vector<std::string>>{"orders", {"other"}}));
    // These two maps take the columns with ordinals 1 and 2, whatever the value filter says: "id"
    // appears here although it isn't scanned, and "note" although it is.
    EXPECT_EQ(c0["dbo.orders"], "id");
    EXPECT_EQ(c1["dbo.orders"], "note");
    EXPECT_EQ(s.progress, (std::vector<std::string>{"Enumerating COLUMNS - fetch & process",
                                                    "Enumerating COLUMNS - processing complete"}));
}

TEST(SqlServerRules, ConnectEntriesNeverAddKeywords) {
    const json base = {{"connection_string", "DRIVER={FreeTDS};SERVER=db;PORT=1433;UID=u;PWD=p"}};
    json e = base;
    // The entries are appended in key order, true is written as "yes", and "timeout" does not
    // become a keyword of the string.
    e["connect"] = {{"timeout", 5}, {"TDS_Version", "7.4"}, {"Encrypt", true}};
    EXPECT_EQ(mssql::ConnectionString(e),
              "DRIVER={FreeTDS};SERVER=db;PORT=1433;UID=u;PWD=p;Encrypt=yes;TDS_Version=7.4");
    e["connect"] = json::object();
    EXPECT_EQ(mssql::ConnectionString(e), base["connection_string"]);
    // A value must not contain a semicolon or a brace, nor a key an equals sign or a semicolon,
    // since each could start another keyword or change how the rest is read. Such entries throw
    // instead of being escaped, and so does a value that is a list.
    for (const json& bad : {json{{"APP", "x;PWD=y"}}, json{{"APP", "{x"}}, json{{"APP", "x}"}},
                            json{{"A=B", "x"}}, json{{"A;B", "x"}}, json{{"APP", json::array()}}}) {
        e["connect"] = bad;
        EXPECT_THROW(mssql::ConnectionString(e), TvxError) << bad.dump();
    }
    // With no "connection_string" there is nothing to append to, so this throws instead of
    // returning an empty string.
    EXPECT_THROW(mssql::ConnectionString(json{{"connect", json::object()}}), TvxError);
}

TEST(SqlServerRules, ConnectorLoadsWithTheFreeTdsDriver) {
    const auto* e = ModuleRegistry::Get().Find("sqlserver");
    ASSERT_TRUE(e);
    if (FreeTdsInstalled() || plat::WINDOWS) {
        EXPECT_EQ(e->status, "Ok");
        EXPECT_TRUE(e->discovery);
    } else {
        EXPECT_NE(e->status.find("tdsodbc"), std::string::npos) << e->status;
    }
    EXPECT_EQ(ModuleRegistry::Get().CheckModName("MSSQL"), "sqlserver");
}

#if !defined(_WIN32)
// Run as a job of the agent, which needs job processes (POSIX only for now).
// ---- The command line ----------------------------------------------------------------------

class DiscoverCommandLine : public ::testing::Test {
protected:
    tvxtest::TempDir dir{"dbdisc"};
    fs::path cfgFile = dir.path() / "tarvexagent.cfg";
    // The configuration below sets only the root folder, so this path also relies on the agent
    // placing its data under data in that root.
    fs::path autoFile = dir.path() / "var" / "data" / "auto_databases.cfg";

    // Must run before Cmd(), which hands this file to the agent. The port is that of the test's
    // own responder, so the agent asks it and not a real browser service.
    void WriteCfg(uint16_t port) {
        std::ofstream(cfgFile) << "[agent]\nserver = \"127.0.0.1\"\n[dirs]\nroot = \""
                               << (dir.path() / "var").string() << "\"\ntemp = \""
                               << (dir.path() / "tmp").string()
                               << "\"\n[logging]\nmaster_level = \"WARNING\"\n"
                               << "[sql_scanner]\ndiscover_port = " << port
                               << "\ndiscover_timeout = 1.0\n";
    }
    // Runs the real program in a process of its own and points it to the test's configuration
    // through the environment. `words` is taken by value because the program's path is put in
    // front.
    tvxtest::ProcResult Cmd(std::vector<std::string> words) {
        words.insert(words.begin(), TVX_AGENT_EXE);
        return tvxtest::RunProcess(words, {{"TARVEX_AGENT_CFG", cfgFile.string()}}, 60);
    }
    std::string ReadAuto() {
        std::ifstream in(autoFile, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), {});
    }
};

TEST_F(DiscoverCommandLine, ListsWithoutWritingAndWritesOnlyWithWrite) {
    if (!FreeTdsInstalled()) {
        if (FreeTdsRequired()) FAIL() << "the FreeTDS ODBC driver (tdsodbc) is not installed";
        GTEST_SKIP() << "the FreeTDS ODBC driver (tdsodbc) is not installed";
    }
    const uint16_t closed = ClosedTcpPort();
    SsrpResponder browser(SvrResp("ServerName;HOST;InstanceName;SQLEXPRESS;tcp;" +
                                  std::to_string(closed) + ";;"));
    WriteCfg(browser.port());
    // A first run creates the data folder; then an entry of an earlier discovery.
    auto r = Cmd({"dbdiscover"});
    ASSERT_TRUE(fs::is_directory(autoFile.parent_path())) << r.out;
    EXPECT_FALSE(fs::exists(autoFile)) << "no write without \"write\"";
    const std::string earlier = R"({"MSSQL:OLD:db": {"dbtype": "sqlserver", "connect": {},
        "connection_string": "DRIVER={FreeTDS};SERVER=old;PORT=1;DATABASE=db"}})";
    std::ofstream(autoFile) << earlier;

    r = Cmd({"dbdiscover"});
    EXPECT_NE(r.out.find("[ Progress     ]    Discovering local databases, engine \"sqlserver\""),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("MS SQL Instance found  :  MSSQL:HOST\\SQLEXPRESS"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("ConnectError ]"), std::string::npos);
    EXPECT_NE(r.out.find(":  HOST\\SQLEXPRESS"), std::string::npos);
    for (const char* other : {"oracle", "mysql", "postgresql", "mongo", "access", "sqlite"})
        EXPECT_NE(r.out.find(std::string("\n             - skipping ") + other + "\n"),
                  std::string::npos)
            << other;
    EXPECT_EQ(r.out.find("- skipping sqlserver"), std::string::npos);
    EXPECT_NE(r.out.find("[ Progress     ]    Discover complete"), std::string::npos);
    EXPECT_EQ(ReadAuto(), earlier);

    r = Cmd({"dbdiscover", "write"});
    EXPECT_NE(r.out.find("[ Progress     ]    Discover complete"), std::string::npos) << r.out;
    // Rewritten in the file's own format, the earlier entry kept.
    EXPECT_NE(ReadAuto(), earlier);
    EXPECT_EQ(json::parse(ReadAuto()), json::parse(earlier));
    EXPECT_NE(ReadAuto().find("\n    \"MSSQL:OLD:db\": {\n        \"connect\": {},\n"),
              std::string::npos)
        << ReadAuto();
    EXPECT_GE(browser.requests(), 3);
}

TEST_F(DiscoverCommandLine, NoInstancesOnAComputerWithoutSqlServer) {
    SsrpResponder silent("");
    WriteCfg(silent.port());
    auto r = Cmd({"dbdiscover"});
    const auto* e = ModuleRegistry::Get().Find("sqlserver");
    if (e && e->available) {
        EXPECT_NE(r.out.find("[  NoInstances ]  No MS SQL instances found"), std::string::npos)
            << r.out;
        EXPECT_EQ(r.out.find(" : MSSQL : "), std::string::npos);
    } else {
        EXPECT_NE(r.out.find("- skipping sqlserver"), std::string::npos) << r.out;
    }
    EXPECT_NE(r.out.find("[ Progress     ]    Discover complete"), std::string::npos);
}
#endif
