#include "textscan/textscanner.h"

#include <fmt/format.h>
#include <openssl/crypto.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "platform/files.h"
#include <utility>

#include "base/text.h"
#include "cnc/wire.h"
#include "config/errors.h"
#include "config/foldersconfigs.h"
#include "config/jsonconv.h"
#include "config/logging.h"
#include "config/prefreader.h"
#include "textscan/hitenvelope.h"

namespace tvx {

namespace fs = std::filesystem;

namespace {

const logging::Logger& Log() { return logging::GetLogger("textscan"); }

constexpr const char* kHowToConfigure =
    "Put the passphrase shared with the Tarvex server on the first line of the file \"hitkey\" "
    "in the certificates folder (section [dirs] entry 'certs'), or name another file with "
    "'hit_passphrase_file' in section [agent] of tarvexagent.cfg; make the file readable by the "
    "agent's account only.";

}  // namespace

void RepairUtf8Texts(nlohmann::json& j) {
    if (j.is_string()) {
        auto& s = j.get_ref<std::string&>();
        if (!IsValidUtf8(s)) s = ReplaceInvalidUtf8(s);
    } else if (j.is_structured()) {
        for (auto& v : j) RepairUtf8Texts(v);
    }
}

std::string LoadHitPassphrase(const CfgTree& cfg, std::vector<std::string>* warnings,
                              bool testing) {
    TVX_FN();
    fs::path path;
    const std::string named = prefs::Text(cfg, "agent", "hit_passphrase_file");
    if (!named.empty()) {
        path = named;
    } else {
        const std::string certs = prefs::Text(cfg, "dirs", "certs");
        if (certs.empty())
            throw ConfigError(
                "No hit passphrase is configured: section [agent] has no 'hit_passphrase_file' "
                "and no certificates folder is known. " +
                std::string(kHowToConfigure));
        path = fs::path(certs) / kHitKeyFileName;
    }

    const auto st = platform::Status(path);
    if (!st) {
        const int err = errno;
        throw ConfigError(fmt::format("Cannot read the hit passphrase file '{}': {}. {}",
                                      path.string(), std::strerror(err), kHowToConfigure));
    }
    if (st->kind != platform::FileKind::Regular)
        throw ConfigError(fmt::format("The hit passphrase file '{}' is not a regular file. {}",
                                      path.string(), kHowToConfigure));
    if (st->othersMayRead) {
        std::string w = fmt::format(
            "The hit passphrase file '{}' can be read by other accounts (mode {:04o}); restrict "
            "it to the agent's account (chmod 600 '{}').",
            path.string(), st->mode, path.string());
        // Anyone who reads it can open every sealed hit: only tests go on.
        if (!testing) throw ConfigError(w + " " + kHowToConfigure);
        LOG_WARNING(Log(), "{}", w);
        if (warnings) warnings->push_back(std::move(w));
    }

    std::ifstream in(path, std::ios::binary);
    std::string line;
    if (!in || (!std::getline(in, line) && !in.eof())) {
        const int err = errno;
        throw ConfigError(fmt::format("Cannot read the hit passphrase file '{}': {}. {}",
                                      path.string(), err ? std::strerror(err) : "read failed",
                                      kHowToConfigure));
    }
    std::string pass = Trim(line);
    OPENSSL_cleanse(line.data(), line.size());
    if (pass.empty())
        throw ConfigError(
            fmt::format("The hit passphrase file '{}' holds no passphrase on its first line. {}",
                        path.string(), kHowToConfigure));
    return pass;
}

std::string MakeSenderCookie() { return "ts-" + RandChars(20); }

namespace {

// A byte the scanning library reads as part of a number or as what stands
// next to one: digits, group separators and track sentinels, letters (a number
// glued to one is none; 'D' and 'B' belong to track data), '+', '.', '/' and
// ':' (phone numbers, decimals, dates and times) and NUL (UTF-16 text).
bool TouchesNumber(unsigned char c) {
    if ((c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z')) return true;
    switch (c) {
        case 0: case ' ': case '-': case '=': case ';': case '?': case '^': case '%':
        case '+': case '.': case '/': case ':':
            return true;
        default:
            return false;
    }
}

bool IsLetter(unsigned char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }

// True when `t` may be cut before byte i (0 < i < size).
bool CutsNothing(std::string_view t, size_t i) {
    const auto at = [&](size_t k) { return static_cast<unsigned char>(t[k]); };
    const unsigned char a = at(i - 1), b = at(i);
    if (!TouchesNumber(a) || !TouchesNumber(b) || (IsLetter(a) && IsLetter(b))) return true;
    // Between two UTF-16 letters: "x\0|y\0" (little endian), "\0x|\0y" (big endian).
    if (a == 0 && IsLetter(b) && i >= 2 && IsLetter(at(i - 2))) return true;
    return b == 0 && IsLetter(a) && i + 1 < t.size() && IsLetter(at(i + 1));
}

}  // namespace

bool MayHoldCardNumber(std::string_view text) {
    size_t digits = 0;
    for (unsigned char c : text)
        if (static_cast<unsigned>(c - '0') < 10 && ++digits == 13) return true;
    return false;
}

size_t TextPieceCut(std::string_view text) {
    constexpr size_t kLineWindow = 65536, kNumberWindow = 256;
    const size_t n = text.size();
    if (n < 2) return n;
    const size_t nl = text.rfind('\n');
    if (nl != std::string_view::npos && n - nl - 1 <= kLineWindow) return nl + 1;
    for (size_t i = n - 1; i > 0 && n - i <= kNumberWindow; --i)
        if (CutsNothing(text, i)) return i;
    return n;
}

namespace {

// Fields the binding and the channel set, in the order json_dumps writes
// object keys (byte order).
enum class HitKey {
    Aid,
    End,
    Fh,
    Fx,
    Fxtot,
    Lineno,
    Monocount,
    Smatch,
    Snip0,
    Snip1,
    Start,
    Subtyp,
    Typ,
    Uscookie,
    Val
};
constexpr std::pair<std::string_view, HitKey> kHitKeys[] = {{"aid", HitKey::Aid},
                                                            {"end", HitKey::End},
                                                            {"fh", HitKey::Fh},
                                                            {"fx", HitKey::Fx},
                                                            {"fxtot", HitKey::Fxtot},
                                                            {"lineno", HitKey::Lineno},
                                                            {"monocount", HitKey::Monocount},
                                                            {"smatch", HitKey::Smatch},
                                                            {"snip0", HitKey::Snip0},
                                                            {"snip1", HitKey::Snip1},
                                                            {"start", HitKey::Start},
                                                            {"subtyp", HitKey::Subtyp},
                                                            {"typ", HitKey::Typ},
                                                            {"uscookie", HitKey::Uscookie},
                                                            {"val", HitKey::Val}};

std::string JsonString(std::string_view s) {
    std::string out;
    json_append_string(out, s);
    return out;
}

void AppendNumber(std::string& out, uint64_t v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

void AppendNumber(std::string& out, int64_t v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

}  // namespace

HitTextWriter::HitTextWriter(std::string_view agentId, std::string_view uscookie)
    : aid_(JsonString(ReplaceInvalidUtf8(agentId))),
      uscookie_(JsonString(ReplaceInvalidUtf8(uscookie))) {}

bool HitTextWriter::Takes(const HitSource& hit) {
    if (hit.scan == scan_ && scan_ != 0) return takes_;
    scan_ = 0;  // stays unset when the fields below cannot be written
    fields_.Clear();
    takes_ = true;
    if (hit.fields.is_object()) {
        // Written into one reused text: no allocation per file.
        std::string& t = fields_.text;
        for (auto it = hit.fields.begin(); it != hit.fields.end(); ++it) {
            const std::string& key = it.key();
            for (const auto& k : kHitKeys)
                if (k.first == key) takes_ = false;
            FieldsText::Field f{};
            f.key = t.size();
            f.keyLen = key.size();
            t += key;
            f.keyText = t.size();
            json_append_string(t, key);
            f.keyTextLen = t.size() - f.keyText;
            f.value = t.size();
            json_append_repaired(t, it.value());
            f.valueLen = t.size() - f.value;
            fields_.fields.push_back(f);
        }
    }
    scan_ = hit.scan;
    return takes_;
}

void HitTextWriter::Write(const HitSource& hit, int64_t monocount, std::string& out) {
    const auto [from, to] = HitContext(hit.rec, hit.buffer.size(), hit.contextLength);
    WriteFrom(fields_, hit.rec, hit.buffer.substr(from, to - from), from, monocount, out, scratch_);
}

void HitTextWriter::WriteFrom(const FieldsText& fields, const HitRecord& rec,
                              std::string_view window, size_t windowStart, int64_t monocount,
                              std::string& out, std::string& scratch) const {
    const size_t start = rec.start - windowStart, end = rec.end - windowStart;
    auto seven = [&](std::string_view bytes) {
        scratch.assign(bytes);
        Hack7Bit(scratch);
        json_append_string(out, scratch);
    };
    auto value = [&](HitKey k) {
        switch (k) {
            case HitKey::Aid:
                out += aid_;
                break;
            case HitKey::End:
                AppendNumber(out, uint64_t{rec.end});
                break;
            case HitKey::Fh:
                out += "\"Go\"";
                break;
            case HitKey::Fx:
                out += "[]";
                break;
            case HitKey::Fxtot:
                out += '0';
                break;
            case HitKey::Lineno:
                AppendNumber(out, uint64_t{rec.line});
                break;
            case HitKey::Monocount:
                AppendNumber(out, monocount);
                break;
            case HitKey::Smatch:
                seven(window.substr(start, end - start));
                break;
            case HitKey::Snip0:
                seven(window.substr(0, start));
                break;
            case HitKey::Snip1:
                seven(window.substr(end));
                break;
            case HitKey::Start:
                AppendNumber(out, uint64_t{rec.start});
                break;
            case HitKey::Subtyp:
                AppendNumber(out, int64_t{rec.subtype});
                break;
            case HitKey::Typ:
                out += '"';
                out += HTypeToStrType(rec.type);
                out += '"';
                break;
            case HitKey::Uscookie:
                out += uscookie_;
                break;
            case HitKey::Val:
                out += '"';
                if (rec.type == HTYPE_PAN) AppendCardDigits(out, window.substr(start, end - start));
                out += '"';
                break;
        }
    };
    out.clear();
    out += '{';
    // Both lists are in key order: merge them as json_dumps would order one object.
    const std::string_view text = fields.text;
    const auto& fs = fields.fields;
    size_t f = 0;
    bool first = true;
    auto sep = [&] {
        if (!first) out += ", ";
        first = false;
    };
    auto field = [&](const FieldsText::Field& fl) {
        sep();
        out += text.substr(fl.keyText, fl.keyTextLen);
        out += ": ";
        out += text.substr(fl.value, fl.valueLen);
    };
    for (const auto& [name, key] : kHitKeys) {
        while (f < fs.size() && text.substr(fs[f].key, fs[f].keyLen) < name) field(fs[f++]);
        sep();
        out += '"';
        out += name;
        out += "\": ";
        value(key);
    }
    for (; f < fs.size(); ++f) field(fs[f]);
    out += '}';
}

// The hits of one Scan call as noted on the scanning thread: each record's
// window of the buffer, copied, and its number. The bytes hold card numbers
// in the clear: wiped once written.
class TextScanner::HitBatch final : public RecordBatch {
public:
    HitBatch(const HitTextWriter& writer, BatchPool& pool) : writer_(writer), pool_(pool) {}

    struct Item {
        HitRecord rec;
        int64_t monocount;
        size_t windowStart;
        size_t at, len;  // the window in `bytes`
    };
    HitTextWriter::FieldsText fields;  // a copy: nothing here is shared between threads
    uint64_t scan = 0;
    std::vector<Item> items;
    std::string bytes;

    void Wipe() {
        OPENSSL_cleanse(bytes.data(), bytes.size());
        bytes.clear();
        items.clear();
    }
    void Make(std::vector<Frames>& out) override {
        std::string scratch;
        for (const auto& it : items) {
            Frames frames{std::string(msgtype::HIT_C_V307), std::string()};
            writer_.WriteFrom(fields, it.rec, std::string_view(bytes).substr(it.at, it.len),
                              it.windowStart, it.monocount, frames[1], scratch);
            out.push_back(std::move(frames));
        }
        OPENSSL_cleanse(scratch.data(), scratch.size());
        Wipe();
    }
    void Release() override;
    size_t Records() const override { return items.size(); }
    int64_t Bytes() const override {
        // A record is about 300 bytes of JSON beside its window.
        return static_cast<int64_t>(bytes.size() + 300 * items.size());
    }

private:
    const HitTextWriter& writer_;
    BatchPool& pool_;
};

// Every batch, and the spent ones ready for the next Scan call: the scanning
// thread does not allocate per hit, and what it allocated is not freed on
// the outbox's thread.
struct TextScanner::BatchPool {
    std::mutex mu;
    std::vector<std::unique_ptr<HitBatch>> all;
    std::vector<HitBatch*> free;

    // Batches at most: their memory is kept for reuse.
    static constexpr size_t kMaxBatches = 64;

    /// Null when every batch is in use.
    HitBatch* Get(const HitTextWriter& writer) {
        HitBatch* b = nullptr;
        {
            std::lock_guard<std::mutex> lk(mu);
            if (free.empty()) {
                if (all.size() >= kMaxBatches) return nullptr;
                all.push_back(std::make_unique<HitBatch>(writer, *this));
                return all.back().get();
            }
            b = free.back();
            free.pop_back();
        }
        b->Wipe();
        // A batch grown by a very dense buffer gives its memory back.
        if (b->bytes.capacity() > (size_t{1} << 20)) std::string().swap(b->bytes);
        if (b->items.capacity() > 4096) std::vector<HitBatch::Item>().swap(b->items);
        return b;
    }
    void Put(HitBatch* b) {
        std::lock_guard<std::mutex> lk(mu);
        free.push_back(b);
    }
};

void TextScanner::HitBatch::Release() { pool_.Put(this); }

namespace {

bool TestingFlag(const CfgTree& cfg, bool justTesting) {
    if (justTesting) return true;
    return prefs::Flag(cfg, "job", "testing");
}

}  // namespace

TextScanner::TextScanner(const CfgTree& cfg, bool justTesting)
    : testing_(TestingFlag(cfg, justTesting)),
      agentId_(prefs::Text(cfg, "agent", "agent_id")),
      binding_(*this, cfg, justTesting),
      doneFlushWait_(prefs::Float(cfg, "agent", "done_flush_wait", kDefaultDoneFlushWait)) {
    TVX_FN();
    if (testing_) return;
    passphrase_ = LoadHitPassphrase(cfg);
    const std::string server = prefs::Text(cfg, "agent", "server");
    if (server.empty())
        throw ConfigError(
            "No server address for the hit channel: set 'server' in section [agent] of "
            "tarvexagent.cfg.");
    const int port = HitPort(cfg);
    uscookie_ = MakeSenderCookie();
    LOG_INFO(Log(), "  Creating HITS  output Queue");
    OutboxOptions o = OutboxOptionsFor(cfg, "hits");
    o.hitEndpoint = TcpEndpoint(server, port);
    outbox_ = std::make_unique<Outbox>(std::move(o));
    writer_ = std::make_unique<HitTextWriter>(agentId_, uscookie_);
    pool_ = std::make_unique<BatchPool>();
    // Hits handed to the outbox's thread are sealed there, off the scan.
    outbox_->SetSealer([this](std::string_view plain) -> std::optional<std::string> {
        try {
            return SealHit(plain);
        } catch (const std::exception& e) {
            LOG_ERROR(Log(), "Error sending HIT to server!\n{}", ErrorTrace(e));
            return std::nullopt;
        }
    });
}

TextScanner::~TextScanner() {
    try {
        Close(doneFlushWait_);
    } catch (...) {
        // Nothing sensible to do with a close failure while destroying.
    }
    OPENSSL_cleanse(passphrase_.data(), passphrase_.size());
}

int TextScanner::Scan(std::string_view buffer, const nlohmann::json& fields) {
    TVX_FN();
    if (buffer.size() < kMinCardDigits) return 0;
    try {
        // The hits noted while scanning leave together, however the scan ends.
        struct Flush {
            TextScanner& ts;
            ~Flush() {
                try {
                    ts.FlushHits();
                } catch (const std::exception& e) {
                    LOG_ERROR(Log(), "Error sending HIT to server!\n{}", ErrorTrace(e));
                }
            }
        } flush{*this};
        return binding_.Scan(buffer, fields);
    } catch (const std::exception& e) {
        if (!testing_) throw;
        LOG_ERROR(Log(), "Textscanner Exception\n{}", ErrorTrace(e));
        return 0;
    }
}

std::string TextScanner::SealHit(std::string_view plaintext) {
    return envelope::encrypt(passphrase_, plaintext);
}

bool TextScanner::SendHitDict(nlohmann::json& hit) {
    TVX_FN();
    ++hitCnt_;
    if (testing_) return false;
    const int64_t seq = monocount_++;  // used up even when sending fails
    try {
        if (closed_)
            throw TvxError("the hit channel is already closed; hits found after Close are lost");
        hit["aid"] = agentId_;
        hit["uscookie"] = uscookie_;
        hit["monocount"] = seq;
        RepairUtf8Texts(hit);
        std::string text = json_dumps(hit);
        std::string envelope = SealHit(text);
        OPENSSL_cleanse(text.data(), text.size());
        // Never blocks; the sealed envelope is what waits on disk, if anything.
        return outbox_->Send(OutChannel::Hit, MakeSealedHitMsg(std::move(envelope)));
    } catch (const std::exception& e) {
        LOG_ERROR(Log(), "Error sending HIT to server!\n{}", ErrorTrace(e));
        return false;
    }
}

bool TextScanner::SendHit(const HitSource& hit) {
    if (testing_ || !writer_) return HitSink::SendHit(hit);
    bool takes = false;
    try {
        takes = writer_->Takes(hit);
    } catch (const std::exception&) {
        // A field name that is not UTF-8: the mapping path meets the same
        // error, reports it and uses up the number.
    }
    if (!takes) {
        FlushHits();  // what was noted before goes first
        return HitSink::SendHit(hit);
    }
    const int64_t seq = monocount_;
    ++hitCnt_;
    ++monocount_;  // used up even when sending fails
    if (closed_) {
        LOG_ERROR(Log(), "Error sending HIT to server!\n{}",
                  "the hit channel is already closed; hits found after Close are lost");
        return false;
    }
    if (pending_ && pending_->scan != writer_->CurrentScan()) FlushHits();
    if (!pending_) {
        pending_ = pool_->Get(*writer_);
        if (!pending_) return SendOne(hit, seq);  // every batch is on its way
        pending_->fields = writer_->CurrentFields();
        pending_->scan = writer_->CurrentScan();
    }
    const auto [from, to] = HitContext(hit.rec, hit.buffer.size(), hit.contextLength);
    pending_->items.push_back(
        HitBatch::Item{hit.rec, seq, from, pending_->bytes.size(), to - from});
    pending_->bytes.append(hit.buffer.substr(from, to - from));
    // A very dense buffer leaves in several batches.
    constexpr size_t kBatchHits = 4096;
    if (pending_->items.size() >= kBatchHits) FlushHits();
    return true;
}

bool TextScanner::SendOne(const HitSource& hit, int64_t seq) {
    Frames frames{std::string(msgtype::HIT_C_V307), std::string()};
    try {
        writer_->Write(hit, seq, frames[1]);
        return outbox_->SendSealed(OutChannel::Hit, std::move(frames));
    } catch (const std::exception& e) {
        if (frames.size() == 2) OPENSSL_cleanse(frames[1].data(), frames[1].size());
        LOG_ERROR(Log(), "Error sending HIT to server!\n{}", ErrorTrace(e));
        return false;
    }
}

void TextScanner::FlushHits() {
    if (!pending_) return;
    HitBatch* batch = std::exchange(pending_, nullptr);
    if (batch->items.empty()) {
        pool_->Put(batch);
        return;
    }
    if (outbox_->HandOverBatch(OutChannel::Hit, *batch)) return;
    // Not handed over (the server is away, or much waits): written and
    // sealed here, queued as usual.
    std::vector<Frames> records;
    try {
        batch->Make(records);
    } catch (const std::exception& e) {
        // Only memory can run out here; what was written still goes.
        LOG_ERROR(Log(), "Error sending HIT to server!\n{}", ErrorTrace(e));
    }
    batch->Wipe();
    pool_->Put(batch);
    for (auto& frames : records) {
        try {
            outbox_->SendSealed(OutChannel::Hit, std::move(frames));
        } catch (const std::exception& e) {
            if (frames.size() == 2) OPENSSL_cleanse(frames[1].data(), frames[1].size());
            LOG_ERROR(Log(), "Error sending HIT to server!\n{}", ErrorTrace(e));
        }
    }
}

void TextScanner::Close(double lingerTime) {
    TVX_FN();
    binding_.Close();
    if (testing_ || closed_) return;
    FlushHits();
    closed_ = true;
    const auto t0 = std::chrono::steady_clock::now();
    LOG_DEBUG(Log(), "trying to close our HITS zmq ctx...");
    outbox_->Close(lingerTime);
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    LOG_DEBUG(Log(), "...back from closing, took {:2.5f}", took);
}

}  // namespace tvx
