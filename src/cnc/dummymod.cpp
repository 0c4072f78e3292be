#include "cnc/dummymod.h"

#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <thread>

#include "cnc/messagesender.h"
#include "cnc/proccontrol.h"
#include "cnc/wire.h"
#include "config/prefreader.h"
#include "config/errors.h"
#include "config/logging.h"

namespace tvx {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

namespace {

const logging::Logger& Log() { return logging::GetLogger("dummy"); }

using Clock = std::chrono::steady_clock;

double Since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

const std::string kTestPathPrefix = "/not/a/real/path/to/test_file";

std::string RequiredText(const CfgTree& cfg, const std::string& section, const std::string& key) {
    auto v = prefs::Text(cfg, section, key);
    if (v.empty())
        throw ConfigError("dummy job: '" + key + "' missing from section [" + section +
                          "] of the job configuration; set it in tarvexagent.cfg");
    return v;
}

void SendTimed(Outbox& out, const Frames& frames, bool mayStore) {
    auto t0 = Clock::now();
    out.Send(OutChannel::Hit, frames, mayStore);
    double took = Since(t0);
    if (took > 0.01) LOG_DEBUG(Log(), "send time over {:f}", took);
}

}  // namespace

// Accepts a JSON number or a string holding one. `t` starts as NAN, so a value of another type
// falls through to the same error as an unparsable string, zero or a negative number. Callers can
// therefore divide by the result.
double DummyJobTime(const CfgTree& cfg) {
    auto parms = cfg.find("PARMS");
    if (parms == cfg.end() || !parms->is_object() || !parms->contains("jobtime"))
        throw ConfigError(
            "dummy job: task parameter 'jobtime' missing; the job needs a run time "
            "in seconds greater than zero");
    const json& v = (*parms)["jobtime"];
    double t = NAN;
    if (v.is_number()) {
        t = v.get<double>();
    } else if (v.is_string()) {
        const std::string s = v.get<std::string>();
        try {
            size_t used = 0;
            t = std::stod(s, &used);
            // stod stops at the first character it cannot use: "30s" gives 30 with `used` 2, but
            // the size is 3, so the text is rejected instead of being read as 30.
            if (used != s.size()) t = NAN;
        } catch (const std::exception&) {
            t = NAN;
        }
    }
    if (!std::isfinite(t) || t <= 0)
        throw ConfigError("dummy job: task parameter 'jobtime' is " + v.dump() +
                          "; it must be a number of seconds greater than zero");
    return t;
}

std::string RandomUuidHex() {
    unsigned char b[16];
    if (RAND_bytes(b, sizeof b) != 1)
        throw TvxError("dummy job: no random bytes for a cookie (OpenSSL RAND_bytes failed)");
    // The mask keeps the low four bits and the OR sets the high ones: 0xab becomes 0x4b.
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
    static const char* hex = "0123456789abcdef";
    std::string s;
    for (unsigned char c : b) {
        // High half first, so 16 bytes give 32 lower-case characters, without hyphens.
        s.push_back(hex[c >> 4]);
        s.push_back(hex[c & 15]);
    }
    return s;
}

// Both cookies are drawn once per object: path records carry one and hits the other, and
// `monocount` numbers the records under each.
DummyHits::DummyHits() : fileCookie(RandomUuidHex()), hitCookie(RandomUuidHex()) {}

ojson DummyHits::TestPathRecord(const CfgTree& cfg, long n) const {
    ojson r;
    r["aid"] = prefs::Text(cfg, "agent", "agent_id");
    r["job"] = prefs::Text(cfg, "job", "job_name");
    r["path"] = kTestPathPrefix + std::to_string(n) + ".txt";
    r["status"] = "Scanned";
    r["reason"] = "ok";
    r["ext"] = "{\"Test\":\"Data\",\"n\":\"" + std::to_string(n) + "\"}";
    r["mime"] = "text/plain";
    r["magic"] = "Text File";
    r["menc"] = "";
    r["uscookie"] = fileCookie;
    r["monocount"] = n;
    return r;
}

ojson DummyHits::TestCardHit(const CfgTree& cfg, long fileN, long hitN) const {
    ojson h;
    h["aid"] = prefs::Text(cfg, "agent", "agent_id");
    h["job"] = prefs::Text(cfg, "job", "job_name");
    h["ctx"] = kTestPathPrefix + std::to_string(fileN) + ".txt";
    h["typ"] = "PAN";
    h["val"] = "4111111111111111";
    h["fh"] = "- ";
    h["start"] = 1;
    h["end"] = 30;
    h["smatch"] = "4111 1111 1111 1111";
    h["snip0"] = "Test data before test PAN: ";
    h["snip1"] = " ...after pan hit #" + std::to_string(hitN) + " test data";
    h["fx"] = json::array();
    h["fxtot"] = 0;
    h["uscookie"] = hitCookie;
    h["monocount"] = hitN;
    return h;
}

// Overwrites only the fields that differ from a card hit. `ctx`, `start`, `end`, `snip0` and the
// cookie stay as they were, so `hit` must come from TestCardHit.
void DummyHits::MakeTrackHit(ojson& hit, long hitN) {
    hit["typ"] = "tt_track2";
    hit["val"] = ";4111111111111111=99011200XXXX00000000?";
    hit["smatch"] = ";4111111111111111=99011200XXXX00000000?";
    hit["monocount"] = hitN;
    hit["fh"] = "";
    hit["snip1"] = " ...after track hit #" + std::to_string(hitN) + " test data";
}

// One call uses one file number and two hit numbers: starting at hit 5, the card hit is 5, the
// track hit is 6 and the next call begins at 7.
void DummyHits::SendTestHits(Outbox& out, const CfgTree& cfg) {
    ojson rec = TestPathRecord(cfg, fileCounter);
    ++fileCounter;
    out.Send(OutChannel::Hit, MakePathRecordMsg(rec));

    // The test hits are not sealed: they wait in memory, never on disk.
    ojson hit = TestCardHit(cfg, fileCounter, hitCounter);
    SendTimed(out, MakePlainHitMsg(hit), false);
    ++hitCounter;
    MakeTrackHit(hit, hitCounter);
    SendTimed(out, MakePlainHitMsg(hit), false);
    ++hitCounter;
}

void Progress(const IpcQueue& upQ, const std::string& ostat, double oprog, const std::string& ustat,
              double uprog, const json& ext) {
    PutProgress(
        upQ,
        json{{"ostat", ostat}, {"oprog", oprog}, {"ustat", ustat}, {"uprog", uprog}, {"ext", ext}});
}

bool DummyModule::Start(TaskArgs& a) {
    const CfgTree& cfg = a.allCfg;
    logging::InitLogger(&cfg, "dummymod.log");
    LOG_INFO(Log(), "Dummy mod procmain STARTING");
    const std::string server = RequiredText(cfg, "agent", "server");
    RequiredText(cfg, "agent", "agent_id");
    OutboxOptions o = OutboxOptionsFor(cfg, "test");
    o.hitEndpoint = TcpEndpoint(server, HitPort(cfg));
    o.hitRole = SocketRole::TestTaskHits;
    hitOut_ = std::make_unique<Outbox>(std::move(o));
    ms_ = std::make_unique<MessageSender>(cfg);
    jobtime_ = DummyJobTime(cfg);
    LOG_INFO(Log(), "Commencing dummy job, jobtime = {}", static_cast<long long>(jobtime_));
    return true;
}

void DummyModule::Run(TaskArgs& a) {
    const CfgTree& cfg = a.allCfg;
    const double jobtime = jobtime_;
    Outbox* hitOut = hitOut_.get();
    MessageSender* ms = ms_.get();
    bool scale = false;
    const json parms = cfg.contains("PARMS") ? cfg["PARMS"] : json::object();
    if (parms.is_object() && parms.value("restype", json()) == "some") {
        auto dirs = parms.find("dirs");
        if (dirs != parms.end() && dirs->is_array() && !dirs->empty() && (*dirs)[0] == "scale") {
            scale = true;
            LOG_INFO(Log(), "dummy run scale test on, no sleeping");
        }
    }

    DummyHits hits;
    const auto t0 = Clock::now();
    auto lastProgress = t0;
    for (;;) {
        if (a.stopEvent.IsSet()) break;
        if (!scale) std::this_thread::sleep_for(std::chrono::milliseconds(500));
        hits.SendTestHits(*hitOut, cfg);
        if (Since(lastProgress) > 1.0) {
            lastProgress = Clock::now();
            Progress(a.upQ, "Ticking", Since(t0) / jobtime * 100.0);
            ms->SendMessage("dummy scanner test message", msglvl::INFO);
            if (Since(t0) > jobtime) {
                LOG_DEBUG(Log(), "dummy tick over limit, shutting ourselves down");
                break;
            }
        }
    }
    LOG_DEBUG(Log(), "Dummy mod About to shut down");
    // Records still waiting get the flush time; the rest stays in the outbox.
    // A stopped job has only its stop grace, and the agent delivers what is left.
    const double flush =
        a.stopEvent.IsSet() ? 1.0 : std::min(5.0, prefs::Float(cfg, "agent", "done_flush_wait"));
    hitOut->Close(flush);
    ms->Close(flush);
    Progress(a.upQ, "Finished", 100, "exited 1", 0, json{{"1", "jelly"}, {"2", "problem?"}});
    LOG_INFO(Log(), "Dummy mod Done");
}

void RegisterDummyTaskModule() {
    RegisterTaskModule("dummy", [] { return std::make_unique<DummyModule>(); });
}

}  // namespace tvx
