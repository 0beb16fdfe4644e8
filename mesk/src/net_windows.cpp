// Windows side of net.h on Winsock 2. WSAEventSelect ties the socket to an
// event (and makes it non-blocking); the receive thread waits on that event
// and on a second one that net_wake sets. Differences from POSIX handled
// here: a datagram longer than the buffer fails with WSAEMSGSIZE (reported
// as longer than the buffer), and an ICMP "port unreachable" for an earlier
// send would fail later receives with WSAECONNRESET unless SIO_UDP_CONNRESET
// is turned off, which a UDP peer that went away must not cause. Batches
// are sent and received one call per datagram: WSASendMsg takes one
// datagram per call, and registered I/O would need buffers registered up
// front and a completion queue per socket.
#include "net.h"

#include <mswsock.h>
#include <windows.h>


namespace mesk {
namespace {

constexpr int kSocketBufferBytes = 4 << 20;

SOCKET sock_of(const NetSocket &s) { return static_cast<SOCKET>(s.sock); }
HANDLE event_of(uintptr_t v) { return reinterpret_cast<HANDLE>(v); }

// Winsock is started once per process and left running until it exits.
bool winsock_started() {
    static const bool ok = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return ok;
}

void set_buffers(SOCKET s) {
    const int size = kSocketBufferBytes;
    setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char *>(&size), sizeof size);
    setsockopt(s, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char *>(&size), sizeof size);
}

void ignore_port_unreachable(SOCKET s) {
    BOOL off = FALSE;
    DWORD returned = 0;
    WSAIoctl(s, SIO_UDP_CONNRESET, &off, sizeof off, nullptr, 0, &returned, nullptr, nullptr);
}

bool make_event(uintptr_t *out) {
    HANDLE h = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (!h) return false;
    *out = reinterpret_cast<uintptr_t>(h);
    return true;
}

} // namespace

// No steering here: a front door is never opened, the one socket takes all.
bool net_open(NetSocket *s, const sockaddr_storage &bind_to, socklen_t len, const NetFrontDoor *front) {
    (void)front;
    if (!winsock_started()) return false;
    const SOCKET sock = WSASocketW(bind_to.ss_family, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (sock == INVALID_SOCKET) return false;
    s->sock = static_cast<uintptr_t>(sock);
    set_buffers(sock);
    ignore_port_unreachable(sock);
    if (bind(sock, reinterpret_cast<const sockaddr *>(&bind_to), len) != 0) return false;
    if (!make_event(&s->ready) || !make_event(&s->wake)) return false;
    return WSAEventSelect(sock, event_of(s->ready), FD_READ) == 0;
}

void net_close(NetSocket &s) {
    if (s.sock != UINTPTR_MAX) closesocket(sock_of(s));
    if (s.ready != UINTPTR_MAX) CloseHandle(event_of(s.ready));
    if (s.wake != UINTPTR_MAX) CloseHandle(event_of(s.wake));
    s.sock = s.ready = s.wake = UINTPTR_MAX;
}

uint16_t net_bound_port(const NetSocket &s) {
    sockaddr_storage a{};
    int len = sizeof a;
    if (getsockname(sock_of(s), reinterpret_cast<sockaddr *>(&a), &len) != 0) return 0;
    return ntohs(a.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6 &>(a).sin6_port
                                         : reinterpret_cast<const sockaddr_in &>(a).sin_port);
}

// The ready event is auto-reset and Winsock sets it again for every datagram
// that arrives after a receive, so a wait after draining the socket cannot
// miss one.
bool net_connect(NetSocket &s, const sockaddr_storage &to, socklen_t len) {
    return connect(sock_of(s), reinterpret_cast<const sockaddr *>(&to), len) == 0;
}

// The wake event is auto-reset: the wait that reports it consumes it.
NetWait net_wait(NetSocket &s, int timeout_ms) {
    const HANDLE events[2] = {event_of(s.wake), event_of(s.ready)};
    const DWORD wait_ms = timeout_ms < 0 ? INFINITE : static_cast<DWORD>(timeout_ms);
    switch (WaitForMultipleObjects(2, events, FALSE, wait_ms)) {
    case WAIT_OBJECT_0: return NetWait::Woken;
    case WAIT_OBJECT_0 + 1: return NetWait::Readable;
    case WAIT_TIMEOUT: return NetWait::TimedOut;
    default: return NetWait::Failed;
    }
}

// No spin here: the wait sleeps at once.
bool net_spin(NetSocket &s, uint64_t spin_us) {
    (void)s;
    (void)spin_us;
    return false;
}

void net_wake(NetSocket &s) { SetEvent(event_of(s.wake)); }

// No socket filter here: the receive thread drops what the rule would.
bool net_set_drop_rule(NetSocket &s, const NetDropRule *rule) {
    (void)s;
    (void)rule;
    return false;
}

uint32_t net_dropped(const NetSocket &s) {
    (void)s;
    return 0;
}

size_t net_recv_batch(NetSocket &s, std::span<NetIn> in, NetQueue from) {
    if (from == NetQueue::FrontDoor) return 0;
    size_t n = 0;
    for (; n < in.size(); ++n) {
        NetIn &d = in[n];
        int from_len = sizeof d.from;
        const int got = recvfrom(sock_of(s), d.buf, static_cast<int>(d.cap_bytes), 0,
                                 reinterpret_cast<sockaddr *>(&d.from), &from_len);
        if (got < 0 && WSAGetLastError() != WSAEMSGSIZE) break;
        d.size_bytes = got < 0 ? d.cap_bytes + 1 : static_cast<size_t>(got);
        d.segment_bytes = 0;
        d.from_len = from_len;
    }
    return n;
}

NetSendReport net_send_batch(NetSocket &s, std::span<const NetOut> out) {
    NetSendReport r;
    for (const NetOut &d : out) {
        ++r.calls;
        if (!net_send(s, d.bytes, d.size_bytes, d.to, d.to_len)) break;
        ++r.sent;
    }
    return r;
}

bool net_send(NetSocket &s, const char *bytes, size_t size, const sockaddr_storage *to, socklen_t len) {
    return sendto(sock_of(s), bytes, static_cast<int>(size), 0, reinterpret_cast<const sockaddr *>(to),
                  to ? len : 0) == static_cast<int>(size);
}

} // namespace mesk
