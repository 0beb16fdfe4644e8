// The sending side of acknowledgements: removes acknowledged nodes from the
// send list, samples the round trip from the node an acknowledgement names,
// marks older nodes lost, and spends the room made on follow-up
// transmissions. Runs inside the receive callback with the SessionLock held.
#pragma once

#include <cstdint>
#include <span>

#include "core/channel_table.h"

namespace sorv {

// DATA_ACK and URGENT_ACK (takes send_mutex itself).
void on_single_ack(ChannelRecord &ch, const uint8_t *header, int32_t id) noexcept;
// CUM_ACK: removes every node up to and including seq; returns the new head.
PacketNode *on_cum_ack(int32_t id, PacketNode *head, SeqNo seq) noexcept;
// SACK: acts on the payload's ranges only; payload is what the datagram
// carries after the header (may be shorter than 72 bytes).
void on_sack(ChannelRecord &ch, const uint8_t *header, std::span<const uint8_t> payload, int32_t id) noexcept;

}  // namespace sorv
