// Acknowledgement processing on the sending side.
//
// Three kinds of acknowledgement shrink the send list:
// - DATA_ACK / URGENT_ACK name one packet; a DATA_ACK from a version-5 peer
//   also marks every older unacknowledged node lost, so the next
//   retransmission pass resends it without waiting for its timeout;
// - CUM_ACK names the highest packet up to which everything has arrived;
// - SACK names up to four ranges beyond a gap, and marks the nodes below each
//   range's start lost.
// The walks that remove nodes belong to the send list (send/send_acks.cpp);
// these handlers read the clocks once, renew the keep-alive credit, take
// send_mutex where the single acknowledgement needs it, and in the model
// mode let the send list repair and send after the walk (model_after_ack).
//
// Runs inside the receive callback with the SessionLock held; the single
// acknowledgement also takes send_mutex, as the packetiser does.
#include "control/ack_processing.h"

#include <algorithm>

#include "control/congestion.h"
#include "protocol/packet.h"
#include "protocol/packet_header.h"
#include "send/send_list.h"

namespace sorv {
namespace {

// The time an acknowledgement is handled at; the monotonic clock only
// where the model mode needs it.
CcNow ack_now(const ChannelRecord &ch) noexcept {
    return CcNow{wall_now(), model_mode(ch.cc) ? mono_now_us() : 0};
}

void after_walk(ChannelRecord &ch, SeqNo upto, uint32_t in_flight_before, bool named, CcNow now) noexcept {
    if (model_mode(ch.cc)) model_after_ack(ch, upto, in_flight_before - ch.in_flight, named, now);
}

}  // namespace

void on_single_ack(ChannelRecord &ch, const uint8_t *header, [[maybe_unused]] int32_t id) noexcept {
    renew_credit(ch);
    const bool mark_lost = ch.peer_version >= kProtocolVersion && hdr_is(header, PktType::DataAck);
    const SeqNo acked = hdr_seq(header);
    const CcNow now = ack_now(ch);
    const uint32_t before = ch.in_flight;
    SendMutexGuard guard(ch);
    const bool named = send_list_ack_single(ch, acked, mark_lost, now);
    after_walk(ch, acked, before, named, now);
}

PacketNode *on_cum_ack(int32_t id, PacketNode *head, SeqNo seq) noexcept {
    ChannelRecord *ch = channel_at(id);
    if (!ch) return head;
    const CcNow now = ack_now(*ch);
    const uint32_t before = ch->in_flight;
    ch->send_list = head;
    const bool named = send_list_ack_through(*ch, seq, now);
    after_walk(*ch, seq, before, named, now);
    return ch->send_list;
}

void on_sack(ChannelRecord &ch, [[maybe_unused]] const uint8_t *header, std::span<const uint8_t> payload,
             [[maybe_unused]] int32_t id) noexcept {
    renew_credit(ch);
    std::array<SackRange, kSackMaxRanges> ranges{};
    const int count = sack_parse(payload, ranges);
    if (count <= 0) return;
    const CcNow now = ack_now(ch);
    const uint32_t before = ch.in_flight;
    bool named = false;
    SeqNo upto = ranges[0].end;
    for (int i = 0; i < count; ++i) {
        named = send_list_ack_range(ch, ranges[size_t(i)], now) || named;
        upto = std::max(upto, ranges[size_t(i)].end);
    }
    after_walk(ch, upto, before, named, now);
}

}  // namespace sorv
