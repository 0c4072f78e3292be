// The collector as a real process, driven by real DEALER sockets.
#include "collector.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include "cnc/wire.h"
#include "config/jsonconv.h"
#include "jobsfile.h"
#include "panmask.h"
#include "support/wire_peer.h"
#include "textscan/hitenvelope.h"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace tvx;
using namespace std::chrono_literals;

namespace {

// An agent identifier has 32 lower-case hex digits, the shape of an MD5 digest.
const std::string kAid = "0123456789abcdef0123456789abcdef";
// A test card number. Masking keeps the first six and last four digits, so it may appear in stored
// data just as 411111******1111.
const std::string kPan = "4111111111111111";
const std::string kPass = "collector test passphrase";

// A file that cannot be opened reads as an empty string, so this can be used in failure messages
// before the log exists.
std::string ReadAll(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

void WriteFile(const fs::path& p, const std::string& s) {
    // Opening truncates, so a second call replaces the content. The stream is flushed and closed
    // on return, before a collector can be started on the file.
    std::ofstream f(p, std::ios::binary);
    f << s;
}

// Rows of a query as text cells ("NULL" for null).
std::vector<std::vector<std::string>> Query(const fs::path& db, const std::string& sql) {
    sqlite3* h = nullptr;
    std::vector<std::vector<std::string>> rows;
    if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        // SQLite can hand out a handle even when opening fails, and it must still be closed.
        sqlite3_close(h);
        ADD_FAILURE() << "cannot open " << db;
        return rows;
    }
    // The collector is another process and may hold a lock on the database, so a query waits up to
    // 5 s before it gives up.
    sqlite3_busy_timeout(h, 5000);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(h, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
        ADD_FAILURE() << sql << ": " << sqlite3_errmsg(h);
        sqlite3_close(h);
        return rows;
    }
    while (sqlite3_step(st) == SQLITE_ROW) {
        std::vector<std::string> r;
        for (int i = 0; i < sqlite3_column_count(st); ++i) {
            auto t = sqlite3_column_text(st, i);
            // The text pointer is null for an SQL NULL and is valid only until the next step, so
            // the cell is copied here.
            r.push_back(t ? reinterpret_cast<const char*>(t) : "NULL");
        }
        rows.push_back(std::move(r));
    }
    sqlite3_finalize(st);
    sqlite3_close(h);
    return rows;
}

class CollectorFixture : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and test name keep parallel runs and different tests out of each other's
        // folders.
        dir_ = fs::temp_directory_path() /
               ("tvx_collector_" + std::to_string(getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        db_ = dir_ / "results.db";
        log_ = dir_ / "collector.log";
        // The file ends in a newline but hits are sealed with the bare kPass, so the collector has
        // to strip the line end for them to open.
        WriteFile(dir_ / "pass.txt", kPass + "\n");
    }

    void TearDown() override {
        // The guard matters: kill with pid -1 would signal every process the user may signal.
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        // The folder is left in place after a failure, so the database and log can be looked at.
        if (!HasFailure())
            fs::remove_all(dir_);
        else
            std::cerr << "collector log:\n" << ReadAll(log_);
    }

    // Starts the collector on free ports and waits until it is bound.
    void Start(std::vector<std::string> extra) {
        std::vector<std::string> argv = {std::string(TVX_BIN_DIR) + "/tarvex-collector",
                                         "--db",
                                         db_.string(),
                                         "--cmd-port",
                                         heldCmd_.str(),
                                         "--hit-port",
                                         heldHit_.str(),
                                         "--ready-file",
                                         (dir_ / "ready").string()};
        argv.insert(argv.end(), extra.begin(), extra.end());
        pid_ = fork();
        if (pid_ == 0) {
            int fd = open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(fd, 1);
            dup2(fd, 2);
            std::vector<char*> a;
            for (auto& s : argv) a.push_back(s.data());
            a.push_back(nullptr);
            execv(a[0], a.data());
            _exit(127);
        }
        auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!fs::exists(dir_ / "ready")) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << ReadAll(log_);
            int st;
            ASSERT_EQ(waitpid(pid_, &st, WNOHANG), 0) << "collector ended early:\n"
                                                      << ReadAll(log_);
            std::this_thread::sleep_for(20ms);
        }
        std::istringstream ready(ReadAll(dir_ / "ready"));
        std::string line;
        while (std::getline(ready, line)) {
            if (line.rfind("cmd_port=", 0) == 0) cmdPort_ = std::stoi(line.substr(9));
            if (line.rfind("hit_port=", 0) == 0) hitPort_ = std::stoi(line.substr(9));
        }
        ASSERT_GT(cmdPort_, 0);
        ASSERT_GT(hitPort_, 0);
    }

    // Exit code of the collector, or -1 when it is still running after `timeout`.
    int WaitExit(std::chrono::milliseconds timeout) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            int st = 0;
            if (waitpid(pid_, &st, WNOHANG) == pid_) {
                // The child is reaped and its process id may be reused, so it is forgotten here
                // and TearDown will not signal it.
                pid_ = -1;
                // A death by signal is reported as the shell does, 128 plus the signal number;
                // SIGKILL (9) gives 137 and cannot be mistaken for a clean 0.
                return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            }
            std::this_thread::sleep_for(20ms);
        }
        // The child keeps running and pid_ is unchanged, so a test can check that the collector is
        // still up and call this again later.
        return -1;
    }

    zmq::socket_t Dealer(int port) {
        zmq::socket_t s(ctx_, zmq::socket_type::dealer);
        // Closing the socket may wait up to a second for unsent messages, so one sent just before
        // the end of a test still has a chance to leave.
        s.set(zmq::sockopt::linger, 1000);
        // connect returns before the connection is up; messages sent meanwhile are queued by the
        // socket.
        s.connect(TcpEndpoint("127.0.0.1", port));
        return s;
    }

    // Next message of the given type, skipping others (e.g. the collector's own PINGs).
    std::optional<std::vector<Frame>> Expect(zmq::socket_t& s, std::string_view type,
                                             int ms = 5000) {
        // One deadline covers the whole search, so a stream of other messages cannot extend it.
        // Skipped messages are gone: a test must ask for types in the order in which they arrive.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < deadline) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            // The remaining time is cut to whole milliseconds and may come out as 0, for example
            // with 0.4 ms left, so at least 1 ms is passed on.
            auto m = tvxtest::RecvWithin(s, static_cast<int>(std::max<long>(left.count(), 1)));
            if (m && !m->empty() && (*m)[0].Is(type)) return m;
        }
        return std::nullopt;
    }

    fs::path dir_, db_, log_;
    pid_t pid_ = -1;
    // The collector binds these: no other test's peer can reach it.
    tvxtest::HeldPort heldCmd_, heldHit_;
    int cmdPort_ = 0, hitPort_ = 0;
    // Destroying the context waits for its sockets to close. Those are locals of the test bodies,
    // so they are gone before the fixture is.
    zmq::context_t ctx_;
};

}  // namespace

// One agent session from start to end: replies are checked on the wire first, and the database is
// read after the collector has exited, when nothing is being written any more.
TEST_F(CollectorFixture, AnswersPingAndJobsAndRecordsProgressThenExitsWhenQuiet) {
    // J1 has times relative to now, J2 absolute ones in the typed form. Both have to reach the
    // agent as date values.
    WriteFile(dir_ / "jobs.json", R"([
        {"jid": "J1", "tmod": "dummy", "start": "now-60", "end": "now+3600", "prefs": {}},
        {"jid": "J2", "tmod": "chd_fs", "start": {"__$cls__": "DTFMT1", "val": "2024-07-25T23:43:00"},
         "end": {"__$cls__": "DTFMT1", "val": "2024-07-26T23:43:00"}, "prefs": {"a": {"b": 1}}}])");
    Start({"--jobs", (dir_ / "jobs.json").string(), "--exit-after-quiet", "1.5"});
    auto s = Dealer(cmdPort_);

    encode_and_send_multipart(s, MakePingMsg(kAid, "1765779000.123456"));
    auto pong = Expect(s, "PONG");
    ASSERT_TRUE(pong) << ReadAll(log_);
    ASSERT_EQ(pong->size(), 2u);
    // The PONG carries the PING's stamp back unchanged as text; the sender needs it to match the
    // two.
    EXPECT_EQ((*pong)[1].data, "1765779000.123456");

    encode_and_send_multipart(s, MakeWhatJobsMsg(kAid));
    auto yj = Expect(s, "YOUR_JOBS");
    ASSERT_TRUE(yj) << ReadAll(log_);
    auto parsed = ParseServerMsg(*yj);
    ASSERT_EQ(parsed.type, ServerMsgType::YourJobs);
    ASSERT_EQ(parsed.jobs.size(), 2u);
    EXPECT_EQ(parsed.jobs["J2"]["start"].get<DateTime>(), (DateTime{2024, 7, 25, 23, 43, 0}));
    EXPECT_EQ(parsed.jobs["J2"]["prefs"]["a"]["b"], 1);
    // The relative window became a real one around now.
    auto start = parsed.jobs["J1"]["start"].get<DateTime>().ToTimePoint();
    auto end = parsed.jobs["J1"]["end"].get<DateTime>().ToTimePoint();
    auto now = std::chrono::system_clock::now();
    EXPECT_LT(start, now);
    // The job ends 3600 s after the file was read. Asking for more than 3000 s leaves ten minutes
    // for a slow machine.
    EXPECT_GT(end, now + 3000s);

    encode_and_send_multipart(
        s, MakeAgentInfoMsg(kAid, json{{"agent", {{"aID", kAid}, {"name", "box1"}}}}));
    encode_and_send_multipart(
        s, MakeJobProgressMsg(
               kAid, "J1", json{{"pstate", "RUNNING"}, {"oprog", 42.5}, {"ext", json{{"k", 1}}}}));
    encode_and_send_multipart(
        s, MakeJobMessageMsg(kAid, JobMessage{"J1", "hello", msglvl::WARN, "rperr", "x\ny"}));
    // The frames are built by hand, since an unknown type has no Make function.
    encode_and_send_multipart(s, {kAid, "BOGUS"});

    // The collector leaves by itself after 1.5 s without traffic, with exit code 0.
    EXPECT_EQ(WaitExit(10s), 0) << ReadAll(log_);
    auto prog = Query(db_, "SELECT aid, jid, pstate, oprog, ext FROM job_progress");
    ASSERT_EQ(prog.size(), 1u);
    // Cells are compared as text: the number 42.5 comes back as written, and the nested ext object
    // is stored as JSON text with a blank after the colon.
    EXPECT_EQ(prog[0], (std::vector<std::string>{kAid, "J1", "RUNNING", "42.5", R"({"k": 1})"}));
    // at() throws when the query gave no row, which fails the test cleanly; indexing would be
    // undefined.
    EXPECT_EQ(Query(db_, "SELECT pstate FROM job_state WHERE jid='J1'").at(0).at(0), "RUNNING");
    auto msgs = Query(db_, "SELECT jid, lvl, mkey, txt, ext FROM job_messages");
    ASSERT_EQ(msgs.size(), 1u);
    // The level is stored as its number, so WARN reads as 4, and the line break inside ext must
    // survive.
    EXPECT_EQ(msgs[0], (std::vector<std::string>{"J1", "4", "rperr", "hello", "x\ny"}));
    auto agents = Query(db_, "SELECT aid, name FROM agents");
    ASSERT_EQ(agents.size(), 1u);
    EXPECT_EQ(agents[0][1], "box1");
    auto journal = Query(db_, "SELECT type, error FROM messages WHERE channel='cmd' ORDER BY id");
    // The six messages sent above, in order of arrival. The one of unknown type is journalled too,
    // as the last row, with the reason in its error column.
    ASSERT_EQ(journal.size(), 6u);
    EXPECT_EQ(journal[0][0], "PING");
    EXPECT_EQ(journal[5], (std::vector<std::string>{"BOGUS", "unknown message type"}));
    std::string log = ReadAll(log_);
    EXPECT_NE(log.find("PING 1765779000.123456 -> PONG"), std::string::npos) << log;
    EXPECT_NE(log.find("nothing received for 1.5 s"), std::string::npos) << log;
}

// The exit condition counts the jobs of the jobs file. J1 is done early and J9 is not in the file,
// so J2 alone keeps the collector up; STARTFAIL is as final as DONE.
TEST_F(CollectorFixture, ExitsWhenEveryJobOfTheJobsFileIsFinal) {
    WriteFile(
        dir_ / "jobs.json",
        R"({"J1": {"jid": "J1", "tmod": "dummy", "prefs": {}}, "J2": {"jid": "J2", "tmod": "dummy", "prefs": {}}})");
    Start({"--jobs", (dir_ / "jobs.json").string(), "--exit-when-jobs-done"});
    auto s = Dealer(cmdPort_);
    encode_and_send_multipart(s, MakeJobProgressMsg(kAid, "J1", json{{"pstate", "DONE"}}));
    encode_and_send_multipart(s, MakeJobProgressMsg(kAid, "J2", json{{"pstate", "RUNNING"}}));
    encode_and_send_multipart(
        s, MakeJobProgressMsg(kAid, "J9", json{{"pstate", "DONE"}}));  // not ours
    // Here -1 is the wanted result: 1.5 s later the collector must still be running, since J2 is
    // RUNNING.
    EXPECT_EQ(WaitExit(1500ms), -1) << "exited with J2 still running:\n" << ReadAll(log_);
    encode_and_send_multipart(s, MakeJobProgressMsg(kAid, "J2", json{{"pstate", "STARTFAIL"}}));
    // Path records may still arrive after the last final state: they are kept.
    std::this_thread::sleep_for(1s);
    // This socket connects a full second after the last final state. The record must still be
    // stored, so the collector has to stay open for a while after its exit condition is met.
    auto h = Dealer(hitPort_);
    encode_and_send_multipart(h, MakePathRecordMsg(json{{"path", "/late"}, {"status", "Scanned"}}));
    EXPECT_EQ(WaitExit(10s), 0) << ReadAll(log_);
    EXPECT_EQ(Query(db_, "SELECT path FROM paths"),
              (std::vector<std::vector<std::string>>{{"/late"}}));
    // J9 has a row as well: states of unlisted jobs are recorded, they just do not count for the
    // exit.
    auto states = Query(db_, "SELECT jid, pstate FROM job_state ORDER BY jid");
    EXPECT_EQ(states, (std::vector<std::vector<std::string>>{
                          {"J1", "DONE"}, {"J2", "STARTFAIL"}, {"J9", "DONE"}}));
}

TEST_F(CollectorFixture, SilentServerPingsButNeverPongs) {
    Start({"--no-pong", "--ping-interval", "0.3", "--exit-after-quiet", "30"});
    auto s = Dealer(cmdPort_);
    encode_and_send_multipart(s, MakePingMsg(kAid, "1.5"));
    // This wait also reads and drops the PINGs that arrive during its 1.2 s. With one every 0.3 s,
    // the next Expect still finds a later one.
    EXPECT_FALSE(Expect(s, "PONG", 1200)) << "a --no-pong collector answered";
    // It still pings the agent it has seen, and takes the PONG.
    auto ping = Expect(s, "PING", 5000);
    ASSERT_TRUE(ping) << ReadAll(log_);
    ASSERT_EQ(ping->size(), 2u);
    // The stamp is sent back as received, because the collector logs it with the time the answer
    // took.
    encode_and_send_multipart(s, MakePongMsg(kAid, (*ping)[1].data));
    auto deadline = std::chrono::steady_clock::now() + 5s;
    // A PONG gets no reply on the wire, so its arrival can be seen just in the log, which is
    // polled for up to 5 s.
    while (ReadAll(log_).find("PONG " + (*ping)[1].data + " (after") == std::string::npos) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << ReadAll(log_);
        std::this_thread::sleep_for(50ms);
    }
    // SIGTERM must lead to an orderly exit with code 0. If the signal killed the process outright,
    // WaitExit would return 143 (128 + 15).
    kill(pid_, SIGTERM);
    EXPECT_EQ(WaitExit(5s), 0);
}

// Covers the two ways to make the collector send commands: a timer given on the command line and
// lines written to a control file while it runs.
TEST_F(CollectorFixture, SendsAbortAndInfoRequestsOnCommand) {
    fs::path ctl = dir_ / "control";
    Start({"--control", ctl.string(), "--abort-after", "J2:0.2", "--exit-after-quiet", "30"});
    auto s = Dealer(cmdPort_);
    // This request makes the agent known to the collector, which needs an agent to send the abort
    // to. Even without a jobs file the answer is a YOUR_JOBS message.
    encode_and_send_multipart(s, MakeWhatJobsMsg(kAid));
    ASSERT_TRUE(Expect(s, "YOUR_JOBS")) << ReadAll(log_);
    // The timed abort waits for an agent, then goes out once.
    auto timed = Expect(s, "ABORT_JOB");
    ASSERT_TRUE(timed) << ReadAll(log_);
    EXPECT_EQ(ParseServerMsg(*timed).arg, "J2");

    // The control file does not exist when the collector starts and is picked up once written. Its
    // lines are carried out in order, so the ABORT_JOB is expected before the REQ_AGENT_INFO.
    WriteFile(ctl, "abort J1\nreqinfo\n");
    auto abort = Expect(s, "ABORT_JOB");
    ASSERT_TRUE(abort) << ReadAll(log_);
    EXPECT_EQ(ParseServerMsg(*abort).arg, "J1");
    auto req = Expect(s, "REQ_AGENT_INFO");
    ASSERT_TRUE(req) << ReadAll(log_);
    EXPECT_EQ(req->size(), 1u);
    {
        // The lines are appended, so the two earlier commands stay in the file and must not be
        // carried out again.
        std::ofstream f(ctl, std::ios::app);
        f << "abort J3 ffffffffffffffffffffffffffffffff\nquit\n";  // unknown agent: nothing sent
    }
    EXPECT_EQ(WaitExit(5s), 0) << ReadAll(log_);
    // Messages already delivered can still be read after the collector has gone. None may be left:
    // no abort for J3, no repeated J1 and no second timed abort for J2.
    EXPECT_FALSE(Expect(s, "ABORT_JOB", 300));
    EXPECT_NE(ReadAll(log_).find("has not been seen"), std::string::npos);
}

// A job process speaks on a socket of its own under the agent's identifier:
// its job messages must not turn the agent's commands away from the agent.
TEST_F(CollectorFixture, CommandsGoToTheAgentNotToAJobProcessThatSpokeLast) {
    fs::path ctl = dir_ / "control";
    Start({"--control", ctl.string(), "--exit-after-quiet", "30"});
    auto agent = Dealer(cmdPort_);
    encode_and_send_multipart(agent, MakeWhatJobsMsg(kAid));
    ASSERT_TRUE(Expect(agent, "YOUR_JOBS")) << ReadAll(log_);
    auto job = Dealer(cmdPort_);
    JobMessage m;
    m.jid = "J1";
    m.txt = "from the job process";
    encode_and_send_multipart(job, MakeJobMessageMsg(kAid, m));
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (ReadAll(log_).find("from the job process") == std::string::npos) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << ReadAll(log_);
        std::this_thread::sleep_for(50ms);
    }
    WriteFile(ctl, "abort J1\n");
    auto abort = Expect(agent, "ABORT_JOB");
    ASSERT_TRUE(abort) << ReadAll(log_);
    EXPECT_EQ(ParseServerMsg(*abort).arg, "J1");
    EXPECT_FALSE(Expect(job, "ABORT_JOB", 300));
}

TEST_F(CollectorFixture, OpensSealedHitsAndStoresThemMasked) {
    Start({"--passphrase-file", (dir_ / "pass.txt").string(), "--exit-after-quiet", "1"});
    auto h = Dealer(hitPort_);
    json hit = {{"typ", "PAN"},
                {"subtyp", 0},
                {"start", 10},
                {"end", 26},
                {"lineno", 3},
                {"val", kPan},
                {"smatch", kPan},
                {"snip0", "card: "},
                {"snip1", " exp 12/29 and 5500-0000-0000-0004"},
                {"fh", "Go"},
                {"fx", json::array()},
                {"fxtot", 0},
                {"ctx", "/data/cards.txt"},
                {"job", "J1"},
                {"TL", {{"path", "/data/cards.txt"}}},
                {"aid", kAid},
                {"uscookie", "ts-babababababababababa"},
                {"monocount", 0}};
    encode_and_send_multipart(h, MakeSealedHitMsg(envelope::encrypt(kPass, json_dumps(hit))));
    encode_and_send_multipart(
        h, MakeSealedHitMsg(envelope::encrypt("wrong passphrase", json_dumps(hit))));
    encode_and_send_multipart(h, MakePathRecordMsg(json{{"aid", kAid},
                                                        {"job", "J1"},
                                                        {"path", "/data/cards.txt"},
                                                        {"status", "Scanned"},
                                                        {"reason", ""},
                                                        {"ext", ""},
                                                        {"TL", json::object()},
                                                        {"uscookie", "pr-x"},
                                                        {"monocount", 7}}));
    ASSERT_EQ(WaitExit(10s), 0) << ReadAll(log_);

    auto hits = Query(
        db_,
        "SELECT opened, val_masked, smatch, snip1, ctx, monocount, error FROM hits ORDER BY id");
    ASSERT_EQ(hits.size(), 2u);
    EXPECT_EQ(hits[0], (std::vector<std::string>{"1", "411111******1111", "411111******1111",
                                                 " exp 12/29 and 5500-00**-****-0004",
                                                 "/data/cards.txt", "0", "NULL"}));
    EXPECT_EQ(hits[1][0], "0");
    EXPECT_NE(hits[1][6].find("Incorrect passphrase"), std::string::npos) << hits[1][6];
    auto paths = Query(db_, "SELECT path, status, monocount FROM paths");
    EXPECT_EQ(paths, (std::vector<std::vector<std::string>>{{"/data/cards.txt", "Scanned", "7"}}));

    // No full card number anywhere: not in the log, not in the database file.
    std::string everything = ReadAll(log_) + ReadAll(db_);
    for (const auto& p : fs::directory_iterator(dir_))
        if (p.path().string().find("results.db") != std::string::npos)
            everything += ReadAll(p.path());
    EXPECT_EQ(everything.find(kPan), std::string::npos);
    EXPECT_EQ(everything.find("5500000000000004"), std::string::npos);
    EXPECT_EQ(everything.find("5500-0000-0000-0004"), std::string::npos);
    EXPECT_NE(ReadAll(log_).find("411111******1111"), std::string::npos);
    EXPECT_EQ(ReadAll(log_).find(kPass), std::string::npos);
}

// Hits of several senders queued up while the collector is stopped arrive in
// rounds of many, opened on several threads: every record is recorded once,
// each sender's in the order sent, unreadable ones with their error where
// they came, and a malformed message without its body.
TEST_F(CollectorFixture, ManySealedHitsInOneRoundAreRecordedInOrderOnce) {
    Start({"--passphrase-file", (dir_ / "pass.txt").string(), "--exit-after-quiet", "1.5",
           "--open-threads", "3"});
    struct Sender {
        std::string aid;
        std::string badError;  // what its unreadable envelopes are recorded with
        std::function<std::string(const std::string&)> spoil;
    };
    const std::vector<Sender> senders = {
        {std::string(32, 'a'), "Incorrect passphrase",
         [](const std::string& plain) { return envelope::encrypt("not the passphrase", plain); }},
        {std::string(32, 'b'), "MissingDataException",
         [](const std::string&) { return std::string("tc\0\0short", 9); }},
        {std::string(32, 'c'), "BadHeaderException",
         [](const std::string& plain) { return "xx" + envelope::encrypt(kPass, plain).substr(2); }},
    };
    // The first sender sends more: the end of its run comes alone, record
    // after record of one sender.
    auto count = [](size_t s) { return s == 0 ? 250 : 150; };
    auto isBad = [](int i) { return i % 7 == 3; };
    size_t total = 0;
    for (size_t s = 0; s < senders.size(); ++s) total += count(s);

    std::vector<zmq::socket_t> socks;
    for (size_t s = 0; s < senders.size(); ++s) socks.push_back(Dealer(hitPort_));
    std::this_thread::sleep_for(300ms);  // connected before the collector stops
    ASSERT_EQ(kill(pid_, SIGSTOP), 0);
    for (int i = 0; i < count(0); ++i) {
        for (size_t s = 0; s < senders.size() && i < count(s); ++s) {
            json hit = {{"typ", "PAN"},    {"val", kPan},
                        {"smatch", kPan},  {"ctx", "/d/f.txt"},
                        {"lineno", i + 1}, {"aid", senders[s].aid},
                        {"job", "J1"},     {"uscookie", "ts-" + senders[s].aid},
                        {"monocount", i}};
            std::string plain = json_dumps(hit);
            encode_and_send_multipart(socks[s],
                                      MakeSealedHitMsg(isBad(i) ? senders[s].spoil(plain)
                                                                : envelope::encrypt(kPass, plain)));
        }
        if (i == 40)  // three frames: not a hit-channel message
            encode_and_send_multipart(socks[0], Frames{"hit_C_v307", kPan, "extra"});
    }
    std::this_thread::sleep_for(200ms);
    ASSERT_EQ(kill(pid_, SIGCONT), 0);
    ASSERT_EQ(WaitExit(20s), 0) << ReadAll(log_);

    // Each sender's rows, in the order of the table: "ok <monocount>" or its error.
    auto rows = Query(db_, "SELECT aid, monocount, opened, error FROM hits ORDER BY id");
    ASSERT_EQ(rows.size(), total);
    std::map<size_t, std::vector<std::string>> got, want;
    for (const auto& r : rows) {
        bool matched = false;
        for (size_t s = 0; s < senders.size() && !matched; ++s) {
            if (r[2] == "1" && r[0] == senders[s].aid) {
                got[s].push_back("ok " + r[1]);
                matched = true;
            } else if (r[2] == "0" && r[3].find(senders[s].badError) != std::string::npos) {
                got[s].push_back("bad");
                matched = true;
            }
        }
        EXPECT_TRUE(matched) << r[0] << " " << r[3];
    }
    for (size_t s = 0; s < senders.size(); ++s)
        for (int i = 0; i < count(s); ++i)
            want[s].push_back(isBad(i) ? "bad" : "ok " + std::to_string(i));
    EXPECT_EQ(got, want);

    // The messages table pairs with the hits table row for row.
    const std::string malformedRow = "error LIKE '%frames, got%'";
    EXPECT_EQ(Query(db_, "SELECT aid, error FROM messages WHERE channel = 'hit' AND NOT " +
                             malformedRow + " IS TRUE ORDER BY id"),
              Query(db_, "SELECT aid, error FROM hits ORDER BY id"));
    auto malformed = Query(db_, "SELECT body, error FROM messages WHERE " + malformedRow);
    ASSERT_EQ(malformed.size(), 1u);
    EXPECT_EQ(malformed[0][0], "NULL");
    EXPECT_EQ(malformed[0][1].find(kPan), std::string::npos) << malformed[0][1];

    // One console line per record, none with a full card number.
    std::string log = ReadAll(log_);
    size_t okLines = 0, badLines = 0;
    for (size_t p = 0;
         (p = log.find(" hit_C_v307 PAN 411111******1111 ctx=/d/f.txt", p)) != std::string::npos;
         ++p)
        ++okLines;
    for (size_t p = 0; (p = log.find("ERROR hit  hit_C_v307 (", p)) != std::string::npos; ++p)
        ++badLines;
    size_t bad = 0;
    for (size_t s = 0; s < senders.size(); ++s)
        for (int i = 0; i < count(s); ++i) bad += isBad(i);
    EXPECT_EQ(badLines, bad);
    EXPECT_EQ(okLines, total - bad);
    EXPECT_EQ(log.find(kPan), std::string::npos);
    EXPECT_NE(log.find("ERROR hit  malformed message of 3 frames"), std::string::npos);
}

// A run longer than a round: rounds are opened while earlier ones are still
// being written, and every record still lands once, in the order it came.
TEST_F(CollectorFixture, ARunOfManyRoundsIsRecordedOnceInOrder) {
    Start({"--passphrase-file", (dir_ / "pass.txt").string(), "--exit-after-quiet", "1.5",
           "--open-threads", "3"});
    zmq::socket_t sock = Dealer(hitPort_);
    std::this_thread::sleep_for(300ms);
    const int n = 6000;
    const std::string aid(32, 'e');
    for (int i = 0; i < n; ++i) {
        json hit = {{"typ", "PAN"},   {"val", kPan},       {"smatch", kPan},
                    {"ctx", "/d/g.txt"}, {"lineno", i + 1}, {"aid", aid},
                    {"job", "J2"},    {"uscookie", "ts-e"}, {"monocount", i}};
        encode_and_send_multipart(sock, MakeSealedHitMsg(envelope::encrypt(kPass, json_dumps(hit))));
    }
    ASSERT_EQ(WaitExit(30s), 0) << ReadAll(log_);

    auto rows = Query(db_, "SELECT monocount FROM hits WHERE opened = 1 ORDER BY id");
    ASSERT_EQ(rows.size(), static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) ASSERT_EQ(rows[i][0], std::to_string(i)) << "row " << i;
    EXPECT_EQ(Query(db_, "SELECT count(*) FROM messages WHERE channel = 'hit'"),
              (std::vector<std::vector<std::string>>{{std::to_string(n)}}));
    // The console lines too, in the same order, none lost at the exit.
    const std::string log = ReadAll(log_);
    size_t at = 0;
    for (int i = 0; i < n; ++i) {
        at = log.find("ctx=/d/g.txt line=" + std::to_string(i + 1) + "\n", at);
        ASSERT_NE(at, std::string::npos) << "console line of hit " << i;
    }
    EXPECT_NE(log.find("tarvex-collector exiting"), std::string::npos);
}

// Wrong usage must end with code 2, and a file that cannot be used with code 1. The message has to
// name the cause.
TEST_F(CollectorFixture, BadCommandLinesAndFilesFailClearly) {
    auto run = [&](std::vector<std::string> args) {
        // The arguments are wrapped in single quotes for the shell, so they must not contain one
        // themselves. std::system waits for the process, and pid_ stays -1, leaving TearDown
        // nothing to kill.
        std::string cmd = std::string(TVX_BIN_DIR) + "/tarvex-collector";
        for (auto& a : args) cmd += " '" + a + "'";
        // The log is truncated by each run, so a text found in it comes from the latest command.
        cmd += " > '" + log_.string() + "' 2>&1";
        int st = std::system(cmd.c_str());
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    };
    EXPECT_EQ(run({"--cmd-port", "0"}), 2);
    EXPECT_NE(ReadAll(log_).find("--db FILE is required"), std::string::npos);
    EXPECT_EQ(run({"--db", db_.string(), "--ping-interval", "soon"}), 2);
    EXPECT_EQ(run({"--db", db_.string(), "--jobs", (dir_ / "missing.json").string()}), 1);
    EXPECT_NE(ReadAll(log_).find("missing.json"), std::string::npos);
    // The object is cut off before its closing braces, so the error expected is the one for broken
    // JSON and not one about the odd start time.
    WriteFile(dir_ / "bad.json", "{\"J1\": {\"start\": \"tomorrow-ish\"");
    EXPECT_EQ(run({"--db", db_.string(), "--jobs", (dir_ / "bad.json").string()}), 1);
    EXPECT_NE(ReadAll(log_).find("Invalid JSON"), std::string::npos) << ReadAll(log_);
    // A file holding just a line end counts as having no passphrase, instead of an empty one being
    // used.
    WriteFile(dir_ / "empty.txt", "\n");
    EXPECT_EQ(run({"--db", db_.string(), "--passphrase-file", (dir_ / "empty.txt").string()}), 1);
    EXPECT_NE(ReadAll(log_).find("no passphrase"), std::string::npos);
}

TEST(CollectorParts, MaskPans) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"4111111111111111", "411111******1111"},
        {"x4111 1111 1111 1111y", "x4111 11** **** 1111y"},
        {"5500-0000-0000-0004", "5500-00**-****-0004"},
        {"123456789012", "123456789012"},    // 12 digits: not a card number
        {"1234567890123", "123456***0123"},  // 13 digits
        {";4111111111111111=25121010000000000000?", ";411111******1111=251210**********0000?"},
        {"2024-07-25  12:00", "2024-07-25  12:00"},  // double blank ends a run
        {"3_7_8_2_8_2_2_4_6_3_1_0_0_0_5_", "3_7_8_2_8_2_*_*_*_*_*_0_0_0_5_"},  // UTF-16 match
        {std::string("3\0"
                     "7\0"
                     "8\0"
                     "2\0"
                     "8\0"
                     "2\0"
                     "2\0"
                     "4\0"
                     "6\0"
                     "3\0"
                     "1\0"
                     "0\0"
                     "0\0"
                     "0\0"
                     "5",
                     29),
         std::string("3\0"
                     "7\0"
                     "8\0"
                     "2\0"
                     "8\0"
                     "2\0"
                     "*\0"
                     "*\0"
                     "*\0"
                     "*\0"
                     "*\0"
                     "0\0"
                     "0\0"
                     "0\0"
                     "5",
                     29)},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(collector::MaskPans(c.in), c.out) << c.in;
    json masked = collector::MaskPansInJson(json{{"val", kPan},
                                                 {"n", 4111111111111111ull},
                                                 {"neg", -4111111111111111ll},
                                                 {"l", json::array({kPan})},
                                                 {"k", 5},
                                                 {"twelve", 999999999999ll},
                                                 {kPan, {{"in", kPan}, {"a", 1}}}});
    EXPECT_EQ(masked["val"], "411111******1111");
    EXPECT_EQ(masked["n"], "411111******1111");
    EXPECT_EQ(masked["neg"], "-411111******1111");
    EXPECT_EQ(masked["l"][0], "411111******1111");
    EXPECT_EQ(masked["k"], 5);
    EXPECT_EQ(masked["twelve"], 999999999999ll);
    // A card number as a key: the key is masked and its value is kept (masked).
    EXPECT_FALSE(masked.contains(kPan));
    EXPECT_EQ(masked["411111******1111"], (json{{"in", "411111******1111"}, {"a", 1}}));
    EXPECT_EQ(masked.size(), 7u);
}

// The quick reader of flat hit records stores exactly the row the JSON tree
// gives, and leaves every other record to the full parser.
TEST(CollectorParts, FlatRecordsStoreWhatTheFullParserStores) {
    const fs::path dir = fs::temp_directory_path() / ("tvx_flat_" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    const std::string pan = "\"" + kPan + "\"";
    const std::string read[] = {
        // the agent's record as it is sent
        R"({"TL": null, "aid": ")" + kAid + R"(", "ctx": "/srv/a.txt", "end": 45, "fh": "Go", )"
            R"("fx": [], "fxtot": 0, "job": "J1", "lineno": 1, "monocount": 1234567890123456, )"
            R"("smatch": "4111 1111 1111 1111", "snip0": "paid with ", "snip1": " ok", )"
            R"("start": 26, "subtyp": 0, "typ": "PAN", "uscookie": "ts-a", "val": )" + pan + "}",
        // escapes decoded before masking; a number that is a card number
        R"({"snip0":"a\"b\\c\/d\n\t\r\b\f","val":4111111111111111,"monocount":-4111111111111111,)"
        R"("smatch":"\"4111111111111111\n","uscookie":"ts-b"})",
        // booleans, an empty object, whitespace, an empty record
        " \n{ \"TL\" : { } , \"start\" : true , \"end\" : false, \"lineno\" : -7 }\t",
        R"({"lineno": 999999999999999999, "uscookie": "ts-c", "monocount": 0})",
        "{}",
    };
    const std::string declined[] = {
        R"({"val": "\u0034111111111111111"})",  // \u escapes
        R"({"snip0": "caf)" "\xc3\xa9" R"("})",  // bytes beyond ASCII
        R"({"TL": [1]})", R"({"TL": {"a": 1}})",       // nested values
        R"({"start": 1.5})", R"({"start": 1e3})",      // not integers
        R"({"start": 01})", R"({"start": -})",         // not JSON
        R"({"start": -0})",                             // not in its shortest form
        R"({"monocount": 9999999999999999999})",       // past 18 digits
        R"({"val": "a", "val": "b"})",                  // repeated key
        R"({")" + kPan + R"(": 1})",                    // a card number as a key
        R"({"a": 1,})", R"({"a" 1})", R"({"a": 1})" "x", R"({"a": "x)", "[1]", "", "{",
        R"({"a": tru})", R"({"a": nul})",
    };
    collector::FlatRecord flat;
    for (const auto& r : declined) EXPECT_FALSE(flat.Read(r)) << r;
    {
        collector::ResultsDb viaFlat(dir / "flat.db"), viaTree(dir / "tree.db");
        for (const auto& r : read) {
            ASSERT_TRUE(flat.Read(r)) << r;
            viaFlat.AddHit(collector::HitRow(true, flat));
            json rec = json_loads(r);
            collector::MaskPansInJsonInPlace(rec);
            viaTree.AddHit(collector::HitRow(true, rec, std::nullopt));
        }
    }
    const std::string cols =
        "quote(sealed), quote(opened), quote(error), quote(aid), quote(job), quote(typ), "
        "quote(subtyp), quote(val_masked), quote(smatch), quote(snip0), quote(snip1), quote(ctx), "
        "quote(lineno), quote(start), quote(\"end\"), quote(tl), quote(f0n), quote(f0v), "
        "quote(f1n), quote(f1v), quote(uscookie), quote(monocount)";
    const auto rows = Query(dir / "flat.db", "SELECT " + cols + " FROM hits ORDER BY id");
    EXPECT_EQ(rows, Query(dir / "tree.db", "SELECT " + cols + " FROM hits ORDER BY id"));
    ASSERT_EQ(rows.size(), std::size(read));
    EXPECT_EQ(rows[1][7], "'411111******1111'");
    EXPECT_EQ(rows[1][8], "'\"411111******1111\n'");
    EXPECT_EQ(rows[1][21], "'-411111******1111'");
    EXPECT_EQ(rows[2][15], "'{}'");
    EXPECT_EQ(flat.Str("val"), "") << "the last record has no fields";
    for (const auto& row : rows)
        for (const auto& cell : row) EXPECT_FALSE(HasPanRun(cell)) << cell;
    fs::remove_all(dir);
}

TEST(CollectorParts, JobsFileForms) {
    // A fixed now makes the relative times exact: "now+90" is 12:01:30, and "now-3600" below is
    // 11:00:00.
    auto now = DateTime{2025, 3, 1, 12, 0, 0}.ToTimePoint();
    auto jobs =
        collector::ParseJobs(R"([{"jid": "A", "start": "now", "end": "now+90"}])", "t", now);
    EXPECT_EQ(jobs["A"]["start"].get<DateTime>(), (DateTime{2025, 3, 1, 12, 0, 0}));
    EXPECT_EQ(jobs["A"]["end"].get<DateTime>(), (DateTime{2025, 3, 1, 12, 1, 30}));
    // In the object form the key is the job id, so the entry needs no jid of its own.
    jobs = collector::ParseJobs(R"({"B": {"end": "now-3600", "tmod": 5}})", "t", now);
    EXPECT_EQ(jobs["B"]["end"].get<DateTime>(), (DateTime{2025, 3, 1, 11, 0, 0}));
    EXPECT_EQ(jobs["B"]["tmod"], 5);  // malformed jobs go out as written
    // Refused are a list entry without a jid, an offset that is not a number, and a document that
    // is neither a list nor an object.
    EXPECT_THROW(collector::ParseJobs(R"([{"tmod": "dummy"}])", "t", now), TvxError);
    EXPECT_THROW(collector::ParseJobs(R"({"A": {"start": "now+x"}})", "t", now), TvxError);
    EXPECT_THROW(collector::ParseJobs("42", "t", now), TvxError);
}

TEST(CollectorParts, Arguments) {
    auto o = collector::ParseCollectorArgs({"--db", "r.db", "--abort-after", "J:1:2.5", "--bind",
                                            "0.0.0.0", "--cmd-port", "40000", "-v"});
    ASSERT_TRUE(o);
    ASSERT_EQ(o->abortAfter.size(), 1u);
    EXPECT_EQ(o->abortAfter[0].first, "J:1");
    EXPECT_DOUBLE_EQ(o->abortAfter[0].second, 2.5);
    EXPECT_EQ(o->cmdPort, 40000);
    EXPECT_EQ(o->hitPort, 55559);
    EXPECT_TRUE(o->verbose);
    EXPECT_FALSE(collector::ParseCollectorArgs({"--help"}));
    EXPECT_THROW(collector::ParseCollectorArgs({"--db"}), collector::UsageError);
    EXPECT_THROW(collector::ParseCollectorArgs({"--db", "x", "--cmd-port", "70000"}),
                 collector::UsageError);
    EXPECT_THROW(collector::ParseCollectorArgs({"--db", "x", "--cmd-port", "5", "--hit-port", "5"}),
                 collector::UsageError);
    EXPECT_THROW(collector::ParseCollectorArgs({"--db", "x", "--frobnicate"}),
                 collector::UsageError);
    EXPECT_FALSE(o->openThreads);
    EXPECT_EQ(collector::ParseCollectorArgs({"--db", "x", "--open-threads", "0"})->openThreads, 0u);
    for (const char* bad : {"-1", "65", "2x", ""})
        EXPECT_THROW(collector::ParseCollectorArgs({"--db", "x", "--open-threads", bad}),
                     collector::UsageError)
            << bad;
}
