// Delivery of ended senders' queue files alone: real queue files in a
// folder, sent through a transport to a ROUTER on loopback.
#include "cnc/outboxorphans.h"

#include <gtest/gtest.h>

#include <thread>

#include "support/tempdir.h"
#include "support/wire_peer.h"

using namespace tvx;

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

Frames Rec(int i) { return {"file_v307", "{\"monocount\": " + std::to_string(i) + "}"}; }

struct Server {
    zmq::context_t ctx{1};
    zmq::socket_t router{ctx, zmq::socket_type::router};
    OutboxTransport transport{nullptr};
    Server() {
        router.set(zmq::sockopt::linger, 0);
        const int port = tvxtest::BindEphemeral(router);
        transport.Open(OutChannel::Hit, ctx, SocketRole::HitChannel, nullptr,
                       TcpEndpoint("127.0.0.1", port));
        const auto deadline = Clock::now() + std::chrono::seconds(5);
        while (!transport.Up(OutChannel::Hit) && Clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            transport.Poll();
        }
        EXPECT_TRUE(transport.Up(OutChannel::Hit));
    }
    ~Server() { transport.Close(0); }
    // Bodies that arrive within `ms` of each other.
    std::vector<std::string> Bodies(int ms = 300) {
        std::vector<std::string> got;
        while (auto m = tvxtest::RecvWithin(router, ms)) got.push_back(m->back().data);
        return got;
    }
};

// A file left by a sender that has ended (its lock released).
fs::path EndedFile(const fs::path& dir, const std::string& tag, int from, int to) {
    auto f = OutboxFile::Create(dir, tag);
    for (int i = from; i < to; ++i) f->Append(OutChannel::Hit, Rec(i));
    f->Commit();
    fs::path p = f->Path();
    f->Finish();
    return p;
}

size_t Queued(const fs::path& p) {
    auto f = OutboxFile::Adopt(p);
    if (!f) return SIZE_MAX;
    const auto n = static_cast<size_t>(f->Count(OutChannel::Hit));
    f->Finish();
    return n;
}

}  // namespace

TEST(OrphanDelivery, SendsEndedSendersFilesButNeitherItsOwnNorALiveSenders) {
    tvxtest::TempDir dir("outbox_orphans");
    const fs::path ended = EndedFile(dir.path(), "ended", 0, 10);
    const fs::path own = EndedFile(dir.path(), "own", 100, 102);
    auto live = OutboxFile::Create(dir.path(), "live");
    live->Append(OutChannel::Hit, Rec(200));
    live->Commit();

    OrphanDelivery d(dir.path(), std::chrono::milliseconds(0));
    {
        OutboxTransport away(nullptr);  // no server: nothing moves
        EXPECT_EQ(d.Deliver(away, own, Clock::now()), 0);
        EXPECT_FALSE(d.Waiting());
        EXPECT_EQ(Queued(ended), 10u);
    }

    Server s;
    int64_t handed = 0;
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (handed < 10 && Clock::now() < deadline)
        handed += d.Deliver(s.transport, own, Clock::now() + std::chrono::milliseconds(100));
    EXPECT_EQ(handed, 10);
    EXPECT_FALSE(d.Waiting());
    const auto got = s.Bodies();
    ASSERT_EQ(got.size(), 10u);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(got[i], Rec(i)[1]);
    EXPECT_FALSE(fs::exists(ended));  // emptied, removed
    EXPECT_EQ(Queued(own), 2u);
    EXPECT_TRUE(fs::exists(live->Path()));
    live->Finish();
}

TEST(OrphanDelivery, SettlingRecordsWaitGoOrAreDroppedByWhatTheConnectionVouchesFor) {
    Server s;
    const int64_t upSince = s.transport.UpSinceUs(OutChannel::Hit);
    struct Case {
        const char* what;
        bool beforeUp;  // went before our connection came up: nobody vouches
        int settleMs;
        bool sent, fileLeft;
    };
    const Case cases[] = {
        {"watched, not settled yet: waits", false, 60000, false, true},
        {"watched and settled: the server has it", false, 0, false, false},
        {"went before our connection: again", true, 60000, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        tvxtest::TempDir dir("outbox_settle");
        auto f = OutboxFile::Create(dir.path(), "closed");
        const Frames rec = Rec(7);
        const int64_t sentUs = c.beforeUp ? upSince - 1000000 : WallUs();
        f->AddSettling(OutChannel::Hit, {{&rec, sentUs}});
        const fs::path p = f->Path();
        f->Finish();

        OrphanDelivery d(dir.path(), std::chrono::milliseconds(c.settleMs));
        d.Deliver(s.transport, {}, Clock::now() + std::chrono::milliseconds(100));
        const auto got = s.Bodies();
        EXPECT_EQ(got, c.sent ? std::vector<std::string>{rec[1]} : std::vector<std::string>{});
        EXPECT_EQ(fs::exists(p), c.fileLeft);
    }

    // Without a connection nobody vouches: the record is queued to go again.
    tvxtest::TempDir dir("outbox_settle");
    auto f = OutboxFile::Create(dir.path(), "closed");
    const Frames rec = Rec(8);
    f->AddSettling(OutChannel::Hit, {{&rec, WallUs()}});
    const fs::path p = f->Path();
    f->Finish();
    OrphanDelivery d(dir.path(), std::chrono::milliseconds(60000));
    OutboxTransport away(nullptr);
    EXPECT_EQ(d.Deliver(away, {}, Clock::now()), 0);
    EXPECT_EQ(Queued(p), 1u);
    EXPECT_EQ(d.Deliver(s.transport, {}, Clock::now() + std::chrono::milliseconds(100)), 1);
    EXPECT_EQ(s.Bodies(), std::vector<std::string>{rec[1]});
    EXPECT_FALSE(fs::exists(p));
}
