// The text scanner: the one object through which a scanning process looks for
// card data in text. It hands buffers to libcorva (CorvaBinding), completes
// each hit with the sender's identity, seals it under the hit passphrase and
// sends it on the hit channel as "hit_C_v307".
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include <zmq.hpp>

#include "base/limits.h"
#include "cnc/outbox.h"
#include "config/cfgtree.h"
#include "textscan/corvabinding.h"

namespace tvx {

/// File name of the hit passphrase in the certificates folder.
inline constexpr const char* kHitKeyFileName = "hitkey";
/// Where a text longer than one piece may end its first piece so that no card
/// number, track 2 or its surroundings is cut: after the last line end in the
/// final 64 KiB, else at the last place in the final 256 bytes where the
/// scanning library reads both sides the same when they stand apart (a byte
/// that is no part of a number and no boundary of one on either side, or two
/// letters, 8-bit or UTF-16), else the whole text (a run of digits,
/// separators and NULs that long holds no number to cut). Used by every reader
/// that scans a long text in pieces.
size_t TextPieceCut(std::string_view text);

/// False when `text` holds fewer than 13 ASCII digit bytes: then it holds no
/// card number and no track 2, in 8-bit or in UTF-16 text.
bool MayHoldCardNumber(std::string_view text);

/// Linger of Close() in seconds when `done_flush_wait` of section "agent" is absent.
inline constexpr double kDefaultDoneFlushWait = 20.0;

/// Reads the hit passphrase: the first line of the file named by
/// `hit_passphrase_file` of section "agent", else of "hitkey" in the
/// certificates folder ("dirs"/"certs"), blanks and line end trimmed.
/// A file with any right for group or others fails (ConfigError saying how to
/// fix it); with `testing` it is accepted with a warning (logged and appended
/// to `warnings` when given). Throws ConfigError saying what to configure when
/// no file is set, it cannot be read, or it holds no passphrase.
std::string LoadHitPassphrase(const CfgTree& cfg, std::vector<std::string>* warnings = nullptr,
                              bool testing = false);

/// "ts-" + 20 pronounceable letters: identifies one sender, not a secret.
std::string MakeSenderCookie();

/// Replaces invalid UTF-8 in every text of `j` with U+FFFD, so that a hit in an
/// object whose name is not UTF-8 can still be encoded and sent.
void RepairUtf8Texts(nlohmann::json& j);

/// Writes the JSON text of a hit record straight from the library's record:
/// the same bytes as json_dumps of the full mapping with the channel's fields
/// and texts repaired as RepairUtf8Texts does, without building the mapping.
/// The caller's fields are written once per Scan call.
class HitTextWriter {
public:
    HitTextWriter(std::string_view agentId, std::string_view uscookie);
    /// The caller's fields of one Scan call, in key order: each name, then
    /// name and value as JSON text, kept as pieces of one text (copied whole
    /// where a record is written later).
    struct FieldsText {
        struct Field {
            size_t key, keyLen, keyText, keyTextLen, value, valueLen;  // in `text`
        };
        std::string text;
        std::vector<Field> fields;
        void Clear() {
            text.clear();
            fields.clear();
        }
    };

    /// False when the caller's fields name a field of the binding or of the
    /// channel (they replace its value): such a hit takes the mapping path.
    /// Throws JsonError for a field name that is not valid UTF-8.
    bool Takes(const HitSource& hit);
    /// The fields of the Scan call Takes last looked at, and that call.
    const FieldsText& CurrentFields() const { return fields_; }
    uint64_t CurrentScan() const { return scan_; }
    /// The record's text into `out` (replaced); call after Takes said true.
    void Write(const HitSource& hit, int64_t monocount, std::string& out);

    /// Writes a record from `window`, its hit's HitContext bytes starting at
    /// `windowStart` of the buffer, with `fields`; may run on any thread.
    /// `scratch` is the caller's.
    void WriteFrom(const FieldsText& fields, const HitRecord& rec, std::string_view window,
                   size_t windowStart, int64_t monocount, std::string& out,
                   std::string& scratch) const;

private:
    std::string aid_, uscookie_;  // JSON strings, quotes included
    uint64_t scan_ = 0;           // Scan call whose fields are below
    bool takes_ = false;
    FieldsText fields_;
    std::string scratch_;
};

class TextScanner : public HitSink {
public:
    /// Loads the library (fails when it cannot be loaded or takes no settings).
    /// Outside testing mode also reads the hit passphrase and opens the hit
    /// channel; the connection itself is made in the background.
    explicit TextScanner(const CfgTree& cfg, bool justTesting = false);
    ~TextScanner() override;
    TextScanner(const TextScanner&) = delete;
    TextScanner& operator=(const TextScanner&) = delete;

    /// Scans one buffer (bytes, or UTF-8 text); `fields` are the caller's
    /// fields of the hit record (ctx, job, TL, f0n...). Returns the hits found.
    int Scan(std::string_view buffer, const nlohmann::json& fields = nlohmann::json::object());

    /// Counts the hit and, outside testing mode, seals and sends it. False when
    /// sending failed (logged; the hit is dropped) or in testing mode.
    bool SendHitDict(nlohmann::json& hit) override;
    /// Outside testing mode writes the record's text directly (HitTextWriter).
    bool SendHit(const HitSource& hit) override;

    /// Closes the binding and lets queued hits drain for at most `lingerTime` seconds.
    void Close(double lingerTime);

    /// Hits handed to the channel (counted in testing mode too).
    int64_t hit_cnt() const { return hitCnt_; }
    bool testing() const { return testing_; }
    const std::string& uscookie() const { return uscookie_; }
    /// Sequence number the next hit will carry.
    int64_t monocount() const { return monocount_; }

protected:
    /// Seals the UTF-8 JSON text of one hit.
    virtual std::string SealHit(std::string_view plaintext);

private:
    bool testing_;
    std::string agentId_;
    int64_t hitCnt_ = 0;
    CorvaBinding binding_;
    std::string passphrase_;
    std::string uscookie_;
    int64_t monocount_ = 0;
    double doneFlushWait_ = kDefaultDoneFlushWait;
    // Hits of one Scan call, noted here and written, sealed and sent on the
    // outbox's thread.
    class HitBatch;
    struct BatchPool;
    std::unique_ptr<HitTextWriter> writer_;
    std::unique_ptr<BatchPool> pool_;  // owns every batch; outlives the outbox
    HitBatch* pending_ = nullptr;
    /// Hands the noted hits over, or writes and queues them here.
    void FlushHits();
    /// One hit written here and handed over alone.
    bool SendOne(const HitSource& hit, int64_t seq);
    std::unique_ptr<Outbox> outbox_;  // made only outside testing mode
    bool closed_ = false;
};

}  // namespace tvx
