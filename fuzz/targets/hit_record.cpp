// Hit records from writer to reader: a fuzzed buffer, a hit inside it and the
// caller's fields (JSON). The direct record writer must give the very bytes
// of the mapping path (FullHitMapping, channel fields, repaired texts); the
// record is then sealed, opened and read as the collector does (masked,
// stored as a hits row). Checked: the two writers agree, the record is JSON
// the collector reads back to the same value, and the envelope opens to it.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "config/errors.h"
#include "config/jsonconv.h"
#include "envelope.h"
#include "fuzzcommon.h"
#include "panmask.h"
#include "resultsdb.h"
#include "textscan/corvabinding.h"
#include "textscan/hitenvelope.h"
#include "textscan/textscanner.h"

using nlohmann::json;

namespace {
constexpr const char* kAid = "0123456789abcdef0123456789abcdef";
constexpr const char* kCookie = "ts-bakodifuga";
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static tvx::HitTextWriter writer(kAid, kCookie);
    static tvx::collector::ResultsDb db(fuzz::Scratch() / "results.db");
    static uint64_t scan = 0;
    FuzzedDataProvider in(data, size);
    const std::string buffer = in.ConsumeRandomLengthString(4096);
    if (buffer.empty()) return 0;
    tvx::HitRecord rec;
    rec.type = in.ConsumeBool() ? tvx::HTYPE_PAN : tvx::HTYPE_TRACK2;
    rec.subtype = in.ConsumeIntegralInRange(0, 2);
    rec.start = in.ConsumeIntegralInRange<uint32_t>(0, static_cast<uint32_t>(buffer.size() - 1));
    rec.end = in.ConsumeIntegralInRange<uint32_t>(rec.start + 1, static_cast<uint32_t>(buffer.size()));
    rec.line = in.ConsumeIntegral<uint32_t>();
    const int ctxLen = in.ConsumeIntegralInRange(0, 300);
    const int64_t seq = in.ConsumeIntegral<int64_t>();
    json fields;
    try {
        fields = tvx::json_loads(in.ConsumeRemainingBytesAsString());
    } catch (const tvx::TvxError&) {
    }
    if (!fields.is_object()) fields = {{"ctx", "a.txt"}, {"job", "J1"}};

    tvx::HitSource src{rec, buffer, ctxLen, fields, ++scan};
    bool takes = false;
    try {
        takes = writer.Takes(src);
    } catch (const tvx::JsonError&) {
        return 0;
    }
    json mapping = tvx::FullHitMapping(src);
    mapping["aid"] = kAid;
    mapping["uscookie"] = kCookie;
    mapping["monocount"] = seq;
    tvx::RepairUtf8Texts(mapping);
    const std::string viaMapping = tvx::json_dumps(mapping);
    std::string text = viaMapping;
    if (takes) {
        writer.Write(src, seq, text);
        fuzz::Check(text == viaMapping, "direct hit writer differs from the mapping");
    }

    const std::string sealed = tvx::envelope::encrypt("pw", text);
    const std::string opened = tvx::collector::OpenHitEnvelope("pw", sealed);
    fuzz::Check(opened == text, "envelope did not open to the record");
    json back = tvx::json_loads(opened);
    fuzz::Check(back == json::parse(viaMapping), "record reads back differently");
    tvx::collector::MaskPansInJsonInPlace(back);
    db.AddHit(tvx::collector::HitRow(true, back, std::nullopt));
    if (scan % 256 == 0) db.Commit();
    return 0;
}
