// POSIX side of net.h: a non-blocking-by-flag socket, poll on it and on an
// eventfd that net_wake writes, MSG_TRUNC so a long datagram reports its
// length. Batches go out with one sendmmsg; where the kernel has UDP
// generic segmentation, a run of equal-sized datagrams to one peer is one
// message of the batch that the kernel cuts into datagrams (the last of a
// run may be shorter). A kernel or route that refuses segmentation turns it
// off for the socket, and the run is sent again unsegmented. Where the
// kernel coalesces received datagrams (UDP_GRO), one buffer of a receive
// batch may hold a run of them, with their size in a control message.
// A drop rule becomes a classic socket filter: the kernel runs it as a
// datagram arrives, before it is queued, in the sender's or the network's
// context rather than the receive thread's.
// A front door is a second socket of the port in a SO_REUSEPORT group of
// two, with a classic program that picks the socket of each datagram by
// its index in the group (in the order of joining: the listener's own
// socket 0, the front door 1). The own socket is bound first without the
// option, exactly as without a front door, so that the system picks a port
// no one else shares; only then do both take the option. Refused anywhere,
// the front door is closed and the option taken back.
#include "net.h"
#include "os.h"

#include <linux/filter.h>
#include <linux/sock_diag.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace mesk {
namespace {

// Socket buffers large enough that a burst at full rate is not dropped by
// the kernel.
constexpr int kSocketBufferBytes = 4 << 20;
// The front door's: a few hundred handshakes queue there (the system
// doubles it), what comes on top of them is dropped by the system.
constexpr int kFrontDoorBufferBytes = 128 << 10;

// What one sendmmsg or recvmmsg carries at most, in datagrams.
constexpr size_t kCallBatch = 64;
// A segmented run: the kernel's limits on segments and on the bytes of one
// UDP datagram before it is cut.
constexpr size_t kMaxSegments = 64;
constexpr size_t kMaxRunBytes = 65000;

int fd_of(uintptr_t v) { return static_cast<int>(v); }

// A socket filter sees a UDP datagram from its UDP header on.
constexpr uint32_t kFilterPayloadAt = 8;
constexpr size_t kMaxRuleBytes = 64;
constexpr uint32_t kFilterKeep = 0xFFFFFFFF; // the whole datagram (a coalesced run too)

// A classic program, built an instruction at a time.
struct FilterCode {
    sock_filter code[8 + 2 * kMaxRuleBytes] = {};
    unsigned short len = 0;
    void op(uint16_t code_op, uint32_t k) { code[len++] = sock_filter{code_op, 0, 0, k}; }
    void keep_unless(uint16_t jump, uint32_t k) { op(BPF_JMP | jump | BPF_K, k); }
    void keep_unless_equal(uint32_t k) { keep_unless(BPF_JEQ, k); }
};

uint32_t rule_value(const NetDropRule &r, size_t at, size_t n) {
    uint32_t v = 0;
    for (size_t i = 0; i < n; ++i) v = v << 8 | r.bytes[at + i]; // loads are big-endian
    return v;
}

bool masked_word(const NetDropRule &r, size_t at) {
    if (at + 4 > r.mask.size()) return false;
    return r.mask[at] && r.mask[at + 1] && r.mask[at + 2] && r.mask[at + 3];
}

// A drop rule as a filter: the length (one datagram of the rule's size, or
// a coalesced run of them), then each masked run of bytes of the first
// datagram compared (four at a time where it can); the first difference
// keeps the datagram, no difference drops it.
bool compile_rule(const NetDropRule &r, FilterCode &f) {
    if (r.mask.size() > kMaxRuleBytes || r.mask.size() > r.bytes.size() || r.mask.size() > r.size_bytes) return false;
    if (r.size_bytes == 0) return false;
    f.op(BPF_LD | BPF_W | BPF_LEN, 0);
    f.keep_unless(BPF_JGE, static_cast<uint32_t>(kFilterPayloadAt + r.size_bytes));
    f.op(BPF_ALU | BPF_SUB | BPF_K, kFilterPayloadAt);
    f.op(BPF_ALU | BPF_MOD | BPF_K, static_cast<uint32_t>(r.size_bytes));
    f.keep_unless_equal(0);
    for (size_t at = 0; at < r.mask.size();) {
        if (!r.mask[at]) {
            ++at;
            continue;
        }
        const size_t n = masked_word(r, at) ? 4 : 1;
        f.op(BPF_LD | (n == 4 ? BPF_W : BPF_B) | BPF_ABS, static_cast<uint32_t>(kFilterPayloadAt + at));
        f.keep_unless_equal(rule_value(r, at, n));
        at += n;
    }
    f.op(BPF_RET | BPF_K, 0);
    const unsigned short keep = f.len;
    f.op(BPF_RET | BPF_K, kFilterKeep);
    for (unsigned short i = 0; i < keep; ++i)
        if (BPF_CLASS(f.code[i].code) == BPF_JMP) f.code[i].jf = static_cast<uint8_t>(keep - i - 1);
    return true;
}

// The steering program: the byte (shifted) compared with each value; one
// equal sends the datagram to the front door. A datagram too short for
// the load ends the program with 0: the own socket.
constexpr uint32_t kOwnIndex = 0, kFrontDoorIndex = 1;
constexpr size_t kMaxSteerValues = 16;

bool compile_steering(const NetFrontDoor &d, FilterCode &f) {
    if (d.values.empty() || d.values.size() > kMaxSteerValues || d.shift_bits > 7 || d.byte_at > 0xFFFF) return false;
    f.op(BPF_LD | BPF_B | BPF_ABS, static_cast<uint32_t>(d.byte_at));
    if (d.shift_bits) f.op(BPF_ALU | BPF_RSH | BPF_K, d.shift_bits);
    const unsigned short first = f.len;
    for (const uint8_t v : d.values) f.op(BPF_JMP | BPF_JEQ | BPF_K, v);
    f.op(BPF_RET | BPF_K, kOwnIndex);
    f.op(BPF_RET | BPF_K, kFrontDoorIndex);
    for (unsigned short i = first; i < first + d.values.size(); ++i) f.code[i].jt = static_cast<uint8_t>(f.len - i - 2);
    return true;
}

// Where the drop rule goes: the front door, else the socket itself.
uintptr_t rule_socket(const NetSocket &s) { return net_has_front_door(s) ? s.front : s.sock; }

bool segmentation_available(int fd) {
#ifdef UDP_SEGMENT
    int size = 0;
    socklen_t len = sizeof size;
    return getsockopt(fd, SOL_UDP, UDP_SEGMENT, &size, &len) == 0;
#else
    (void)fd;
    return false;
#endif
}

bool coalescing_enabled(int fd) {
#ifdef UDP_GRO
    const int on = 1;
    return setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof on) == 0;
#else
    (void)fd;
    return false;
#endif
}

// The segment size of a coalesced buffer, 0 for a single datagram.
size_t segment_size_of(msghdr &h) {
#ifdef UDP_GRO
    for (cmsghdr *c = CMSG_FIRSTHDR(&h); c; c = CMSG_NXTHDR(&h, c)) {
        if (c->cmsg_level != SOL_UDP || c->cmsg_type != UDP_GRO) continue;
        int size = 0;
        std::memcpy(&size, CMSG_DATA(c), sizeof size);
        return size > 0 ? static_cast<size_t>(size) : 0;
    }
#else
    (void)h;
#endif
    return 0;
}

bool same_peer(const NetOut &a, const NetOut &b) {
    if (a.to == b.to) return true;
    return a.to && b.to && a.to_len == b.to_len && std::memcmp(a.to, b.to, a.to_len) == 0;
}

// Datagrams from out[0] that can leave as one segmented message.
size_t run_length(std::span<const NetOut> out, bool segment) {
    if (!segment) return 1;
    const size_t seg = out[0].size_bytes;
    size_t n = 1, bytes = seg;
    while (n < out.size() && n < kMaxSegments && same_peer(out[0], out[n]) && out[n].size_bytes <= seg &&
           bytes + out[n].size_bytes <= kMaxRunBytes) {
        bytes += out[n].size_bytes;
        if (out[n++].size_bytes < seg) break; // a shorter one ends the run
    }
    return n;
}

// The messages of one sendmmsg: one per run, iovecs pointing at the
// caller's bytes.
struct SendCall {
    mmsghdr msgs[kCallBatch];
    iovec iov[kCallBatch];
    size_t run[kCallBatch]; // datagrams per message
    alignas(cmsghdr) char ctrl[kCallBatch][CMSG_SPACE(sizeof(uint16_t))];
    unsigned count = 0;
    size_t datagrams = 0;
};

void set_segment_size(SendCall &c, mmsghdr &m, uint16_t size) {
    m.msg_hdr.msg_control = c.ctrl[c.count];
    m.msg_hdr.msg_controllen = sizeof c.ctrl[c.count];
    cmsghdr *cm = CMSG_FIRSTHDR(&m.msg_hdr);
    cm->cmsg_level = SOL_UDP;
    cm->cmsg_type = UDP_SEGMENT;
    cm->cmsg_len = CMSG_LEN(sizeof(uint16_t));
    std::memcpy(CMSG_DATA(cm), &size, sizeof size);
}

void build_call(SendCall &c, std::span<const NetOut> out, bool segment) {
    c.count = 0;
    c.datagrams = 0;
    while (c.datagrams < out.size() && c.datagrams < kCallBatch) {
        const std::span<const NetOut> rest = out.subspan(c.datagrams);
        const size_t n = std::min(run_length(rest, segment), kCallBatch - c.datagrams);
        mmsghdr &m = c.msgs[c.count];
        m = mmsghdr{};
        m.msg_hdr.msg_name = const_cast<sockaddr_storage *>(rest[0].to);
        m.msg_hdr.msg_namelen = rest[0].to ? rest[0].to_len : 0;
        m.msg_hdr.msg_iov = &c.iov[c.datagrams];
        m.msg_hdr.msg_iovlen = n;
        for (size_t i = 0; i < n; ++i) c.iov[c.datagrams + i] = iovec{const_cast<char *>(rest[i].bytes), rest[i].size_bytes};
        if (n > 1) set_segment_size(c, m, rest[0].size_bytes);
        c.run[c.count++] = n;
        c.datagrams += n;
    }
}

// Datagrams in the first `msgs` messages of the call.
size_t datagrams_in(const SendCall &c, size_t msgs) {
    size_t n = 0;
    for (size_t i = 0; i < msgs; ++i) n += c.run[i];
    return n;
}

void set_buffer(int fd, int force_opt, int opt, int size = kSocketBufferBytes) {
    // The forced variant passes the system limit when the process may.
    if (setsockopt(fd, SOL_SOCKET, force_opt, &size, sizeof size) != 0)
        setsockopt(fd, SOL_SOCKET, opt, &size, sizeof size);
}

bool set_shared(int fd, bool on) {
    const int value = on ? 1 : 0;
    return setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &value, sizeof value) == 0;
}

// The front door's socket: in the group of the socket bound at `at`, with
// the steering program; -1 (nothing left) when the system refuses a step.
int front_door_socket(const sockaddr_storage &at, socklen_t len, const FilterCode &steer, bool coalesce) {
    const int fd = socket(at.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    set_buffer(fd, SO_RCVBUFFORCE, SO_RCVBUF, kFrontDoorBufferBytes);
    const sock_fprog prog{steer.len, const_cast<sock_filter *>(steer.code)};
    const bool ok = set_shared(fd, true) && bind(fd, reinterpret_cast<const sockaddr *>(&at), len) == 0 &&
                    (!coalesce || coalescing_enabled(fd)) &&
                    setsockopt(fd, SOL_SOCKET, SO_ATTACH_REUSEPORT_CBPF, &prog, sizeof prog) == 0;
    if (ok) return fd;
    close(fd);
    return -1;
}

// Opens s's front door where the system lets it; else leaves s as it was.
void open_front_door(NetSocket &s, const NetFrontDoor &d) {
    FilterCode steer;
    sockaddr_storage at{};
    socklen_t len = sizeof at;
    if (!compile_steering(d, steer) || getsockname(fd_of(s.sock), reinterpret_cast<sockaddr *>(&at), &len) != 0) return;
    if (!set_shared(fd_of(s.sock), true)) return;
    const int fd = front_door_socket(at, len, steer, s.coalesce);
    if (fd < 0) {
        set_shared(fd_of(s.sock), false);
        return;
    }
    s.front = static_cast<uintptr_t>(fd);
}

} // namespace

bool net_open(NetSocket *s, const sockaddr_storage &bind_to, socklen_t len, const NetFrontDoor *front) {
    const int fd = socket(bind_to.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    s->sock = static_cast<uintptr_t>(fd);
    set_buffer(fd, SO_RCVBUFFORCE, SO_RCVBUF);
    set_buffer(fd, SO_SNDBUFFORCE, SO_SNDBUF);
    if (bind(fd, reinterpret_cast<const sockaddr *>(&bind_to), len) != 0) return false;
    s->segment = segmentation_available(fd);
    s->coalesce = coalescing_enabled(fd);
    const int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) return false;
    s->wake = static_cast<uintptr_t>(wake);
    if (front) open_front_door(*s, *front);
    return true;
}

void net_close(NetSocket &s) {
    for (uintptr_t *fd : {&s.sock, &s.front, &s.wake}) {
        if (*fd != UINTPTR_MAX) close(fd_of(*fd));
        *fd = UINTPTR_MAX;
    }
}

uint16_t net_bound_port(const NetSocket &s) {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    if (getsockname(fd_of(s.sock), reinterpret_cast<sockaddr *>(&a), &len) != 0) return 0;
    return ntohs(a.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6 &>(a).sin6_port
                                         : reinterpret_cast<const sockaddr_in &>(a).sin_port);
}

bool net_connect(NetSocket &s, const sockaddr_storage &to, socklen_t len) {
    return connect(fd_of(s.sock), reinterpret_cast<const sockaddr *>(&to), len) == 0;
}

namespace {

// What a wait watches: the wake first, the socket, its front door (a
// negative descriptor, none, is not watched).
struct WaitSet {
    pollfd fds[3];
    explicit WaitSet(const NetSocket &s)
        : fds{{fd_of(s.wake), POLLIN, 0}, {fd_of(s.sock), POLLIN, 0},
              {net_has_front_door(s) ? fd_of(s.front) : -1, POLLIN, 0}} {}
};

} // namespace

bool net_spin(NetSocket &s, uint64_t spin_us) {
    WaitSet w(s);
    const uint64_t until = os_now_us() + spin_us;
    for (;;) {
        if (poll(w.fds, 3, 0) > 0) return true;
        if (os_now_us() >= until) return false;
    }
}

NetWait net_wait(NetSocket &s, int timeout_ms) {
    WaitSet w(s);
    for (;;) {
        const int ready = poll(w.fds, 3, timeout_ms);
        if (ready < 0 && errno != EINTR) return NetWait::Failed;
        if (ready == 0) return NetWait::TimedOut;
        if (w.fds[0].revents) {
            uint64_t count = 0;
            (void)!read(fd_of(s.wake), &count, sizeof count);
            return NetWait::Woken;
        }
        if (w.fds[1].revents || w.fds[2].revents) return NetWait::Readable;
    }
}

bool net_set_drop_rule(NetSocket &s, const NetDropRule *rule) {
    if (!rule) {
        const int unused = 0;
        return setsockopt(fd_of(rule_socket(s)), SOL_SOCKET, SO_DETACH_FILTER, &unused, sizeof unused) == 0;
    }
    FilterCode f;
    if (!compile_rule(*rule, f)) return false;
    const sock_fprog prog{f.len, f.code};
    return setsockopt(fd_of(rule_socket(s)), SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof prog) == 0;
}

uint32_t net_dropped(const NetSocket &s) {
    uint32_t info[SK_MEMINFO_VARS] = {};
    socklen_t len = sizeof info;
    if (getsockopt(fd_of(rule_socket(s)), SOL_SOCKET, SO_MEMINFO, info, &len) != 0 ||
        len <= SK_MEMINFO_DROPS * sizeof info[0])
        return 0;
    return info[SK_MEMINFO_DROPS];
}

void net_wake(NetSocket &s) {
    const uint64_t one = 1;
    (void)!write(fd_of(s.wake), &one, sizeof one);
}

size_t net_recv_batch(NetSocket &s, std::span<NetIn> in, NetQueue from) {
    if (from == NetQueue::FrontDoor && !net_has_front_door(s)) return 0;
    mmsghdr msgs[kCallBatch];
    iovec iov[kCallBatch];
    alignas(cmsghdr) char ctrl[kCallBatch][CMSG_SPACE(sizeof(int))];
    const size_t want = std::min(in.size(), kCallBatch);
    for (size_t i = 0; i < want; ++i) {
        iov[i] = iovec{in[i].buf, in[i].cap_bytes};
        msgs[i] = mmsghdr{};
        msgs[i].msg_hdr.msg_name = &in[i].from;
        msgs[i].msg_hdr.msg_namelen = sizeof in[i].from;
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
        if (s.coalesce) {
            msgs[i].msg_hdr.msg_control = ctrl[i];
            msgs[i].msg_hdr.msg_controllen = sizeof ctrl[i];
        }
    }
    const int fd = fd_of(from == NetQueue::FrontDoor ? s.front : s.sock);
    const int n = recvmmsg(fd, msgs, static_cast<unsigned>(want), MSG_DONTWAIT | MSG_TRUNC, nullptr);
    if (n <= 0) return 0;
    for (int i = 0; i < n; ++i) {
        in[i].size_bytes = msgs[i].msg_len;
        in[i].from_len = msgs[i].msg_hdr.msg_namelen;
        in[i].segment_bytes = s.coalesce ? segment_size_of(msgs[i].msg_hdr) : 0;
    }
    return static_cast<size_t>(n);
}

NetSendReport net_send_batch(NetSocket &s, std::span<const NetOut> out) {
    NetSendReport r;
    SendCall c;
    while (r.sent < out.size()) {
        build_call(c, out.subspan(r.sent), s.segment);
        ++r.calls;
        const int n = sendmmsg(fd_of(s.sock), c.msgs, c.count, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0 && (errno == EIO || errno == EINVAL) && s.segment && c.run[0] > 1) {
            s.segment = false; // the path refuses segments: one datagram per message from now on
            continue;
        }
        if (n <= 0) break;
        for (int i = 0; i < n; ++i) r.segmented += c.run[i] > 1 ? static_cast<uint32_t>(c.run[i]) : 0;
        r.sent += datagrams_in(c, static_cast<size_t>(n));
    }
    return r;
}

bool net_send(NetSocket &s, const char *bytes, size_t size, const sockaddr_storage *to, socklen_t len) {
    return sendto(fd_of(s.sock), bytes, size, MSG_DONTWAIT | MSG_NOSIGNAL, reinterpret_cast<const sockaddr *>(to),
                  to ? len : 0) == static_cast<ssize_t>(size);
}

} // namespace mesk
