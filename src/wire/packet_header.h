// The 20-byte packet header and the packet types of the channel protocol.
//
// Every datagram carries one packet: this header, then a payload in DATA,
// URGENT and SACK only. Multi-byte fields are little-endian whatever the
// host's byte order; headers are kept as raw bytes in wire order (in nodes,
// templates and replies) and read through the accessors below, which never
// look past the 20 bytes they are given.
//
//   off width field          contents
//   0   u32   magic          0xF1C2975A
//   4   u8    type           PktType
//   5   u8    version        sender's protocol version (5 in all we build)
//   6   u16   length         payload bytes after the header
//   8   u32   seq lo         SeqNo
//   12  u32   seq hi
//   16  u8    transmissions  in DATA/URGENT/FIN: transmissions so far, this one included
//   17  u8    conn_id        receiving channel's id (a HELLO: the sender's own)
//   18  u8[2] reserved       copied, never read
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/seqno.h"

namespace sorv {

inline constexpr uint32_t kMagic = 0xF1C2975Au;
inline constexpr uint8_t kProtocolVersion = 5;
inline constexpr size_t kHeaderSize = 20;
inline constexpr uint16_t kMaxPayload = 1280;       // largest DATA/URGENT payload we accept
inline constexpr size_t kMaxDatagram = 1300;        // header + kMaxPayload
inline constexpr size_t kSackPayloadSize = 72;
inline constexpr size_t kSackDatagramSize = kHeaderSize + kSackPayloadSize;
inline constexpr int kSackMaxRanges = 4;
inline constexpr uint8_t kReplyTypeOffset = 64;     // every reply type is its request type + 64

// A range of packets that arrived, both ends inclusive, as a SACK carries it.
struct SackRange {
    SeqNo start;
    SeqNo end;
};

enum class PktType : uint8_t {
    Hello = 1,
    Data = 2,
    Fin = 3,
    Reset = 4,
    Urgent = 16,
    Abort = 32,
    HelloAck = 65,
    DataAck = 66,
    FinAck = 67,
    Sack = 69,
    CumAck = 70,
    UrgentAck = 80,
    AbortAck = 96,
    Exit = 112,
};

namespace hdr {
inline constexpr size_t kMagicOff = 0, kTypeOff = 4, kVersionOff = 5, kLengthOff = 6, kSeqLoOff = 8,
                        kSeqHiOff = 12, kTransmissionsOff = 16, kConnIdOff = 17, kReservedOff = 18;
}

using HeaderBytes = std::array<uint8_t, kHeaderSize>;
static_assert(sizeof(HeaderBytes) == 20);

constexpr uint32_t load_le32(const uint8_t *p) noexcept {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
constexpr uint16_t load_le16(const uint8_t *p) noexcept { return uint16_t(p[0] | p[1] << 8); }
constexpr void store_le32(uint8_t *p, uint32_t v) noexcept {
    p[0] = uint8_t(v); p[1] = uint8_t(v >> 8); p[2] = uint8_t(v >> 16); p[3] = uint8_t(v >> 24);
}
constexpr void store_le16(uint8_t *p, uint16_t v) noexcept { p[0] = uint8_t(v); p[1] = uint8_t(v >> 8); }

// Accessors on a header in wire order (at least 20 readable bytes).
constexpr uint32_t hdr_magic(const uint8_t *h) noexcept { return load_le32(h + hdr::kMagicOff); }
constexpr uint8_t hdr_type(const uint8_t *h) noexcept { return h[hdr::kTypeOff]; }
constexpr uint8_t hdr_version(const uint8_t *h) noexcept { return h[hdr::kVersionOff]; }
constexpr uint16_t hdr_length(const uint8_t *h) noexcept { return load_le16(h + hdr::kLengthOff); }
constexpr SeqNo hdr_seq(const uint8_t *h) noexcept {
    return SeqNo{load_le32(h + hdr::kSeqLoOff), load_le32(h + hdr::kSeqHiOff)};
}
constexpr uint8_t hdr_transmissions(const uint8_t *h) noexcept { return h[hdr::kTransmissionsOff]; }
constexpr uint8_t hdr_conn_id(const uint8_t *h) noexcept { return h[hdr::kConnIdOff]; }
constexpr bool hdr_is(const uint8_t *h, PktType t) noexcept { return hdr_type(h) == uint8_t(t); }

constexpr void hdr_set_type(uint8_t *h, uint8_t t) noexcept { h[hdr::kTypeOff] = t; }
constexpr void hdr_set_version(uint8_t *h, uint8_t v) noexcept { h[hdr::kVersionOff] = v; }
constexpr void hdr_set_length(uint8_t *h, uint16_t n) noexcept { store_le16(h + hdr::kLengthOff, n); }
constexpr void hdr_set_seq(uint8_t *h, SeqNo s) noexcept {
    store_le32(h + hdr::kSeqLoOff, s.lo);
    store_le32(h + hdr::kSeqHiOff, s.hi);
}
constexpr void hdr_set_transmissions(uint8_t *h, uint8_t n) noexcept { h[hdr::kTransmissionsOff] = n; }
constexpr void hdr_set_conn_id(uint8_t *h, uint8_t id) noexcept { h[hdr::kConnIdOff] = id; }

// Sets the fields every packet we build sets: type, version 5, length, seq
// and conn_id. magic, transmissions and reserved are left as they are.
constexpr void header_set_fields(uint8_t *h, PktType type, uint8_t conn_id, SeqNo seq, uint16_t length) noexcept {
    hdr_set_type(h, uint8_t(type));
    hdr_set_version(h, kProtocolVersion);
    hdr_set_length(h, length);
    hdr_set_seq(h, seq);
    hdr_set_conn_id(h, conn_id);
}

// A zero header with magic, type and version 5 set, and the given fields.
constexpr HeaderBytes header_make(PktType type, uint8_t conn_id, SeqNo seq = {}, uint16_t length = 0) noexcept {
    HeaderBytes h{};
    store_le32(h.data() + hdr::kMagicOff, kMagic);
    header_set_fields(h.data(), type, conn_id, seq, length);
    return h;
}

}  // namespace sorv
