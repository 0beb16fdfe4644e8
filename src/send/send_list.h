// The send list: every DATA, URGENT and FIN the channel sends stays here, in
// the order built, until the peer acknowledges it. This module builds packets
// from the write buffer, appends them (sending at once when the window and
// the list allow), transmits single nodes and runs the retransmission pass.
// Everything runs with the SessionLock held; appends also hold send_mutex.
#pragma once

#include <cstdint>

#include "core/channel_table.h"

namespace sorv {

// Turns the bytes waiting in the write buffer into one DATA (or, while
// g_urgent is set, URGENT) packet on the send list. Caller holds the
// SessionLock; takes send_mutex itself. When the node cannot be allocated the
// bytes and the sequence number stay for a later attempt; returns false then.
bool packetise(ChannelRecord &ch) noexcept;

// Builds a node from header and payload and links it at the end of the list
// starting at head; sends it at once when the window and cursor allow (never
// a FIN; always an URGENT). Returns the head to store; on allocation failure
// the head unchanged and nothing linked. Caller holds SessionLock and send_mutex.
PacketNode *send_list_append(ChannelRecord &ch, PacketNode *head, const uint8_t *header,
                             const uint8_t *payload) noexcept;

// One transmission of node: bumps its transmissions byte, stamps the window,
// writes the datagram; on success records the sent time and turns a loss
// mark 1 into 2. Returns the session library's result (> 0 sent); 0 for no node.
int32_t transmit_node(ChannelRecord &ch, int32_t sid, uint8_t session_channel, PacketNode *node) noexcept;

// The retransmission pass, called by the sender thread without the
// SessionLock (takes it itself). Returns 0 or the negative result of a
// failed transmission (also stored in last_error).
int32_t retransmission_pass(ChannelRecord &ch) noexcept;

}  // namespace sorv
