// Builders and parsers of the channel protocol's packets, and the direct
// sends of the control packets that never enter the send list.
//
// Three ways a header is made: from scratch (header_make: HELLO, RESET,
// ABORT, EXIT), from the request it answers (the reply rule: the request's
// bytes with type + 64, version 5, length 0 and the replying channel's
// conn_id, except that a HELLO_ACK returns the HELLO's own), and from a
// template (CUM_ACK and SACK keep only magic, transmissions and reserved of
// the DATA header they were based on). Nothing here reads past the bytes it
// is given; the SACK parser bounds every range by the payload's length.
#include "protocol/packet.h"

#include <algorithm>
#include <cstring>

#include "core/channel_table.h"
#include "core/channel_wake.h"
#include "protocol/reply_queue.h"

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

int32_t write_datagram(const ChannelRecord &ch, const uint8_t *bytes, size_t size) noexcept {
    return Mesk_Session_Write(ch.sid, reinterpret_cast<const char *>(bytes), int32_t(size), ch.session_channel);
}

// An acknowledgement sent directly, counted when the session library took it.
int32_t counted_ack_write(ChannelRecord &ch, const uint8_t *bytes, size_t size) noexcept {
    const int32_t r = write_datagram(ch, bytes, size);
    if (r > 0) count_ack(ch.stats.acks_sent, bytes);
    return r;
}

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

std::array<uint8_t, kSackDatagramSize> sack_build(const uint8_t *tmpl, SeqNo ack_seq, SeqNo start,
                                                  SeqNo end, uint8_t peer_conn_id) noexcept {
    std::array<uint8_t, kSackDatagramSize> d{};
    const HeaderBytes h = ack_from_template(tmpl, PktType::Sack, uint16_t(kSackPayloadSize), ack_seq, peer_conn_id);
    std::memcpy(d.data(), h.data(), kHeaderSize);
    uint8_t *payload = d.data() + kHeaderSize;
    store_le32(payload + kSackCountOff, 1);
    store_seq(payload + kSackRangesOff, start);
    store_seq(payload + kSackRangesOff + 8, end);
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

int32_t send_control(const ChannelRecord &ch, PktType type) noexcept {
    const HeaderBytes h = header_make(type, ch.peer_conn_id);
    return write_datagram(ch, h.data(), h.size());
}

namespace {

// A HELLO carries the sender's own conn_id.
HeaderBytes hello_header(const ChannelRecord &ch) noexcept { return header_make(PktType::Hello, ch.local_conn_id); }

}  // namespace

int32_t send_hello(const ChannelRecord &ch) noexcept {
    const HeaderBytes h = hello_header(ch);
    return write_datagram(ch, h.data(), h.size());
}

int32_t send_reset(const ChannelRecord &ch) noexcept { return send_control(ch, PktType::Reset); }

int32_t send_cum_ack(ChannelRecord &ch, const uint8_t *tmpl) noexcept {
    ch.pending_acks = 0;
    const HeaderBytes h = cum_ack_build(tmpl, ch.ack_seq, ch.peer_conn_id);
    return counted_ack_write(ch, h.data(), h.size());
}

int32_t send_sack(ChannelRecord &ch, const uint8_t *tmpl) noexcept {
    ch.sack_runs = 0;
    const auto d = sack_build(tmpl, ch.ack_seq, ch.sack_start, ch.sack_end, ch.peer_conn_id);
    return counted_ack_write(ch, d.data(), d.size());
}

namespace {

// Queues a header for the sender thread to write at its next wake.
void queue_header(ChannelRecord &ch, const HeaderBytes &h) noexcept {
    void *block = nullptr;
    if (orbo_mem_alloc(sizeof(ReplyNode), &block) < 0 || !block) return;  // the packet is dropped
    std::memset(block, 0, sizeof(ReplyNode));
    auto *node = static_cast<ReplyNode *>(block);
    node->reply = h;
    reply_queue_push(&ch.reply_queue, node);
    wake_sender(ch);
}

}  // namespace

void queue_reply(ChannelRecord &ch, const uint8_t *request) noexcept {
    queue_header(ch, reply_build(request, ch.peer_conn_id));
}

void queue_hello(ChannelRecord &ch) noexcept { queue_header(ch, hello_header(ch)); }

}  // namespace sorv
