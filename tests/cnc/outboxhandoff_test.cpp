// The hand-off to the pumping thread alone, without sockets: the order of
// what was handed over, sealing, batches and the bound on what waits.
#include "cnc/outboxhandoff.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <utility>
#include <vector>

using namespace tvx;

namespace {

struct Got {
    OutChannel ch;
    Frames frames;
    bool mayStore;
};

struct Taker {
    std::vector<Got> got;
    OutboxHandOff::DeliverFn Fn() {
        return [this](OutChannel ch, Frames& f, bool mayStore) {
            got.push_back({ch, std::move(f), mayStore});
        };
    }
};

// A batch of `n` records "<name>-<i>"; Make throws after `failAfter` records.
class TestBatch : public RecordBatch {
public:
    TestBatch(std::string name, size_t n, size_t failAfter = SIZE_MAX)
        : name_(std::move(name)), n_(n), failAfter_(failAfter) {}
    void Make(std::vector<Frames>& out) override {
        ++made;
        for (size_t i = 0; i < n_; ++i) {
            if (i == failAfter_) throw std::runtime_error("cannot write the record");
            out.push_back({"file_v307", name_ + "-" + std::to_string(i)});
        }
    }
    void Release() override { ++released; }
    size_t Records() const override { return n_; }
    int64_t Bytes() const override { return static_cast<int64_t>(n_) * 32; }
    int made = 0, released = 0;

private:
    std::string name_;
    size_t n_, failAfter_;
};

std::optional<std::string> Seal(std::string_view plain) {
    return "sealed(" + std::string(plain) + ")";
}

}  // namespace

TEST(OutboxHandOff, DeliversInTheOrderHandedOverSealingWhatMustBeSealed) {
    int wakes = 0;
    OutboxHandOff h("t", [&] { ++wakes; });
    h.SetSealer(Seal);
    h.Allow(OutChannel::Cmd, true);
    h.Allow(OutChannel::Hit, true);

    Frames a{"msg", "a"}, b{"file_v307", "b"}, c{"msg", "c"};
    TestBatch batch("batch", 2);
    ASSERT_TRUE(h.Offer(OutChannel::Cmd, a, false, false));
    ASSERT_TRUE(h.Offer(OutChannel::Hit, b, true, true));
    ASSERT_TRUE(h.OfferBatch(OutChannel::Hit, batch));
    ASSERT_TRUE(h.Offer(OutChannel::Cmd, c, true, false));
    EXPECT_EQ(wakes, 1);  // only the first lands in an empty list
    EXPECT_TRUE(h.Pending());
    const OutChannel hit = OutChannel::Hit, cmd = OutChannel::Cmd;
    EXPECT_EQ(h.Count(&hit), 3);  // a batch counts as its records
    EXPECT_EQ(h.Count(&cmd), 2);
    EXPECT_EQ(h.Count(nullptr), 5);
    EXPECT_EQ(batch.made, 0);  // made when taken, not when handed over

    Taker t;
    h.Take(t.Fn());
    const std::vector<std::pair<OutChannel, std::string>> want = {{cmd, "a"},
                                                                  {hit, "sealed(b)"},
                                                                  {hit, "sealed(batch-0)"},
                                                                  {hit, "sealed(batch-1)"},
                                                                  {cmd, "c"}};
    ASSERT_EQ(t.got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(t.got[i].ch, want[i].first) << i;
        EXPECT_EQ(t.got[i].frames.back(), want[i].second) << i;
    }
    EXPECT_FALSE(t.got[0].mayStore);  // clear data stays off the disk
    EXPECT_EQ(batch.made, 1);
    EXPECT_EQ(batch.released, 1);
    EXPECT_FALSE(h.Pending());
    EXPECT_EQ(h.Count(nullptr), 0);

    // Empty again: the next hand-off wakes the taker again.
    Frames d{"msg", "d"};
    ASSERT_TRUE(h.Offer(OutChannel::Cmd, d, true, false));
    EXPECT_EQ(wakes, 2);
}

TEST(OutboxHandOff, RefusesWhileNotAllowedOrFullLeavingTheRecordWithItsSender) {
    OutboxHandOff h("t", nullptr);
    Frames f{"msg", "kept"};
    TestBatch batch("b", 1);
    EXPECT_FALSE(h.Offer(OutChannel::Hit, f, true, false));
    EXPECT_FALSE(h.OfferBatch(OutChannel::Hit, batch));
    EXPECT_EQ(f, (Frames{"msg", "kept"}));
    EXPECT_EQ(batch.released, 0);

    h.Allow(OutChannel::Hit, true);
    EXPECT_FALSE(h.Offer(OutChannel::Cmd, f, true, false));  // per channel
    size_t taken = 0;
    for (;;) {
        Frames r{"msg", "r"};
        if (!h.Offer(OutChannel::Hit, r, true, false)) break;
        ++taken;
        ASSERT_LE(taken, OutboxHandOff::kMaxRecords);
    }
    EXPECT_EQ(taken, OutboxHandOff::kMaxRecords);
    Taker t;
    h.Take(t.Fn());
    EXPECT_EQ(t.got.size(), taken);
    EXPECT_TRUE(h.Offer(OutChannel::Hit, f, true, false));  // room again

    // The byte bound holds as well.
    h.Take(t.Fn());
    Frames big{"msg", std::string(OutboxHandOff::kMaxBytes, 'x')};
    ASSERT_TRUE(h.Offer(OutChannel::Hit, big, true, false));
    Frames small{"msg", "s"};
    EXPECT_FALSE(h.Offer(OutChannel::Hit, small, true, false));
}

TEST(OutboxHandOff, ARecordThatCannotBeSealedOrMadeIsDroppedAndItsPlaintextWiped) {
    OutboxHandOff h("t", nullptr);
    // No sealer: nothing goes out in the clear.
    Frames plain{"file_v307", "4111111111111111"};
    EXPECT_FALSE(h.SealLast(plain));
    EXPECT_EQ(plain.back(), std::string(16, '\0'));

    h.SetSealer([](std::string_view p) -> std::optional<std::string> {
        if (p == "bad") return std::nullopt;
        return "sealed(" + std::string(p) + ")";
    });
    Frames bad{"file_v307", "bad"};
    EXPECT_FALSE(h.SealLast(bad));
    EXPECT_EQ(bad.back(), std::string(3, '\0'));

    h.Allow(OutChannel::Hit, true);
    Frames r1{"file_v307", "bad"}, r2{"file_v307", "good"};
    TestBatch broken("half", 3, 1);  // makes one record, then fails
    ASSERT_TRUE(h.Offer(OutChannel::Hit, r1, true, true));
    ASSERT_TRUE(h.OfferBatch(OutChannel::Hit, broken));
    ASSERT_TRUE(h.Offer(OutChannel::Hit, r2, true, true));
    Taker t;
    h.Take(t.Fn());
    ASSERT_EQ(t.got.size(), 2u);
    EXPECT_EQ(t.got[0].frames.back(), "sealed(half-0)");  // what was made still goes
    EXPECT_EQ(t.got[1].frames.back(), "sealed(good)");
    EXPECT_EQ(broken.released, 1);
}
