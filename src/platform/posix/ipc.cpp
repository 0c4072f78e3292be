#include "platform/ipc.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/error.h"

namespace tvx::platform {

BrokenPipeHeld::BrokenPipeHeld() {
    static_assert(sizeof(sigset_t) <= sizeof old_);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set, reinterpret_cast<sigset_t*>(old_));
}

BrokenPipeHeld::~BrokenPipeHeld() {
    const int err = errno;
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    sigset_t pending;
    if (sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE)) {
        timespec zero{};
        while (sigtimedwait(&set, nullptr, &zero) == SIGPIPE) {
        }
    }
    pthread_sigmask(SIG_SETMASK, reinterpret_cast<sigset_t*>(old_), nullptr);
    errno = err;
}

void HoldBackBrokenPipeInThisThread() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

StreamPair MakePacketPair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0)
        ThrowError(errno, "socketpair");
    return {Handle(fds[0]), Handle(fds[1])};
}

PipePair MakePipe(size_t readRoom) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) ThrowError(errno, "pipe");
    PipePair p{Handle(fds[0]), Handle(fds[1])};
#if defined(F_SETPIPE_SZ)
    if (readRoom) ::fcntl(p.read.get(), F_SETPIPE_SZ, static_cast<int>(readRoom));
#endif
    return p;
}

StreamPair MakeStreamPair() {
    int fds[2];
#if defined(SOCK_CLOEXEC)
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        ThrowError(errno, "socketpair");
#else
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) ThrowError(errno, "socketpair");
    for (int fd : fds) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
#endif
    return {Handle(fds[0]), Handle(fds[1])};
}

Transfer SendSome(NativeHandle h, const char* data, size_t size, size_t& count) {
    count = 0;
    for (;;) {
        const ssize_t w = ::send(h, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w >= 0) {
            count = static_cast<size_t>(w);
            return Transfer::Done;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return Transfer::WouldBlock;
        if (errno == EPIPE || errno == ECONNRESET) return Transfer::PeerGone;
        return Transfer::Failed;
    }
}

Transfer ReceiveSome(NativeHandle h, char* data, size_t size, size_t& count) {
    count = 0;
    for (;;) {
        const ssize_t r = ::recv(h, data, size, MSG_DONTWAIT);
        if (r > 0) {
            count = static_cast<size_t>(r);
            return Transfer::Done;
        }
        if (r == 0) return Transfer::PeerGone;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return Transfer::WouldBlock;
        if (errno == ECONNRESET) return Transfer::PeerGone;
        return Transfer::Failed;
    }
}

bool ReadFromPipe(NativeHandle h, char* data, size_t size, size_t& count) {
    count = 0;
    for (;;) {
        const ssize_t r = ::read(h, data, size);
        if (r >= 0) {
            count = static_cast<size_t>(r);
            return true;
        }
        if (errno != EINTR) return false;
    }
}

bool WriteToPipe(NativeHandle h, const char* a, size_t an, const char* b, size_t bn) {
    BrokenPipeHeld guard;
    iovec iov[2] = {{const_cast<char*>(a), an}, {const_cast<char*>(b), bn}};
    size_t left = an + bn;
    while (left) {
        const ssize_t w = ::writev(h, iov, 2);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            if (w == 0) errno = EIO;
            return false;
        }
        left -= static_cast<size_t>(w);
        size_t used = static_cast<size_t>(w);
        for (auto& v : iov) {
            const size_t take = std::min(v.iov_len, used);
            v.iov_base = static_cast<char*>(v.iov_base) + take;
            v.iov_len -= take;
            used -= take;
        }
    }
    return true;
}

int WaitReadable(const std::vector<NativeHandle>& handles, int ms) {
    std::vector<pollfd> fds;
    for (NativeHandle h : handles)
        if (h >= 0) fds.push_back({h, POLLIN, 0});
    for (;;) {
        const int r = ::poll(fds.data(), fds.size(), ms < 0 ? 0 : ms);
        if (r >= 0 || errno != EINTR) return r;
    }
}

int WaitWritable(NativeHandle h, int ms) {
    pollfd p{h, POLLOUT, 0};
    for (;;) {
        const int r = ::poll(&p, 1, ms < 0 ? 0 : ms);
        if (r >= 0 || errno != EINTR) return r;
    }
}

void SetInherited(NativeHandle h, bool inherited) {
    ::fcntl(h, F_SETFD, inherited ? 0 : FD_CLOEXEC);
}

std::string HandleText(NativeHandle h) { return std::to_string(h); }

NativeHandle HandleFromText(const std::string& text) {
    char* end = nullptr;
    const long v = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || v < 0 || v > 1 << 20) return InvalidNative();
    return static_cast<NativeHandle>(v);
}

}  // namespace tvx::platform
