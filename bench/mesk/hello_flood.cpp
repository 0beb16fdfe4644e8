// hello_flood PORT SECONDS [--forged-cookies]: sends HELLOs of the
// protected handshake's form (right size, kind and magic, a fresh nonce
// each, no cookie, or with --forged-cookies a made-up one that the listener
// must check) to a listener on 127.0.0.1:PORT as fast as one core can, and
// prints the rate. With the listener's memory and a transfer's rate watched
// meanwhile it measures what a flood of spoofed HELLOs costs (README:
// Protected UDP sessions).
// Linux only: a benchmark, never part of the test run.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "secure_wire.h"

int main(int argc, char **argv) {
    const bool forged = argc == 4 && std::strcmp(argv[3], "--forged-cookies") == 0;
    if (argc != 3 && !forged) {
        std::fprintf(stderr, "usage: hello_flood PORT SECONDS [--forged-cookies]\n");
        return 2;
    }
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[1])));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    char hello[mesk::kSecureHelloSize];
    uint8_t cookie[mesk::kCookieBytes] = {};
    std::memset(hello, 0x5A, sizeof hello);
    using clock = std::chrono::steady_clock;
    const auto end = clock::now() + std::chrono::seconds(std::atoi(argv[2]));
    uint64_t sent = 0, refused = 0;
    const auto start = clock::now();
    for (uint64_t nonce = 1; (nonce & 1023) || clock::now() < end; ++nonce) {
        if (forged) std::memcpy(cookie, &nonce, sizeof nonce); // never all zero
        mesk::secure_put_hello(hello, nonce, cookie);
        if (sendto(fd, hello, sizeof hello, 0, reinterpret_cast<sockaddr *>(&to), sizeof to) == sizeof hello) ++sent;
        else ++refused;
    }
    const double s = std::chrono::duration<double>(clock::now() - start).count();
    std::printf("hello_flood: %llu HELLOs of %zu bytes in %.1f s: %.0f per second (%llu refused by the system)\n",
                static_cast<unsigned long long>(sent), sizeof hello, s, sent / s,
                static_cast<unsigned long long>(refused));
    close(fd);
    return 0;
}
