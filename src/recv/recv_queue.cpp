// Receive queue and acknowledgement generation.
//
// Every DATA and URGENT that reaches a channel is filed in recv.list
// (ascending SeqNo, no duplicates) and answered:
// - URGENT, and DATA from a peer below version 5: one DATA_ACK / URGENT_ACK
//   through the reply queue;
// - DATA from a version-5 peer: the cumulative state machine, which sends
//   CUM_ACKs (delayed up to acks.max_pending in-order arrivals) and SACKs for
//   one contiguous run beyond a gap, both written at once from the templates;
//   in the model mode a SACK also repeats the blocks reported before it
//   (recv/sack_blocks.cpp).
//
// The packet is stored before it is answered: a packet we could not store
// for lack of memory is neither acknowledged nor counted in the ack state,
// so its sender keeps it and retransmits it, instead of removing it and
// leaving the reader in front of a gap that never fills.
//
// Arrival in order costs O(1) whatever the backlog: recv.tail names the last
// node, so a packet above it is appended without a walk, and the absorb walk
// resumes after acks.cursor. Only an out-of-order packet below the tail walks
// the list, and stops at its place. The walk starts at the in-order point, or
// at recv.last_filled when that lies between it and the packet: a sender
// repairs its holes in ascending order, so each repair walks on from the
// previous one instead of across the whole out-of-order run again.
//
// Runs inside the receive callback, SessionLock held.
#include "recv/recv_queue.h"

#include <algorithm>
#include <cstring>

#include "channel/channel_sends.h"
#include "core/seqno.h"
#include "recv/sack_blocks.h"
#include "wire/packet.h"
#include "wire/packet_header.h"

namespace sorv {
namespace {

enum class StoreResult { Stored, Duplicate, NoMemory };

// The last node of a non-empty list; recv.tail when it is kept, else found
// by walking (never the case while every path keeps recv.tail right).
PacketNode *recv_last(const ChannelRecord &ch) noexcept {
    if (ch.recv.tail) return ch.recv.tail;
    PacketNode *n = ch.recv.list;
    while (n->next) n = n->next;
    return n;
}

// The neighbours a packet p would have: pred the greatest SeqNo below it
// (null: it goes first), succ the smallest above it. False for a duplicate.
bool find_place(const ChannelRecord &ch, SeqNo p, PacketNode *&pred, PacketNode *&succ) noexcept {
    PacketNode *last = recv_last(ch);
    pred = succ = nullptr;
    if (p > node_seq(*last)) {
        pred = last;
        return true;
    }
    if (p == node_seq(*last)) return false;
    // The in-order point passes only packets that are here, so every
    // packet from the reader's next one up to acks.cursor is listed: one at
    // or below it is a duplicate, one above it is placed after it. Neither
    // walks the unread backlog, which a reader that falls behind makes long.
    PacketNode *n = ch.recv.list;
    if (ch.acks.cursor) {
        if (!(node_seq(*ch.acks.cursor) < p)) return false;
        pred = ch.acks.cursor;
        n = pred->next;
    }
    // The reader frees only the list's head and forgets last_filled with it,
    // so a remembered node is still listed.
    if (PacketNode *f = ch.recv.last_filled; f && node_seq(*f) < p && (!pred || node_seq(*pred) < node_seq(*f))) {
        pred = f;
        n = f->next;
    }
    for (; n; pred = n, n = n->next) {
        if (node_seq(*n) == p) return false;
        if (node_seq(*n) > p) {
            succ = n;
            return true;
        }
    }
    return true;
}

// Files one packet in the list. Keeps recv.list, recv.tail and
// recv.unread_bytes.
StoreResult recv_store(ChannelRecord &ch, const uint8_t *header, const uint8_t *payload) noexcept {
    const uint16_t len = hdr_length(header);
    if (!ch.recv.list) {
        PacketNode *node = node_create(ch.node_pool, header, payload);
        if (!node) return StoreResult::NoMemory;
        // An empty list re-synchronises the counter with the read buffer.
        ch.recv.unread_bytes = uint32_t(ch.recv.read_len - ch.recv.read_pos) + len;
        ch.recv.list = ch.recv.tail = node;
        ch.recv.last_filled = nullptr;
        return StoreResult::Stored;
    }
    PacketNode *pred = nullptr;
    PacketNode *succ = nullptr;
    if (!find_place(ch, hdr_seq(header), pred, succ)) return StoreResult::Duplicate;
    PacketNode *node = node_create(ch.node_pool, header, payload);
    if (!node) return StoreResult::NoMemory;
    ch.recv.unread_bytes += len;
    node->next = succ;
    if (!succ) ch.recv.tail = node;
    else ch.recv.last_filled = node;
    if (pred) pred->next = node;
    else ch.recv.list = node;
    return StoreResult::Stored;
}

// Opens a new out-of-order run with the packet p.
void sack_run_open(ChannelRecord &ch, const uint8_t *header, SeqNo p) noexcept {
    ch.acks.sack_runs = 1;
    ch.acks.sack_start = p;
    ch.acks.sack_end = p;
    std::memcpy(ch.acks.sack_template.data(), header, kHeaderSize);
}

// The packet that was expected in order has arrived.
void ack_in_order(ChannelRecord &ch, SeqNo p) noexcept {
    ch.acks.pending += 1;
    ch.acks.seq = p;
    seqno_advance(ch.acks.expect_seq);
    ack_absorb(ch);
    if (ch.acks.sack_runs > 0) {
        if (ch.acks.seq >= ch.acks.sack_end) {
            ch.acks.sack_runs = 0;  // the in-order point has swallowed the run
        } else {
            if (ch.acks.seq > ch.acks.sack_start) ch.acks.sack_start = ch.acks.seq;
            send_sack(ch, ch.acks.sack_template.data());
        }
    }
    if (ch.acks.pending > ch.acks.max_pending.load()) send_cum_ack(ch, ch.acks.cum_template.data());
}

// A packet beyond a gap has arrived.
void ack_beyond_gap(ChannelRecord &ch, const uint8_t *header, SeqNo p) noexcept {
    if (ch.acks.pending > 0) send_cum_ack(ch, ch.acks.cum_template.data());
    if (ch.acks.sack_runs == 0) {
        sack_run_open(ch, header, p);
        return;
    }
    if (p == seqno_next(ch.acks.sack_end)) {
        ch.acks.sack_runs += 1;
        ch.acks.sack_end = p;
        if (ch.acks.sack_runs > ch.acks.max_pending.load()) send_sack(ch, ch.acks.sack_template.data());
        return;
    }
    send_sack(ch, ch.acks.sack_template.data());
    sack_run_open(ch, header, p);
}

}  // namespace

// An acknowledgement the session library did not take (0: its queue is
// full) stays pending: the idle callback at the end of the burst, or the
// next arrival, sends it then, instead of leaving the peer without it
// until its retransmission timeout.
int32_t send_cum_ack(ChannelRecord &ch, const uint8_t *tmpl) noexcept {
    const uint32_t pending = ch.acks.pending;
    ch.acks.pending = 0;
    const HeaderBytes h = cum_ack_build(tmpl, ch.acks.seq, ch.peer_conn_id);
    const int32_t r = send_counted_ack(ch, h.data(), h.size());
    if (r == 0) ch.acks.pending = std::max<uint32_t>(pending, 1);
    return r;
}

int32_t send_sack(ChannelRecord &ch, const uint8_t *tmpl) noexcept {
    const uint32_t runs = ch.acks.sack_runs;
    ch.acks.sack_runs = 0;
    std::array<SackRange, kSackMaxRanges> ranges{SackRange{ch.acks.sack_start, ch.acks.sack_end}};
    const size_t n = model_mode(ch.cc) ? sack_blocks_report(ch.acks, ranges[0], ranges) : 1;
    const auto d = sack_build_ranges(tmpl, ch.acks.seq, std::span(ranges.data(), n), ch.peer_conn_id);
    const int32_t r = send_counted_ack(ch, d.data(), d.size());
    if (r == 0) ch.acks.sack_runs = std::max<uint32_t>(runs, 1);
    return r;
}

void recv_list_release(ChannelRecord &ch) noexcept {
    free_node_list(ch.recv.list);
    ch.recv.list = ch.recv.tail = ch.recv.last_filled = ch.acks.cursor = nullptr;
    ch.recv.unread_bytes = uint32_t(ch.recv.read_len - ch.recv.read_pos);
}

bool recv_list_insert(ChannelRecord &ch, const uint8_t *header, const uint8_t *payload) noexcept {
    return recv_store(ch, header, payload) == StoreResult::Stored;
}

void ack_absorb(ChannelRecord &ch) noexcept {
    PacketNode *n = ch.acks.cursor ? ch.acks.cursor->next : ch.recv.list;
    for (; n; n = n->next) {
        const SeqNo s = node_seq(*n);
        if (s > ch.acks.expect_seq) return;
        if (s == ch.acks.expect_seq) {
            ch.acks.seq = s;
            seqno_advance(ch.acks.expect_seq);
        }
        ch.acks.cursor = n;
    }
}

void ack_state_update(ChannelRecord &ch, const uint8_t *header) noexcept {
    if (ch.acks.started == 0) {
        std::memcpy(ch.acks.cum_template.data(), header, kHeaderSize);
        ch.acks.started = 1;
    }
    const SeqNo p = hdr_seq(header);
    if (p < ch.acks.expect_seq) {
        // Already acknowledged in order: the peer missed our CUM_ACK.
        send_cum_ack(ch, ch.acks.cum_template.data());
        ch.acks.pending = 1;
    } else if (p == ch.acks.expect_seq) {
        ack_in_order(ch, p);
    } else {
        ack_beyond_gap(ch, header, p);
    }
}

void on_data(ChannelRecord &ch, const uint8_t *header, std::span<const uint8_t> payload) noexcept {
    // The dispatcher drops these; never copy past what arrived or what a
    // read can hold.
    const uint16_t len = hdr_length(header);
    if (len > kMaxPayload || payload.size() < len) return;
    renew_credit(ch);

    // Store first: only a packet we hold (or have already read) is answered.
    if (!(hdr_seq(header) < ch.recv.next_seq)) {
        if (recv_store(ch, header, payload.data()) == StoreResult::NoMemory) return;
    }

    if (hdr_is(header, PktType::Data) && ch.peer_version >= kProtocolVersion) {
        ack_state_update(ch, header);
    } else {
        queue_reply(ch, header);
    }
}

}  // namespace sorv
