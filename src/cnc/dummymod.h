// The self-test task "dummy": runs for "jobtime" seconds and about twice a
// second sends one made-up path record and two made-up hits (a card number
// hit and a track-2 hit) on the hit channel, reports progress and a job
// message about once a second, then reports "Finished" with oprog 100. With
// "restype" "some" and "dirs" ["scale", ...] it does not sleep between cycles.
//
// "jobtime" must be a number greater than zero (or text holding one);
// missing, zero, negative, not finite or not a number is a start failure
// ("STARTFAIL"), since the progress percentage would be undefined.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <zmq.hpp>

#include "cnc/ipc.h"
#include "cnc/messagesender.h"
#include "cnc/outbox.h"
#include "cnc/taskmodule.h"
#include "config/cfgtree.h"

namespace tvx {

inline constexpr const char* kDummyFriendlyInfo = "Self Test Module";

/// "jobtime" of section "PARMS", checked (ConfigError otherwise).
double DummyJobTime(const CfgTree& cfg);

/// Per-process counters and cookies of the test records, and their sending.
class DummyHits {
public:
    DummyHits();
    /// Sends one path record and the two hits; increments the counters.
    void SendTestHits(Outbox& out, const CfgTree& cfg);

    /// The path record for file counter `n`.
    nlohmann::ordered_json TestPathRecord(const CfgTree& cfg, long n) const;
    /// The card hit whose "ctx" names file counter `fileN`, for hit counter `hitN`.
    nlohmann::ordered_json TestCardHit(const CfgTree& cfg, long fileN, long hitN) const;
    /// The card hit turned into the track hit for hit counter `hitN`.
    static void MakeTrackHit(nlohmann::ordered_json& hit, long hitN);

    long fileCounter = 1;
    long hitCounter = 1;
    std::string fileCookie;
    std::string hitCookie;
};

/// 32 lower-case hexadecimal digits of a random version-4 UUID.
std::string RandomUuidHex();

/// Puts ["progress", {"ostat", "oprog", "ustat", "uprog", "ext"}] on the queue.
void Progress(const IpcQueue& upQ, const std::string& ostat = "", double oprog = 0,
              const std::string& ustat = "", double uprog = 0, const nlohmann::json& ext = "");

class DummyModule : public TaskModule {
public:
    std::string FriendlyInfo() const override { return kDummyFriendlyInfo; }

protected:
    bool Start(TaskArgs& a) override;
    void Run(TaskArgs& a) override;
    std::string RunName() const override { return "dummy"; }
    std::string LoggerName() const override { return "dummy"; }

private:
    std::unique_ptr<Outbox> hitOut_;
    std::unique_ptr<MessageSender> ms_;
    double jobtime_ = 0;
};

/// Registers "dummy".
void RegisterDummyTaskModule();

}  // namespace tvx
