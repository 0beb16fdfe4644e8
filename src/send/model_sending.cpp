// The model mode's transmissions: new packets at the pacer's times and
// within the model's window, prompt repair of what an acknowledgement shows
// lost, and a pass that is only the timeout safety net.
//
// New packets leave in list order from the node after send.cursor; nodes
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
// Tail: when nothing new waits and nothing has left for about a round trip
// while bytes are in flight, the pass resends the last packet sent, once
// per quiet spell; its acknowledgement finds what the end of the flight
// lost, which no later packet will. Otherwise that waits for rto.
//
// The pass resends what is past rto (a lost acknowledgement stream, a lost
// repair with nothing sent after it) without touching the model; at most
// every 10 ms it walks the list, in between it only sends what the pacer
// allows. Everything runs with the SessionLock held.
//
// The walk stops at the first node that bounds the rest: sent once (one
// attempt, which succeeded), never marked, and not due within one walk
// period. New nodes leave in list order,
// and a resend only makes a node's time later, so every node after it was
// last sent no earlier than it (less the little time by which entries of
// other threads read the clock before the lock: the period covers it)
// and is not due either; no node after it is marked lost, since every
// acknowledgement that marks one marks all unacknowledged nodes before it;
// and its wait is the least of theirs. Only an URGENT, resent by every walk
// and sent out of turn, is not bounded: while one is listed the walk goes on.
#include <algorithm>

#include "control/congestion.h"
#include "channel/channel_wake.h"
#include "core/globals.h"
#include "send/send_list.h"

namespace sorv {
namespace {

constexpr uint32_t kRepairsPerAck = 16;
// New nodes one acknowledgement may release: twice what it removed, plus two.
constexpr uint32_t kAckBurstFactor = 2, kAckBurstExtra = 2;
constexpr int32_t kPacedWaitMs = 1;
constexpr int32_t kUsPerMs = 1000;

bool is_type(const PacketNode &n, PktType t) noexcept { return hdr_is(n.header.data(), t); }
bool is_sent(const PacketNode &n) noexcept { return n.sent_us != 0; }

// The next node to send for the first time, stepping send.cursor over nodes
// already sent; null when none waits. A FIN is never sent from here.
PacketNode *next_new(ChannelRecord &ch) noexcept {
    PacketNode *n = ch.send.cursor ? ch.send.cursor->next : ch.send.list;
    while (n && is_sent(*n) && !is_type(*n, PktType::Fin)) {
        ch.send.cursor = n;
        n = n->next;
    }
    return n && !is_type(*n, PktType::Fin) ? n : nullptr;
}

// Resends the nodes below upto last sent before the transmission `newest`.
void repair(ChannelRecord &ch, SeqNo upto, uint64_t newest, uint64_t now_us) noexcept {
    uint32_t repaired = 0;
    for (PacketNode *n = ch.send.list; n && repaired < kRepairsPerAck; n = n->next) {
        if (is_type(*n, PktType::Fin) || !(node_seq(*n) < upto) || !is_sent(*n)) return;
        if (n->rate.order > newest) continue;  // sent after it: still in flight
        cc_on_loss(ch.cc, n->rate, node_datagram_bytes(*n));
        if (transmit_node(ch, n, now_us) <= 0) return;
        repaired += 1;
    }
}

// Whether no node after n, a sent node not yet due, can be due or marked
// lost (see the note at the top).
bool bounds_the_rest(const ChannelRecord &ch, const PacketNode &n, int32_t overdue_us) noexcept {
    return ch.send.urgent_nodes == 0 && n.loss_mark == LossMark::None && hdr_transmissions(n.header.data()) == 1 &&
           !is_type(n, PktType::Fin) && overdue_us < -int32_t(kModelWalkPeriodUs);
}

// One node of the timeout walk: resends it when past rto, marked lost or
// URGENT, else lowers the proposed wait. False ends the walk.
bool timeout_visit(ChannelRecord &ch, PacketNode &n, uint64_t now_us, PassOutcome &out) noexcept {
    if (is_type(n, PktType::Fin)) {
        if (ch.send.in_flight > 1) return true;
        ch.sender.fin_lingering = 1;
        ch.sender.fin_sent_us = now_us;
    } else if (!is_sent(n)) {
        return false;  // the rest was never sent: the pacer's business
    }
    const int32_t overdue = node_overdue_us(ch, n, now_us);
    if (overdue < 0 && n.loss_mark != LossMark::Lost && !is_type(n, PktType::Urgent)) {
        propose_wait(out, -overdue / kUsPerMs);
        return !bounds_the_rest(ch, n, overdue);
    }
    const int32_t r = transmit_node(ch, &n, now_us);
    if (r >= 0) return r > 0;
    ch.life.last_error = r;
    wake_app(ch);
    out.result = r;
    return false;
}

void timeout_walk(ChannelRecord &ch, uint64_t now_us, PassOutcome &out) noexcept {
    for (PacketNode *n = ch.send.list; n; n = n->next)
        if (!timeout_visit(ch, *n, now_us, out)) break;
}

// The sender thread's next wait: a millisecond while the pacer holds back
// a packet the window would let go.
void propose_paced_wait(ChannelRecord &ch, uint64_t now_us, PassOutcome &out) noexcept {
    PacketNode *n = next_new(ch);
    if (!n || cc_may_send(ch.cc, ch.send.in_flight, node_payload_len(*n), now_us)) return;
    if (cc_next_send_us(ch.cc) > now_us) propose_wait(out, kPacedWaitMs);
}

// The last node sent, FIN aside; null when none.
PacketNode *last_sent(ChannelRecord &ch) noexcept {
    PacketNode *last = nullptr;
    for (PacketNode *n = ch.send.list; n && !is_type(*n, PktType::Fin); n = n->next)
        if (is_sent(*n)) last = n;
    return last;
}

// With nothing new to send, resends the last node once the tail probe is
// due (see the note at the top), else proposes the wait for it.
void probe_tail(ChannelRecord &ch, uint64_t now_us, PassOutcome &out) noexcept {
    if (next_new(ch)) return;  // new packets' acknowledgements will find the losses
    const uint64_t at_us = cc_tail_probe_at_us(ch.cc);
    if (at_us == 0) return;
    if (now_us < at_us) {
        propose_wait(out, int32_t((at_us - now_us + kUsPerMs - 1) / kUsPerMs));
        return;
    }
    PacketNode *last = last_sent(ch);
    if (last && transmit_node(ch, last, now_us) > 0) cc_on_tail_probe(ch.cc);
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
        if (!cc_may_send(ch.cc, ch.send.in_flight, node_payload_len(*n), now_us)) break;
        if (transmit_node(ch, n, now_us) <= 0) break;
        ch.send.cursor = n;
        sent += 1;
    }
    return sent;
}

void model_after_ack(ChannelRecord &ch, SeqNo upto, uint32_t removed, bool named, uint64_t now_us) noexcept {
    if (!named && cc_delivery_unreported(ch.cc)) cc_on_ack(ch.cc, nullptr, now_us);  // feeds the model
    if (const uint64_t newest = cc_take_loss_reference(ch.cc); newest != 0) repair(ch, upto, newest, now_us);
    model_send_new(ch, kAckBurstFactor * removed + kAckBurstExtra, now_us);
}

void model_pass(ChannelRecord &ch, uint64_t now_us, PassOutcome &out) noexcept {
    cc_on_pass(ch.cc, ch.send.in_flight, now_us, g_channels_created);
    if (cc_walk_due(ch.cc, now_us)) {
        timeout_walk(ch, now_us, out);
    } else {
        propose_wait(out, int32_t(kModelWalkPeriodUs / kUsPerMs));
    }
    if (out.result == 0) model_send_new(ch, UINT32_MAX, now_us);
    if (out.result == 0) probe_tail(ch, now_us, out);
    propose_paced_wait(ch, now_us, out);
}

}  // namespace sorv
