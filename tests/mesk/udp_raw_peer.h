// A plain UDP socket on loopback that plays a peer (or a man in the middle)
// by hand, for the tests of the stand-in's UDP sessions.
#ifndef MESK_UDP_RAW_PEER_H
#define MESK_UDP_RAW_PEER_H

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

namespace mesk_test {

// How long a receive waits; the header size and the keep-alive kind.
constexpr int kRawWaitMs = 5000;
constexpr size_t kRawHeader = 9;
constexpr uint8_t kRawKeepAlive = 1;

#if defined(_WIN32)
using RawSocket = SOCKET;
inline int poll(pollfd *fds, ULONG count, int timeout_ms) { return WSAPoll(fds, count, timeout_ms); }
inline void close(SOCKET s) { closesocket(s); }
// Winsock must be started before the first socket of the process.
inline RawSocket raw_socket() {
    static const bool started = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return started ? socket(AF_INET, SOCK_DGRAM, 0) : INVALID_SOCKET;
}
#else
using RawSocket = int;
inline RawSocket raw_socket() { return socket(AF_INET, SOCK_DGRAM, 0); }
#endif

// A plain UDP socket on loopback playing a peer by hand.
struct RawPeer {
    RawSocket fd;
    uint16_t port = 0;
    RawPeer() {
        fd = raw_socket();
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        socklen_t len = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~RawPeer() { close(fd); }
    void send(uint16_t to_port, const std::string &bytes) const {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(to_port);
        ASSERT_EQ(sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr *>(&a), sizeof a),
                  ssize_t(bytes.size()));
    }
    // The next datagram whose kind byte is not a keep-alive; *from_port gets its source.
    std::optional<std::string> receive(uint16_t *from_port = nullptr, bool skip_keepalive = true) const {
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, kRawWaitMs) != 1) return std::nullopt;
            char buf[2048];
            sockaddr_in a{};
            socklen_t len = sizeof a;
            const ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&a), &len);
            if (n < 0) return std::nullopt;
            std::string d(buf, size_t(n));
            if (skip_keepalive && d.size() == kRawHeader && (uint8_t(d[8]) >> 5) == kRawKeepAlive) continue;
            if (from_port) *from_port = ntohs(a.sin_port);
            return d;
        }
    }
};

} // namespace mesk_test

#endif
