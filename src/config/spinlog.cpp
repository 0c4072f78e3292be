#include "config/spinlog.h"

#include <chrono>
#include <cmath>
#include <cstring>
#include <exception>

#include <fmt/format.h>

#include "config/errors.h"
#include "config/plat.h"
#include "platform/sharedmem.h"

namespace tvx {

namespace {

uint32_t Get32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}
void Put32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24), p[1] = uint8_t(v >> 16), p[2] = uint8_t(v >> 8), p[3] = uint8_t(v);
}
uint32_t Len16(const uint8_t* buf, uint32_t at) {
    return at + 2 <= kSpinBufSize ? uint32_t(buf[at]) << 8 | buf[at + 1] : 0;
}

constexpr uint32_t kRecordHead = 10;
const char* const kBadVersion = "spinlog buffer layout version is not 1";

void PutHeader(uint8_t* buf, uint32_t w, uint32_t f, uint32_t t) {
    Put32(buf, 1), Put32(buf + 4, w), Put32(buf + 8, f), Put32(buf + 12, t);
}

// A header that points outside the ring came from a broken or foreign
// writer: start over rather than write out of bounds.
bool HeaderSane(uint32_t w, uint32_t f, uint32_t t) {
    return w >= kSpinBufStart && w <= kSpinBufSize && f >= kSpinBufStart && f <= kSpinBufSize &&
           t >= kSpinBufStart && t <= kSpinBufSize;
}

// The records of one run; a length that cannot be (under the record head,
// or past the run) ends it, so a damaged ring never loops or over-reads.
void ReadRun(const uint8_t* buf, uint32_t at, uint32_t end, std::vector<SpinRecord>& out) {
    end = std::min(end, kSpinBufSize);
    while (at < end) {
        const uint32_t len = Len16(buf, at);
        if (len < kRecordHead || at + len > end) return;
        SpinRecord r;
        std::memcpy(&r.time, buf + at + 2, sizeof r.time);
        r.text.assign(reinterpret_cast<const char*>(buf + at + kRecordHead), len - kRecordHead);
        out.push_back(std::move(r));
        at += len;
    }
}

std::string CTimeText(double t) {
    static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm tm{};
    if (!plat::LocalTime(static_cast<std::time_t>(std::floor(t)), tm)) return "(no local time)         ";
    return fmt::format("{} {} {:2d} {:02d}:{:02d}:{:02d} {}", kDays[tm.tm_wday % 7], kMonths[tm.tm_mon % 12],
                       tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, tm.tm_year + 1900);
}

}  // namespace

namespace spinring {

void Init(uint8_t* buf) {
    const uint32_t v = Get32(buf);
    if (v == 0)
        PutHeader(buf, kSpinBufStart, kSpinBufSize, kSpinBufSize);
    else if (v != 1)
        throw TvxError(kBadVersion);
}

void Append(uint8_t* buf, std::string_view text, double now) {
    if (text.size() > kSpinMaxText) {
        size_t cut = kSpinMaxText;
        while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
        text = text.substr(0, cut);
    }
    const uint32_t len = static_cast<uint32_t>(text.size()) + kRecordHead;
    uint32_t w = Get32(buf + 4), f = Get32(buf + 8), t = Get32(buf + 12);
    if (Get32(buf) != 1 || !HeaderSane(w, f, t)) w = kSpinBufStart, f = t = kSpinBufSize;
    while (f < w || f - w < len) {
        if (w + len > kSpinBufSize) {
            t = w;
            w = kSpinBufStart;
            f = kSpinBufStart + Len16(buf, kSpinBufStart);
        } else if (f >= t) {
            f = kSpinBufSize;
        } else {
            const uint32_t drop = Len16(buf, f);
            // A damaged length: everything up to the top end is given up.
            f = drop < kRecordHead || f + drop > t ? t : f + drop;
        }
    }
    buf[w] = uint8_t(len >> 8), buf[w + 1] = uint8_t(len);
    std::memcpy(buf + w + 2, &now, sizeof now);
    std::memcpy(buf + w + kRecordHead, text.data(), text.size());
    PutHeader(buf, w + len, f, t);
}

bool IsEmpty(const uint8_t* buf) {
    const uint32_t v = Get32(buf);
    return v == 0 || (v == 1 && Get32(buf + 4) == kSpinBufStart && Get32(buf + 8) == kSpinBufSize &&
                      Get32(buf + 12) == kSpinBufSize);
}

std::vector<SpinRecord> Read(const uint8_t* buf) {
    const uint32_t v = Get32(buf);
    if (v == 0) throw TvxError("spinlog buffer is not set up");
    if (v != 1) throw TvxError(kBadVersion);
    const uint32_t w = Get32(buf + 4), f = Get32(buf + 8), t = Get32(buf + 12);
    std::vector<SpinRecord> out;
    ReadRun(buf, f, t, out);
    ReadRun(buf, kSpinBufStart, w, out);
    return out;
}

}  // namespace spinring

std::vector<std::string> SpinTextLines(const std::vector<SpinRecord>& records) {
    std::vector<std::string> lines;
    double prev = 0;
    for (size_t i = 0; i < records.size(); ++i) {
        const double t = records[i].time;
        const double frac = t - std::floor(t);
        const int ms = std::min(999, static_cast<int>(frac * 1000));
        lines.push_back(fmt::format("{} .{:03d} {:8.3f}    {}", CTimeText(t), ms, i ? t - prev : 0.0,
                                    records[i].text));
        prev = t;
    }
    lines.push_back(fmt::format("{} messages recorded", records.size()));
    return lines;
}

class SpinLog::Lock {
public:
    explicit Lock(platform::NamedMutex& m) : m_(m), unwinding_(std::uncaught_exceptions()) {
        if (m_.Lock(500) == platform::NamedMutex::Taken::TimedOut) throw TvxError("spinlog lock timed out");
    }
    // A failed release is reported, unless a failure is already on its way.
    ~Lock() noexcept(false) {
        if (std::uncaught_exceptions() == unwinding_) {
            m_.Unlock();
            return;
        }
        try {
            m_.Unlock();
        } catch (...) {
        }
    }

private:
    platform::NamedMutex& m_;
    int unwinding_;
};

SpinLog::SpinLog(const std::string& name) {
    if (!plat::WINDOWS) throw NotImplementedError("spinlog is currently windows-only");
    mem_ = std::make_unique<platform::SharedMemory>("Local\\tspinlog-buf-" + name, kSpinBufSize);
    mutex_ = std::make_unique<platform::NamedMutex>("Local\\tspinlog-lck-" + name);
    Lock lk(*mutex_);
    spinring::Init(mem_->data());
}

SpinLog::~SpinLog() = default;

void SpinLog::log(std::string_view msg_txt) {
    if (!mem_) throw TvxError("spinlog is closed");
    const double now =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    Lock lk(*mutex_);
    spinring::Append(mem_->data(), msg_txt, now);
}

bool SpinLog::is_empty() {
    if (!mem_) throw TvxError("spinlog is closed");
    Lock lk(*mutex_);
    return spinring::IsEmpty(mem_->data());
}

std::vector<SpinRecord> SpinLog::yield_log() {
    if (!mem_) throw TvxError("spinlog is closed");
    // Writers wait only for the copy; the parse runs on it.
    std::vector<uint8_t> copy(kSpinBufSize);
    {
        Lock lk(*mutex_);
        std::memcpy(copy.data(), mem_->data(), kSpinBufSize);
    }
    return spinring::Read(copy.data());
}

std::vector<std::string> SpinLog::yield_text_log() { return SpinTextLines(yield_log()); }

void SpinLog::close() {
    mutex_.reset();
    mem_.reset();
}

}  // namespace tvx
