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
// these handlers take the time the receive callback read, renew the
// keep-alive credit, and in the model mode let the send list repair and
// send after the walk (model_after_ack).
//
// Runs inside the receive callback with the SessionLock held.
#include "send/ack_processing.h"

#include <algorithm>

#include "control/congestion.h"
#include "wire/packet.h"
#include "wire/packet_header.h"
#include "send/send_list.h"

namespace sorv {
namespace {

void after_walk(ChannelRecord &ch, SeqNo upto, uint32_t in_flight_before, bool named, uint64_t now_us) noexcept {
    if (model_mode(ch.cc)) model_after_ack(ch, upto, in_flight_before - ch.send.in_flight, named, now_us);
}

}  // namespace

void on_single_ack(ChannelRecord &ch, const uint8_t *header, uint64_t now_us) noexcept {
    renew_credit(ch);
    const bool mark_lost = ch.peer_version >= kProtocolVersion && hdr_is(header, PktType::DataAck);
    const SeqNo acked = hdr_seq(header);
    const uint32_t before = ch.send.in_flight;
    const bool named = send_list_ack_single(ch, acked, mark_lost, now_us);
    after_walk(ch, acked, before, named, now_us);
}

void on_cum_ack(ChannelRecord &ch, SeqNo seq, uint64_t now_us) noexcept {
    renew_credit(ch);
    const uint32_t before = ch.send.in_flight;
    const bool named = send_list_ack_through(ch, seq, now_us);
    after_walk(ch, seq, before, named, now_us);
}

void on_sack(ChannelRecord &ch, std::span<const uint8_t> payload, uint64_t now_us) noexcept {
    renew_credit(ch);
    std::array<SackRange, kSackMaxRanges> ranges{};
    const int count = sack_parse(payload, ranges);
    if (count <= 0) return;
    const uint32_t before = ch.send.in_flight;
    const std::span<const SackRange> given(ranges.data(), size_t(count));
    const bool named = send_list_ack_ranges(ch, given, now_us);
    SeqNo upto = ranges[0].end;
    for (const SackRange &r : given) upto = std::max(upto, r.end);
    after_walk(ch, upto, before, named, now_us);
}

}  // namespace sorv
