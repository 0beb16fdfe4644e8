// The receiving half of the data path: answers every DATA and URGENT, and
// files it in the receive list in sequence order without duplicates. Runs
// inside the receive callback with the SessionLock held.
#pragma once

#include <cstdint>
#include <span>

#include "channel/channel_table.h"

namespace sorv {

// payload holds exactly hdr_length(header) bytes (the dispatcher checked it).
void on_data(ChannelRecord &ch, const uint8_t *header, std::span<const uint8_t> payload) noexcept;
// Files a packet in the receive list; false when nothing was stored (a
// duplicate, or no memory).
bool recv_list_insert(ChannelRecord &ch, const uint8_t *header, const uint8_t *payload) noexcept;
// In-order arrivals one CUM_ACK may wait for, from the next DATA on.
inline void acks_set_max_pending(ChannelRecord &ch, uint32_t count) noexcept { ch.acks.max_pending = count; }
// Frees every node of the receive list; its tail, the absorb cursor and the
// unread count follow (what is left in the read buffer stays readable).
void recv_list_release(ChannelRecord &ch) noexcept;
void ack_state_update(ChannelRecord &ch, const uint8_t *header) noexcept;
void ack_absorb(ChannelRecord &ch) noexcept;
// The directly sent acknowledgements, from a template header; each sets its
// counter (acks.pending / sack_runs) to 0 before sending.
int32_t send_cum_ack(ChannelRecord &ch, const uint8_t *tmpl) noexcept;
int32_t send_sack(ChannelRecord &ch, const uint8_t *tmpl) noexcept;

}  // namespace sorv
