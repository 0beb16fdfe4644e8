// Wire format of UDP sessions. All integers little-endian.
//
// An unprotected session (wire version 0):
//
//   every datagram   token (8 bytes) | kind << 5 | channel (1 byte) | body
//   DATA             token of the session, body = the 20..1300 session bytes
//   KEEPALIVE, CLOSE token of the session, no body, channel 0
//   KEEPALIVE        with channel bits set: also says what the sender takes
//                    beyond this (kFeatureBundles)
//   BUNDLE           kind KEEPALIVE, channel kFeatureBundles, body = DATA
//                    datagrams of the session, each channel (1) | size (2) |
//                    its 20..1300 bytes; sent only to a peer that said it
//                    takes them
//   HELLO            token 0, body = magic (4) | version (1) | nonce (8)
//   WELCOME          token 0, body = magic (4) | version (1) | nonce (8) | token (8)
//
// A client says what it takes in a KEEPALIVE right after the WELCOME; a
// listener answers each such KEEPALIVE with its own. An endpoint that knows
// no features drops the first as malformed and never gets the second, so
// its sessions stay on the wire above.
//
// The client sends HELLO with a random nonce until a WELCOME echoing that
// nonce comes back from the address it called; the listener answers a
// repeated HELLO (same address and nonce) with the same WELCOME. Token 0 is
// never a session token, so handshakes and sessions cannot be confused.
//
// A protected session keeps the header and kinds of its datagrams, seals
// what follows the header (secure_seal.h), and has handshakes of its own,
// kinds 3 to 5 (secure_wire.h).
#ifndef MESK_UDP_WIRE_H
#define MESK_UDP_WIRE_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "mesk_standin.h"

namespace mesk {

enum class WireKind : uint8_t {
    Data = 0, KeepAlive = 1, Close = 2, SecureHello = 3, Cookie = 4, SecureWelcome = 5, Hello = 6, Welcome = 7
};

constexpr size_t kWireHeader = 9;
// A sealed datagram's counter and tag.
constexpr size_t kWireSealOverhead = 8 + 16;
constexpr size_t kWirePlainMaxDatagram = kWireHeader + MESK_MAX_DATAGRAM;
constexpr size_t kWireMaxDatagram = kWirePlainMaxDatagram + kWireSealOverhead;
constexpr uint32_t kWireMagic = 0x55534B4D; // "MKSU" in memory order
constexpr size_t kHelloSize = kWireHeader + 4 + 1 + 8;
constexpr size_t kWelcomeSize = kHelloSize + 8;

// Channel bits of a KEEPALIVE: the sender takes BUNDLEs.
constexpr uint8_t kFeatureBundles = 1;
constexpr uint8_t kLocalFeatures = kFeatureBundles;
// A BUNDLE entry's channel and size in front of its bytes.
constexpr size_t kBundleEntryHeader = 3;

struct WireHeader {
    uint64_t token;
    WireKind kind;
    uint8_t channel;
};

struct Handshake {
    uint8_t version;
    uint64_t nonce;
    uint64_t token; // WELCOME only
};

// Little-endian unsigned integers of any width, byte by byte.
template <typename U>
inline void wire_put(char *p, U v) {
    for (size_t i = 0; i < sizeof(U); ++i) p[i] = static_cast<char>(v >> (8 * i));
}
template <typename U>
inline U wire_get(const char *p) {
    U v = 0;
    for (size_t i = 0; i < sizeof(U); ++i) v |= static_cast<U>(static_cast<uint8_t>(p[i])) << (8 * i);
    return v;
}

// Writes the 9 header bytes at p.
inline void wire_put_header(char *p, uint64_t token, WireKind kind, uint8_t channel) {
    wire_put<uint64_t>(p, token);
    p[8] = static_cast<char>(static_cast<uint8_t>(kind) << 5 | (channel & 0x1F));
}

// The header of a datagram of at least kWireHeader bytes.
inline WireHeader wire_get_header(std::span<const char> d) {
    const auto b = static_cast<uint8_t>(d[8]);
    return WireHeader{wire_get<uint64_t>(d.data()), static_cast<WireKind>(b >> 5), static_cast<uint8_t>(b & 0x1F)};
}

// A DATA datagram, header and bytes, into out; returns its size.
inline size_t wire_put_data(char *out, uint64_t token, uint8_t channel, std::span<const char> bytes) {
    wire_put_header(out, token, WireKind::Data, channel);
    std::memcpy(out + kWireHeader, bytes.data(), bytes.size());
    return kWireHeader + bytes.size();
}

// HELLO or WELCOME into out (kHelloSize / kWelcomeSize bytes); returns the size.
inline size_t wire_put_handshake(char *out, WireKind kind, const Handshake &h) {
    wire_put_header(out, 0, kind, 0);
    wire_put<uint32_t>(out + kWireHeader, kWireMagic);
    out[kWireHeader + 4] = static_cast<char>(h.version);
    wire_put<uint64_t>(out + kWireHeader + 5, h.nonce);
    if (kind != WireKind::Welcome) return kHelloSize;
    wire_put<uint64_t>(out + kHelloSize, h.token);
    return kWelcomeSize;
}

// Parses a HELLO or WELCOME of exactly its size with the magic; false otherwise.
inline bool wire_get_handshake(std::span<const char> d, WireKind kind, Handshake *h) {
    const size_t want = kind == WireKind::Welcome ? kWelcomeSize : kHelloSize;
    if (d.size() != want || wire_get<uint32_t>(d.data() + kWireHeader) != kWireMagic) return false;
    h->version = static_cast<uint8_t>(d[kWireHeader + 4]);
    h->nonce = wire_get<uint64_t>(d.data() + kWireHeader + 5);
    h->token = kind == WireKind::Welcome ? wire_get<uint64_t>(d.data() + kHelloSize) : 0;
    return true;
}

// One datagram of a BUNDLE's body.
struct BundleEntry {
    uint8_t channel;
    std::span<char> bytes;
};

enum class BundleStep { Entry, End, Malformed };

// The entry at *at of a BUNDLE's body, moving *at past it; End after the
// last; Malformed for a cut entry, a channel above 31 or bytes outside
// 20..1300 (the entries before it stand).
inline BundleStep wire_bundle_next(std::span<char> body, size_t *at, BundleEntry *e) {
    if (*at == body.size()) return BundleStep::End;
    if (body.size() - *at < kBundleEntryHeader) return BundleStep::Malformed;
    const auto channel = static_cast<uint8_t>(body[*at]);
    const size_t size = wire_get<uint16_t>(body.data() + *at + 1);
    if (channel > 31 || size < MESK_MIN_DATAGRAM || size > MESK_MAX_DATAGRAM ||
        size > body.size() - *at - kBundleEntryHeader)
        return BundleStep::Malformed;
    *e = BundleEntry{channel, body.subspan(*at + kBundleEntryHeader, size)};
    *at += kBundleEntryHeader + size;
    return BundleStep::Entry;
}

// Writes an entry's channel and size at p (its bytes follow).
inline void wire_put_bundle_entry(char *p, uint8_t channel, size_t size) {
    p[0] = static_cast<char>(channel);
    wire_put<uint16_t>(p + 1, static_cast<uint16_t>(size));
}

} // namespace mesk

#endif
