// Child processes on Windows: CreateProcessW with an explicit handle list
// (PROC_THREAD_ATTRIBUTE_HANDLE_LIST), so that a child receives exactly its
// standard handles, the handles passed to it and its stop event; a child
// that is to end with its parent starts suspended and goes into a job object
// of its own that kills it when the parent's handle to the job closes,
// however the parent ends (the parent-death signal of Linux).
#include "platform/process.h"

#include <windows.h>
// psapi.h builds on windows.h.
#include <psapi.h>

#include <algorithm>
#include <cerrno>
#include <cwctype>
#include <stdexcept>
#include <thread>

#include "platform/error.h"
#include "platform/host.h"
#include "platform/paths.h"
#include "platform/win/stopsignal.h"

namespace tvx::platform {

namespace {

// Exit codes of a child ended by Kill, and of one that ended on its stop
// event without taking it itself (the shells' 128 + signal number).
constexpr DWORD kKilledExit = 137;
constexpr DWORD kTerminatedExit = 143;

[[noreturn]] void NotYet(const char* what) {
    ThrowError(ENOSYS, std::string(what) + ": not supported on this system yet");
}

[[noreturn]] void Fail(const std::string& what) { ThrowError(SetErrnoFromSystem(), what); }

// One argument as the C runtime's command-line parser reads it back.
void AppendQuoted(std::wstring& line, const std::wstring& arg) {
    if (!line.empty()) line += L' ';
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        line += arg;
        return;
    }
    line += L'"';
    for (size_t i = 0;; ++i) {
        size_t slashes = 0;
        while (i < arg.size() && arg[i] == L'\\') {
            ++i;
            ++slashes;
        }
        if (i == arg.size()) {
            line.append(slashes * 2, L'\\');
            break;
        }
        if (arg[i] == L'"')
            line.append(slashes * 2 + 1, L'\\');
        else
            line.append(slashes, L'\\');
        line += arg[i];
    }
    line += L'"';
}

bool SameName(std::wstring_view entry, const std::wstring& name) {
    if (entry.size() <= name.size() || entry[name.size()] != L'=') return false;
    for (size_t i = 0; i < name.size(); ++i)
        if (std::towupper(entry[i]) != std::towupper(name[i])) return false;
    return true;
}

// This process's environment with the caller's changes and the child's
// stop event, as a block for CreateProcessW.
std::wstring ChildEnvironment(const SpawnOptions& opts, HANDLE stop) {
    std::vector<std::pair<std::wstring, std::optional<std::wstring>>> changes;
    for (const auto& [name, value] : opts.env)
        changes.emplace_back(
            WideFromUtf8(name),
            value ? std::optional<std::wstring>(WideFromUtf8(*value)) : std::nullopt);
    changes.emplace_back(detail::kStopEventVariable,
                         std::to_wstring(reinterpret_cast<uintptr_t>(stop)));
    std::wstring block;
    if (wchar_t* env = ::GetEnvironmentStringsW()) {
        for (const wchar_t* e = env; *e; e += std::wcslen(e) + 1) {
            const std::wstring_view entry(e);
            bool replaced = false;
            for (const auto& c : changes) replaced = replaced || SameName(entry, c.first);
            if (!replaced) {
                block += entry;
                block += L'\0';
            }
        }
        ::FreeEnvironmentStringsW(env);
    }
    for (const auto& [name, value] : changes)
        if (value) {
            block += name + L"=" + *value;
            block += L'\0';
        }
    block += L'\0';
    return block;
}

// An inheritable copy of `h` (a standard handle the child gets), or none.
Handle InheritableCopy(HANDLE h) {
    HANDLE dup = nullptr;
    if (h == nullptr || h == INVALID_HANDLE_VALUE) return Handle();
    if (!::DuplicateHandle(::GetCurrentProcess(), h, ::GetCurrentProcess(), &dup, 0, TRUE,
                           DUPLICATE_SAME_ACCESS))
        return Handle();
    return Handle(dup);
}

Handle OpenNul() {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    Handle h(::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           &sa, OPEN_EXISTING, 0, nullptr));
    if (!h) Fail("opening NUL");
    return h;
}

// A pipe whose child end (`childReads`: the read end) is inheritable.
void ChildPipe(bool childReads, size_t room, Handle& parentEnd, Handle& childEnd) {
    HANDLE r = nullptr, w = nullptr;
    if (!::CreatePipe(&r, &w, nullptr, static_cast<DWORD>(room))) Fail("CreatePipe");
    Handle rh(r), wh(w);
    Handle& child = childReads ? rh : wh;
    if (!::SetHandleInformation(child.get(), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT))
        Fail("SetHandleInformation");
    parentEnd = std::move(childReads ? wh : rh);
    childEnd = std::move(child);
}

// The passed handles are inherited under their own values (the child is told
// those), so they are made inheritable for the start and put back after it.
class InheritWhileStarting {
public:
    explicit InheritWhileStarting(const std::vector<NativeHandle>& hs) {
        for (HANDLE h : hs) {
            DWORD flags = 0;
            if (!::GetHandleInformation(h, &flags)) Fail("a handle to pass");
            if (!(flags & HANDLE_FLAG_INHERIT)) {
                if (!::SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT))
                    Fail("SetHandleInformation");
                changed_.push_back(h);
            }
        }
    }
    ~InheritWhileStarting() {
        for (HANDLE h : changed_) ::SetHandleInformation(h, HANDLE_FLAG_INHERIT, 0);
    }
    InheritWhileStarting(const InheritWhileStarting&) = delete;
    InheritWhileStarting& operator=(const InheritWhileStarting&) = delete;

private:
    std::vector<HANDLE> changed_;
};

}  // namespace

bool ExitStatus::CpuLimit() const { return false; }
bool ExitStatus::BadSystemCall() const { return false; }
// An exception status (access violation, stack overflow, fast fail ...)
// rather than a code the program chose.
bool ExitStatus::Crashed() const { return static_cast<uint32_t>(value) >= 0xC0000000u; }

int KilledCode() { return static_cast<int>(kKilledExit); }
int TerminatedCode() { return static_cast<int>(kTerminatedExit); }

Process::~Process() { KillAndWait(); }

bool Process::Collect(bool block) {
    if (pid_ <= 0 || status_ || unseen_) return true;
    const DWORD r = ::WaitForSingleObject(end_.get(), block ? INFINITE : 0);
    if (r == WAIT_TIMEOUT) return false;
    DWORD code = 0;
    if (r == WAIT_OBJECT_0 && ::GetExitCodeProcess(end_.get(), &code))
        status_ = ExitStatus{false, static_cast<int>(code)};
    else
        unseen_ = true;
    end_.reset();
    stop_.reset();
    // What the child started and left behind ends with it.
    job_.reset();
    return true;
}

bool Process::Running() { return !Collect(false); }

bool Process::WaitFor(std::chrono::milliseconds timeout) {
    if (Collect(false)) return true;
    const auto ms = std::clamp<long long>(timeout.count(), 0, 0x7ffffffe);
    ::WaitForSingleObject(end_.get(), static_cast<DWORD>(ms));
    return Collect(false);
}

ExitStatus Process::Wait() {
    Collect(true);
    return status_.value_or(ExitStatus{});
}

void Process::Terminate() {
    if (Running() && stop_) ::SetEvent(stop_.get());
}

void Process::Kill() {
    if (Running()) ::TerminateProcess(end_.get(), kKilledExit);
}

long Process::Detach() {
    // The job stays open (never closed here), so the child keeps running and
    // still ends with this process.
    (void)job_.release();
    end_.reset();
    stop_.reset();
    return std::exchange(pid_, -1);
}

void Process::KillAndWait() {
    in_.reset();
    out_.reset();
    if (pid_ <= 0) return;
    Kill();
    Collect(true);
}

Process Spawn(const SpawnOptions& opts) {
    if (opts.argv.empty()) throw std::invalid_argument("Spawn: no command line");
    const std::string path = opts.exe.empty() ? PathUtf8(ExecutablePath()) : opts.exe;
    if (path.empty()) Fail("finding this program");
    std::wstring cmdline;
    for (size_t i = 0; i < opts.argv.size(); ++i)
        AppendQuoted(cmdline, WideFromUtf8(i == 0 && opts.exe.empty() ? path : opts.argv[i]));

    // The child's standard handles: inheritable handles of our own, closed
    // here once it has its copies.
    Handle in, out, err, inParent, outParent, nul;
    auto standard = [&](Stdio s, DWORD which, NativeHandle given, Handle& mine) {
        switch (s) {
            case Stdio::Inherit:
                mine = InheritableCopy(::GetStdHandle(which));
                break;
            case Stdio::Given:
                mine = InheritableCopy(given);
                break;
            case Stdio::Null:
                mine = OpenNul();
                break;
            default:
                break;
        }
        // No such handle of ours (no console): the null device.
        if (!mine) mine = OpenNul();
    };
    if (opts.in == Stdio::Pipe) ChildPipe(true, 0, inParent, in);
    if (opts.out == Stdio::Pipe) ChildPipe(false, opts.outPipeBytes, outParent, out);
    if (opts.in == Stdio::ToOutput || opts.out == Stdio::ToOutput)
        throw std::invalid_argument("Spawn: only standard error may go to standard output");
    standard(opts.in, STD_INPUT_HANDLE, opts.inHandle, in);
    standard(opts.out, STD_OUTPUT_HANDLE, opts.outHandle, out);
    // Standard error as a pipe shares the output pipe, as on POSIX.
    if (opts.err == Stdio::ToOutput || (opts.err == Stdio::Pipe && opts.out == Stdio::Pipe)) {
        err = InheritableCopy(out.get());
        if (!err) Fail("DuplicateHandle");
    } else {
        standard(opts.err, STD_ERROR_HANDLE, opts.outHandle, err);
    }

    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    Handle stop(::CreateEventW(&sa, TRUE, FALSE, nullptr));
    if (!stop) Fail("CreateEvent");
    std::wstring env = ChildEnvironment(opts, stop.get());

    std::vector<HANDLE> list{in.get(), out.get(), err.get(), stop.get()};
    for (HANDLE h : opts.pass) list.push_back(h);
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
    InheritWhileStarting inherit(opts.pass);

    SIZE_T attrSize = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &attrSize);
    std::vector<unsigned char> attrBuf(attrSize);
    auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuf.data());
    if (!::InitializeProcThreadAttributeList(attrs, 1, 0, &attrSize))
        Fail("InitializeProcThreadAttributeList");
    struct Done {
        LPPROC_THREAD_ATTRIBUTE_LIST a;
        ~Done() { ::DeleteProcThreadAttributeList(a); }
    } done{attrs};
    if (!::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, list.data(),
                                     list.size() * sizeof(HANDLE), nullptr, nullptr))
        Fail("UpdateProcThreadAttribute");

    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof si;
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = in.get();
    si.StartupInfo.hStdOutput = out.get();
    si.StartupInfo.hStdError = err.get();
    si.lpAttributeList = attrs;
    // Its own process group: the console's ctrl-c is this process's to act
    // on, not the child's. Without a console of ours, no console window.
    DWORD flags = CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT |
                  CREATE_NEW_PROCESS_GROUP | CREATE_SUSPENDED;
    if (::GetConsoleCP() == 0) flags |= CREATE_NO_WINDOW;
    PROCESS_INFORMATION pi{};
    const std::wstring app = WideFromUtf8(path);
    if (!::CreateProcessW(app.c_str(), cmdline.data(), nullptr, nullptr, TRUE, flags, env.data(),
                          nullptr, &si.StartupInfo, &pi))
        Fail("starting " + path);
    Process proc;
    proc.pid_ = static_cast<long>(pi.dwProcessId);
    proc.end_.reset(pi.hProcess);
    Handle thread(pi.hThread);
    ::SetHandleInformation(stop.get(), HANDLE_FLAG_INHERIT, 0);
    proc.stop_ = std::move(stop);
    // Suspended until it is in its job: it never runs outside it.
    if (opts.dieWithParent) {
        HANDLE job = ::CreateJobObjectW(nullptr, nullptr);
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION ext{};
        ext.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        proc.job_.reset(job);
        if (!job ||
            !::SetInformationJobObject(job, JobObjectExtendedLimitInformation, &ext, sizeof ext) ||
            !::AssignProcessToJobObject(job, pi.hProcess)) {
            const int e = SetErrnoFromSystem();
            proc.KillAndWait();
            ThrowError(e, "putting " + path + " in a job object");
        }
    }
    if (::ResumeThread(pi.hThread) == static_cast<DWORD>(-1)) {
        const int e = SetErrnoFromSystem();
        proc.KillAndWait();
        ThrowError(e, "starting " + path);
    }
    proc.in_ = std::move(inParent);
    proc.out_ = std::move(outParent);
    return proc;
}

bool Collected(long pid) {
    Handle h(::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid)));
    return !h || ::WaitForSingleObject(h.get(), 0) == WAIT_OBJECT_0;
}

// Windows has no copy of a running process.
void KeepOnlyHandles(const std::vector<NativeHandle>&) { NotYet("keeping only some handles"); }
Process SpawnCopy(const std::vector<NativeHandle>&, const std::function<int()>&) {
    NotYet("starting a copy of this process");
}

// Inherited handles keep their values.
NativeHandle PassedHandle(size_t, NativeHandle h) { return h; }

bool IsExecutableFile(const std::string& path) {
    const DWORD attrs = ::GetFileAttributesW(WideFromUtf8(path).c_str());
    return attrs != INVALID_FILE_ATTRIBUTES && !(attrs & FILE_ATTRIBUTE_DIRECTORY);
}

// The parent's job object ends this process with it; here only the check
// that it has not gone already.
bool StayWithParent(long parent) {
    Handle h(::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(parent)));
    return h && ::WaitForSingleObject(h.get(), 0) == WAIT_TIMEOUT;
}

// A job object's memory limit would do this; not set up.
bool LimitOwnAddressSpace(uint64_t) {
    errno = ENOSYS;
    return false;
}

std::vector<long> ListProcessIds() {
    std::vector<DWORD> buf(1024);
    for (;;) {
        DWORD got = 0;
        if (!::EnumProcesses(buf.data(), static_cast<DWORD>(buf.size() * sizeof(DWORD)), &got))
            Fail("EnumProcesses");
        const size_t n = got / sizeof(DWORD);
        // A full buffer may have been cut short: again with more room.
        if (n < buf.size()) return std::vector<long>(buf.begin(), buf.begin() + n);
        buf.resize(buf.size() * 2);
    }
}

int OwnNice() { NotYet("reading the nice value"); }
void AdjustOwnNice(int) { NotYet("changing the nice value"); }

void SetOwnPriorityClass(uint32_t priorityClass) {
    if (!::SetPriorityClass(::GetCurrentProcess(), priorityClass)) Fail("SetPriorityClass");
}

void ChildSignalDefaults() {
    ::SetConsoleCtrlHandler(nullptr, TRUE);
    // The stop event ends the process as SIGTERM would, unless
    // TerminationRequest has taken the request over by then.
    static const bool watching = [] {
        HANDLE ev = detail::OwnStopEvent();
        if (!ev) return false;
        std::thread([ev] {
            if (::WaitForSingleObject(ev, INFINITE) == WAIT_OBJECT_0 && !detail::StopHeldBack())
                std::_Exit(static_cast<int>(kTerminatedExit));
        }).detach();
        return true;
    }();
    (void)watching;
}

}  // namespace tvx::platform
