// The send list: every DATA, URGENT and FIN the channel sends stays here, in
// the order built, until the peer acknowledges it. This module is the list's
// one owner: it builds packets from the write buffer, appends them (sending
// at once when the window and the list allow), transmits single nodes, runs
// the retransmission pass, and removes nodes: by acknowledgement, by type
// (the FIN at a close) and all at once (abort). The list keeps its own head,
// tail and cursor; callers never store them. Everything runs with the
// SessionLock held, and every time is the monotonic clock's, passed in.
#pragma once

#include <cstdint>

#include "channel/channel_table.h"
#include "control/congestion.h"
#include "core/platform.h"
#include "wire/packet.h"

namespace sorv {

// Turns the bytes waiting in the write buffer into one packet of the type
// (DATA, or URGENT for Sorv_Write_UrgentData) on the send list. Caller holds
// the SessionLock. When the node cannot be
// allocated the bytes and the sequence number stay for a later attempt;
// returns false then.
bool packetise(ChannelRecord &ch, uint64_t now_us, PktType type = PktType::Data) noexcept;

// Appends one DATA packet of len bytes read straight from payload, with the
// write buffer empty: a whole packet of a long write needs no stop in the
// buffer. Caller holds the SessionLock. False when the node cannot be
// allocated; nothing changed then.
bool packetise_from(ChannelRecord &ch, const uint8_t *payload, uint16_t len, uint64_t now_us) noexcept;

// Builds a node from header and payload and links it at the end of the
// list; sends it at once when the window and cursor allow (never a FIN;
// always an URGENT). False, with nothing linked, when the node cannot be
// allocated. Caller holds the SessionLock.
bool send_list_append(ChannelRecord &ch, const uint8_t *header, const uint8_t *payload, uint64_t now_us) noexcept;

// One transmission of node at now: bumps its transmissions byte, stamps the
// window, writes the datagram; on success records the sent time and turns a
// loss mark Lost into ResentAfterMark. Returns the session library's result
// (> 0 sent); 0 for no node.
int32_t transmit_node(ChannelRecord &ch, PacketNode *node, uint64_t now_us) noexcept;

// What a pass leaves: 0 or the negative result of a failed transmission
// (also stored in last_error), and its deadline, the ms after now at which
// the next retransmission falls due (kNoWaitProposed: none).
struct PassOutcome {
    int32_t result = 0;
    int32_t due_in_ms = kNoWaitProposed;
};
// Lowers the outcome's deadline to wait_ms when that is sooner.
void propose_wait(PassOutcome &out, int32_t wait_ms) noexcept;

// The retransmission pass at now, called by the sender thread without the
// SessionLock (takes it itself). clock times each write (the slow-send
// event) and gives the time of the next one. In the model mode it is the
// timeout safety net and the pacer's clock (model_pass).
PassOutcome retransmission_pass(ChannelRecord &ch, uint64_t now_us, ClockFn clock = mono_now_us) noexcept;

// The send-buffer limit of the application's writes (Sorv_Write's modes).
inline void send_set_buffer_limit(ChannelRecord &ch, int32_t bytes) noexcept { ch.send.max_buffer = bytes; }

// Removals (send_acks.cpp). Each keeps in_flight, send.urgent_nodes, send.buffered_bytes, send.tail
// and send.cursor exact and tells congestion control of the delivery. The
// three acknowledgement walks return whether the acknowledgement named a
// node of the list (which gave the sample).
// DATA_ACK / URGENT_ACK: removes acked, marking older nodes lost when mark.
bool send_list_ack_single(ChannelRecord &ch, SeqNo acked, bool mark, uint64_t now_us) noexcept;
// CUM_ACK: removes every node up to and including seq.
bool send_list_ack_through(ChannelRecord &ch, SeqNo seq, uint64_t now_us) noexcept;
// A SACK's ranges, in their order: each removes start..end and marks
// unmarked nodes below start lost.
bool send_list_ack_ranges(ChannelRecord &ch, std::span<const SackRange> ranges, uint64_t now_us) noexcept;
// Removes the first node of the type (the FIN at a close).
void send_list_remove_first_of_type(ChannelRecord &ch, PktType type, uint64_t now_us) noexcept;
// Frees every node; the counters and cursors follow (abort).
void send_list_release(ChannelRecord &ch) noexcept;

// Microseconds by which node is past rto at now (negative: not yet due); a
// sent time after now is pulled to now. For the passes of both modes.
int32_t node_overdue_us(const ChannelRecord &ch, PacketNode &n, uint64_t now_us) noexcept;

// The model mode's sending (model_sending.cpp). After an acknowledgement
// that covered up to `upto` and removed `removed` nodes: resends what it
// shows lost (at most once per round trip per node) and new nodes as the
// model allows, at most a bounded number at once.
void model_after_ack(ChannelRecord &ch, SeqNo upto, uint32_t removed, bool named, uint64_t now_us) noexcept;
// New nodes after send.cursor as the window and pacer allow, at most budget.
uint32_t model_send_new(ChannelRecord &ch, uint32_t budget, uint64_t now_us) noexcept;
// The model mode's pass, SessionLock held, replies sent and bytes packetised.
void model_pass(ChannelRecord &ch, uint64_t now_us, PassOutcome &out) noexcept;

}  // namespace sorv
