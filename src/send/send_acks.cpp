// The send list's removals by acknowledgement.
//
// Three walks, one per kind of acknowledgement, all from the head:
// - one packet named (DATA_ACK / URGENT_ACK), optionally marking every
//   older unacknowledged node lost;
// - everything up to a packet (CUM_ACK);
// - a range beyond a gap (SACK), marking the nodes below its start lost.
// Only the node an acknowledgement names gives a round-trip sample
// (cc_on_ack) and, in the default mode, makes follow-up transmissions: the
// nodes after send_cursor, as many as the acknowledgement removed, while the
// window is not smaller than when the named node was last sent. In the model
// mode the acknowledgement's caller sends afterwards instead (model_after_ack).
//
// No walk goes past a FIN: the FIN leaves the list only by the close
// handlers, whatever sequence number a peer names. Every removal goes
// through send_list_remove, which keeps in_flight, send_buffered, send_tail
// and send_cursor exact and tells congestion control of the delivery.
#include "control/congestion.h"
#include "protocol/packet.h"
#include "send/send_list.h"

namespace sorv {
namespace {

bool is_fin(const PacketNode &n) noexcept { return node_type(n) == uint8_t(PktType::Fin); }

// Sends up to budget nodes after send_cursor, on behalf of the acknowledged
// node a (still linked, so a cursor pointing at it moves on first).
void follow_up(ChannelRecord &ch, const PacketNode &a, uint32_t budget) noexcept {
    for (; budget > 0; --budget) {
        if (a.window_stamp > ch.cc.cwnd.load()) return;  // the window shrank since a was sent
        if (!ch.send_cursor) return;
        PacketNode *n = ch.send_cursor->next;
        if (!n || is_fin(*n)) return;
        if (transmit_node(ch, ch.sid, ch.session_channel, n) <= 0) return;
        ch.send_cursor = n;
    }
}

void account_removed(ChannelRecord &ch, const PacketNode &n, uint64_t now_us) noexcept {
    ch.in_flight -= 1;
    ch.send_buffered -= node_payload_len(n);
    ch.stats.bytes_acked += node_payload_len(n);
    cc_on_delivered(ch.cc, n, now_us);
}

// The node an acknowledgement names: delivery, sample, follow-up
// transmissions, then out of the list. Returns the new head.
PacketNode *ack_named(ChannelRecord &ch, PacketNode *head, PacketNode *prev, PacketNode *a, uint32_t budget,
                      CcNow now) noexcept {
    account_removed(ch, *a, now.mono_us);
    cc_on_ack(ch.cc, a, now);
    if (!model_mode(ch.cc)) follow_up(ch, *a, budget);
    return send_list_unlink(ch, head, prev, a);
}

void mark_lost(PacketNode &n) noexcept {
    if (n.loss_mark == 0) n.loss_mark = 1;
}

}  // namespace

PacketNode *send_list_unlink(ChannelRecord &ch, PacketNode *head, PacketNode *prev, PacketNode *n) noexcept {
    PacketNode *next = n->next;
    if (prev) prev->next = next;
    else head = next;
    if (ch.send_tail == n) ch.send_tail = nullptr;
    if (ch.send_cursor == n) ch.send_cursor = nullptr;
    node_free(n);
    return head;
}

PacketNode *send_list_remove(ChannelRecord &ch, PacketNode *head, PacketNode *prev, PacketNode *node,
                             uint64_t now_us) noexcept {
    account_removed(ch, *node, now_us);
    return send_list_unlink(ch, head, prev, node);
}

bool send_list_ack_single(ChannelRecord &ch, SeqNo acked, bool mark, CcNow now) noexcept {
    PacketNode *head = ch.send_list;
    bool named = false;
    for (PacketNode *prev = nullptr, *n = head; n && !is_fin(*n); prev = n, n = n->next) {
        const SeqNo s = node_seq(*n);
        if (s > acked) break;
        if (s == acked) {
            head = ack_named(ch, head, prev, n, 1, now);
            named = true;
            break;
        }
        if (mark) mark_lost(*n);
    }
    ch.send_list = head;
    return named;
}

bool send_list_ack_through(ChannelRecord &ch, SeqNo seq, CcNow now) noexcept {
    PacketNode *head = ch.send_list;
    uint32_t removed = 0;
    while (head && !is_fin(*head) && node_seq(*head) < seq) {
        head = send_list_remove(ch, head, nullptr, head, now.mono_us);
        removed += 1;
    }
    const bool named = head && !is_fin(*head) && node_seq(*head) == seq;
    if (named) head = ack_named(ch, head, nullptr, head, removed + 1, now);
    ch.send_list = head;
    return named;
}

bool send_list_ack_range(ChannelRecord &ch, const SackRange &r, CcNow now) noexcept {
    PacketNode *head = ch.send_list;
    bool named = false;
    uint32_t removed = 0;
    PacketNode *prev = nullptr;
    PacketNode *n = head;
    while (n && !is_fin(*n)) {
        const SeqNo s = node_seq(*n);
        if (s > r.end) break;
        if (s == r.end) {
            head = ack_named(ch, head, prev, n, removed + 1, now);
            named = true;
            break;
        }
        if (s < r.start) {
            mark_lost(*n);
            prev = n;
            n = n->next;
            continue;
        }
        PacketNode *next = n->next;
        head = send_list_remove(ch, head, prev, n, now.mono_us);
        removed += 1;
        n = next;
    }
    ch.send_list = head;
    return named;
}

void send_list_remove_first_of_type(ChannelRecord &ch, PktType type, uint64_t now_us) noexcept {
    for (PacketNode *prev = nullptr, *n = ch.send_list; n; prev = n, n = n->next) {
        if (node_type(*n) != uint8_t(type)) continue;
        ch.send_list = send_list_remove(ch, ch.send_list, prev, n, now_us);
        return;
    }
}

void send_list_release(ChannelRecord &ch) noexcept {
    free_node_list(ch.send_list);
    ch.send_list = ch.send_tail = ch.send_cursor = nullptr;
    ch.in_flight = 0;
    ch.send_buffered = 0;
    ch.cc.model.pipe_bytes = 0;
}

}  // namespace sorv
