// The IPv4 loopback address with a port, and a receiving and a sending
// socket on it, for the socket seam's tests.
#ifndef MESK_TEST_LOOPBACK_ADDRESS_H
#define MESK_TEST_LOOPBACK_ADDRESS_H

#include <gtest/gtest.h>

#include <string>

#include "net.h"

inline sockaddr_storage loopback(uint16_t port, socklen_t *len) {
    sockaddr_storage a{};
    auto &in = reinterpret_cast<sockaddr_in &>(a);
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    in.sin_port = htons(port);
    *len = sizeof in;
    return a;
}

// A receiving socket (with a front door when one is given) and a sending
// one, both on loopback; send() goes to the receiver.
struct LoopbackPair {
    mesk::NetSocket rx, tx;
    sockaddr_storage to{};
    socklen_t to_len = 0;
    explicit LoopbackPair(const mesk::NetFrontDoor *front = nullptr) {
        socklen_t len = 0;
        const sockaddr_storage any = loopback(0, &len);
        EXPECT_TRUE(mesk::net_open(&rx, any, len, front));
        EXPECT_TRUE(mesk::net_open(&tx, any, len));
        to = loopback(mesk::net_bound_port(rx), &to_len);
    }
    ~LoopbackPair() {
        mesk::net_close(rx);
        mesk::net_close(tx);
    }
    LoopbackPair(const LoopbackPair &) = delete;
    LoopbackPair &operator=(const LoopbackPair &) = delete;
    void send(const std::string &d) { ASSERT_TRUE(mesk::net_send(tx, d.data(), d.size(), &to, to_len)); }
};

#endif
