// The send list: every DATA, URGENT and FIN the channel sends stays here, in
// the order built, until the peer acknowledges it. This module is the list's
// one owner: it builds packets from the write buffer, appends them (sending
// at once when the window and the list allow), transmits single nodes, runs
// the retransmission pass, and removes nodes: by acknowledgement, by type
// (the FIN at a close) and all at once (abort). Everything runs with the
// SessionLock held; appends and single acknowledgements also hold send_mutex.
#pragma once

#include <cstdint>

#include "control/congestion.h"
#include "core/channel_table.h"
#include "protocol/packet.h"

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
// failed transmission (also stored in last_error). In the model mode it is
// the timeout safety net and the pacer's clock (model_pass).
int32_t retransmission_pass(ChannelRecord &ch) noexcept;

// Removals (send_acks.cpp). Each keeps in_flight, send_buffered, send_tail
// and send_cursor exact and tells congestion control of the delivery.
// Unlinks and frees node (predecessor prev, null for the head) from the list
// starting at head; returns the new head, which the caller stores.
PacketNode *send_list_remove(ChannelRecord &ch, PacketNode *head, PacketNode *prev, PacketNode *node,
                             uint64_t now_us) noexcept;
// The unlinking alone, for a node whose accounting is done.
PacketNode *send_list_unlink(ChannelRecord &ch, PacketNode *head, PacketNode *prev, PacketNode *n) noexcept;
// DATA_ACK / URGENT_ACK: removes acked, marking older nodes lost when mark.
// The three acknowledgement walks store the new head and return whether the
// acknowledgement named a node of the list (which gave the sample).
bool send_list_ack_single(ChannelRecord &ch, SeqNo acked, bool mark, CcNow now) noexcept;
// CUM_ACK: removes every node up to and including seq.
bool send_list_ack_through(ChannelRecord &ch, SeqNo seq, CcNow now) noexcept;
// One SACK range: removes start..end, marks unmarked nodes below start lost.
bool send_list_ack_range(ChannelRecord &ch, const SackRange &r, CcNow now) noexcept;
// Removes the first node of the type (the FIN at a close). send_mutex held.
void send_list_remove_first_of_type(ChannelRecord &ch, PktType type, uint64_t now_us) noexcept;
// Frees every node; the counters and cursors follow (abort).
void send_list_release(ChannelRecord &ch) noexcept;

// Microseconds by which node is past rto (negative: not yet due); a sent
// time in the future is pulled to now. For the passes of both modes.
int32_t node_overdue_us(const ChannelRecord &ch, PacketNode &n, WallTime now) noexcept;

// The model mode's sending (model_sending.cpp). After an acknowledgement
// that covered up to `upto` and removed `removed` nodes: resends what it
// shows lost (at most once per round trip per node) and new nodes as the
// model allows, at most a bounded number at once.
void model_after_ack(ChannelRecord &ch, SeqNo upto, uint32_t removed, bool named, CcNow now) noexcept;
// New nodes after send_cursor as the window and pacer allow, at most budget.
uint32_t model_send_new(ChannelRecord &ch, uint32_t budget, uint64_t now_us) noexcept;
// The model mode's pass, SessionLock held, replies sent and bytes packetised.
int32_t model_pass(ChannelRecord &ch) noexcept;

}  // namespace sorv
