#include "config/sandbox.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

#include "config/plat.h"
#include "config/prefreader.h"
#include "platform/error.h"
#include "platform/files.h"
#include "platform/ipc.h"
#include "platform/process.h"
#include "platform/sandbox.h"

namespace tvx::sandbox {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void Sys(const char* what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// The helper runs only from the trusted application folder: a regular file
// that no one but root or this process's owner may change.
fs::path TrustedHelper(fs::path helper) {
    if (helper.empty()) helper = plat::GetAppDir() / kHelperName;
    const std::string why = platform::UntrustedProgramReason(helper);
    if (why == "missing")
        throw ConverterError(fmt::format("document converter {} is missing", helper.string()));
    if (!why.empty())
        throw ConverterError(fmt::format("document converter {} is {}", helper.string(), why));
    return helper;
}

}  // namespace

Limits LimitsFrom(const CfgTree& cfg) {
    Limits l;
    if (prefs::Has(cfg, "fs_scanner", "converter_memory_mb"))
        l.memoryBytes = static_cast<uint64_t>(prefs::Int(cfg, "fs_scanner", "converter_memory_mb"))
                        << 20;
    if (prefs::Has(cfg, "fs_scanner", "converter_cpu_seconds"))
        l.cpuSeconds =
            static_cast<uint64_t>(prefs::Int(cfg, "fs_scanner", "converter_cpu_seconds"));
    return l;
}

UniqueInput::UniqueInput(const std::string& path) {
    h_ = platform::OpenForRead(path);
    if (!h_) Sys(("opening " + path).c_str());
    const auto st = platform::StatusOf(h_.get());
    if (!st || st->kind != platform::FileKind::Regular) {
        h_.reset();
        throw TvxError(path + " is not a regular file");
    }
}

std::string ExitReason(const platform::ExitStatus& status, const Limits& limits) {
    if (!status.signalled) {
        if (status.value == kExitNoMemory)
            return fmt::format("converter exceeded its memory limit of {} MiB",
                               limits.memoryBytes >> 20);
        return fmt::format("converter ended with exit code {}", status.value);
    }
    if (status.CpuLimit())
        return fmt::format("converter exceeded its CPU time limit of {} s", limits.cpuSeconds);
    if (status.BadSystemCall())
        return fmt::format("converter killed by signal {} (forbidden system call)", status.value);
    return fmt::format("converter killed by signal {}", status.value);
}

Converter::Converter(const std::string& mode, int inputFd, const Limits& limits,
                     const std::vector<std::string>& args, bool requests, fs::path helper)
    : limits_(limits), mode_(mode) {
    const fs::path exe = TrustedHelper(std::move(helper));
    platform::SpawnOptions so;
    so.exe = exe.string();
    so.argv = {exe.string(), mode, std::to_string(limits.memoryBytes),
               std::to_string(limits.cpuSeconds)};
    so.argv.insert(so.argv.end(), args.begin(), args.end());
    so.in = requests ? platform::Stdio::Pipe : platform::Stdio::Null;
    so.out = platform::Stdio::Pipe;
    so.err = platform::Stdio::Null;
    if (inputFd >= 0) so.pass = {inputFd};
    // Room for several frames: fewer switches between the two processes.
    so.outPipeBytes = 1 << 18;
    // Under a sanitizer the address space cannot be limited: its allocator
    // fails single allocations past the limit (and a watcher, see Contain,
    // the total); crashes are left to the system so that they read as signals.
    if (plat::SANITIZER_BUILD) {
        const char* old = std::getenv("ASAN_OPTIONS");
        so.env.emplace_back(
            "ASAN_OPTIONS",
            fmt::format("{}{}max_allocation_size_mb={}:"
                        "allocator_may_return_null=1:detect_leaks=0:handle_segv=0:"
                        "handle_abort=0:handle_sigbus=0",
                        old ? old : "", old && *old ? ":" : "", limits.memoryBytes >> 20));
    } else {
        so.env.emplace_back("ASAN_OPTIONS", std::nullopt);
    }
    proc_ = platform::Spawn(so);
}

Converter::~Converter() { proc_.KillAndWait(); }

std::string Converter::EndReason() {
    if (!proc_.Started() || proc_.Status() || proc_.EndedUnseen())
        return "converter already ended";
    // The stream has ended: the helper is exiting. Wait a bounded while.
    if (proc_.WaitFor(std::chrono::seconds(5))) {
        if (!proc_.Status()) return "converter already ended";
        return proc_.Status()->Success() ? std::string() : ExitReason(*proc_.Status(), limits_);
    }
    proc_.KillAndWait();
    return "converter did not end after closing its output";
}

void Converter::Fail(const std::string& why) {
    proc_.Kill();
    std::string end = EndReason();
    // A helper killed by a limit explains a cut stream better than the cut.
    throw ConverterError(fmt::format(
        "{}: {}", mode_,
        end.empty() || end.find("killed by signal 9") != std::string::npos ? why : end));
}

bool Converter::ReadFull(char* p, size_t n, bool eofOk) {
    size_t got = 0;
    // A helper that stops writing without ending is bounded by twice its CPU
    // time plus a grace: it cannot sleep for long under its filter.
    const int waitMs =
        static_cast<int>(std::min<uint64_t>(limits_.cpuSeconds * 2 + 30, 3600) * 1000);
    while (got < n) {
        if (bufPos_ < buf_.size()) {
            const size_t take = std::min(n - got, buf_.size() - bufPos_);
            std::memcpy(p + got, buf_.data() + bufPos_, take);
            bufPos_ += take;
            got += take;
            continue;
        }
        const int pr = platform::WaitReadable({proc_.Out().get()}, waitMs);
        if (pr == 0) Fail("converter sent nothing for too long");
        // Read ahead: whole frames in one call where the pipe holds them.
        buf_.resize(kMaxFramePayload + 5);
        bufPos_ = 0;
        size_t r = 0;
        if (!platform::ReadFromPipe(proc_.Out().get(), buf_.data(), buf_.size(), r)) {
            buf_.clear();
            Sys("reading the converter output");
        }
        buf_.resize(r);
        if (r == 0) {
            if (got == 0 && eofOk) return false;
            Fail("converter output cut inside a frame");
        }
    }
    return true;
}

bool Converter::Next(Frame& f) {
    if (!proc_.Out()) return false;
    unsigned char head[5];
    if (!ReadFull(reinterpret_cast<char*>(head), sizeof head, true)) {
        proc_.Out().reset();
        std::string end = EndReason();
        if (!end.empty()) throw ConverterError(fmt::format("{}: {}", mode_, end));
        return false;
    }
    const uint32_t len = head[1] | head[2] << 8 | head[3] << 16 | uint32_t{head[4]} << 24;
    if (len > kMaxFramePayload) Fail(fmt::format("converter frame of {} bytes", len));
    f.type = static_cast<char>(head[0]);
    f.data.resize(len);
    ReadFull(f.data.data(), len, false);
    return true;
}

void Converter::Send(char type, std::string_view data) {
    if (!proc_.In()) throw ConverterError("converter takes no requests");
    // A helper that has died must not take this process with it.
    try {
        WriteFrame(proc_.In().get(), type, data);
    } catch (const std::system_error&) {
        Fail("converter stopped reading requests");
    }
}

// ---- Helper side ------------------------------------------------------------------

void WriteFrame(int fd, char type, std::string_view data) {
    if (data.size() > kMaxFramePayload) throw std::length_error("frame payload too large");
    char head[5] = {type, static_cast<char>(data.size()), static_cast<char>(data.size() >> 8),
                    static_cast<char>(data.size() >> 16), static_cast<char>(data.size() >> 24)};
    // Header and payload in one write, so that the reader wakes once a frame.
    if (!platform::WriteToPipe(fd, head, sizeof head, data.data(), data.size()))
        Sys("writing a frame");
}

bool ReadFrame(int fd, Frame& f) {
    auto get = [fd](char* p, size_t n, bool eofOk) {
        size_t got = 0;
        while (got < n) {
            size_t r = 0;
            if (!platform::ReadFromPipe(fd, p + got, n - got, r)) Sys("reading a frame");
            if (r == 0) {
                if (got == 0 && eofOk) return false;
                throw std::runtime_error("stream cut inside a frame");
            }
            got += r;
        }
        return true;
    };
    unsigned char head[5];
    if (!get(reinterpret_cast<char*>(head), sizeof head, true)) return false;
    const uint32_t len = head[1] | head[2] << 8 | head[3] << 16 | uint32_t{head[4]} << 24;
    if (len > kMaxFramePayload) throw std::length_error("frame payload too large");
    f.type = static_cast<char>(head[0]);
    f.data.resize(len);
    get(f.data.data(), len, false);
    return true;
}

void Contain(const Limits& limits) {
    // Sanitizer builds cannot cap the address space; a watcher thread ends the
    // process when its resident memory passes the limit instead.
    if (plat::SANITIZER_BUILD) platform::WatchResidentMemory(limits.memoryBytes, kExitNoMemory);
    platform::DropPrivileges();
    platform::ForbidNewPrivileges();
    platform::CapResources(plat::SANITIZER_BUILD ? 0 : limits.memoryBytes, limits.cpuSeconds);
}

void InstallFilter() { platform::InstallSystemCallFilter(plat::SANITIZER_BUILD); }

}  // namespace tvx::sandbox
