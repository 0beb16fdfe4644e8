// The send list and its transmissions.
//
// A packet enters the list through send_list_append and leaves it only when
// acknowledged or when the list is released. New packets go out at once
// while the window allows and the latest transmission was of the tail; after
// that they wait for acknowledgement processing (which sends the node after
// send.cursor) or for the retransmission pass.
//
// The pass is the channel's only timer: every 20 to 100 ms the sender thread
// runs it with the time of its round, and it resends what is overdue
// (never-sent nodes, nodes past rto, nodes marked lost, every URGENT) and
// returns when it next wants to run. It reports two events to congestion
// control, which makes the default mode's window reductions of them: its
// first retransmission (w_max from that node's window stamp) and every
// transmission that took the session library more than 2 ms (w_max from the
// current window). Timing a write needs the time after it, so the pass is
// handed the clock by its entry and reads it after each write alone; that
// reading is also the time of the pass's next transmission. A FIN waits
// until it is the only node left; each pass that meets it then renews
// fin_sent_us, which bounds the sender thread's linger.
//
// In the model mode an append links the node and lets the model send what
// its window and pacer allow, and the pass is model_pass (model_sending.cpp).
//
// Every time here is the monotonic clock's, passed in. Everything runs with
// the SessionLock held.
#include "send/send_list.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

#include "control/congestion.h"
#include "channel/channel_wake.h"
#include "core/globals.h"
#include "core/platform.h"
#include "channel/reply_queue.h"

namespace sorv {
namespace {

// One datagram on the stack: header plus room for any payload we build
// (at most kMaxPayload, the largest write buffer).
constexpr size_t kTxBufferSize = kMaxDatagram;
constexpr size_t kTxPayloadRoom = kTxBufferSize - kHeaderSize;
static_assert(kTxPayloadRoom >= kMaxPayload);

// A never-sent node is this many us overdue less rto: always due, as
// rto never exceeds 8000000.
constexpr int32_t kNeverSentOverdueUs = 16000000;
// A transmission slower than this means the session library is congested.
constexpr uint64_t kSlowSendUs = 2000;
// New nodes an append may send at once in the model mode (the pacer and the
// window usually allow fewer).
constexpr uint32_t kAppendBurst = 8;
constexpr int32_t kUsPerMs = 1000;

bool is_type(const PacketNode &n, PktType t) noexcept { return hdr_is(n.header.data(), t); }

// 0 marks a node never sent, so a transmission at the clock's very first
// microsecond is stamped one later.
void stamp_sent(PacketNode &n, uint64_t now_us) noexcept { n.sent_us = std::max<uint64_t>(now_us, 1); }

}  // namespace

void propose_wait(PassOutcome &out, int32_t wait_ms) noexcept { out.due_in_ms = std::min(out.due_in_ms, wait_ms); }

// A sent time after now (a time read by another entry just before this
// one's) is pulled to now, which makes the node due again one full rto later.
int32_t node_overdue_us(const ChannelRecord &ch, PacketNode &n, uint64_t now_us) noexcept {
    const int32_t rto = int32_t(ch.cc.rto.load());
    if (n.sent_us == 0) return kNeverSentOverdueUs - rto;
    if (now_us < n.sent_us) {
        stamp_sent(n, now_us);
        return -1;
    }
    // Computed wide so that a node unacknowledged for over 2147 s stays due.
    const uint64_t since = now_us - n.sent_us;
    const int64_t overdue = int64_t(std::min<uint64_t>(since, INT64_MAX / 2)) - rto;
    return overdue > std::numeric_limits<int32_t>::max() ? std::numeric_limits<int32_t>::max() : int32_t(overdue);
}

namespace {

struct PassState {
    uint64_t now_us;       // the time of the pass's next transmission
    ClockFn clock;         // read after each write, to time it
    bool reduced = false;  // the pass's first retransmission has been reported
    PassOutcome out;
};

enum class Visit { Next, EndWalk };

// Times the write just made from pass.now_us; a slow one is an event for
// congestion control. True when the window no longer reaches node i.
bool after_write(ChannelRecord &ch, PassState &pass, uint32_t i) noexcept {
    const uint64_t after = pass.clock();
    const bool slow = after > pass.now_us && after - pass.now_us > kSlowSendUs;
    pass.now_us = std::max(after, pass.now_us);
    if (!slow) return false;
    cc_on_slow_send(ch.cc, ch.send.in_flight, pass.now_us, g_channels_created);
    return ch.cc.cwnd < i;
}

// One node of the pass's walk; i numbers the visited nodes from 0.
Visit pass_visit(ChannelRecord &ch, PassState &pass, PacketNode &n, uint32_t i) noexcept {
    if (is_type(n, PktType::Fin)) {
        if (ch.send.in_flight > 1) return Visit::Next;
        ch.sender.fin_lingering = 1;
        ch.sender.fin_sent_us = pass.now_us;
    }
    const int32_t overdue = node_overdue_us(ch, n, pass.now_us);
    if (overdue < 0 && n.loss_mark != LossMark::Lost && !is_type(n, PktType::Urgent)) {
        propose_wait(pass.out, -overdue / kUsPerMs);
        return Visit::Next;
    }
    if (n.sent_us != 0 && !pass.reduced) {
        pass.reduced = true;
        cc_on_first_retransmission(ch.cc, n.window_stamp, ch.send.in_flight, pass.now_us, g_channels_created);
        if (ch.cc.cwnd < i) return Visit::EndWalk;  // the shrunk window no longer reaches this node
    }
    const int32_t r = transmit_node(ch, &n, pass.now_us);
    if (r == 0) return Visit::EndWalk;  // the session library cannot take it now; stays due
    if (r < 0) {
        ch.life.last_error = r;
        wake_app(ch);
        pass.out.result = r;
        return Visit::EndWalk;
    }
    ch.send.cursor = &n;
    return after_write(ch, pass, i) ? Visit::EndWalk : Visit::Next;
}

void end_of_pass_update(ChannelRecord &ch, uint64_t now_us) noexcept {
    cc_on_pass(ch.cc, ch.send.in_flight, now_us, g_channels_created);
}

// Nodes one pass may visit: cwnd, but at least one while the list holds any.
uint32_t walk_limit(const ChannelRecord &ch) noexcept {
    if (ch.send.in_flight == 0) return 0;
    return ch.cc.cwnd == 0 ? 1u : uint32_t(ch.cc.cwnd);
}

// The last node of a non-empty list, from send.tail or by walking.
PacketNode *list_last(const ChannelRecord &ch) noexcept {
    if (ch.send.tail) return ch.send.tail;
    PacketNode *n = ch.send.list;
    while (n->next) n = n->next;
    return n;
}

// Links node at the end of the list and counts it.
void link_at_tail(ChannelRecord &ch, PacketNode *node) noexcept {
    const uint16_t len = node_payload_len(*node);
    if (is_type(*node, PktType::Urgent)) ch.send.urgent_nodes += 1;
    if (!ch.send.list) {
        ch.send.list = node;
        ch.send.in_flight = 1;
        ch.send.buffered_bytes = len;
        ch.send.tail = node;
        return;
    }
    list_last(ch)->next = node;
    ch.send.in_flight += 1;
    ch.send.tail = node;
    ch.send.buffered_bytes += len;
}

// The default mode's walk over at most walk_limit nodes from the head.
void design_walk(ChannelRecord &ch, PassState &pass) noexcept {
    const uint32_t limit = walk_limit(ch);
    uint32_t i = 0;
    for (PacketNode *n = ch.send.list; n && i < limit; n = n->next, ++i)
        if (pass_visit(ch, pass, *n, i) == Visit::EndWalk) break;
}

}  // namespace

namespace {

// Appends the next-numbered packet of the type with len bytes of payload.
// Not linked for lack of memory: false, and the number stays for the next
// attempt.
bool append_numbered(ChannelRecord &ch, PktType type, const uint8_t *payload, uint16_t len, uint64_t now_us) noexcept {
    const HeaderBytes h = header_make(type, ch.peer_conn_id, ch.send.next_seq, len);
    if (!send_list_append(ch, h.data(), payload, now_us)) return false;
    seqno_advance(ch.send.next_seq);
    return true;
}

}  // namespace

bool packetise(ChannelRecord &ch, uint64_t now_us, PktType type) noexcept {
    if (ch.send.write_len == 0) return true;
    // The bytes stay in the buffer when the packet cannot be built.
    if (!append_numbered(ch, type, ch.send.write_buf, ch.send.write_len, now_us)) return false;
    ch.send.write_len = 0;
    ch.send.write_pos = 0;
    return true;
}

bool packetise_from(ChannelRecord &ch, const uint8_t *payload, uint16_t len, uint64_t now_us) noexcept {
    return append_numbered(ch, PktType::Data, payload, len, now_us);
}

bool send_list_append(ChannelRecord &ch, const uint8_t *header, const uint8_t *payload, uint64_t now_us) noexcept {
    PacketNode *node = node_create(ch.node_pool, header, payload);
    if (!node) return false;
    const bool urgent = hdr_is(header, PktType::Urgent);
    const bool fin = hdr_is(header, PktType::Fin);
    const bool model = model_mode(ch.cc);
    const bool window_open = !model && cc_may_send(ch.cc, ch.send.in_flight, 0, now_us) && ch.send.tail == ch.send.cursor;
    if (urgent || (window_open && !fin)) {
        // The model's cursor marks where new sends continue, so an URGENT
        // sent out of turn leaves it where it is.
        if (transmit_node(ch, node, now_us) > 0 && !model) ch.send.cursor = node;
    }
    link_at_tail(ch, node);
    if (model) model_send_new(ch, kAppendBurst, now_us);
    return true;
}

namespace {

// Writes the node's datagram: from its own block when it has one (the
// header put in front of the payload), else assembled on the stack.
int32_t write_datagram(const ChannelRecord &ch, PacketNode &node, uint16_t len) noexcept {
    const uint8_t *h = node.header.data();
    std::array<uint8_t, kTxBufferSize> buf;
    uint8_t *frame = node_frame(node);
    if (!frame) {
        frame = buf.data();
        if (len) std::memcpy(frame + kHeaderSize, node.payload, len);
    }
    std::memcpy(frame, h, kHeaderSize);
    return Mesk_Session_Write(ch.sid, reinterpret_cast<const char *>(frame), int32_t(kHeaderSize + len),
                              ch.session_channel);
}

}  // namespace

int32_t transmit_node(ChannelRecord &ch, PacketNode *node, uint64_t now_us) noexcept {
    if (!node) return 0;
    const uint16_t len = node_payload_len(*node);
    if (len > kTxPayloadRoom) return 0;  // never built by this library
    uint8_t *h = node->header.data();
    hdr_set_transmissions(h, uint8_t(hdr_transmissions(h) + 1));
    node->window_stamp = cc_window_stamp(ch.cc);
    const int32_t r = write_datagram(ch, *node, len);
    if (r > 0) {
        count_data_transmission(ch.stats, h, node->sent_us != 0);
        stamp_sent(*node, now_us);
        if (node->loss_mark == LossMark::Lost) node->loss_mark = LossMark::ResentAfterMark;
        cc_on_sent(ch.cc, node->rate, node_datagram_bytes(*node), now_us);
    }
    return r;
}

PassOutcome retransmission_pass(ChannelRecord &ch, uint64_t now_us, ClockFn clock) noexcept {
    SessionLock lock;
    reply_queue_flush(ch);
    packetise(ch, now_us);
    PassState pass{now_us, clock, false, PassOutcome{}};
    if (model_mode(ch.cc)) {
        model_pass(ch, now_us, pass.out);
        return pass.out;
    }
    if (walk_limit(ch) != 0 && ch.send.list) design_walk(ch, pass);
    // A pass that reduced already re-evaluated the window at the reduction.
    if (!pass.reduced) end_of_pass_update(ch, pass.now_us);
    return pass.out;
}

}  // namespace sorv
