// Builders and parsers of the channel protocol's packets.
//
// Three ways a header is made: from scratch (header_make: HELLO, RESET,
// ABORT, EXIT), from the request it answers (the reply rule: the request's
// bytes with type + 64, version 5, length 0 and the replying channel's
// conn_id, except that a HELLO_ACK returns the HELLO's own), and from a
// template (CUM_ACK and SACK keep only magic, transmissions and reserved of
// the DATA header they were based on). Nothing here reads past the bytes it
// is given; the SACK parser bounds every range by the payload's length.
#include "wire/packet.h"

#include <algorithm>
#include <cstring>


namespace sorv {
namespace {

inline constexpr size_t kSackCountOff = 4;
inline constexpr size_t kSackRangesOff = 8;
inline constexpr size_t kSackRangeSize = 16;
static_assert(kSackRangesOff + kSackMaxRanges * kSackRangeSize == kSackPayloadSize);

// An acknowledgement header based on a received DATA header.
HeaderBytes ack_from_template(const uint8_t *tmpl, PktType type, uint16_t length, SeqNo seq,
                              uint8_t conn_id) noexcept {
    HeaderBytes h{};
    std::memcpy(h.data(), tmpl, kHeaderSize);
    header_set_fields(h.data(), type, conn_id, seq, length);
    return h;
}

void store_seq(uint8_t *p, SeqNo s) noexcept {
    store_le32(p, s.lo);
    store_le32(p + 4, s.hi);
}

SeqNo load_seq(const uint8_t *p) noexcept { return SeqNo{load_le32(p), load_le32(p + 4)}; }

}  // namespace

HeaderBytes reply_build(const uint8_t *request, uint8_t peer_conn_id) noexcept {
    HeaderBytes h{};
    std::memcpy(h.data(), request, kHeaderSize);
    const bool hello = hdr_is(request, PktType::Hello);
    hdr_set_type(h.data(), uint8_t(hdr_type(request) + kReplyTypeOffset));
    hdr_set_version(h.data(), kProtocolVersion);
    hdr_set_length(h.data(), 0);
    if (!hello) hdr_set_conn_id(h.data(), peer_conn_id);
    return h;
}

HeaderBytes cum_ack_build(const uint8_t *tmpl, SeqNo ack_seq, uint8_t peer_conn_id) noexcept {
    return ack_from_template(tmpl, PktType::CumAck, 0, ack_seq, peer_conn_id);
}

std::array<uint8_t, kSackDatagramSize> sack_build_ranges(const uint8_t *tmpl, SeqNo ack_seq,
                                                         std::span<const SackRange> ranges,
                                                         uint8_t peer_conn_id) noexcept {
    std::array<uint8_t, kSackDatagramSize> d{};
    const HeaderBytes h = ack_from_template(tmpl, PktType::Sack, uint16_t(kSackPayloadSize), ack_seq, peer_conn_id);
    std::memcpy(d.data(), h.data(), kHeaderSize);
    uint8_t *payload = d.data() + kHeaderSize;
    const size_t n = std::min<size_t>(ranges.size(), size_t(kSackMaxRanges));
    store_le32(payload + kSackCountOff, uint32_t(n));
    for (size_t i = 0; i < n; ++i) {
        store_seq(payload + kSackRangesOff + i * kSackRangeSize, ranges[i].start);
        store_seq(payload + kSackRangesOff + i * kSackRangeSize + 8, ranges[i].end);
    }
    return d;
}

int sack_parse(std::span<const uint8_t> payload, std::span<SackRange, kSackMaxRanges> out) noexcept {
    if (payload.size() < kSackRangesOff) return 0;
    const int32_t count = int32_t(load_le32(payload.data() + kSackCountOff));
    if (count <= 0) return 0;
    const size_t present = (payload.size() - kSackRangesOff) / kSackRangeSize;
    const int n = int(std::min<size_t>({size_t(count), size_t(kSackMaxRanges), present}));
    for (int i = 0; i < n; ++i) {
        const uint8_t *r = payload.data() + kSackRangesOff + size_t(i) * kSackRangeSize;
        out[size_t(i)] = SackRange{load_seq(r), load_seq(r + 8)};
    }
    return n;
}

}  // namespace sorv
