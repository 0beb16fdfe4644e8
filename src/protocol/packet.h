// Builders and parsers of the channel protocol's packets, and the direct
// sends of the control packets that never enter the send list.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "core/seqno.h"
#include "protocol/packet_header.h"

namespace sorv {

struct ChannelRecord;

// Reply rule: the request's 20 bytes with type + 64, version 5, length 0 and,
// except in a HELLO_ACK (which returns the HELLO's own conn_id), conn_id =
// the replying channel's peer_conn_id. magic, seq, transmissions and
// reserved are copied. No payload.
HeaderBytes reply_build(const uint8_t *request, uint8_t peer_conn_id) noexcept;

// CUM_ACK from a template: magic, transmissions and reserved come from the
// template; type 70, version 5, length 0, seq = ack_seq, conn_id as given.
HeaderBytes cum_ack_build(const uint8_t *tmpl, SeqNo ack_seq, uint8_t peer_conn_id) noexcept;

// SACK (92 bytes) from a template, as CUM_ACK but type 69 and length 72,
// followed by the payload: reserved 0, range_count 1, the range start..end
// (both inclusive), and zeroed room for three more ranges.
std::array<uint8_t, kSackDatagramSize> sack_build(const uint8_t *tmpl, SeqNo ack_seq, SeqNo start,
                                                  SeqNo end, uint8_t peer_conn_id) noexcept;

struct SackRange {
    SeqNo start;
    SeqNo end;
};

// The ranges a SACK payload carries. Reads nothing beyond the given bytes:
// the count is min(range_count, 4, whole ranges present in payload); a
// range_count of 0 or less gives 0. Returns the number of ranges written.
int sack_parse(std::span<const uint8_t> payload, std::span<SackRange, kSackMaxRanges> out) noexcept;

// Direct sends on the channel's session channel; the write's result is
// returned but callers in the protocol do not rely on it.
int32_t send_control(const ChannelRecord &ch, PktType type) noexcept;  // RESET, ABORT, EXIT: conn_id = peer_conn_id
int32_t send_hello(const ChannelRecord &ch) noexcept;                 // conn_id = local_conn_id
int32_t send_reset(const ChannelRecord &ch) noexcept;
// Both set their counter (pending_acks / sack_runs) to 0 before sending.
int32_t send_cum_ack(ChannelRecord &ch, const uint8_t *tmpl) noexcept;
int32_t send_sack(ChannelRecord &ch, const uint8_t *tmpl) noexcept;
// Queues the reply to a received header on the channel's reply queue.
void queue_reply(ChannelRecord &ch, const uint8_t *request) noexcept;
// Queues a HELLO of ours behind it, sent at the same wake as the reply.
void queue_hello(ChannelRecord &ch) noexcept;

}  // namespace sorv
