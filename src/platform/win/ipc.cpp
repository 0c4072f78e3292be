// The channels between processes on Windows (named pipes in overlapped mode)
// come with child processes; until they are written these calls say so.
#include "platform/ipc.h"

#include <windows.h>

#include <cerrno>
#include <cstdlib>

#include "platform/error.h"

namespace tvx::platform {

namespace {

[[noreturn]] void NotYet(const char* what) {
    ThrowError(ENOSYS, std::string(what) + ": not supported on this system yet");
}

Transfer Unsupported(size_t& count) {
    count = 0;
    errno = ENOSYS;
    return Transfer::Failed;
}

}  // namespace

StreamPair MakeStreamPair() { NotYet("channel between processes"); }
StreamPair MakePacketPair() { NotYet("channel between processes"); }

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

Transfer SendSome(NativeHandle, const char*, size_t, size_t& count) { return Unsupported(count); }
Transfer ReceiveSome(NativeHandle, char*, size_t, size_t& count) { return Unsupported(count); }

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

int WaitReadable(const std::vector<NativeHandle>&, int) {
    errno = ENOSYS;
    return -1;
}

int WaitReadable(const std::vector<NativeHandle>& handles, int, std::vector<bool>& ready) {
    ready.assign(handles.size(), false);
    errno = ENOSYS;
    return -1;
}

bool SendWithHandles(NativeHandle, std::string_view, const std::vector<NativeHandle>&) {
    NotYet("messages between processes");
}
bool ReceiveWithHandles(NativeHandle, size_t, std::string&, std::vector<NativeHandle>&) {
    NotYet("messages between processes");
}

int WaitWritable(NativeHandle, int) {
    errno = ENOSYS;
    return -1;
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
