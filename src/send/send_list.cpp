// The send list and its transmissions.
//
// A packet enters the list through send_list_append and leaves it only when
// acknowledged or when the list is freed. New packets go out at once while
// the window allows and the latest transmission was of the tail; after that
// they wait for acknowledgement processing (which sends the node after
// send_cursor) or for the retransmission pass.
//
// The pass is the channel's only timer: every 20 to 100 ms the sender thread
// runs it, it resends what is overdue (never-sent nodes, nodes past rto,
// nodes marked lost, every URGENT), proposes the next wait in next_wait_ms
// and makes the window reductions: one per pass for the first retransmission
// (w_max from that node's window stamp) and one for every transmission that
// took the session library more than 2 ms (w_max from the current cwnd).
// A FIN waits until it is the only node left; each pass that meets it then
// renews fin_sent_time, which bounds the sender thread's linger.
//
// In the model mode an append links the node and lets the model send what
// its window and pacer allow, and the pass is model_pass (model_sending.cpp).
//
// Everything here runs with the SessionLock held; packetise takes send_mutex
// around its append. Timers read the wall clock, which may go backwards.
#include "send/send_list.h"

#include <array>
#include <cstring>
#include <limits>

#include "control/congestion.h"
#include "control/cubic_window.h"
#include "core/channel_wake.h"
#include "core/globals.h"
#include "core/platform.h"
#include "protocol/reply_queue.h"

namespace sorv {
namespace {

// One datagram on the stack: header plus room for any payload we build
// (at most kMaxPayload, the largest write buffer).
constexpr size_t kTxBufferSize = 1388;
constexpr size_t kTxPayloadRoom = kTxBufferSize - kHeaderSize;
static_assert(kTxPayloadRoom >= kMaxPayload);

// A never-sent node is this many us overdue less rto: always due, as
// rto never exceeds 8000000.
constexpr int32_t kNeverSentOverdueUs = 16000000;
// A transmission slower than this means the session library is congested.
constexpr int32_t kSlowSendUs = 2000;
// New nodes an append may send at once in the model mode (the pacer and the
// window usually allow fewer).
constexpr uint32_t kAppendBurst = 8;

bool is_type(const PacketNode &n, PktType t) noexcept { return hdr_is(n.header.data(), t); }

void stamp_sent(PacketNode &n, WallTime t) noexcept {
    n.sent_sec = t.sec;
    n.sent_usec = t.usec;
}

}  // namespace

// A sent time in the future (the clock went back) is pulled to now, which
// makes the node due again one full rto later.
int32_t node_overdue_us(const ChannelRecord &ch, PacketNode &n, WallTime now) noexcept {
    const int32_t rto = int32_t(ch.cc.rto.load());
    if (n.sent_sec == 0) return kNeverSentOverdueUs - rto;
    const WallTime sent{n.sent_sec, n.sent_usec};
    if (wall_before(now, sent)) {
        stamp_sent(n, now);
        return -1;
    }
    // Computed wide so that a node unacknowledged for over 2147 s stays due.
    const int64_t since = wall_diff_us_wide(now, sent);
    const int64_t overdue = since - rto;
    return overdue > std::numeric_limits<int32_t>::max() ? std::numeric_limits<int32_t>::max() : int32_t(overdue);
}

namespace {

// A window reduction: a new epoch starting now with the given w_max.
void window_reduce(ChannelRecord &ch, uint16_t w_max) noexcept {
    cwnd_reduce(ch.cc, w_max, ch.in_flight, wall_now(), g_channels_created);
}

struct PassState {
    bool reduced = false;  // the pass's first retransmission has reduced the window
    int32_t result = 0;    // 0, or the failed transmission's negative result
};

enum class Visit { Next, EndWalk };

// One node of the pass's walk; i numbers the visited nodes from 0.
Visit pass_visit(ChannelRecord &ch, PassState &pass, PacketNode &n, uint32_t i) noexcept {
    if (is_type(n, PktType::Fin)) {
        if (ch.in_flight > 1) return Visit::Next;
        ch.fin_lingering = 1;
        ch.fin_sent_time = mono_now_us();
    }
    const int32_t overdue = node_overdue_us(ch, n, wall_now());
    if (overdue < 0 && n.loss_mark != 1 && !is_type(n, PktType::Urgent)) {
        const int32_t wait_ms = -overdue / 1000;
        if (wait_ms < ch.next_wait_ms) ch.next_wait_ms = wait_ms;
        return Visit::Next;
    }
    if (n.sent_sec != 0 && !pass.reduced) {
        pass.reduced = true;
        window_reduce(ch, n.window_stamp);
        if (ch.cc.cwnd < i) return Visit::EndWalk;  // the shrunk window no longer reaches this node
    }
    const WallTime start = wall_now();
    const int32_t r = transmit_node(ch, ch.sid, ch.session_channel, &n);
    if (r == 0) return Visit::EndWalk;  // the session library cannot take it now; stays due
    if (r < 0) {
        ch.last_error = r;
        wake_app(ch);
        pass.result = r;
        return Visit::EndWalk;
    }
    ch.send_cursor = &n;
    if (wall_diff_us(wall_now(), start) > kSlowSendUs) {
        window_reduce(ch, ch.cc.cwnd);
        if (ch.cc.cwnd < i) return Visit::EndWalk;
    }
    return Visit::Next;
}

void end_of_pass_update(ChannelRecord &ch) noexcept {
    cc_on_pass(ch.cc, ch.in_flight, CcNow{wall_now(), 0}, g_channels_created);
}

// Nodes one pass may visit: cwnd, but at least one while the list holds any.
uint32_t walk_limit(const ChannelRecord &ch) noexcept {
    if (ch.in_flight == 0) return 0;
    return ch.cc.cwnd == 0 ? 1u : uint32_t(ch.cc.cwnd);
}

// The last node of a non-empty list, from send_tail or by walking.
PacketNode *list_last(const ChannelRecord &ch, PacketNode *head) noexcept {
    if (ch.send_tail) return ch.send_tail;
    PacketNode *n = head;
    while (n->next) n = n->next;
    return n;
}

// Links node at the end of the list starting at head and counts it; returns
// the head to store.
PacketNode *link_at_tail(ChannelRecord &ch, PacketNode *head, PacketNode *node) noexcept {
    const uint16_t len = node_payload_len(*node);
    if (!head) {
        ch.in_flight = 1;
        ch.send_buffered = len;
        ch.send_tail = node;
        return node;
    }
    list_last(ch, head)->next = node;
    ch.in_flight += 1;
    ch.send_tail = node;
    ch.send_buffered += len;
    return head;
}

}  // namespace

bool packetise(ChannelRecord &ch) noexcept {
    if (ch.write_len == 0) return true;
    SendMutexGuard guard(ch);
    const PktType type = g_urgent ? PktType::Urgent : PktType::Data;
    const HeaderBytes h = header_make(type, ch.peer_conn_id, ch.tx_next_seq, ch.write_len);
    const PacketNode *tail_before = ch.send_tail;
    PacketNode *head = send_list_append(ch, ch.send_list, h.data(), ch.write_buf);
    // An append always makes its node the tail; an unchanged tail means it
    // was not linked, and the bytes and the number stay for the next attempt.
    if (ch.send_tail == tail_before) return false;
    ch.send_list = head;
    seqno_advance(ch.tx_next_seq);
    ch.write_len = 0;
    ch.write_pos = 0;
    return true;
}

PacketNode *send_list_append(ChannelRecord &ch, PacketNode *head, const uint8_t *header,
                             const uint8_t *payload) noexcept {
    PacketNode *node = node_create(header, payload);
    if (!node) return head;
    const bool urgent = hdr_is(header, PktType::Urgent);
    const bool fin = hdr_is(header, PktType::Fin);
    const bool model = model_mode(ch.cc);
    const bool window_open = !model && cc_may_send(ch.cc, ch.in_flight, 0, 0) && ch.send_tail == ch.send_cursor;
    if (urgent || (window_open && !fin)) {
        // The model's cursor marks where new sends continue, so an URGENT
        // sent out of turn leaves it where it is.
        if (transmit_node(ch, ch.sid, ch.session_channel, node) > 0 && !model) ch.send_cursor = node;
    }
    head = link_at_tail(ch, head, node);
    if (model) model_send_new(ch, kAppendBurst, mono_now_us());
    return head;
}

int32_t transmit_node(ChannelRecord &ch, int32_t sid, uint8_t session_channel, PacketNode *node) noexcept {
    if (!node) return 0;
    const uint16_t len = node_payload_len(*node);
    if (len > kTxPayloadRoom) return 0;  // never built by this library
    std::array<uint8_t, kTxBufferSize> buf;
    uint8_t *h = node->header.data();
    hdr_set_transmissions(h, uint8_t(hdr_transmissions(h) + 1));
    std::memcpy(buf.data(), h, kHeaderSize);
    cc_on_attempt(ch.cc, *node);
    if (len) std::memcpy(buf.data() + kHeaderSize, node->payload, len);
    const int32_t r = Mesk_Session_Write(sid, reinterpret_cast<const char *>(buf.data()),
                                         int32_t(kHeaderSize + len), session_channel);
    if (r > 0) {
        count_data_transmission(ch.stats, h, node->sent_sec != 0);
        stamp_sent(*node, wall_now());
        if (node->loss_mark == 1) node->loss_mark = 2;
        if (model_mode(ch.cc)) cc_on_sent(ch.cc, *node, mono_now_us());
    }
    return r;
}

int32_t retransmission_pass(ChannelRecord &ch) noexcept {
    SessionLock lock;
    reply_queue_flush(ch);
    packetise(ch);
    ch.next_wait_ms = kNoWaitProposed;
    if (model_mode(ch.cc)) return model_pass(ch);
    const uint32_t limit = walk_limit(ch);
    if (limit == 0 || !ch.send_list) {
        end_of_pass_update(ch);
        return 0;
    }
    PassState pass;
    uint32_t i = 0;
    for (PacketNode *n = ch.send_list; n; n = n->next, ++i) {
        if (pass_visit(ch, pass, *n, i) == Visit::EndWalk) break;
        if (i + 1 >= limit) break;
    }
    // A pass that reduced already re-evaluated the window at the reduction.
    if (!pass.reduced) end_of_pass_update(ch);
    return pass.result;
}

}  // namespace sorv
