// Helpers of the UDP tests: the wire layout written out independently of
// the stand-in's encoder, a raw socket playing a peer by hand, and RAII
// listeners and connected sessions.
#ifndef MESK_UDP_TEST_SUPPORT_H
#define MESK_UDP_TEST_SUPPORT_H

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

#include <optional>

#include "mesk_test_support.h"

namespace mesk_test {

constexpr uint32_t kTimeoutMs = 5000;

// The wire layout, written out independently of the stand-in's encoder.
constexpr size_t kHeader = 9;
enum Kind : uint8_t { kData = 0, kKeepAlive = 1, kClose = 2, kHello = 6, kWelcome = 7 };

inline std::string le64(uint64_t v) {
    std::string s(8, '\0');
    for (int i = 0; i < 8; ++i) s[i] = static_cast<char>(v >> (8 * i));
    return s;
}
inline uint64_t get64(const std::string &s, size_t at) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= uint64_t{static_cast<uint8_t>(s[at + i])} << (8 * i);
    return v;
}
inline std::string frame(uint64_t token, Kind kind, uint8_t channel, const std::string &body = "") {
    return le64(token) + std::string(1, static_cast<char>(kind << 5 | channel)) + body;
}
inline const std::string kMagic = "MKSU";
inline std::string hello(uint8_t version, uint64_t nonce) {
    return frame(0, kHello, 0, kMagic + std::string(1, static_cast<char>(version)) + le64(nonce));
}
inline std::string welcome(uint8_t version, uint64_t nonce, uint64_t token) {
    return frame(0, kWelcome, 0, kMagic + std::string(1, static_cast<char>(version)) + le64(nonce) + le64(token));
}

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
            if (poll(&p, 1, kTimeoutMs) != 1) return std::nullopt;
            char buf[2048];
            sockaddr_in a{};
            socklen_t len = sizeof a;
            const ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&a), &len);
            if (n < 0) return std::nullopt;
            std::string d(buf, size_t(n));
            if (skip_keepalive && d.size() == kHeader && (uint8_t(d[8]) >> 5) == kKeepAlive) continue;
            if (from_port) *from_port = ntohs(a.sin_port);
            return d;
        }
    }
};

struct Listener {
    int32_t id = 0;
    uint16_t port = 0;
    Listener() {
        EXPECT_EQ(Mesk_Udp_Listen_Ex(nullptr, 0, unprotected(), &id), 0);
        const int32_t p = Mesk_Udp_Listener_Port(id);
        EXPECT_GT(p, 0);
        port = static_cast<uint16_t>(p);
    }
    ~Listener() { Mesk_Udp_Close_Listener(id); }
};

// A client session and the listener's session for it.
struct Connected {
    int32_t client = 0, server = 0;
    explicit Connected(const Listener &l) {
        EXPECT_EQ(Mesk_Udp_Connect_Ex("127.0.0.1", l.port, kTimeoutMs, unprotected(), &client), 0);
        EXPECT_EQ(Mesk_Udp_Accept(l.id, kTimeoutMs, &server), 0);
    }
    ~Connected() {
        Mesk_Session_Close(client);
        Mesk_Session_Close(server);
    }
};

inline MeskUdpDrops listener_drops(int32_t id) {
    MeskUdpDrops d{};
    EXPECT_EQ(Mesk_Udp_Listener_Drops(id, &d), 0);
    return d;
}

template <typename Pred>
bool eventually(Pred pred) {
    const auto deadline = std::chrono::steady_clock::now() + kHangBound;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// A raw peer that has opened a session with the listener: its token and the
// session the listener accepted for it.
struct HandshakenRaw {
    RawPeer raw;
    uint64_t token = 0;
    int32_t sid = 0;
    explicit HandshakenRaw(const Listener &l, uint64_t nonce = 0x0102030405060708ull) {
        raw.send(l.port, hello(6, nonce));
        auto w = raw.receive();
        EXPECT_TRUE(w.has_value());
        if (!w) return;
        EXPECT_EQ(w->size(), kHeader + 4 + 1 + 8 + 8);
        EXPECT_EQ(w->substr(0, kHeader), frame(0, kWelcome, 0));
        EXPECT_EQ(w->substr(kHeader, 4), kMagic);
        EXPECT_EQ(uint8_t((*w)[kHeader + 4]), MESK_DEFAULT_PROTOCOL_VERSION);
        EXPECT_EQ(get64(*w, kHeader + 5), nonce);
        token = get64(*w, kHeader + 13);
        EXPECT_NE(token, 0u);
        EXPECT_EQ(Mesk_Udp_Accept(l.id, kTimeoutMs, &sid), 0);
    }
};

} // namespace mesk_test

#endif
