// The IPv4 loopback address with a port, for the socket seam's tests.
#ifndef MESK_TEST_LOOPBACK_ADDRESS_H
#define MESK_TEST_LOOPBACK_ADDRESS_H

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

#endif
