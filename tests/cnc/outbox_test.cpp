// The outbox against a real ROUTER socket that comes and goes, real SQLite
// queue files, and a sender process killed outright.
#include "cnc/outbox.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <set>
#include <thread>

#include "cnc/childproc.h"
#include "platform/process.h"
#if !defined(_WIN32)
#include "support/smallfs.h"
#endif
#include "support/tempdir.h"
#include "support/wire_peer.h"

using namespace tvx;

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// The number in the body makes each record distinct, so comparing bodies shows loss, repeats and
// order at once. Rec(7) has the body {"monocount": 7}.
Frames Rec(int i) { return {"file_v307", "{\"monocount\": " + std::to_string(i) + "}"}; }

// Receives hit-channel bodies until `want` have arrived or `timeoutMs` passed.
std::vector<std::string> Collect(zmq::socket_t& router, size_t want, int timeoutMs) {
    std::vector<std::string> got;
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (got.size() < want && Clock::now() < deadline) {
        // Waiting in slices of 100 ms lets the loop look at the deadline again even when nothing
        // arrives.
        auto m = tvxtest::RecvWithin(router, 100);
        // A ROUTER socket puts the sender's routing id in front, so a two-frame record arrives as
        // id, type and body. Messages of another length are skipped and do not count towards
        // `want`.
        if (m && m->size() == 3) got.push_back((*m)[2].data);
    }
    // Anything more that arrives soon after is a duplicate.
    while (auto m = tvxtest::RecvWithin(router, 200))
        if (m->size() == 3) got.push_back((*m)[2].data);
    return got;
}

std::vector<std::string> Expected(int from, int to) {
    std::vector<std::string> out;
    // Element 1 is the body, the same part Collect keeps. The range is half open: Expected(0, 3)
    // gives records 0, 1 and 2.
    for (int i = from; i < to; ++i) out.push_back(Rec(i)[1]);
    return out;
}

size_t FilesIn(const fs::path& dir, const std::string& ext) {
    size_t n = 0;
    // extension() returns the last suffix only, so a side file such as a.db-wal is not counted as
    // ".db".
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().extension() == ext) ++n;
    return n;
}

std::string ReadAll(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), {});
}

OutboxOptions Opts(const fs::path& folder, int port) {
    OutboxOptions o;
    o.folder = folder;
    o.hitEndpoint = TcpEndpoint("127.0.0.1", port);
    o.tag = "t";
    o.settle = std::chrono::milliseconds(0);  // the test of settling sets its own
    return o;
}

// Lets `agent` deliver leftover files until `want` records went (or 10 s);
// returns how many it handed over.
int64_t DeliverOrphansUntil(Outbox& agent, int64_t want) {
    int64_t handed = 0;
    auto deadline = Clock::now() + std::chrono::seconds(10);
    while (handed < want && Clock::now() < deadline) {
        handed += agent.DeliverOrphans();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return handed;
}

}  // namespace

TEST(Outbox, ServerAwayThenBackEverythingArrivesOnceInOrder) {
    tvxtest::TempDir dir("outbox1");
    const tvxtest::HeldPort held;
    const int port = held.port();
    Outbox box(Opts(dir.path(), port));
    // Far beyond the library's send limit: none of these may block.
    const int n = 5000;
    for (int i = 0; i < n; ++i) ASSERT_TRUE(box.Send(OutChannel::Hit, Rec(i)));
    EXPECT_EQ(box.Queued(), n);
    EXPECT_EQ(FilesIn(dir.path(), ".db"), 1u);

    zmq::context_t ctx;
    zmq::socket_t router(ctx, zmq::socket_type::router);
    router.set(zmq::sockopt::linger, 0);
    router.bind(TcpEndpoint("127.0.0.1", port));
    // New records keep their place behind the queued ones.
    for (int i = n; i < n + 100; ++i) ASSERT_TRUE(box.Send(OutChannel::Hit, Rec(i)));
    auto got = Collect(router, n + 100, 20000);
    EXPECT_EQ(got, Expected(0, n + 100));
    EXPECT_TRUE(box.Close(2.0));
    EXPECT_EQ(FilesIn(dir.path(), ".db"), 0u);  // an emptied file is removed
    EXPECT_EQ(FilesIn(dir.path(), ".lock"), 0u);
}

TEST(Outbox, LeftoversOfAnEndedSenderAreDeliveredByAnotherButNotThoseOfALiveOne) {
    tvxtest::TempDir dir("outbox2");
    const tvxtest::HeldPort held;
    const int port = held.port();
    {
        Outbox ended(Opts(dir.path(), port));
        for (int i = 0; i < 300; ++i) ended.Send(OutChannel::Hit, Rec(i));
        EXPECT_FALSE(ended.Close(0.2));
    }
    Outbox live(Opts(dir.path(), port));
    for (int i = 300; i < 310; ++i) live.Send(OutChannel::Hit, Rec(i));
    ASSERT_EQ(FilesIn(dir.path(), ".db"), 2u);

    zmq::context_t ctx;
    zmq::socket_t router(ctx, zmq::socket_type::router);
    router.set(zmq::sockopt::linger, 0);
    router.bind(TcpEndpoint("127.0.0.1", port));
    OutboxOptions ao = Opts(dir.path(), port);
    ao.tag = "agent";
    Outbox agent(ao);
    int64_t handed = DeliverOrphansUntil(agent, 300);
    EXPECT_EQ(handed, 300);
    auto got = Collect(router, 310, 10000);
    std::sort(got.begin(), got.end());
    auto want = Expected(0, 310);
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);  // the live sender sent its own, nobody sent twice
    EXPECT_TRUE(live.Close(2.0));
    EXPECT_TRUE(agent.Close(1.0));
    EXPECT_EQ(FilesIn(dir.path(), ".db"), 0u);
}

TEST(Outbox, FullOutboxDropsLoudlyAndClearCardDataNeverReachesTheDisk) {
    tvxtest::TempDir dir("outbox3");
    const tvxtest::HeldPort held;
    const int port = held.port();
    OutboxOptions o = Opts(dir.path(), port);
    o.maxBytes = 64 * 1024;
    {
        Outbox box(o);
        const std::string pan = "4111111111111111";
        // Unsealed test hits wait in memory only.
        for (int i = 0; i < 10; ++i)
            EXPECT_TRUE(
                box.Send(OutChannel::Hit, {"hit_v307", "{\"val\": \"" + pan + "\"}"}, false));
        int accepted = 0;
        for (int i = 0; i < 5000; ++i) accepted += box.Send(OutChannel::Hit, Rec(i)) ? 1 : 0;
        EXPECT_GT(accepted, 100);
        EXPECT_LT(accepted, 5000);
        EXPECT_EQ(box.Dropped(), 5000 - accepted);
        box.Close(0.1);
        std::string onDisk;
        for (const auto& e : fs::directory_iterator(dir.path())) onDisk += ReadAll(e.path());
        EXPECT_EQ(onDisk.find(pan), std::string::npos);
        EXPECT_NE(onDisk.find("\"monocount\": 1}"), std::string::npos);
    }
}

TEST(Outbox, RecordsOfAKilledSenderSurviveAndAreDelivered) {
    tvxtest::TempDir dir("outbox4");
    const tvxtest::HeldPort held;
    const int port = held.port();
    // A job's sender in a process of its own, killed once its records are on disk.
    ChildStartOptions child;
    child.exe = TVX_TEST_CHILD_EXE;
    auto sender = StartChild(
        "test-outboxsender",
        nlohmann::json{{"dir", dir.path().string()}, {"port", port}, {"count", 1000}}, child);
    ASSERT_TRUE(sender->Channel().Get("ready", 20.0)) << "the sender did not queue its records";
    sender->Kill();
    ASSERT_TRUE(sender->Join(5.0));
    EXPECT_EQ(sender->ExitCode(), platform::KilledCode());

    zmq::context_t ctx;
    zmq::socket_t router(ctx, zmq::socket_type::router);
    router.set(zmq::sockopt::linger, 0);
    router.bind(TcpEndpoint("127.0.0.1", port));
    Outbox agent(Opts(dir.path(), port));
    int64_t handed = DeliverOrphansUntil(agent, 1000);
    EXPECT_EQ(handed, 1000);
    EXPECT_EQ(Collect(router, 1000, 10000), Expected(0, 1000));
    agent.Close(1.0);
}

TEST(Outbox, JobMessagesInFlightAtACutAreKeptOnDiskAndSentAgain) {
    // A job message carries no identifier: what may have been in flight when
    // the connection went is sent again (at least once), from the disk, so a
    // sender that ends during the outage loses none of it.
    tvxtest::TempDir dir("outbox5");
    const tvxtest::HeldPort held;
    const int port = held.port();
    OutboxOptions o;
    o.folder = dir.path();
    o.cmdEndpoint = TcpEndpoint("127.0.0.1", port);
    o.tag = "msgs";
    zmq::context_t ctx;
    auto router = std::make_unique<zmq::socket_t>(ctx, zmq::socket_type::router);
    router->set(zmq::sockopt::linger, 0);
    router->bind(TcpEndpoint("127.0.0.1", port));
    {
        Outbox box(o);
        auto deadline = Clock::now() + std::chrono::seconds(10);
        while (!box.Connected(OutChannel::Cmd) && Clock::now() < deadline) {
            box.Pump();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ASSERT_TRUE(box.Connected(OutChannel::Cmd));
        for (int i = 0; i < 50; ++i) ASSERT_TRUE(box.Send(OutChannel::Cmd, Rec(i)));
        EXPECT_EQ(Collect(*router, 50, 10000), Expected(0, 50));
        router.reset();  // the server goes away
        deadline = Clock::now() + std::chrono::seconds(10);
        while (box.Connected(OutChannel::Cmd) && Clock::now() < deadline) {
            box.Pump();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ASSERT_FALSE(box.Connected(OutChannel::Cmd));
        for (int i = 50; i < 60; ++i) ASSERT_TRUE(box.Send(OutChannel::Cmd, Rec(i)));
        EXPECT_EQ(box.Queued(), 60);
        EXPECT_FALSE(box.Close(0));  // ends with everything still on disk
    }
    zmq::socket_t back(ctx, zmq::socket_type::router);
    back.set(zmq::sockopt::linger, 0);
    back.bind(TcpEndpoint("127.0.0.1", port));
    o.tag = "agent";
    Outbox agent(o);
    int64_t handed = DeliverOrphansUntil(agent, 60);
    EXPECT_EQ(handed, 60);
    EXPECT_EQ(Collect(back, 60, 10000), Expected(0, 60));
    EXPECT_EQ(agent.DeliverOrphans(), 0);  // delivered records leave the file
    EXPECT_EQ(FilesIn(dir.path(), ".db"), 0u);
    agent.Close(1.0);
}

TEST(Outbox, SizeSetting) {
    EXPECT_EQ(OutboxMaxBytes(CfgTree{{"agent", CfgTree::object()}}), int64_t{1} << 30);
    EXPECT_EQ(OutboxMaxBytes(CfgTree{{"agent", {{"outbox_max_mb", 5}}}}), 5 * 1024 * 1024);
    for (const CfgTree& bad :
         {CfgTree(0), CfgTree(-1), CfgTree("five"), CfgTree(1.5), CfgTree(1e300)})
        EXPECT_THROW(OutboxMaxBytes(CfgTree{{"agent", {{"outbox_max_mb", bad}}}}), ConfigError)
            << bad.dump();
}

// While connected, records go through the pumping thread; once the server
// stops reading they wait behind the ones already handed over, and
// everything arrives once, in order.
TEST(Outbox, ConnectedRunPastTheSocketLimitKeepsItsOrder) {
    tvxtest::TempDir dir("outbox6");
    const tvxtest::HeldPort held;
    const int port = held.port();
    zmq::context_t ctx;
    zmq::socket_t router(ctx, zmq::socket_type::router);
    router.set(zmq::sockopt::linger, 0);
    router.bind(TcpEndpoint("127.0.0.1", port));
    Outbox box(Opts(dir.path(), port));
    for (int i = 0; i < 200 && !box.Connected(OutChannel::Hit); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(box.Connected(OutChannel::Hit));
    const int n = 20000;
    for (int i = 0; i < n; ++i) {
        ASSERT_TRUE(box.Send(OutChannel::Hit, Rec(i)));
        if (i == n / 2) std::this_thread::sleep_for(Outbox::kPumpEvery);  // let a batch go
    }
    auto got = Collect(router, n, 30000);
    ASSERT_EQ(got.size(), size_t(n));
    EXPECT_EQ(got, Expected(0, n));
    EXPECT_TRUE(box.Close(2.0));
    EXPECT_EQ(box.Queued(), 0);
}

// A record to seal never reaches the disk or the socket as plaintext, in
// either way through the outbox; a record whose sealing fails is dropped.
TEST(Outbox, RecordsToSealLeaveSealedWhetherQueuedOrHandedOver) {
    tvxtest::TempDir dir("outbox7");
    const tvxtest::HeldPort held;
    const int port = held.port();
    Outbox box(Opts(dir.path(), port));
    std::atomic<int> sealed{0};
    box.SetSealer([&](std::string_view plain) -> std::optional<std::string> {
        ++sealed;
        if (plain == "secret-13") return std::nullopt;
        std::string out(plain.rbegin(), plain.rend());  // stands in for an envelope
        return "sealed:" + out;
    });
    auto plain = [](int i) { return Frames{"hit_C_v307", "secret-" + std::to_string(i)}; };
    for (int i = 0; i < 50; ++i) EXPECT_EQ(box.SendSealed(OutChannel::Hit, plain(i)), i != 13);
    std::string onDisk;
    for (const auto& e : fs::directory_iterator(dir.path())) onDisk += ReadAll(e.path());
    EXPECT_EQ(onDisk.find("secret-"), std::string::npos);

    zmq::context_t ctx;
    zmq::socket_t router(ctx, zmq::socket_type::router);
    router.set(zmq::sockopt::linger, 0);
    router.bind(TcpEndpoint("127.0.0.1", port));
    auto first = Collect(router, 49, 10000);
    for (int i = 0; i < 200 && !box.Connected(OutChannel::Hit); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    for (int i = 50; i < 3000; ++i) ASSERT_TRUE(box.SendSealed(OutChannel::Hit, plain(i)));
    auto rest = Collect(router, 2950, 20000);
    first.insert(first.end(), rest.begin(), rest.end());
    std::vector<std::string> want;
    for (int i = 0; i < 3000; ++i) {
        if (i == 13) continue;
        std::string p = "secret-" + std::to_string(i);
        want.push_back("sealed:" + std::string(p.rbegin(), p.rend()));
    }
    EXPECT_EQ(first, want);
    EXPECT_EQ(sealed.load(), 3000);
    EXPECT_TRUE(box.Close(2.0));
}

namespace {

// Records "secret-<from>" .. "secret-<to - 1>", made when the outbox takes
// them; `failAfter` of them, then Make throws.
class CountedBatch final : public RecordBatch {
public:
    CountedBatch(int from, int to, int failAfter = -1) : from_(from), to_(to), fail_(failAfter) {}
    void Make(std::vector<Frames>& out) override {
        madeOn = std::this_thread::get_id();
        for (int i = from_; i < to_; ++i) {
            if (i - from_ == fail_) throw std::runtime_error("out of ink");
            out.push_back(Frames{"hit_C_v307", "secret-" + std::to_string(i)});
        }
    }
    void Release() override { ++released; }
    size_t Records() const override { return static_cast<size_t>(to_ - from_); }
    int64_t Bytes() const override { return 20 * (to_ - from_); }

    std::atomic<int> released{0};
    std::thread::id madeOn;

private:
    int from_, to_, fail_;
};

}  // namespace

// Batches are made, sealed and sent on the outbox's thread in their place
// among single records, and each is given back once; one whose making fails
// part way loses only the rest of itself. While the server is away a batch
// stays with its sender.
TEST(Outbox, BatchesAreMadeOnItsThreadInOrderAndGivenBack) {
    tvxtest::TempDir dir("outbox8");
    const tvxtest::HeldPort held;
    const int port = held.port();
    Outbox box(Opts(dir.path(), port));
    box.SetSealer([](std::string_view plain) -> std::optional<std::string> {
        return "sealed:" + std::string(plain.rbegin(), plain.rend());
    });
    CountedBatch early(0, 5);
    EXPECT_FALSE(box.HandOverBatch(OutChannel::Hit, early));
    EXPECT_EQ(early.released.load(), 0);

    zmq::context_t ctx;
    zmq::socket_t router(ctx, zmq::socket_type::router);
    router.set(zmq::sockopt::linger, 0);
    router.bind(TcpEndpoint("127.0.0.1", port));
    for (int i = 0; i < 200 && !box.Connected(OutChannel::Hit); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(box.Connected(OutChannel::Hit));
    std::this_thread::sleep_for(Outbox::kPumpEvery * 2);  // the hand-off is on

    auto single = [](int i) { return Frames{"hit_C_v307", "secret-" + std::to_string(i)}; };
    std::vector<std::unique_ptr<CountedBatch>> batches;
    std::vector<int> want;
    int next = 0;
    for (int round = 0; round < 200; ++round) {
        ASSERT_TRUE(box.SendSealed(OutChannel::Hit, single(next)));
        want.push_back(next++);
        const int n = 1 + round % 7;
        const int failAfter = round == 100 ? 2 : -1;
        batches.push_back(std::make_unique<CountedBatch>(next, next + n, failAfter));
        ASSERT_TRUE(box.HandOverBatch(OutChannel::Hit, *batches.back()));
        for (int i = 0; i < n; ++i)
            if (failAfter < 0 || i < failAfter) want.push_back(next + i);
        next += n;
    }
    auto got = Collect(router, want.size(), 20000);
    std::vector<std::string> wantText;
    for (int i : want) {
        std::string p = "secret-" + std::to_string(i);
        wantText.push_back("sealed:" + std::string(p.rbegin(), p.rend()));
    }
    EXPECT_EQ(got, wantText);
    EXPECT_TRUE(box.Close(2.0));
    for (const auto& b : batches) {
        EXPECT_EQ(b->released.load(), 1);
        EXPECT_NE(b->madeOn, std::this_thread::get_id());
    }
}

// What a connected server took may still be unread when its sender closes:
// the sender does not wait, its last hit-channel records stay in its file as
// settling, and the agent drops them once its own connection to the server
// has stayed up until they settled, or sends them again when it went down.
TEST(Outbox, RecordsTheServerMayNotHaveReadAreSettledByTheAgent) {
    using namespace std::chrono_literals;
    tvxtest::TempDir dir("outbox_settle");
    const tvxtest::HeldPort held;
    const int port = held.port();
    zmq::context_t ctx;
    auto server = [&] {
        auto r = std::make_unique<zmq::socket_t>(ctx, zmq::socket_type::router);
        r->set(zmq::sockopt::linger, 0);
        // The last one's listener closes on the library's own thread.
        for (int i = 0;; ++i) {
            try {
                r->bind(TcpEndpoint("127.0.0.1", port));
                return r;
            } catch (const zmq::error_t&) {
                if (i == 100) throw;
                std::this_thread::sleep_for(20ms);
            }
        }
    };
    auto opts = [&](const std::string& tag) {
        OutboxOptions o = Opts(dir.path(), port);
        o.settle = 400ms;
        o.tag = tag;
        return o;
    };
    auto waitUp = [](Outbox& box, bool up) {
        for (int i = 0; i < 250 && box.Connected(OutChannel::Hit) != up; ++i)
            std::this_thread::sleep_for(20ms);
        return box.Connected(OutChannel::Hit) == up;
    };
    auto sendAndClose = [&](int from, int to) {
        Outbox box(opts("job"));
        ASSERT_TRUE(waitUp(box, true));
        for (int i = from; i < to; ++i) ASSERT_TRUE(box.Send(OutChannel::Hit, Rec(i)));
        const auto t0 = Clock::now();
        EXPECT_TRUE(box.Close(5.0));
        EXPECT_LT(Clock::now() - t0, 1s);  // nothing to wait for
    };

    auto router = server();
    Outbox agent(opts("agent"));
    ASSERT_TRUE(waitUp(agent, true));

    // The server stays: dropped once settled, never sent twice.
    sendAndClose(0, 50);
    EXPECT_EQ(Collect(*router, 50, 5000), Expected(0, 50));
    EXPECT_EQ(FilesIn(dir.path(), ".db"), 1u);
    EXPECT_EQ(agent.DeliverOrphans(), 0);
    EXPECT_EQ(FilesIn(dir.path(), ".db"), 1u);  // too young to tell yet
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(agent.DeliverOrphans(), 0);
    EXPECT_EQ(FilesIn(dir.path(), ".db"), 0u);
    EXPECT_TRUE(Collect(*router, 1, 300).empty());

    // The server goes before reading them: they go again once it is back.
    sendAndClose(50, 100);
    router.reset();
    ASSERT_TRUE(waitUp(agent, false));
    router = server();
    ASSERT_TRUE(waitUp(agent, true));
    int64_t handed = 0;
    for (int i = 0; i < 100 && handed < 50; ++i) {
        handed += agent.DeliverOrphans();
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(handed, 50);
    EXPECT_EQ(Collect(*router, 50, 5000), Expected(50, 100));
    std::this_thread::sleep_for(500ms);  // the agent's own records settle too
    EXPECT_TRUE(agent.Close(1.0));
    EXPECT_EQ(FilesIn(dir.path(), ".db"), 0u);
}

// Damaged leftovers: a row cut short costs that record alone, with one log
// line; a file that is not a database is set aside once, never retried, and
// the files beside it are still delivered.
TEST(Outbox, DamagedLeftoversCostOnlyWhatIsDamaged) {
    tvxtest::TempDir dir("outbox_damaged");
    const tvxtest::HeldPort held;
    const int port = held.port();
    {
        Outbox ended(Opts(dir.path(), port));
        for (int i = 0; i < 5; ++i) ended.Send(OutChannel::Hit, Rec(i));
        ended.Pump();  // commits: the live file has its "-wal" and "-shm"
        ASSERT_EQ(FilesIn(dir.path(), ".db"), 1u);
#if !defined(_WIN32)  // POSIX modes
        for (const auto& e : fs::directory_iterator(dir.path()))
            EXPECT_EQ(fs::status(e.path()).permissions() & fs::perms::all,
                      fs::perms::owner_read | fs::perms::owner_write)
                << e.path();
#endif
        EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 4);
        EXPECT_FALSE(ended.Close(0.2));
    }
    fs::path good;
    for (const auto& e : fs::directory_iterator(dir.path()))
        if (e.path().extension() == ".db") good = e.path();
    ASSERT_FALSE(good.empty());
    {
        sqlite3* h = nullptr;
        ASSERT_EQ(sqlite3_open(good.string().c_str(), &h), SQLITE_OK);
        // The second record loses its tail.
        ASSERT_EQ(sqlite3_exec(h,
                               "UPDATE q SET frames = substr(frames, 1, 7) WHERE id = (SELECT id "
                               "FROM q ORDER BY id LIMIT 1 OFFSET 1)",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
        ASSERT_EQ(sqlite3_changes(h), 1);
        sqlite3_close(h);
    }
    const fs::path junk = dir.path() / "ob_t_1_junkjunk.db";
    {
        std::ofstream(junk, std::ios::binary) << std::string(4096, '\x5a');
        std::ofstream(fs::path(junk) += ".lock");
    }

    zmq::context_t ctx;
    zmq::socket_t router(ctx, zmq::socket_type::router);
    router.set(zmq::sockopt::linger, 0);
    router.bind(TcpEndpoint("127.0.0.1", port));
    OutboxOptions ao = Opts(dir.path(), port);
    ao.tag = "agent";
    Outbox agent(ao);
    int64_t handed = DeliverOrphansUntil(agent, 4);
    for (int i = 0; i < 5; ++i) agent.DeliverOrphans();  // nothing more, nothing twice
    EXPECT_EQ(handed, 4);
    auto got = Collect(router, 4, 5000);
    EXPECT_EQ(got, (std::vector<std::string>{Rec(0)[1], Rec(2)[1], Rec(3)[1], Rec(4)[1]}));
    EXPECT_FALSE(fs::exists(good));
    EXPECT_FALSE(fs::exists(junk));
    EXPECT_FALSE(fs::exists(fs::path(junk) += ".lock"));
    size_t aside = 0;
    for (const auto& e : fs::directory_iterator(dir.path()))
        if (e.path().filename().string().rfind("ob_t_1_junkjunk.db.corrupt-", 0) == 0) {
            ++aside;
            EXPECT_EQ(fs::file_size(e.path()), 4096u);
        }
    EXPECT_EQ(aside, 1u);
    EXPECT_TRUE(agent.Close(1.0));
}

// The file system under the outbox is full and the server away: records wait
// in memory up to the bound, then the sender waits (it does not drop), and
// everything arrives in order once the server is back. When the server never
// comes back in time, Close says exactly how many records are lost.
#if !defined(_WIN32)  // a small file system of its own: a tmpfs
TEST(Outbox, FullDiskRecordsWaitInMemoryThenTheSenderWaitsAndNothingIsLostSilently) {
    tvxtest::SmallFs small("1m");
    if (!small.Mounted()) GTEST_SKIP() << small.WhyNot();
    const tvxtest::HeldPort held;
    const int port = held.port();
    OutboxOptions o = Opts(small.Path(), port);
    o.memMaxBytes = 16 * 1024;
    o.stallWait = std::chrono::seconds(20);
    const int n = 3000;  // about 120 KB: far past the memory bound
    {
        // A file made before the disk filled up, as a running sender has.
        Outbox box(o);
        ASSERT_TRUE(box.Send(OutChannel::Hit, Rec(0)));
        box.Pump();
        small.Fill();
        std::atomic<int> sent{1};
        std::thread sender([&] {
            for (int i = 1; i < n; ++i) {
                box.Send(OutChannel::Hit, Rec(i));
                sent = i + 1;
            }
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        EXPECT_LT(sent.load(), n) << "the sender should wait while memory is full";
        EXPECT_EQ(box.Dropped(), 0);
        zmq::context_t ctx;
        zmq::socket_t router(ctx, zmq::socket_type::router);
        router.set(zmq::sockopt::linger, 0);
        router.bind(TcpEndpoint("127.0.0.1", port));
        auto got = Collect(router, n, 30000);
        sender.join();
        EXPECT_EQ(got, Expected(0, n));
        EXPECT_EQ(box.Dropped(), 0);
        EXPECT_TRUE(box.Close(2.0));
        EXPECT_EQ(box.Loss().lost, 0);
    }
    {
        // The server never comes: short waits, then drops, all counted.
        o.stallWait = std::chrono::milliseconds(300);
        Outbox box(o);
        for (int i = 0; i < n; ++i) box.Send(OutChannel::Hit, Rec(i));
        EXPECT_GT(box.Dropped(), 0);
        EXPECT_FALSE(box.Close(0.3));
        const OutboxLoss loss = box.Loss();
        int64_t onDisk = 0;
        for (const auto& e : fs::directory_iterator(small.Path()))
            if (e.path().extension() == ".db") {
                sqlite3* h = nullptr;
                ASSERT_EQ(sqlite3_open_v2(e.path().c_str(), &h, SQLITE_OPEN_READONLY, nullptr),
                          SQLITE_OK);
                sqlite3_stmt* st = nullptr;
                sqlite3_prepare_v2(h, "SELECT COUNT(*) FROM q", -1, &st, nullptr);
                if (sqlite3_step(st) == SQLITE_ROW) onDisk += sqlite3_column_int64(st, 0);
                sqlite3_finalize(st);
                sqlite3_close(h);
            }
        EXPECT_EQ(loss.pending, onDisk);
        EXPECT_EQ(loss.lost + loss.pending, n);
        EXPECT_GT(loss.lost, 0);
    }
}
#endif

namespace {

// A record far larger than the socket's own queue and the kernel's buffers
// can hold many of.
Frames BigRec(int i) {
    return {"file_v307", "{\"monocount\": " + std::to_string(i) + ", \"pad\": \"" +
                             std::string(1000, 'x') + "\"}"};
}

std::vector<std::string> BigExpected(int n) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) out.push_back(BigRec(i)[1]);
    return out;
}

void WaitConnected(Outbox& box) {
    for (int i = 0; i < 300 && !box.Connected(OutChannel::Hit); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(box.Connected(OutChannel::Hit));
}

// Lets the pumping thread take what was handed over.
void WaitQueued(Outbox& box, int64_t atLeast) {
    for (int i = 0; i < 300 && box.Queued() < atLeast; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

}  // namespace

// A connected server that reads slower than records come keeps them in
// memory, never in the queue file, up to the memory bound; past it they go
// to the file behind what memory held. Either way each arrives once, in order.
TEST(Outbox, ABusyServerNeverMakesRecordsWaitOnDiskWithinTheMemoryBound) {
    for (const int64_t memMax : {int64_t{64} << 20, int64_t{2} << 20}) {
        SCOPED_TRACE(memMax);
        tvxtest::TempDir dir("outbox_busy");
        const tvxtest::HeldPort held;
        const int port = held.port();
        zmq::context_t ctx;
        zmq::socket_t router(ctx, zmq::socket_type::router);
        router.set(zmq::sockopt::linger, 0);
        router.bind(TcpEndpoint("127.0.0.1", port));
        OutboxOptions o = Opts(dir.path(), port);
        o.memMaxBytes = memMax;
        Outbox box(o);
        WaitConnected(box);
        const int n = 20000;  // about 20 MB, read by nobody yet
        for (int i = 0; i < n; ++i) ASSERT_TRUE(box.Send(OutChannel::Hit, BigRec(i)));
        WaitQueued(box, 1000);
        EXPECT_GT(box.Queued(), 1000) << "the server should be behind";
        if (memMax > n * 1100) {
            EXPECT_EQ(FilesIn(dir.path(), ".db"), 0u);
        } else {
            // The pumping thread spills what is past the bound on its next
            // rounds: give a loaded machine time for them.
            for (int i = 0; i < 300 && FilesIn(dir.path(), ".db") == 0; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            EXPECT_EQ(FilesIn(dir.path(), ".db"), 1u);
        }
        auto got = Collect(router, n, 30000);
        EXPECT_EQ(got.size(), size_t(n));
        EXPECT_TRUE(got == BigExpected(n)) << "records out of order or twice";
        EXPECT_TRUE(box.Close(2.0));
        EXPECT_EQ(FilesIn(dir.path(), ".db"), 0u);
    }
}

// A sender that closes while a connected server is behind keeps what memory
// still holds in its file (nothing dropped); the agent delivers it.
TEST(Outbox, WhatMemoryHoldsAtCloseIsKeptOnDisk) {
    tvxtest::TempDir dir("outbox_close_mem");
    const tvxtest::HeldPort held;
    const int port = held.port();
    zmq::context_t ctx;
    zmq::socket_t router(ctx, zmq::socket_type::router);
    router.set(zmq::sockopt::linger, 0);
    router.bind(TcpEndpoint("127.0.0.1", port));
    const int n = 20000;
    OutboxOptions o = Opts(dir.path(), port);
    o.settle = std::chrono::seconds(30);  // what went may still be unread
    {
        Outbox box(o);
        WaitConnected(box);
        for (int i = 0; i < n; ++i) ASSERT_TRUE(box.Send(OutChannel::Hit, BigRec(i)));
        WaitQueued(box, 1000);
        EXPECT_FALSE(box.Close(0.2));
        EXPECT_EQ(box.Loss().lost, 0);
        EXPECT_GT(box.Loss().pending, 0);
    }
    ASSERT_EQ(FilesIn(dir.path(), ".db"), 1u);
    OutboxOptions ao = o;
    ao.tag = "agent";
    Outbox agent(ao);
    WaitConnected(agent);
    std::set<std::string> got;  // the server keeps one of each
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (Clock::now() < deadline && got.size() < size_t(n)) {
        agent.DeliverOrphans();
        // The agent is told to come back soon exactly while the file holds records.
        EXPECT_EQ(agent.OrphansWaiting(), FilesIn(dir.path(), ".db") > 0);
        while (auto m = tvxtest::RecvWithin(router, 20))
            if (m->size() == 3) got.insert((*m)[2].data);
    }
    const auto all = BigExpected(n);
    const std::set<std::string> want(all.begin(), all.end());
    EXPECT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want) << "a record was lost";
    EXPECT_TRUE(agent.Close(1.0));
}
