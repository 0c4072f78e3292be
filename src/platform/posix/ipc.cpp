#include "platform/ipc.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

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

int WaitReadable(const std::vector<NativeHandle>& handles, int ms, std::vector<bool>& ready) {
    std::vector<pollfd> fds;
    for (NativeHandle h : handles) fds.push_back({h, POLLIN, 0});  // poll skips negative ones
    ready.assign(handles.size(), false);
    int r;
    while ((r = ::poll(fds.data(), fds.size(), ms)) < 0 && errno == EINTR) {
    }
    for (size_t i = 0; r > 0 && i < fds.size(); ++i) ready[i] = fds[i].revents != 0;
    return r;
}

namespace {
constexpr size_t kMaxPassed = 8;
}  // namespace

bool SendWithHandles(NativeHandle sock, std::string_view data, const std::vector<NativeHandle>& handles) {
    if (handles.size() > kMaxPassed) throw std::invalid_argument("SendWithHandles: too many handles");
    iovec iov{const_cast<char*>(data.data()), data.size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxPassed)] = {};
    if (!handles.empty()) {
        msg.msg_control = control;
        msg.msg_controllen = CMSG_SPACE(sizeof(int) * handles.size());
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int) * handles.size());
        std::memcpy(CMSG_DATA(c), handles.data(), sizeof(int) * handles.size());
    }
    for (;;) {
        if (::sendmsg(sock, &msg, MSG_NOSIGNAL) >= 0) return true;
        if (errno == EINTR) continue;
        if (errno == EPIPE || errno == ECONNRESET || errno == ENOTCONN) return false;
        ThrowError(errno, "sending a message");
    }
}

bool ReceiveWithHandles(NativeHandle sock, size_t max, std::string& data,
                    std::vector<NativeHandle>& handles) {
    data.resize(max);
    handles.clear();
    iovec iov{data.data(), data.size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxPassed)];
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n;
    while ((n = ::recvmsg(sock, &msg, MSG_CMSG_CLOEXEC)) < 0 && errno == EINTR) {
    }
    if (n < 0 && errno == ECONNRESET) n = 0;
    if (n < 0) ThrowError(errno, "receiving a message");
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
            const size_t k = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            const size_t at = handles.size();
            handles.resize(at + k);
            std::memcpy(handles.data() + at, CMSG_DATA(c), k * sizeof(int));
        }
    data.resize(static_cast<size_t>(n));
    return n > 0;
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
