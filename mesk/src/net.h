// The stand-in's socket seam: what the UDP backend needs of the system's
// datagram sockets. net_posix.cpp (poll and an eventfd that ends the wait;
// sendmmsg with UDP_SEGMENT runs, recvmmsg) and net_windows.cpp (Winsock 2,
// an event per socket and one that ends the wait; one call per datagram)
// implement it; the wire and its checks are the same on both.
#ifndef MESK_NET_H
#define MESK_NET_H

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <cstddef>
#include <cstdint>
#include <span>

namespace mesk {

// A bound datagram socket and what ends a wait on it. Windows keeps its
// SOCKET and two event handles here, POSIX its descriptors. A listener may
// have a second socket on its port, its front door (NetFrontDoor).
struct NetSocket {
    uintptr_t sock = UINTPTR_MAX; // none
    uintptr_t front = UINTPTR_MAX; // the front door, none unless the system steers
    uintptr_t ready = UINTPTR_MAX; // Windows: event set when readable
    uintptr_t wake = UINTPTR_MAX;  // event (Windows) or eventfd (POSIX)
    bool segment = false;          // runs may leave as one segmented send (the sending thread's)
    bool coalesce = false;         // the system may hand over several datagrams in one buffer
};

// Datagrams the system steers to a second socket of the same port, the
// front door, as they arrive: those whose byte at byte_at, shifted right by
// shift_bits, is one of `values` (a shorter datagram stays at the socket).
// The front door has a small receive buffer, so that a flood of such
// datagrams is dropped by the system there while the socket's own queue
// stays short. Another process of the same user could join the port's
// group and take a share of its datagrams; nobody else can.
struct NetFrontDoor {
    size_t byte_at = 0;
    uint8_t shift_bits = 0;
    std::span<const uint8_t> values;
};

// A socket of the address's family, with large buffers, bound to it, and
// with `front` a front door too where the system can steer (Linux; else,
// or when the system refuses any step of it, the one socket as without).
// False when any step fails (what was made is released by net_close).
bool net_open(NetSocket *s, const sockaddr_storage &bind_to, socklen_t len, const NetFrontDoor *front = nullptr);
inline bool net_has_front_door(const NetSocket &s) { return s.front != UINTPTR_MAX; }
void net_close(NetSocket &s);
// The port the socket is bound to, 0 when unknown.
uint16_t net_bound_port(const NetSocket &s);
// Sends to `to` only and takes datagrams from it only, with the route looked
// up once; false when the system refuses (the socket stays unconnected).
bool net_connect(NetSocket &s, const sockaddr_storage &to, socklen_t len);

enum class NetWait { Readable, Woken, TimedOut, Failed };
// Waits until the socket or its front door is readable or net_wake was
// called (a wake is consumed by the wait that reports it; both may be due
// at once, then Woken comes first), for at most timeout_ms unless that is
// negative.
NetWait net_wait(NetSocket &s, int timeout_ms = -1);
// Looks without sleeping, for up to spin_us, until the socket or its front
// door is readable or a wake is due; true when one is (POSIX; Windows
// returns false at once).
bool net_spin(NetSocket &s, uint64_t spin_us);
void net_wake(NetSocket &s);

// Datagrams the system itself drops before they are queued at the socket:
// exactly size_bytes long, and equal to `bytes` wherever `mask` is 0xFF
// (over the first mask.size() bytes; the mask's other bytes are 0); where
// the system coalesces a run of such datagrams from one source, the whole
// run when its first one matches. Dropped there, such a datagram costs the
// receiving thread nothing.
struct NetDropRule {
    size_t size_bytes = 0;
    std::span<const uint8_t> bytes;
    std::span<const uint8_t> mask;
};
// Sets the socket's rule (null removes it), at its front door where it has
// one; false when the system has no such filter or refuses it (Windows:
// always; nothing is dropped then).
bool net_set_drop_rule(NetSocket &s, const NetDropRule *rule);
// Datagrams the system has dropped at the socket (its front door where it
// has one) so far, modulo 2^32 (a coalesced run counts once): those of the
// rule and those a full receive buffer lost (0 where the system does not
// say).
uint32_t net_dropped(const NetSocket &s);

// Room for one coalesced buffer (s.coalesce), and the datagrams it holds
// at most (the kernel's limit).
constexpr size_t kNetCoalescedRoom = 65536;
constexpr size_t kNetMaxCoalesced = 64;

// A receive buffer of a batch, reused from batch to batch.
struct NetIn {
    char *buf = nullptr;
    size_t cap_bytes = 0;
    size_t size_bytes = 0;    // what arrived; more than cap_bytes when it was cut
    size_t segment_bytes = 0; // coalesced: every datagram this long but the last; 0 = one datagram
    sockaddr_storage from{};
    socklen_t from_len = 0;
};
// Which queue a receive batch comes from: the socket's own or its front
// door's.
enum class NetQueue { Own, FrontDoor };
// Datagrams without waiting, as many as are queued up to in.size(), in
// arrival order; returns how many (0 when none is queued, or there is no
// such front door).
size_t net_recv_batch(NetSocket &s, std::span<NetIn> in, NetQueue from = NetQueue::Own);

// A datagram of a send batch; `to` null sends to the connected peer.
struct NetOut {
    const char *bytes = nullptr;
    uint16_t size_bytes = 0;
    const sockaddr_storage *to = nullptr;
    socklen_t to_len = 0;
};
struct NetSendReport {
    size_t sent = 0;        // datagrams the system took, out[0] onwards
    uint32_t calls = 0;     // system calls made
    uint32_t segmented = 0; // of `sent`, those that left in segmented runs
};
// Sends out[] in order without waiting, in as few system calls as the
// system allows, and stops at the first datagram it refuses.
NetSendReport net_send_batch(NetSocket &s, std::span<const NetOut> out);
// One datagram without waiting; false when the system refused it.
bool net_send(NetSocket &s, const char *bytes, size_t size, const sockaddr_storage *to, socklen_t len);

} // namespace mesk

#endif
