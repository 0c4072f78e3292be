// Contained converter processes: third-party readers of hostile formats
// (legacy spreadsheets, Access files) run in a helper process of their own,
// "tvx-convert" in the application folder, never in the scanning process.
//
// The parent hands the helper the input as an open descriptor (fd 3) and
// reads a framed stream from its standard output; the helper drops to an
// unprivileged account when started as root, sets no_new_privs, limits its
// address space and CPU time and installs a system-call filter before it
// parses anything it was not told to trust. A helper that crashes, is
// killed or passes a limit ends the object with a reason; the scan goes on.
//
// Starting the helper costs more than converting a small document, so by
// default each scanning process starts it once as a converter server: the
// server drops its privileges, loads and warms the readers, and forks one
// fresh child per document, which limits and filters itself and parses that
// document only. A child that crashes retires its server (the next document
// gets a freshly started one, with a new address-space layout).
//
// Frame: one type byte, the payload length as 4 bytes little-endian, the
// payload (at most kMaxFramePayload bytes).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/limits.h"
#include "config/cfgtree.h"
#include "config/errors.h"
#include "platform/convsandbox.h"
#include "platform/handle.h"
#include "platform/process.h"

namespace tvx::sandbox {

using tvx::kMaxFramePayload;

/// File name of the helper in the application folder.
inline constexpr const char* kHelperName = "tvx-convert";
/// Descriptor the input is handed over on in the helper.
inline constexpr int kInputFd = platform::convsandbox::kInputDescriptor;
/// The name a reader inside the helper opens to get the input.
inline constexpr const char* kInputName = platform::convsandbox::kInputName;

/// Frame types.
enum : char {
    kFrameBegin = 'B',  ///< a child object starts; payload: its name
    kFrameText = 'T',   ///< text of the current child
    kFrameEnd = 'E',    ///< the current child is complete
    kFrameError = 'X',  ///< the document failed; payload: the reason
    kFrameReply = 'R',  ///< a reply record (request mode)
    kFrameDone = 'D',   ///< the reply to a request is complete
    kFrameFinished = 'Z',  ///< the helper's last frame after a successful run
};

struct Frame {
    char type = 0;
    std::string data;
};

struct Limits {
    uint64_t memoryBytes = uint64_t{512} << 20;
    uint64_t cpuSeconds = 60;
};

/// The limits of the settings "converter_memory_mb" and
/// "converter_cpu_seconds" of [fs_scanner]; the defaults where they are absent.
Limits LimitsFrom(const CfgTree& cfg);

/// A file opened for a converter: read-only, not through a link at its last
/// component, and only when it is a regular file.
class UniqueInput {
public:
    explicit UniqueInput(const std::string& path);
    ~UniqueInput() { reset(); }
    UniqueInput(const UniqueInput&) = delete;
    UniqueInput& operator=(const UniqueInput&) = delete;
    platform::NativeHandle handle() const { return h_.get(); }
    void reset() { h_.reset(); }

private:
    platform::Handle h_;
};

/// How converters are run by this process.
enum class Containment {
    kServer,     ///< one child per document, forked by a pre-started server
    kExec,       ///< the helper executable started afresh per document
    kInProcess,  ///< on a thread of this process, uncontained (fuzzing, measuring)
};
void SetContainment(Containment c);
Containment GetContainment();

/// A conversion as the helper runs it: reads the input the readers open as
/// `name`, writes frames to `outFd`, returns the helper's exit code.
using ConvertFn = int (*)(const char* name, int outFd);

/// The helper failed: crash, signal, limit, or a malformed stream.
class ConverterError : public TvxError {
public:
    explicit ConverterError(const std::string& m) : TvxError(m) {}
};

/// Parent side: one helper process converting one input.
class Converter {
public:
    /// Starts `helper` (the application folder's one when empty) in `mode`
    /// with `inputFd` as its input (-1: none). With `requests`, the helper's
    /// standard input is a pipe for Send; else it is /dev/null. `inProcess`
    /// is the mode's conversion for Containment::kInProcess (none: that
    /// containment is refused for the mode). With `ownProcess` the helper is
    /// started afresh whatever the containment (a tool with no server mode).
    Converter(const std::string& mode, int inputFd, const Limits& limits,
              const std::vector<std::string>& args = {}, bool requests = false,
              std::filesystem::path helper = {}, ConvertFn inProcess = nullptr,
              bool ownProcess = false);
    ~Converter();
    Converter(const Converter&) = delete;
    Converter& operator=(const Converter&) = delete;

    /// Next frame; false at the end of the stream once the helper has
    /// finished its run (kFrameFinished) or exited 0. Throws ConverterError
    /// with the reason when it did not, and for a frame over the size bound
    /// or a stream cut inside a frame.
    bool Next(Frame& f);
    /// Sends a request frame (request mode).
    void Send(char type, std::string_view data);
    /// The helper's process id (a helper started afresh; else -1).
    long Pid() const { return proc_.Started() ? proc_.Pid() : -1; }

private:
    void StartInProcess(ConvertFn fn, int inputFd);
    [[noreturn]] void Fail(const std::string& why);
    void Kill();
    std::string EndReason();
    bool ReadFull(char* p, size_t n, bool eofOk);

    platform::Process proc_;  // the helper (kExec)
    int ctl_ = -1;      // the request's socket to the server (kServer)
    std::filesystem::path exe_;
    struct Thread;      // the conversion (kInProcess)
    std::unique_ptr<Thread> thread_;
    int out_ = -1;
    int in_ = -1;
    std::string buf_;  // read ahead from out_
    size_t bufPos_ = 0;
    Limits limits_;
    std::string mode_;
};

/// Text of an exit status of the helper ("converter killed by signal 11", ...).
std::string ExitReason(int status, const Limits& limits);
/// The same for a child's end as the platform tells it.
std::string ExitReason(const platform::ExitStatus& status, const Limits& limits);

// ---- Helper side --------------------------------------------------------------

/// Exit code of a helper that ran out of memory.
inline constexpr int kExitNoMemory = 3;

/// Drops to the unprivileged account when running as root (supplementary
/// groups, group, user) and sets no_new_privs.
void DropPrivileges();
/// DropPrivileges, then the limits.
void Contain(const Limits& limits);

/// The converter server's loop: takes requests on `ctlFd` (a packet socket
/// from the scanning process) and runs each in a forked child with `run`
/// (the helper's arguments after its name; returns the exit code). Returns
/// once the scanning process has gone or retired the server and every
/// child has ended.
int Serve(int ctlFd, int (*run)(const std::vector<std::string>& args));
/// Installs the filter: reading and writing open descriptors, memory
/// management and exit are allowed; opening files fails with EACCES;
/// anything else kills the process.
void InstallFilter();

void WriteFrame(int fd, char type, std::string_view data);
/// Runs a contained helper's work: a failure becomes an error frame
/// ("<who>: <what>") and exit code 1, memory exhaustion kExitNoMemory, and a
/// clean run ends with the finished frame. Returns the exit code.
int RunFramed(std::string_view who, const std::function<int()>& body);
/// False at a clean end of stream before a frame.
bool ReadFrame(int fd, Frame& f);

}  // namespace tvx::sandbox
