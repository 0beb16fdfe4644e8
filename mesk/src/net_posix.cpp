// POSIX side of net.h: a non-blocking-by-flag socket, poll on it and on an
// eventfd that net_wake writes, MSG_TRUNC so a long datagram reports its
// length.
#include "net.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

namespace mesk {
namespace {

// Socket buffers large enough that a burst at full rate is not dropped by
// the kernel.
constexpr int kSocketBufferBytes = 4 << 20;

int fd_of(uintptr_t v) { return static_cast<int>(v); }

void set_buffer(int fd, int force_opt, int opt) {
    const int size = kSocketBufferBytes;
    // The forced variant passes the system limit when the process may.
    if (setsockopt(fd, SOL_SOCKET, force_opt, &size, sizeof size) != 0)
        setsockopt(fd, SOL_SOCKET, opt, &size, sizeof size);
}

} // namespace

bool net_open(NetSocket *s, const sockaddr_storage &bind_to, socklen_t len) {
    const int fd = socket(bind_to.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    s->sock = static_cast<uintptr_t>(fd);
    set_buffer(fd, SO_RCVBUFFORCE, SO_RCVBUF);
    set_buffer(fd, SO_SNDBUFFORCE, SO_SNDBUF);
    if (bind(fd, reinterpret_cast<const sockaddr *>(&bind_to), len) != 0) return false;
    const int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) return false;
    s->wake = static_cast<uintptr_t>(wake);
    return true;
}

void net_close(NetSocket &s) {
    if (s.sock != UINTPTR_MAX) close(fd_of(s.sock));
    if (s.wake != UINTPTR_MAX) close(fd_of(s.wake));
    s.sock = s.wake = UINTPTR_MAX;
}

uint16_t net_bound_port(const NetSocket &s) {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    if (getsockname(fd_of(s.sock), reinterpret_cast<sockaddr *>(&a), &len) != 0) return 0;
    return ntohs(a.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6 &>(a).sin6_port
                                         : reinterpret_cast<const sockaddr_in &>(a).sin_port);
}

bool net_wait_readable(NetSocket &s) {
    pollfd fds[2] = {{fd_of(s.sock), POLLIN, 0}, {fd_of(s.wake), POLLIN, 0}};
    for (;;) {
        if (poll(fds, 2, -1) < 0 && errno != EINTR) return false;
        if (fds[1].revents) return false;
        if (fds[0].revents) return true;
    }
}

void net_wake(NetSocket &s) {
    const uint64_t one = 1;
    (void)!write(fd_of(s.wake), &one, sizeof one);
}

long net_recv(NetSocket &s, char *buf, size_t size, sockaddr_storage *from, socklen_t *from_len) {
    *from_len = sizeof *from;
    return recvfrom(fd_of(s.sock), buf, size, MSG_DONTWAIT | MSG_TRUNC, reinterpret_cast<sockaddr *>(from),
                    from_len);
}

bool net_send(NetSocket &s, const char *bytes, size_t size, const sockaddr_storage &to, socklen_t len) {
    return sendto(fd_of(s.sock), bytes, size, MSG_DONTWAIT | MSG_NOSIGNAL, reinterpret_cast<const sockaddr *>(&to),
                  len) == static_cast<ssize_t>(size);
}

} // namespace mesk
