// Path records from writer to reader: the path reporter's record for fuzzed
// path, status, reason, type fields, ext and further fields (JSON) goes into
// a "file_v307" message, which is read as the collector reads it and stored
// as a paths row. Checked: the record is UTF-8 text the collector can read;
// path, status and reason come back unchanged when they were UTF-8 (else
// repaired, still UTF-8), and each further field is in the record.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "cnc/wire.h"
#include "config/errors.h"
#include "config/jsonconv.h"
#include "fsscan/pathreporter.h"
#include "fuzzcommon.h"
#include "resultsdb.h"

namespace {

using nlohmann::json;

class Writer : public tvx::PathReporter {
public:
    Writer() : tvx::PathReporter(NoConfig{}) {}
};

void Same(const json& rec, const char* key, const std::string& sent) {
    fuzz::Check(rec.contains(key) && rec[key].is_string(), std::string(key) + " missing");
    const std::string got = rec[key].get<std::string>();
    fuzz::Check(tvx::IsValidUtf8(got), std::string(key) + " is not UTF-8");
    if (tvx::IsValidUtf8(sent)) fuzz::Check(got == sent, std::string(key) + " changed");
}

// JSON as the agent reads it (bounded depth); an empty text when it is none.
json Loads(const std::string& text) {
    try {
        return tvx::json_loads(text);
    } catch (const tvx::TvxError&) {
        return "";
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Writer writer;
    static tvx::collector::ResultsDb db(fuzz::Scratch() / "results.db");
    static unsigned inputs = 0;
    FuzzedDataProvider in(data, size);
    const std::string path = in.ConsumeRandomLengthString(512);
    const std::string status = in.ConsumeRandomLengthString(32);
    const std::string reason = in.ConsumeRandomLengthString(256);
    json magic = {{"mime", in.ConsumeRandomLengthString(64)},
                  {"magic", in.ConsumeRandomLengthString(64)},
                  {"menc", in.ConsumeRandomLengthString(16)}};
    const json ext = in.ConsumeBool() ? json(in.ConsumeRandomLengthString(128))
                                      : Loads(in.ConsumeRandomLengthString(256));
    json fields = Loads(in.ConsumeRemainingBytesAsString());
    if (fields.is_object() && (!fields.contains("TL") || fields["TL"].is_object())) {
        // A name that is not UTF-8 goes into TL as names do.
        fields["TL"]["path"] = path;
    }

    const std::string text =
        tvx::json_dumps(writer.Record(path, status, reason, magic, ext, fields));
    std::vector<tvx::Frame> frames;
    for (const auto& f : tvx::MakePathRecordMsg(json::object()))
        frames.push_back(tvx::decode_if_possible(f));
    frames[1] = tvx::decode_if_possible(text);
    const tvx::HitChannelMsg m = tvx::ParseHitChannelMsg(frames);
    fuzz::Check(m.type == tvx::msgtype::FILE_V307 && m.body.text, "record is not UTF-8 text");
    const json rec = tvx::json_loads(m.body.data);
    Same(rec, "path", path);
    Same(rec, "status", status);
    Same(rec, "reason", reason);
    fuzz::Check(rec["TL"].is_object() && rec["TL"].contains("hostname"), "TL lacks hostname");
    if (fields.is_object())
        for (const auto& [k, v] : fields.items())
            fuzz::Check(rec.contains(k), "field " + k + " missing");
    db.AddPath(tvx::collector::PathRow(rec));
    if (++inputs % 256 == 0) db.Commit();
    return 0;
}
