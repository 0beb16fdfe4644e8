// The model mode's transmissions: new packets at the pacer's times and
// within the model's window, prompt repair of what an acknowledgement shows
// lost, and a pass that is only the timeout safety net.
//
// New packets leave in list order from the node after send_cursor; nodes
// already sent (an URGENT out of turn, nodes a default-mode pass resent
// before the mode changed) are stepped over. They leave on an append, after
// each acknowledgement (at most twice what it removed, plus two: one
// acknowledgement never releases a burst) and from the sender thread's pass,
// which runs every millisecond while the pacer holds packets back.
//
// Loss: a node still listed below what an acknowledgement covered, and
// last sent before the newest transmission that acknowledgement delivered,
// cannot be in flight any more; it is resent at once. Its resend is a newer
// transmission, so only an acknowledgement of a packet sent after that
// resend, one round trip later at the earliest, can find it lost again. Repairs are not
// held by the window (they replace what left the pipe) but do use the pacer.
//
// The pass resends what is past rto (a lost acknowledgement stream, a lost
// repair with nothing sent after it) without touching the model; at most
// every 10 ms it walks the list, in between it only sends what the pacer
// allows. Everything runs with the SessionLock held.
#include <algorithm>

#include "control/congestion.h"
#include "core/channel_wake.h"
#include "core/globals.h"
#include "send/send_list.h"

namespace sorv {
namespace {

constexpr uint32_t kRepairsPerAck = 16;
constexpr uint64_t kWalkPeriodUs = 10000;
constexpr int32_t kPacedWaitMs = 1;

bool is_type(const PacketNode &n, PktType t) noexcept { return hdr_is(n.header.data(), t); }
bool is_sent(const PacketNode &n) noexcept { return n.sent_sec != 0; }

// The next node to send for the first time, stepping send_cursor over nodes
// already sent; null when none waits. A FIN is never sent from here.
PacketNode *next_new(ChannelRecord &ch) noexcept {
    PacketNode *n = ch.send_cursor ? ch.send_cursor->next : ch.send_list;
    while (n && is_sent(*n) && !is_type(*n, PktType::Fin)) {
        ch.send_cursor = n;
        n = n->next;
    }
    return n && !is_type(*n, PktType::Fin) ? n : nullptr;
}

// Resends the nodes below upto last sent before the transmission `newest`.
void repair(ChannelRecord &ch, SeqNo upto, uint64_t newest) noexcept {
    uint32_t repaired = 0;
    for (PacketNode *n = ch.send_list; n && repaired < kRepairsPerAck; n = n->next) {
        if (is_type(*n, PktType::Fin) || !(node_seq(*n) < upto) || !is_sent(*n)) return;
        if (n->rate.order > newest) continue;  // sent after it: still in flight
        cc_on_loss(ch.cc, *n);
        if (transmit_node(ch, ch.sid, ch.session_channel, n) <= 0) return;
        repaired += 1;
    }
}

// One node of the timeout walk: resends it when past rto, marked lost or
// URGENT, else lowers the proposed wait. False ends the walk.
bool timeout_visit(ChannelRecord &ch, PacketNode &n, WallTime now, int32_t &result) noexcept {
    if (is_type(n, PktType::Fin)) {
        if (ch.in_flight > 1) return true;
        ch.fin_lingering = 1;
        ch.fin_sent_time = mono_now_us();
    } else if (!is_sent(n)) {
        return false;  // the rest was never sent: the pacer's business
    }
    const int32_t overdue = node_overdue_us(ch, n, now);
    if (overdue < 0 && n.loss_mark != 1 && !is_type(n, PktType::Urgent)) {
        ch.next_wait_ms = std::min<int32_t>(ch.next_wait_ms, -overdue / 1000);
        return true;
    }
    const int32_t r = transmit_node(ch, ch.sid, ch.session_channel, &n);
    if (r >= 0) return r > 0;
    ch.last_error = r;
    wake_app(ch);
    result = r;
    return false;
}

int32_t timeout_walk(ChannelRecord &ch, WallTime now) noexcept {
    int32_t result = 0;
    for (PacketNode *n = ch.send_list; n; n = n->next)
        if (!timeout_visit(ch, *n, now, result)) break;
    return result;
}

// The sender thread's next wait: a millisecond while the pacer holds back
// a packet the window would let go.
void propose_paced_wait(ChannelRecord &ch, uint64_t now_us) noexcept {
    PacketNode *n = next_new(ch);
    if (!n || cc_may_send(ch.cc, ch.in_flight, node_payload_len(*n), now_us)) return;
    if (cc_next_send_us(ch.cc) > now_us) ch.next_wait_ms = std::min(ch.next_wait_ms.load(), kPacedWaitMs);
}

}  // namespace

uint32_t model_send_new(ChannelRecord &ch, uint32_t budget, uint64_t now_us) noexcept {
    uint32_t sent = 0;
    while (sent < budget) {
        PacketNode *n = next_new(ch);
        if (!n) {
            cc_on_idle(ch.cc);
            break;
        }
        if (!cc_may_send(ch.cc, ch.in_flight, node_payload_len(*n), now_us)) break;
        if (transmit_node(ch, ch.sid, ch.session_channel, n) <= 0) break;
        ch.send_cursor = n;
        sent += 1;
    }
    return sent;
}

void model_after_ack(ChannelRecord &ch, SeqNo upto, uint32_t removed, bool named, CcNow now) noexcept {
    PathModel &m = ch.cc.model;
    if (!named && m.delivered != m.ack_delivered_before) cc_on_ack(ch.cc, nullptr, now);  // feeds the model
    if (m.ack_ref_order != 0) repair(ch, upto, m.ack_ref_order);
    m.ack_ref_order = 0;
    model_send_new(ch, 2 * removed + 2, now.mono_us);
}

int32_t model_pass(ChannelRecord &ch) noexcept {
    const CcNow now{wall_now(), mono_now_us()};
    cc_on_pass(ch.cc, ch.in_flight, now, g_channels_created);
    int32_t result = 0;
    if (now.mono_us >= ch.cc.model.next_walk_us) {
        ch.cc.model.next_walk_us = now.mono_us + kWalkPeriodUs;
        result = timeout_walk(ch, now.wall);
    } else {
        ch.next_wait_ms = std::min<int32_t>(ch.next_wait_ms, int32_t(kWalkPeriodUs / 1000));
    }
    if (result == 0) model_send_new(ch, UINT32_MAX, now.mono_us);
    propose_paced_wait(ch, now.mono_us);
    return result;
}

}  // namespace sorv
