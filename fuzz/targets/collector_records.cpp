// The collector's reading of hit-channel records, as its workers do it:
// frames apart by "\n--\n"; a "file_v307" body is read as a path record, a
// "hit_v307" body as a plain hit record (masked, then stored), a
// "hit_C_v307" body is opened as an envelope first. Rows go into a results
// database. Checked: a masked record holds no run of 13 digits in any text,
// key or whole number, reading fails only with the collector's errors, and
// the quick reader of flat records agrees with the full parser.
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "cnc/wire.h"
#include "config/jsonconv.h"
#include "envelope.h"
#include "flatrecord.h"
#include "fuzzcommon.h"
#include "panmask.h"
#include "resultsdb.h"

namespace {

using nlohmann::json;

bool HasDigitRun(const std::string& s) {
    size_t run = 0;
    for (char c : s) {
        run = (c >= '0' && c <= '9') ? run + 1 : 0;
        if (run >= 13) return true;
    }
    return false;
}

void CheckMasked(const json& v) {
    if (v.is_string()) {
        fuzz::Check(!HasDigitRun(v.get<std::string>()), "a card number survived masking");
    } else if (v.is_number_integer() || v.is_number_unsigned()) {
        fuzz::Check(!HasDigitRun(v.dump()), "a card number survived masking as a number");
    } else if (v.is_object()) {
        for (const auto& [k, x] : v.items()) {
            fuzz::Check(!HasDigitRun(k), "a card number survived masking in a key");
            CheckMasked(x);
        }
    } else if (v.is_array()) {
        for (const auto& x : v) CheckMasked(x);
    }
}

tvx::collector::ResultsDb& Db() {
    static tvx::collector::ResultsDb db(fuzz::Scratch() / "results.db");
    return db;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static unsigned inputs = 0;
    const auto messages = fuzz::Messages(data, size);
    std::vector<tvx::Frame> frames;
    for (const auto& f : messages.front())
        frames.push_back(tvx::decode_if_possible(f));
    std::optional<tvx::HitChannelMsg> m;
    try {
        m = tvx::ParseHitChannelMsg(frames);
    } catch (const tvx::WireError&) {
        return 0;
    }
    namespace t = tvx::msgtype;
    if (m->type == t::FILE_V307) {
        try {
            if (!m->body.text) return 0;
            const json rec = tvx::json_loads(m->body.data);
            if (!rec.is_object()) return 0;
            Db().AddPath(tvx::collector::PathRow(rec));
        } catch (const tvx::TvxError&) {
        }
    } else if (m->type == t::HIT_V307 || m->type == t::HIT_C_V307) {
        const bool sealed = m->type == t::HIT_C_V307;
        std::optional<std::string> error;
        json rec = json::object();
        try {
            const std::string plain =
                sealed ? tvx::collector::OpenHitEnvelope("pw", m->body.data) : m->body.data;
            // What the quick reader takes must be a JSON object the full
            // parser reads too, with the same stored fields, all masked.
            static tvx::collector::FlatRecord flat;
            const bool quick = flat.Read(plain);
            if (quick) Db().AddHit(tvx::collector::HitRow(sealed, flat));
            try {
                rec = tvx::json_loads(plain);
            } catch (const tvx::TvxError&) {
                fuzz::Check(!quick, "the quick reader took a record the full parser refuses");
                throw;
            }
            if (!rec.is_object()) throw tvx::WireError("hit record is not a JSON object");
            tvx::collector::MaskPansInJsonInPlace(rec);
            CheckMasked(rec);
            if (quick)
                for (const char* k : {"aid", "val", "smatch", "snip0", "ctx", "lineno", "TL"}) {
                    const auto it = rec.find(k);
                    const std::string full = it == rec.end() || it->is_null() ? ""
                                             : it->is_string() ? it->get<std::string>()
                                                               : tvx::json_dumps(*it);
                    fuzz::Check(flat.Str(k) == full, "the quick reader read a field differently");
                }
        } catch (const tvx::TvxError& e) {
            error = e.what();
            rec = json::object();
        }
        Db().AddHit(tvx::collector::HitRow(sealed, rec, error));
    }
    if (++inputs % 256 == 0) Db().Commit();
    return 0;
}
