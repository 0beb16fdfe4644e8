// The receiving half of the data path: answers every DATA and URGENT, and
// files it in the receive list in sequence order without duplicates. Runs
// inside the receive callback with the SessionLock held.
#pragma once

#include <cstdint>
#include <span>

#include "core/channel_table.h"

namespace sorv {

// payload holds exactly hdr_length(header) bytes (the dispatcher checked it).
void on_data(ChannelRecord &ch, const uint8_t *header, std::span<const uint8_t> payload, int32_t id) noexcept;
// Returns the new head; stores nothing on duplicates or allocation failure.
PacketNode *recv_list_insert(int32_t id, PacketNode *head, const uint8_t *header, const uint8_t *payload) noexcept;
void ack_state_update(ChannelRecord &ch, const uint8_t *header) noexcept;
void ack_absorb(ChannelRecord &ch) noexcept;

}  // namespace sorv
