// Handshake messages of protected UDP sessions (wire version 1). All of
// them carry token 0 and channel 0 in the 9-byte session header; integers
// are little-endian.
//
//   HELLO    kind 3  magic (4) | wire version (1) | nonce (8) | cookie (16) |
//                    first Noise message: e (32) | sealed payload (1 + 16)
//   COOKIE   kind 4  magic (4) | nonce (8) | cookie (16)
//   WELCOME  kind 5  magic (4) | nonce (8) |
//                    second Noise message: e (32) | sealed payload (9 + 16)
//
// The first payload is the client's session-protocol version; the second
// is the session's token and the listener's version. The nonce (random,
// the client's) is in the handshake's prologue, so it cannot be changed on
// the way. The cookie is zero in a client's first HELLO; the listener
// answers such a HELLO with a COOKIE only, and keeps nothing. A HELLO is the
// largest of the three, so no reply to an unproven address is larger than
// what it answers.
#ifndef MESK_SECURE_WIRE_H
#define MESK_SECURE_WIRE_H

#include <cstring>
#include <span>

#include "secure_cookie.h"
#include "secure_noise.h"
#include "udp_wire.h"

namespace mesk {

constexpr uint8_t kSecureWireVersion = 1;
constexpr size_t kHelloPayloadBytes = 1;
constexpr size_t kWelcomePayloadBytes = 9;
constexpr size_t kSecureHelloSize = kWireHeader + 4 + 1 + 8 + kCookieBytes + noise_message_bytes(kHelloPayloadBytes);
constexpr size_t kCookieReplySize = kWireHeader + 4 + 8 + kCookieBytes;
constexpr size_t kSecureWelcomeSize = kWireHeader + 4 + 8 + noise_message_bytes(kWelcomePayloadBytes);
static_assert(kCookieReplySize <= kSecureHelloSize && kSecureWelcomeSize <= kSecureHelloSize);
// What both sides mix into the handshake before its first message.
constexpr char kSecurePrologueLabel[] = "mesk udp session 1";
constexpr size_t kSecurePrologueBytes = sizeof kSecurePrologueLabel - 1 + 8;

struct SecureHello {
    uint64_t nonce;
    uint8_t cookie[kCookieBytes];
    std::span<const uint8_t> noise; // the first message, inside the datagram
};

struct CookieReply {
    uint64_t nonce;
    uint8_t cookie[kCookieBytes];
};

struct SecureWelcome {
    uint64_t nonce;
    std::span<const uint8_t> noise; // the second message, inside the datagram
};

inline void secure_prologue(uint64_t nonce, uint8_t out[kSecurePrologueBytes]) {
    std::memcpy(out, kSecurePrologueLabel, sizeof kSecurePrologueLabel - 1);
    wire_put<uint64_t>(reinterpret_cast<char *>(out) + sizeof kSecurePrologueLabel - 1, nonce);
}

inline std::span<const uint8_t> wire_bytes(std::span<const char> s) {
    return {reinterpret_cast<const uint8_t *>(s.data()), s.size()};
}

// Header and magic; returns where the body after the magic starts.
inline char *secure_put_front(char *out, WireKind kind) {
    wire_put_header(out, 0, kind, 0);
    wire_put<uint32_t>(out + kWireHeader, kWireMagic);
    return out + kWireHeader + 4;
}

// The whole HELLO around a first message of noise_message_bytes(1) bytes
// the caller writes at the returned position (or copies there).
inline uint8_t *secure_put_hello(char *out, uint64_t nonce, const uint8_t cookie[kCookieBytes]) {
    char *p = secure_put_front(out, WireKind::SecureHello);
    p[0] = static_cast<char>(kSecureWireVersion);
    wire_put<uint64_t>(p + 1, nonce);
    std::memcpy(p + 9, cookie, kCookieBytes);
    return reinterpret_cast<uint8_t *>(p + 9 + kCookieBytes);
}

inline void secure_put_cookie(char *out, uint64_t nonce, const uint8_t cookie[kCookieBytes]) {
    char *p = secure_put_front(out, WireKind::Cookie);
    wire_put<uint64_t>(p, nonce);
    std::memcpy(p + 8, cookie, kCookieBytes);
}

// The WELCOME's front; the second message goes at the returned position.
inline uint8_t *secure_put_welcome(char *out, uint64_t nonce) {
    char *p = secure_put_front(out, WireKind::SecureWelcome);
    wire_put<uint64_t>(p, nonce);
    return reinterpret_cast<uint8_t *>(p + 8);
}

// Exactly `size` bytes, token 0, channel 0, `kind` and the magic.
inline bool secure_front_ok(std::span<const char> d, WireKind kind, size_t size) {
    if (d.size() != size) return false;
    const WireHeader h = wire_get_header(d);
    return h.token == 0 && h.kind == kind && h.channel == 0 &&
           wire_get<uint32_t>(d.data() + kWireHeader) == kWireMagic;
}

inline bool secure_get_hello(std::span<const char> d, SecureHello *out) {
    if (!secure_front_ok(d, WireKind::SecureHello, kSecureHelloSize)) return false;
    const char *p = d.data() + kWireHeader + 4;
    if (static_cast<uint8_t>(p[0]) != kSecureWireVersion) return false;
    out->nonce = wire_get<uint64_t>(p + 1);
    std::memcpy(out->cookie, p + 9, kCookieBytes);
    out->noise = wire_bytes(d.subspan(kWireHeader + 4 + 9 + kCookieBytes));
    return true;
}

inline bool secure_get_cookie(std::span<const char> d, CookieReply *out) {
    if (!secure_front_ok(d, WireKind::Cookie, kCookieReplySize)) return false;
    const char *p = d.data() + kWireHeader + 4;
    out->nonce = wire_get<uint64_t>(p);
    std::memcpy(out->cookie, p + 8, kCookieBytes);
    return true;
}

inline bool secure_get_welcome(std::span<const char> d, SecureWelcome *out) {
    if (!secure_front_ok(d, WireKind::SecureWelcome, kSecureWelcomeSize)) return false;
    out->nonce = wire_get<uint64_t>(d.data() + kWireHeader + 4);
    out->noise = wire_bytes(d.subspan(kWireHeader + 4 + 8));
    return true;
}

} // namespace mesk

#endif
