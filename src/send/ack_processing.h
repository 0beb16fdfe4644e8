// The sending side of acknowledgements: removes acknowledged nodes from the
// send list, samples the round trip from the node an acknowledgement names,
// marks older nodes lost, and spends the room made on follow-up
// transmissions. Runs inside the receive callback with the SessionLock held,
// at the time the callback read.
#pragma once

#include <cstdint>
#include <span>

#include "channel/channel_table.h"

namespace sorv {

// DATA_ACK and URGENT_ACK.
void on_single_ack(ChannelRecord &ch, const uint8_t *header, uint64_t now_us) noexcept;
// CUM_ACK: removes every node up to and including seq.
void on_cum_ack(ChannelRecord &ch, SeqNo seq, uint64_t now_us) noexcept;
// SACK: acts on the payload's ranges only; payload is what the datagram
// carries after the header (may be shorter than 72 bytes).
void on_sack(ChannelRecord &ch, std::span<const uint8_t> payload, uint64_t now_us) noexcept;

}  // namespace sorv
