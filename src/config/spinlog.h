// The trace ring: short time-stamped text records in named shared memory,
// appended by any process of the session and read by any other without
// stopping the writers; when full, the oldest records are overwritten.
// Windows only: elsewhere opening a ring fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tvx {

namespace platform {
class NamedMutex;
class SharedMemory;
}  // namespace platform

inline constexpr uint32_t kSpinBufSize = 1048576;
inline constexpr uint32_t kSpinBufStart = 16;
inline constexpr size_t kSpinMaxText = 65520;

struct SpinRecord {
    double time = 0;  ///< seconds since 1970-01-01 UTC
    std::string text;
};

/// The ring's layout over one block of kSpinBufSize bytes, without locking:
/// a big-endian header (version, write position, free end, top end), then
/// records of a big-endian 16-bit length, a native double time stamp and
/// UTF-8 text.
namespace spinring {
/// Sets up a block of zeros (version 0) as the empty ring; a ring of
/// another layout fails.
void Init(uint8_t* buf);
/// Appends one record; texts longer than kSpinMaxText bytes keep their
/// first whole characters within it.
void Append(uint8_t* buf, std::string_view text, double now);
/// Version 0, or the header of the empty ring.
bool IsEmpty(const uint8_t* buf);
/// The records from oldest to newest (of a copy of the ring).
std::vector<SpinRecord> Read(const uint8_t* buf);
}  // namespace spinring

/// The printable lines of `records` and the closing count line.
std::vector<std::string> SpinTextLines(const std::vector<SpinRecord>& records);

class SpinLog {
public:
    /// Opens (creating when needed) the ring `name`.
    explicit SpinLog(const std::string& name);
    ~SpinLog();

    void log(std::string_view msg_txt);
    bool is_empty();
    std::vector<SpinRecord> yield_log();
    std::vector<std::string> yield_text_log();
    void close();

private:
    class Lock;
    std::unique_ptr<platform::SharedMemory> mem_;
    std::unique_ptr<platform::NamedMutex> mutex_;
};

/// Same operations, nothing recorded.
class NoopSpinLog {
public:
    explicit NoopSpinLog(const std::string&) {}
    void log(std::string_view) {}
    bool is_empty() { return true; }
    std::vector<SpinRecord> yield_log() { return {{0.0, kNoMessages}}; }
    std::vector<std::string> yield_text_log() { return {kNoMessages}; }
    void close() {}

private:
    static constexpr const char* kNoMessages = "No-op trace logger has no messages";
};

}  // namespace tvx
