// Builders and parsers of the channel protocol's packets: pure functions of
// the bytes they are given, with no channel behind them.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "core/seqno.h"
#include "wire/packet_header.h"

namespace sorv {

// Reply rule: the request's 20 bytes with type + 64, version 5, length 0 and,
// except in a HELLO_ACK (which returns the HELLO's own conn_id), conn_id =
// the replying channel's peer_conn_id. magic, seq, transmissions and
// reserved are copied. No payload.
HeaderBytes reply_build(const uint8_t *request, uint8_t peer_conn_id) noexcept;

// CUM_ACK from a template: magic, transmissions and reserved come from the
// template; type 70, version 5, length 0, seq = ack_seq, conn_id as given.
HeaderBytes cum_ack_build(const uint8_t *tmpl, SeqNo ack_seq, uint8_t peer_conn_id) noexcept;

// SACK (92 bytes) from a template, as CUM_ACK but type 69 and length 72,
// followed by the payload: reserved 0, range_count, the 1 to 4 ranges in
// the given order (both ends inclusive), and the room after them zeroed.
std::array<uint8_t, kSackDatagramSize> sack_build_ranges(const uint8_t *tmpl, SeqNo ack_seq,
                                                         std::span<const SackRange> ranges,
                                                         uint8_t peer_conn_id) noexcept;

// The ranges a SACK payload carries. Reads nothing beyond the given bytes:
// the count is min(range_count, 4, whole ranges present in payload); a
// range_count of 0 or less gives 0. Returns the number of ranges written.
int sack_parse(std::span<const uint8_t> payload, std::span<SackRange, kSackMaxRanges> out) noexcept;

}  // namespace sorv
