// Acknowledgement processing on the sending side.
//
// Three kinds of acknowledgement shrink the send list:
// - DATA_ACK / URGENT_ACK name one packet; a DATA_ACK from a version-5 peer
//   also marks every older unacknowledged node lost, so the next
//   retransmission pass resends it without waiting for its timeout;
// - CUM_ACK names the highest packet up to which everything has arrived;
// - SACK names up to four ranges beyond a gap, and marks the nodes below each
//   range's start lost.
// Only the node an acknowledgement names gives a round-trip sample and makes
// follow-up transmissions: the nodes after send_cursor, as many as the
// acknowledgement removed, while the window is not smaller than when the
// named node was last sent.
//
// Every walk starts at the head and stops at the named node or the first
// node above it, and never goes past a FIN: the FIN leaves the list only by
// the close handlers, whatever sequence number a peer names.
//
// in_flight, send_buffered, send_tail and send_cursor stay exact after every
// handler: one function removes nodes and adjusts all four.
//
// Runs inside the receive callback with the SessionLock held; the single
// acknowledgement also takes send_mutex, as the packetiser does.
#include "control/ack_processing.h"

#include "control/rtt_estimator.h"
#include "protocol/packet.h"
#include "protocol/packet_header.h"
#include "send/send_list.h"

namespace sorv {
namespace {

bool is_fin(const PacketNode &n) noexcept { return node_type(n) == uint8_t(PktType::Fin); }

// Sends up to budget nodes after send_cursor, on behalf of the acknowledged
// node a (still linked, so a cursor pointing at it moves on first).
void follow_up(ChannelRecord &ch, const PacketNode &a, uint32_t budget) noexcept {
    for (; budget > 0; --budget) {
        if (a.window_stamp > ch.cwnd.load()) return;  // the window shrank since a was sent
        if (!ch.send_cursor) return;
        PacketNode *n = ch.send_cursor->next;
        if (!n || is_fin(*n)) return;
        if (transmit_node(ch, ch.sid, ch.session_channel, n) <= 0) return;
        ch.send_cursor = n;
    }
}

void account_removed(ChannelRecord &ch, const PacketNode &n) noexcept {
    ch.in_flight -= 1;
    ch.send_buffered -= node_payload_len(n);
    ch.stats.bytes_acked += node_payload_len(n);
}

PacketNode *unlink_node(ChannelRecord &ch, PacketNode *head, PacketNode *prev, PacketNode *n) noexcept {
    PacketNode *next = n->next;
    if (prev) prev->next = next;
    else head = next;
    if (ch.send_tail == n) ch.send_tail = nullptr;
    if (ch.send_cursor == n) ch.send_cursor = nullptr;
    node_free(n);
    return head;
}

// The node an acknowledgement names: accounting, sample, follow-up
// transmissions, then out of the list. Returns the new head.
PacketNode *ack_named(ChannelRecord &ch, PacketNode *head, PacketNode *prev, PacketNode *a,
                      uint32_t budget) noexcept {
    account_removed(ch, *a);
    rtt_sample(ch, *a);
    follow_up(ch, *a, budget);
    return unlink_node(ch, head, prev, a);
}

// One SACK range over the list starting at head; returns the new head.
PacketNode *sack_range(ChannelRecord &ch, PacketNode *head, const SackRange &r) noexcept {
    uint32_t removed = 0;
    PacketNode *prev = nullptr;
    PacketNode *n = head;
    while (n && !is_fin(*n)) {
        const SeqNo s = node_seq(*n);
        if (s > r.end) break;
        if (s == r.end) return ack_named(ch, head, prev, n, removed + 1);
        if (s < r.start) {
            if (n->loss_mark == 0) n->loss_mark = 1;
            prev = n;
            n = n->next;
            continue;
        }
        PacketNode *next = n->next;
        head = send_list_remove(ch, head, prev, n);
        removed += 1;
        n = next;
    }
    return head;
}

}  // namespace

PacketNode *send_list_remove(ChannelRecord &ch, PacketNode *head, PacketNode *prev, PacketNode *node) noexcept {
    account_removed(ch, *node);
    return unlink_node(ch, head, prev, node);
}

void on_single_ack(ChannelRecord &ch, const uint8_t *header, [[maybe_unused]] int32_t id) noexcept {
    renew_credit(ch);
    const bool mark_lost = ch.peer_version >= kProtocolVersion && hdr_is(header, PktType::DataAck);
    const SeqNo acked = hdr_seq(header);

    SendMutexGuard guard(ch);
    PacketNode *head = ch.send_list;
    for (PacketNode *prev = nullptr, *n = head; n && !is_fin(*n); prev = n, n = n->next) {
        const SeqNo s = node_seq(*n);
        if (s > acked) break;
        if (s == acked) {
            head = ack_named(ch, head, prev, n, 1);
            break;
        }
        if (mark_lost && n->loss_mark == 0) n->loss_mark = 1;
    }
    ch.send_list = head;
}

PacketNode *on_cum_ack(int32_t id, PacketNode *head, SeqNo seq) noexcept {
    ChannelRecord *ch = channel_at(id);
    if (!ch) return head;
    uint32_t removed = 0;
    while (head && !is_fin(*head) && node_seq(*head) < seq) {
        head = send_list_remove(*ch, head, nullptr, head);
        removed += 1;
    }
    if (head && !is_fin(*head) && node_seq(*head) == seq) head = ack_named(*ch, head, nullptr, head, removed + 1);
    return head;
}

void on_sack(ChannelRecord &ch, [[maybe_unused]] const uint8_t *header, std::span<const uint8_t> payload,
             [[maybe_unused]] int32_t id) noexcept {
    renew_credit(ch);
    std::array<SackRange, kSackMaxRanges> ranges{};
    const int count = sack_parse(payload, ranges);
    for (int i = 0; i < count; ++i) ch.send_list = sack_range(ch, ch.send_list, ranges[size_t(i)]);
}

}  // namespace sorv
