// The stand-in's socket seam: what the UDP backend needs of the system's
// datagram sockets. net_posix.cpp (poll and an eventfd that ends the wait)
// and net_windows.cpp (Winsock 2, an event per socket and one that ends the
// wait) implement it; the wire and its checks are the same on both.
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

namespace mesk {

// A bound datagram socket and what ends a wait on it. Windows keeps its
// SOCKET and two event handles here, POSIX its descriptors.
struct NetSocket {
    uintptr_t sock = UINTPTR_MAX; // none
    uintptr_t ready = UINTPTR_MAX; // Windows: event set when readable
    uintptr_t wake = UINTPTR_MAX;  // event (Windows) or eventfd (POSIX)
};

// A socket of the address's family, with large buffers, bound to it.
// False when any step fails (what was made is released by net_close).
bool net_open(NetSocket *s, const sockaddr_storage &bind_to, socklen_t len);
void net_close(NetSocket &s);
// The port the socket is bound to, 0 when unknown.
uint16_t net_bound_port(const NetSocket &s);
// Waits until the socket is readable (true) or net_wake was called (false).
bool net_wait_readable(NetSocket &s);
void net_wake(NetSocket &s);
// One datagram without waiting: its full length (more than `size` when it
// was longer than the buffer), or -1 when none is queued.
long net_recv(NetSocket &s, char *buf, size_t size, sockaddr_storage *from, socklen_t *from_len);
// One datagram without waiting; false when the system refused it.
bool net_send(NetSocket &s, const char *bytes, size_t size, const sockaddr_storage &to, socklen_t len);

} // namespace mesk

#endif
