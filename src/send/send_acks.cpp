// The send list's removals by acknowledgement.
//
// Three walks, one per kind of acknowledgement, all from the head:
// - one packet named (DATA_ACK / URGENT_ACK), optionally marking every
//   older unacknowledged node lost;
// - everything up to a packet (CUM_ACK);
// - a range beyond a gap (SACK), marking the nodes below its start lost;
//   the ranges of one SACK in ascending order walk on from where the one
//   before stopped, so that the holes below are passed once.
// Only the node an acknowledgement names gives a round-trip sample
// (cc_on_ack) and, in the default mode, makes follow-up transmissions: the
// nodes after send.cursor, as many as the acknowledgement removed, while the
// window is not smaller than when the named node was last sent. In the model
// mode the acknowledgement's caller sends afterwards instead (model_after_ack).
//
// No walk goes past a FIN: the FIN leaves the list only by the close
// handlers, whatever sequence number a peer names. Every removal goes
// through remove_node, which keeps in_flight, send.urgent_nodes,
// send.buffered_bytes, send.tail and send.cursor exact and tells congestion control of the delivery.
#include "control/congestion.h"
#include "wire/packet.h"
#include "send/send_list.h"

namespace sorv {
namespace {

bool is_fin(const PacketNode &n) noexcept { return node_type(n) == uint8_t(PktType::Fin); }

// Sends up to budget nodes after send.cursor, on behalf of the acknowledged
// node a (still linked, so a cursor pointing at it moves on first).
void follow_up(ChannelRecord &ch, const PacketNode &a, uint32_t budget, uint64_t now_us) noexcept {
    for (; budget > 0; --budget) {
        if (a.window_stamp > ch.cc.cwnd.load()) return;  // the window shrank since a was sent
        if (!ch.send.cursor) return;
        PacketNode *n = ch.send.cursor->next;
        if (!n || is_fin(*n)) return;
        if (transmit_node(ch, n, now_us) <= 0) return;
        ch.send.cursor = n;
    }
}

void account_removed(ChannelRecord &ch, const PacketNode &n, uint64_t now_us) noexcept {
    ch.send.in_flight -= 1;
    if (node_type(n) == uint8_t(PktType::Urgent)) ch.send.urgent_nodes -= 1;
    ch.send.buffered_bytes -= node_payload_len(n);
    ch.stats.bytes_acked += node_payload_len(n);
    cc_on_delivered(ch.cc, n.rate, node_datagram_bytes(n), now_us);
}

// Unlinks and frees n (predecessor prev, null for the head), whose
// accounting is done.
void unlink(ChannelRecord &ch, PacketNode *prev, PacketNode *n) noexcept {
    PacketNode *next = n->next;
    if (prev) prev->next = next;
    else ch.send.list = next;
    if (ch.send.tail == n) ch.send.tail = nullptr;
    if (ch.send.cursor == n) ch.send.cursor = nullptr;
    node_free(n);
}

void remove_node(ChannelRecord &ch, PacketNode *prev, PacketNode *n, uint64_t now_us) noexcept {
    account_removed(ch, *n, now_us);
    unlink(ch, prev, n);
}

// The node an acknowledgement names: delivery, sample, follow-up
// transmissions, then out of the list.
void ack_named(ChannelRecord &ch, PacketNode *prev, PacketNode *a, uint32_t budget, uint64_t now_us) noexcept {
    account_removed(ch, *a, now_us);
    const NamedSample sample{a->sent_us, hdr_transmissions(a->header.data()), &a->rate};
    cc_on_ack(ch.cc, &sample, now_us);
    if (!model_mode(ch.cc)) follow_up(ch, *a, budget, now_us);
    unlink(ch, prev, a);
}

void mark_lost(PacketNode &n) noexcept {
    if (n.loss_mark == LossMark::None) n.loss_mark = LossMark::Lost;
}

}  // namespace

bool send_list_ack_single(ChannelRecord &ch, SeqNo acked, bool mark, uint64_t now_us) noexcept {
    for (PacketNode *prev = nullptr, *n = ch.send.list; n && !is_fin(*n); prev = n, n = n->next) {
        const SeqNo s = node_seq(*n);
        if (s > acked) break;
        if (s == acked) {
            ack_named(ch, prev, n, 1, now_us);
            return true;
        }
        if (mark) mark_lost(*n);
    }
    return false;
}

bool send_list_ack_through(ChannelRecord &ch, SeqNo seq, uint64_t now_us) noexcept {
    uint32_t removed = 0;
    while (ch.send.list && !is_fin(*ch.send.list) && node_seq(*ch.send.list) < seq) {
        remove_node(ch, nullptr, ch.send.list, now_us);
        removed += 1;
    }
    PacketNode *head = ch.send.list;
    const bool named = head && !is_fin(*head) && node_seq(*head) == seq;
    if (named) ack_named(ch, nullptr, head, removed + 1, now_us);
    return named;
}

namespace {

// One range's walk from after prev (null: the head). Leaves in prev the
// node after which the next range may walk on: the predecessor of the node
// it stopped at.
bool ack_range_from(ChannelRecord &ch, PacketNode *&prev, const SackRange &r, uint64_t now_us) noexcept {
    uint32_t removed = 0;
    PacketNode *n = prev ? prev->next : ch.send.list;
    while (n && !is_fin(*n)) {
        const SeqNo s = node_seq(*n);
        if (s > r.end) break;
        if (s == r.end) {
            ack_named(ch, prev, n, removed + 1, now_us);
            return true;
        }
        if (s < r.start) {
            mark_lost(*n);
            prev = n;
            n = n->next;
            continue;
        }
        PacketNode *next = n->next;
        remove_node(ch, prev, n, now_us);
        removed += 1;
        n = next;
    }
    return false;
}

}  // namespace

bool send_list_ack_ranges(ChannelRecord &ch, std::span<const SackRange> ranges, uint64_t now_us) noexcept {
    bool named = false;
    PacketNode *prev = nullptr;
    for (size_t i = 0; i < ranges.size(); ++i) {
        // A range above the one before walks on from where that one stopped:
        // the list below it is what a walk from the head would find again.
        if (i > 0 && !(ranges[i - 1].end < ranges[i].start)) prev = nullptr;
        named = ack_range_from(ch, prev, ranges[i], now_us) || named;
    }
    return named;
}

void send_list_remove_first_of_type(ChannelRecord &ch, PktType type, uint64_t now_us) noexcept {
    for (PacketNode *prev = nullptr, *n = ch.send.list; n; prev = n, n = n->next) {
        if (node_type(*n) != uint8_t(type)) continue;
        remove_node(ch, prev, n, now_us);
        return;
    }
}

void send_list_release(ChannelRecord &ch) noexcept {
    free_node_list(ch.send.list);
    ch.send.list = ch.send.tail = ch.send.cursor = nullptr;
    ch.send.in_flight = 0;
    ch.send.urgent_nodes = 0;
    ch.send.buffered_bytes = 0;
    cc_on_list_dropped(ch.cc);
}

}  // namespace sorv
