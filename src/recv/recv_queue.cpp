// Receive queue and acknowledgement generation.
//
// Every DATA and URGENT that reaches a channel is filed in recv_list
// (ascending SeqNo, no duplicates) and answered:
// - URGENT, and DATA from a peer below version 5: one DATA_ACK / URGENT_ACK
//   through the reply queue;
// - DATA from a version-5 peer: the cumulative state machine, which sends
//   CUM_ACKs (delayed up to max_pending_acks in-order arrivals) and SACKs for
//   one contiguous run beyond a gap, both written at once from the templates.
//
// The packet is stored before it is answered: a packet we could not store
// for lack of memory is neither acknowledged nor counted in the ack state,
// so its sender keeps it and retransmits it, instead of removing it and
// leaving the reader in front of a gap that never fills.
//
// Arrival in order costs O(1) whatever the backlog: recv_tail names the last
// node, so a packet above it is appended without a walk, and the absorb walk
// resumes after ack_cursor. Only an out-of-order packet below the tail walks
// the list, and stops at its place.
//
// Runs inside the receive callback, SessionLock held.
#include "recv/recv_queue.h"

#include <cstring>

#include "core/seqno.h"
#include "protocol/packet.h"
#include "protocol/packet_header.h"

namespace sorv {
namespace {

enum class StoreResult { Stored, Duplicate, NoMemory };

struct StoreOutcome {
    PacketNode *head;
    StoreResult result;
};

// The last node of a non-empty list; recv_tail when it is kept, else found
// by walking (never the case while every path keeps recv_tail right).
PacketNode *recv_last(ChannelRecord &ch, PacketNode *head) noexcept {
    if (ch.recv_tail) return ch.recv_tail;
    PacketNode *n = head;
    while (n->next) n = n->next;
    return n;
}

// Files one packet in the list starting at head. Keeps recv_tail and
// recv_buffered; returns the new head and what happened.
StoreOutcome recv_store(ChannelRecord &ch, PacketNode *head, const uint8_t *header,
                        const uint8_t *payload) noexcept {
    const SeqNo p = hdr_seq(header);
    const uint16_t len = hdr_length(header);

    if (!head) {
        PacketNode *node = node_create(header, payload);
        if (!node) return {head, StoreResult::NoMemory};
        // An empty list re-synchronises the counter with the read buffer.
        ch.recv_buffered = uint32_t(ch.read_len - ch.read_pos) + len;
        ch.recv_tail = node;
        return {node, StoreResult::Stored};
    }

    PacketNode *last = recv_last(ch, head);
    PacketNode *pred = nullptr;  // greatest SeqNo below p
    PacketNode *succ = nullptr;  // smallest SeqNo above p
    if (p > node_seq(*last)) {
        pred = last;
    } else if (p == node_seq(*last)) {
        return {head, StoreResult::Duplicate};
    } else {
        for (PacketNode *n = head; n; pred = n, n = n->next) {
            if (node_seq(*n) == p) return {head, StoreResult::Duplicate};
            if (node_seq(*n) > p) { succ = n; break; }
        }
    }

    PacketNode *node = node_create(header, payload);
    if (!node) return {head, StoreResult::NoMemory};
    ch.recv_buffered += len;
    node->next = succ;
    if (!succ) ch.recv_tail = node;
    if (!pred) return {node, StoreResult::Stored};
    pred->next = node;
    return {head, StoreResult::Stored};
}

// Opens a new out-of-order run with the packet p.
void sack_run_open(ChannelRecord &ch, const uint8_t *header, SeqNo p) noexcept {
    ch.sack_runs = 1;
    ch.sack_start = p;
    ch.sack_end = p;
    std::memcpy(ch.sack_template.data(), header, kHeaderSize);
}

// The packet that was expected in order has arrived.
void ack_in_order(ChannelRecord &ch, SeqNo p) noexcept {
    ch.pending_acks += 1;
    ch.ack_seq = p;
    seqno_advance(ch.ack_expect_seq);
    ack_absorb(ch);
    if (ch.sack_runs > 0) {
        if (ch.ack_seq >= ch.sack_end) {
            ch.sack_runs = 0;  // the in-order point has swallowed the run
        } else {
            if (ch.ack_seq > ch.sack_start) ch.sack_start = ch.ack_seq;
            send_sack(ch, ch.sack_template.data());
        }
    }
    if (ch.pending_acks > ch.max_pending_acks.load()) send_cum_ack(ch, ch.ack_template.data());
}

// A packet beyond a gap has arrived.
void ack_beyond_gap(ChannelRecord &ch, const uint8_t *header, SeqNo p) noexcept {
    if (ch.pending_acks > 0) send_cum_ack(ch, ch.ack_template.data());
    if (ch.sack_runs == 0) {
        sack_run_open(ch, header, p);
        return;
    }
    if (p == seqno_next(ch.sack_end)) {
        ch.sack_runs += 1;
        ch.sack_end = p;
        if (ch.sack_runs > ch.max_pending_acks.load()) send_sack(ch, ch.sack_template.data());
        return;
    }
    send_sack(ch, ch.sack_template.data());
    sack_run_open(ch, header, p);
}

}  // namespace

PacketNode *recv_list_insert(int32_t id, PacketNode *head, const uint8_t *header,
                             const uint8_t *payload) noexcept {
    ChannelRecord *ch = channel_at(id);
    if (!ch) return head;
    return recv_store(*ch, head, header, payload).head;
}

void ack_absorb(ChannelRecord &ch) noexcept {
    PacketNode *n = ch.ack_cursor ? ch.ack_cursor->next : ch.recv_list;
    for (; n; n = n->next) {
        const SeqNo s = node_seq(*n);
        if (s > ch.ack_expect_seq) return;
        if (s == ch.ack_expect_seq) {
            ch.ack_seq = s;
            seqno_advance(ch.ack_expect_seq);
        }
        ch.ack_cursor = n;
    }
}

void ack_state_update(ChannelRecord &ch, const uint8_t *header) noexcept {
    if (ch.rx_started == 0) {
        std::memcpy(ch.ack_template.data(), header, kHeaderSize);
        ch.rx_started = 1;
    }
    const SeqNo p = hdr_seq(header);
    if (p < ch.ack_expect_seq) {
        // Already acknowledged in order: the peer missed our CUM_ACK.
        send_cum_ack(ch, ch.ack_template.data());
        ch.pending_acks = 1;
    } else if (p == ch.ack_expect_seq) {
        ack_in_order(ch, p);
    } else {
        ack_beyond_gap(ch, header, p);
    }
}

void on_data(ChannelRecord &ch, const uint8_t *header, std::span<const uint8_t> payload,
             [[maybe_unused]] int32_t id) noexcept {
    // The dispatcher drops these; never copy past what arrived or what a
    // read can hold.
    const uint16_t len = hdr_length(header);
    if (len > kMaxPayload || payload.size() < len) return;
    renew_credit(ch);

    // Store first: only a packet we hold (or have already read) is answered.
    if (!(hdr_seq(header) < ch.read_next_seq)) {
        StoreOutcome out = recv_store(ch, ch.recv_list, header, payload.data());
        if (out.result == StoreResult::NoMemory) return;
        ch.recv_list = out.head;
    }

    if (hdr_is(header, PktType::Data) && ch.peer_version >= kProtocolVersion) {
        ack_state_update(ch, header);
    } else {
        queue_reply(ch, header);
    }
}

}  // namespace sorv
