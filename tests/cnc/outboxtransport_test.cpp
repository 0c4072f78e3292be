// The outbox's transport alone, against real sockets on loopback: a ROUTER
// as the server for its own DEALER sockets, and a PULL for a PUSH socket
// the caller attaches.
#include "cnc/outboxtransport.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <thread>
#include <vector>

#include "support/tempdir.h"
#include "support/wire_peer.h"

using namespace tvx;

namespace {

using Clock = std::chrono::steady_clock;

bool PollUntil(OutboxTransport& t, OutChannel ch, bool up) {
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (Clock::now() < deadline) {
        t.Poll();
        if (t.Up(ch) == up) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

Frames Rec(int i) { return {"file_v307", "{\"monocount\": " + std::to_string(i) + "}"}; }

// The last frame of each message the ROUTER gets, until `want` or 5 s.
std::vector<std::string> Bodies(zmq::socket_t& router, size_t want) {
    std::vector<std::string> got;
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (got.size() < want && Clock::now() < deadline)
        if (auto m = tvxtest::RecvWithin(router, 100)) {
            EXPECT_EQ(m->size(), 3u);  // routing id, type, body
            got.push_back(m->back().data);
        }
    return got;
}

}  // namespace

TEST(OutboxTransport, SendsOnlyWhileConnectedAndRemembersWhatWentLately) {
    zmq::context_t ctx(1);
    zmq::socket_t router(ctx, zmq::socket_type::router);
    router.set(zmq::sockopt::linger, 0);
    const int port = tvxtest::BindEphemeral(router);

    OutboxTransport t(nullptr);
    EXPECT_FALSE(t.HasSocket(OutChannel::Hit));
    Frames early = Rec(0);
    EXPECT_FALSE(t.TrySend(OutChannel::Hit, early));
    EXPECT_EQ(early, Rec(0));  // refused: still the caller's

    t.Open(OutChannel::Hit, ctx, SocketRole::HitChannel, nullptr, TcpEndpoint("127.0.0.1", port));
    ASSERT_TRUE(PollUntil(t, OutChannel::Hit, true));
    EXPECT_FALSE(t.HasSocket(OutChannel::Cmd));
    EXPECT_FALSE(t.Up(OutChannel::Cmd));
    EXPECT_GT(t.UpSinceUs(OutChannel::Hit), 0);

    for (int i = 0; i < 3; ++i) {
        Frames f = Rec(i);
        ASSERT_TRUE(t.TrySend(OutChannel::Hit, f));
        EXPECT_TRUE(f.empty());
    }
    Frames none;
    EXPECT_FALSE(t.TrySend(OutChannel::Hit, none));
    const auto got = Bodies(router, 3);
    ASSERT_EQ(got.size(), 3u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(got[i], Rec(i)[1]);

    ASSERT_EQ(t.Recent(OutChannel::Hit).size(), 3u);
    EXPECT_EQ(t.Recent(OutChannel::Hit).front().frames, Rec(0));
    // What went before `since` is forgotten, the rest taken in order.
    const auto cut = t.Recent(OutChannel::Hit)[1].at;
    auto again = t.TakeRecent(OutChannel::Hit, cut);
    ASSERT_EQ(again.size(), 2u);
    EXPECT_EQ(again[0].frames, Rec(1));
    EXPECT_EQ(again[1].frames, Rec(2));
    EXPECT_TRUE(t.Recent(OutChannel::Hit).empty());
    t.Close(0);
    EXPECT_FALSE(t.HasSocket(OutChannel::Hit));
}

TEST(OutboxTransport, AnAttachedSocketsLostPeerIsReportedAndReplacingItSaysSo) {
    zmq::context_t ctx(1);
    auto pull = std::make_unique<zmq::socket_t>(ctx, zmq::socket_type::pull);
    pull->set(zmq::sockopt::linger, 0);
    const int port = tvxtest::BindEphemeral(*pull);
    zmq::socket_t push(ctx, zmq::socket_type::push);
    push.set(zmq::sockopt::linger, 0);

    std::vector<OutChannel> lost;
    OutboxTransport t([&](OutChannel ch) { lost.push_back(ch); });
    EXPECT_FALSE(t.Attach(OutChannel::Cmd, &ctx, &push));
    push.connect(TcpEndpoint("127.0.0.1", port));
    ASSERT_TRUE(PollUntil(t, OutChannel::Cmd, true));
    Frames f{"a", "b", "c"};
    ASSERT_TRUE(t.TrySend(OutChannel::Cmd, f));
    auto m = tvxtest::RecvWithin(*pull, 5000);
    ASSERT_TRUE(m);
    ASSERT_EQ(m->size(), 3u);
    EXPECT_EQ((*m)[0].data, "a");
    EXPECT_EQ((*m)[2].data, "c");
    EXPECT_TRUE(lost.empty());

    pull.reset();  // the peer goes
    ASSERT_TRUE(PollUntil(t, OutChannel::Cmd, false));
    EXPECT_EQ(lost, std::vector<OutChannel>{OutChannel::Cmd});
    EXPECT_EQ(t.Recent(OutChannel::Cmd).size(), 1u);  // the caller decides what goes again

    EXPECT_TRUE(t.Attach(OutChannel::Cmd, nullptr, nullptr));
    EXPECT_FALSE(t.HasSocket(OutChannel::Cmd));
    Frames g{"x"};
    EXPECT_FALSE(t.TrySend(OutChannel::Cmd, g));
    t.Close(0);
}

TEST(OutboxTransport, SendsAQueueFilesRowsInOrderAndRemovesThem) {
    tvxtest::TempDir dir("outbox_transport");
    auto file = OutboxFile::Create(dir.path(), "t");
    for (int i = 0; i < 600; ++i) file->Append(OutChannel::Hit, Rec(i));  // several reads
    file->Commit();

    zmq::context_t ctx(1);
    zmq::socket_t router(ctx, zmq::socket_type::router);
    router.set(zmq::sockopt::linger, 0);
    const int port = tvxtest::BindEphemeral(router);
    OutboxTransport t(nullptr);

    // Not connected: nothing is taken from the file.
    t.SendFromFile(*file);
    EXPECT_EQ(file->Count(OutChannel::Hit), 600);

    t.Open(OutChannel::Hit, ctx, SocketRole::HitChannel, nullptr, TcpEndpoint("127.0.0.1", port));
    ASSERT_TRUE(PollUntil(t, OutChannel::Hit, true));
    const auto until = Clock::now() + std::chrono::seconds(5);
    while (file->Count(OutChannel::Hit) > 0 && Clock::now() < until) t.SendFromFile(*file, until);
    EXPECT_EQ(file->Count(OutChannel::Hit), 0);
    const auto got = Bodies(router, 600);
    ASSERT_EQ(got.size(), 600u);
    for (int i = 0; i < 600; ++i) ASSERT_EQ(got[i], Rec(i)[1]) << i;
    t.Close(0);
}

// The agent's stop signal lands in whatever call its thread is in; a wait for
// a full socket must end its slice, not throw out of the agent's loop.
TEST(OutboxTransport, SignalsDuringAWaitForAFullSocketEndOnlyTheWait) {
    zmq::context_t ctx(1);
    zmq::socket_t router(ctx, zmq::socket_type::router);
    router.set(zmq::sockopt::linger, 0);
    const int port = tvxtest::BindEphemeral(router);
    OutboxTransport t(nullptr);
    t.Open(OutChannel::Hit, ctx, SocketRole::HitChannel, nullptr, TcpEndpoint("127.0.0.1", port));
    ASSERT_TRUE(PollUntil(t, OutChannel::Hit, true));
    // The server reads nothing: fill the socket until it takes no more.
    const std::string big(64 * 1024, 'x');
    bool full = false;
    for (int i = 0; i < 100000 && !full; ++i) {
        Frames f{"file_v307", big};
        full = !t.TrySend(OutChannel::Hit, f);
    }
    ASSERT_TRUE(full);

    struct sigaction sa {
    }, old{};
    sa.sa_handler = [](int) {};  // no SA_RESTART, as the agent's own stop handler
    sigemptyset(&sa.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
    const pthread_t waiter = pthread_self();
    std::atomic<bool> done{false};
    std::thread kicker([&] {
        while (!done) {
            pthread_kill(waiter, SIGUSR1);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    const auto until = Clock::now() + std::chrono::milliseconds(300);
    int waits = 0;
    EXPECT_NO_THROW({
        while (Clock::now() < until) {
            t.WaitWritable(OutChannel::Hit, until);
            ++waits;
        }
    });
    done = true;
    kicker.join();
    sigaction(SIGUSR1, &old, nullptr);
    EXPECT_GT(waits, 0);
    t.Close(0);
}
