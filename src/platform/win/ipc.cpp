// The channels between processes on Windows: a duplex named pipe in
// overlapped mode, of a random name, one instance, connected at once by the
// process that made it, so that no other program can take it. Sends and
// receives never wait: each end keeps one read outstanding and one write in
// flight (pipeend.h), and the waits watch their events.
#include "platform/ipc.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <unordered_map>

#include "platform/error.h"
#include "platform/win/pipeend.h"

namespace tvx::platform {

namespace detail {

namespace {

// Room in each direction: a channel's frames almost always fit, so a write
// is done when WriteFile returns and nothing is in flight when a process ends.
constexpr DWORD kPipeRoom = 1u << 20;
constexpr size_t kReadChunk = 64 * 1024;
// What one send takes over at most; the caller sends the rest later.
constexpr size_t kWriteChunk = 1u << 20;

std::mutex& EndsMutex() {
    static std::mutex m;
    return m;
}
std::unordered_map<HANDLE, std::unique_ptr<PipeEnd>>& Ends() {
    static std::unordered_map<HANDLE, std::unique_ptr<PipeEnd>> m;
    return m;
}
std::atomic<bool> g_anyEnd{false};

bool IsPeerGone(DWORD err) {
    return err == ERROR_BROKEN_PIPE || err == ERROR_PIPE_NOT_CONNECTED || err == ERROR_NO_DATA ||
           err == ERROR_HANDLE_EOF;
}

}  // namespace

void PipeEnd::PollRead() {
    if (!rpending) return;
    DWORD n = 0;
    if (::GetOverlappedResult(h, &rov, &n, FALSE)) {
        rpending = false;
        rlen = n;
        rpos = 0;
        return;
    }
    const DWORD err = ::GetLastError();
    if (err == ERROR_IO_INCOMPLETE) return;
    rpending = false;
    if (IsPeerGone(err))
        eof = true;
    else
        rerr = err;
}

void PipeEnd::IssueRead() {
    // A zero-byte completion (an empty write of the peer) is no end: read again.
    for (int spins = 0; spins < 4; ++spins) {
        if (rpending || rpos < rlen || eof || rerr) return;
        rlen = rpos = 0;
        rov = OVERLAPPED{};
        rov.hEvent = readEvent.get();
        ::ResetEvent(rov.hEvent);
        if (!::ReadFile(h, rbuf.data(), static_cast<DWORD>(rbuf.size()), nullptr, &rov)) {
            const DWORD err = ::GetLastError();
            if (err == ERROR_IO_PENDING) {
                rpending = true;
                return;
            }
            if (IsPeerGone(err))
                eof = true;
            else
                rerr = err;
            return;
        }
        // Done at once: the count is in the overlapped record.
        rpending = true;
        PollRead();
    }
}

void PipeEnd::PollWrite() {
    if (!wpending) return;
    DWORD n = 0;
    if (::GetOverlappedResult(h, &wov, &n, FALSE)) {
        wpending = false;
        return;
    }
    const DWORD err = ::GetLastError();
    if (err == ERROR_IO_INCOMPLETE) return;
    wpending = false;
    if (IsPeerGone(err))
        peerGone = true;
    else
        werr = err;
}

PipeEnd& PipeEndOf(HANDLE h) {
    std::lock_guard<std::mutex> lk(EndsMutex());
    auto& slot = Ends()[h];
    if (!slot) {
        auto e = std::make_unique<PipeEnd>();
        e->h = h;
        e->readEvent.reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
        e->writeEvent.reset(::CreateEventW(nullptr, TRUE, TRUE, nullptr));
        if (!e->readEvent || !e->writeEvent) {
            Ends().erase(h);
            ThrowError(SetErrnoFromSystem(), "CreateEvent for a channel");
        }
        e->rbuf.resize(kReadChunk);
        slot = std::move(e);
        g_anyEnd = true;
    }
    return *slot;
}

PipeEnd* FindPipeEnd(HANDLE h) {
    if (!g_anyEnd) return nullptr;
    std::lock_guard<std::mutex> lk(EndsMutex());
    auto it = Ends().find(h);
    return it == Ends().end() ? nullptr : it->second.get();
}

void ReleasePipeEnd(HANDLE h) {
    if (!g_anyEnd) return;
    std::unique_ptr<PipeEnd> e;
    {
        std::lock_guard<std::mutex> lk(EndsMutex());
        auto it = Ends().find(h);
        if (it == Ends().end()) return;
        e = std::move(it->second);
        Ends().erase(it);
    }
    // A write in flight gets a moment to reach the pipe (the last answer of
    // a process that is about to end); then both operations are cancelled and
    // their end awaited, since the system writes into these records.
    if (e->wpending) ::WaitForSingleObject(e->writeEvent.get(), 2000);
    if (e->rpending || e->wpending) ::CancelIoEx(h, nullptr);
    DWORD n = 0;
    if (e->rpending) ::GetOverlappedResult(h, &e->rov, &n, TRUE);
    if (e->wpending) ::GetOverlappedResult(h, &e->wov, &n, TRUE);
}

}  // namespace detail

namespace {

[[noreturn]] void NotYet(const char* what) {
    ThrowError(ENOSYS, std::string(what) + ": not supported on this system yet");
}

std::wstring FreshPipeName() {
    static std::atomic<unsigned> counter{0};
    std::random_device rd;
    const unsigned long long r = (static_cast<unsigned long long>(rd()) << 32) ^ rd();
    wchar_t name[96];
    std::swprintf(name, 96, L"\\\\.\\pipe\\tarvex-%lu-%u-%016llx", ::GetCurrentProcessId(),
                  counter.fetch_add(1), r);
    return name;
}

}  // namespace

StreamPair MakeStreamPair() {
    const std::wstring name = FreshPipeName();
    // One instance, refused if the name exists already, local clients only;
    // neither end inheritable (a child gets its end in its handle list).
    Handle server(::CreateNamedPipeW(
        name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
        detail::kPipeRoom, detail::kPipeRoom, 0, nullptr));
    if (!server) ThrowError(SetErrnoFromSystem(), "CreateNamedPipe");
    Handle client(::CreateFileW(
        name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
        FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
    if (!client) ThrowError(SetErrnoFromSystem(), "opening the channel's other end");
    OVERLAPPED ov{};
    Handle ev(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    ov.hEvent = ev.get();
    if (!::ConnectNamedPipe(server.get(), &ov)) {
        const DWORD err = ::GetLastError();
        DWORD n = 0;
        // Our own client connected first, as it should; anything else fails.
        if (err == ERROR_IO_PENDING) {
            if (::WaitForSingleObject(ev.get(), 5000) != WAIT_OBJECT_0 ||
                !::GetOverlappedResult(server.get(), &ov, &n, FALSE)) {
                ::CancelIoEx(server.get(), &ov);
                ::GetOverlappedResult(server.get(), &ov, &n, TRUE);
                ThrowError(EIO, "connecting the channel");
            }
        } else if (err != ERROR_PIPE_CONNECTED) {
            ThrowError(ErrnoFromSystem(err), "connecting the channel");
        }
    }
    return {std::move(server), std::move(client)};
}

StreamPair MakePacketPair() { NotYet("packet channel between processes"); }

PipePair MakePipe(size_t readRoom) {
    HANDLE r = nullptr, w = nullptr;
    if (!::CreatePipe(&r, &w, nullptr, static_cast<DWORD>(readRoom)))
        ThrowError(SetErrnoFromSystem(), "CreatePipe");
    return {Handle(r), Handle(w)};
}

// Windows has no SIGPIPE: a write to a pipe whose reader has gone fails.
BrokenPipeHeld::BrokenPipeHeld() {}
BrokenPipeHeld::~BrokenPipeHeld() {}
void HoldBackBrokenPipeInThisThread() {}

Transfer SendSome(NativeHandle h, const char* data, size_t size, size_t& count) {
    count = 0;
    detail::PipeEnd& e = detail::PipeEndOf(h);
    e.PollWrite();
    if (e.peerGone) return Transfer::PeerGone;
    if (e.werr) {
        errno = ErrnoFromSystem(e.werr);
        return Transfer::Failed;
    }
    if (e.wpending) return Transfer::WouldBlock;
    if (size == 0) return Transfer::Done;
    const size_t n = std::min(size, detail::kWriteChunk);
    e.wbuf.assign(data, n);
    e.wov = OVERLAPPED{};
    e.wov.hEvent = e.writeEvent.get();
    ::ResetEvent(e.wov.hEvent);
    if (!::WriteFile(h, e.wbuf.data(), static_cast<DWORD>(n), nullptr, &e.wov)) {
        const DWORD err = ::GetLastError();
        if (err != ERROR_IO_PENDING) {
            ::SetEvent(e.wov.hEvent);
            if (detail::IsPeerGone(err)) {
                e.peerGone = true;
                return Transfer::PeerGone;
            }
            errno = ErrnoFromSystem(err);
            return Transfer::Failed;
        }
    }
    // Handed over: the pipe takes it now or as the reader makes room.
    e.wpending = true;
    e.PollWrite();
    count = n;
    return Transfer::Done;
}

Transfer ReceiveSome(NativeHandle h, char* data, size_t size, size_t& count) {
    count = 0;
    detail::PipeEnd& e = detail::PipeEndOf(h);
    while (count < size) {
        e.PollRead();
        e.IssueRead();
        if (e.rpos == e.rlen) break;
        const size_t n = std::min(size - count, e.rlen - e.rpos);
        std::memcpy(data + count, e.rbuf.data() + e.rpos, n);
        e.rpos += n;
        count += n;
    }
    // The next read is out before this returns, so that a wait can watch it.
    e.IssueRead();
    if (count > 0) return Transfer::Done;
    if (e.eof) return Transfer::PeerGone;
    if (e.rerr) {
        errno = ErrnoFromSystem(e.rerr);
        return Transfer::Failed;
    }
    return Transfer::WouldBlock;
}

bool ReadFromPipe(NativeHandle h, char* data, size_t size, size_t& count) {
    DWORD got = 0;
    count = 0;
    if (!::ReadFile(h, data, static_cast<DWORD>(size > 0x40000000 ? 0x40000000 : size), &got,
                    nullptr)) {
        // A pipe whose writer has gone reads as its end.
        if (::GetLastError() == ERROR_BROKEN_PIPE) return true;
        SetErrnoFromSystem();
        return false;
    }
    count = got;
    return true;
}

bool WriteToPipe(NativeHandle h, const char* a, size_t an, const char* b, size_t bn) {
    for (auto [p, n] : {std::pair{a, an}, std::pair{b, bn}}) {
        while (n) {
            DWORD put = 0;
            if (!::WriteFile(h, p, static_cast<DWORD>(n > 0x40000000 ? 0x40000000 : n), &put,
                             nullptr)) {
                SetErrnoFromSystem();
                return false;
            }
            p += put;
            n -= put;
        }
    }
    return true;
}

namespace {

using Clock = std::chrono::steady_clock;

// How one handle is watched.
enum class Watch { Ready, Object, Peek, Skip };

}  // namespace

int WaitReadable(const std::vector<NativeHandle>& handles, int ms, std::vector<bool>& ready) {
    ready.assign(handles.size(), false);
    // The objects to wait on, and which handle each stands for.
    std::vector<HANDLE> objects;
    std::vector<size_t> owner;
    std::vector<size_t> peeks;  // pipes without an outstanding read (anonymous pipes)
    int count = 0;
    for (size_t i = 0; i < handles.size(); ++i) {
        HANDLE h = handles[i];
        if (h == InvalidNative() || h == nullptr) continue;
        Watch how = Watch::Object;
        if (detail::PipeEnd* e = detail::FindPipeEnd(h)) {
            e->PollRead();
            e->IssueRead();
            if (e->Readable()) {
                how = Watch::Ready;
            } else {
                objects.push_back(e->readEvent.get());
                owner.push_back(i);
                continue;
            }
        } else {
            const DWORD type = ::GetFileType(h);
            if (type == FILE_TYPE_DISK) how = Watch::Ready;
            if (type == FILE_TYPE_PIPE) how = Watch::Peek;
        }
        if (how == Watch::Ready) {
            ready[i] = true;
            ++count;
        } else if (how == Watch::Peek) {
            peeks.push_back(i);
        } else {
            objects.push_back(h);
            owner.push_back(i);
        }
    }
    auto peekAll = [&] {
        for (size_t i : peeks) {
            DWORD avail = 0;
            if (ready[i]) continue;
            // Data waiting, or the writer gone (the read would not wait).
            if (!::PeekNamedPipe(handles[i], nullptr, 0, nullptr, &avail, nullptr) || avail > 0) {
                ready[i] = true;
                ++count;
            }
        }
    };
    auto objectsNow = [&](DWORD wait) {
        // One wait covers at most MAXIMUM_WAIT_OBJECTS; more are looked at in turns.
        for (size_t at = 0; at < objects.size(); at += MAXIMUM_WAIT_OBJECTS) {
            const size_t n = std::min<size_t>(MAXIMUM_WAIT_OBJECTS, objects.size() - at);
            const DWORD r = ::WaitForMultipleObjects(static_cast<DWORD>(n), objects.data() + at,
                                                     FALSE, objects.size() > n ? 0 : wait);
            if (r == WAIT_FAILED) {
                SetErrnoFromSystem();
                return false;
            }
            if (r >= WAIT_OBJECT_0 + n) continue;
            // Every signalled one from the first on.
            for (size_t j = r - WAIT_OBJECT_0; j < n; ++j)
                if (::WaitForSingleObject(objects[at + j], 0) == WAIT_OBJECT_0 &&
                    !ready[owner[at + j]]) {
                    ready[owner[at + j]] = true;
                    ++count;
                }
        }
        return true;
    };
    peekAll();
    if (count > 0 || (objects.empty() && peeks.empty())) {
        if (!objects.empty() && !objectsNow(0)) return -1;
        if (count == 0 && ms > 0) ::Sleep(static_cast<DWORD>(ms));
        return count;
    }
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms < 0 ? 0 : ms);
    // A single wait when the system can watch everything at once; short
    // turns when a pipe must be looked at, or there are too many objects.
    const bool turns = !peeks.empty() || objects.size() > MAXIMUM_WAIT_OBJECTS;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        const DWORD wait =
            static_cast<DWORD>(std::max<long long>(0, turns ? std::min(left, 2LL) : left));
        if (!objects.empty()) {
            if (!objectsNow(wait)) return -1;
        } else if (wait > 0) {
            ::Sleep(wait);
        }
        peekAll();
        if (count > 0 || left <= 0) return count;
        if (turns && objects.size() > MAXIMUM_WAIT_OBJECTS) ::Sleep(1);
    }
}

int WaitReadable(const std::vector<NativeHandle>& handles, int ms) {
    std::vector<bool> ready;
    return WaitReadable(handles, ms, ready);
}

bool SendWithHandles(NativeHandle, std::string_view, const std::vector<NativeHandle>&) {
    NotYet("messages with handles between processes");
}
bool ReceiveWithHandles(NativeHandle, size_t, std::string&, std::vector<NativeHandle>&) {
    NotYet("messages with handles between processes");
}

int WaitWritable(NativeHandle h, int ms) {
    detail::PipeEnd* e = detail::FindPipeEnd(h);
    if (!e) return 1;
    e->PollWrite();
    if (!e->wpending) return 1;
    const DWORD r = ::WaitForSingleObject(e->writeEvent.get(), static_cast<DWORD>(ms < 0 ? 0 : ms));
    if (r == WAIT_FAILED) {
        SetErrnoFromSystem();
        return -1;
    }
    return r == WAIT_OBJECT_0 ? 1 : 0;
}

void SetInherited(NativeHandle h, bool inherited) {
    ::SetHandleInformation(h, HANDLE_FLAG_INHERIT, inherited ? HANDLE_FLAG_INHERIT : 0);
}

std::string HandleText(NativeHandle h) {
    return std::to_string(reinterpret_cast<uintptr_t>(h));
}

NativeHandle HandleFromText(const std::string& text) {
    char* end = nullptr;
    const unsigned long long v = std::strtoull(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || v == 0) return InvalidNative();
    return reinterpret_cast<NativeHandle>(static_cast<uintptr_t>(v));
}

}  // namespace tvx::platform
