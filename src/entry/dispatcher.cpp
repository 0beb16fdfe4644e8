// The receive dispatcher and the idle callback.
//
// on_receive is the library's attack surface: every byte it is given comes
// from the network. It reads nothing beyond the length it is given, and
// drops, before any state is touched, a datagram that is not a well-formed
// packet: shorter than a header, wrong magic, shorter than its header's
// length says, a DATA/URGENT payload larger than a read can hold (1280), or
// a SACK without its 72-byte payload. Bytes after the announced payload are
// ignored. A negative status is the session library's report of a failure
// and touches last_error alone (note_session_error); the notice of a broken
// session comes with no datagram at all and so reaches the channel of the
// pair, before any datagram check. Everything else follows the dispatch
// steps in order: lookup, closed channel, connection-id learning, the gate,
// the handler of the type, and the closing check, which answers every
// packet that ends the channel with an immediate RESET.
//
// Both callbacks run on the session library's thread and hold the
// (recursive) SessionLock for their whole run, so they never overlap each
// other, the sender thread's pass or an exported function.
#include "entry/dispatcher.h"

#include <span>

#include "send/ack_processing.h"
#include "channel/channel_wake.h"
#include "core/globals.h"
#include "channel/channel_sends.h"
#include "core/platform.h"
#include "wire/packet_header.h"
#include "recv/recv_queue.h"
#include "send/send_list.h"

namespace sorv {
namespace {

inline constexpr uint8_t kMinLearntVersion = 4;  // HELLOs that take part in conn-id learning
inline constexpr uint8_t kCloseFinReceived = 1, kCloseFinAckReceived = 2;
inline constexpr uint8_t kCloseBoth = kCloseFinReceived | kCloseFinAckReceived;

struct Packet {
    const uint8_t *header;
    std::span<const uint8_t> payload;  // exactly the header's length
};

// True when the datagram holds a packet the handlers may read as its header
// says; out then names its header and payload.
bool packet_parse(const char *datagram, int32_t length, Packet &out) noexcept {
    if (!datagram || length < int32_t(kHeaderSize)) return false;
    const auto *h = reinterpret_cast<const uint8_t *>(datagram);
    if (hdr_magic(h) != kMagic) return false;
    const uint16_t len = hdr_length(h);
    if (size_t(length) - kHeaderSize < len) return false;
    if ((hdr_is(h, PktType::Data) || hdr_is(h, PktType::Urgent)) && len > kMaxPayload) return false;
    if (hdr_is(h, PktType::Sack) && len < kSackPayloadSize) return false;
    out = Packet{h, std::span<const uint8_t>(h + kHeaderSize, len)};
    return true;
}

void close_channel(ChannelRecord &ch) noexcept {
    ch.life.state = kStateClosed;
    ch.life.stop_flag = 1;
    send_reset(ch);
}

void close_flags_set(ChannelRecord &ch, uint8_t bit) noexcept {
    ch.life.close_flags = uint8_t(ch.life.close_flags.load() | bit);
}

// Takes the FIN out of the send list.
void remove_fin(ChannelRecord &ch, uint64_t now_us) noexcept {
    send_list_remove_first_of_type(ch, PktType::Fin, now_us);
}

// Connection-id learning and checking for HELLOs of version 4 or more.
// False: the HELLO contradicts the learnt id and is ignored. The ids 0 and
// 255 are never connection ids, so they are never learnt.
bool conn_id_accepts(ChannelRecord &ch, const uint8_t *h) noexcept {
    if (!hdr_is(h, PktType::Hello) || hdr_version(h) < kMinLearntVersion) return true;
    const uint8_t peer = hdr_conn_id(h);
    if (ch.peer_id_latched) return peer == ch.peer_conn_id;
    if (peer != ch.prev_peer_conn_id && peer != 0 && peer != 0xFF) {
        ch.peer_conn_id = peer;
        ch.peer_id_latched = 1;
    }
    return true;
}

// A channel that is halted, aborted, or whose created peer has gone silent
// handles nothing more.
bool gate_closed(const ChannelRecord &ch) noexcept {
    return ch.life.halted || ch.life.remote_abort || ch.life.local_abort || (ch.is_created && ch.life.alive_credit == 0);
}

// The first HELLO of a peer heard during creation, while ours has not yet
// been acknowledged, is answered with a HELLO of ours at once beside its
// HELLO_ACK: the peer then completes one round trip after its HELLO left,
// instead of waiting up to 100 ms more for our next one. The regular HELLOs
// keep their cadence.
void on_hello(ChannelRecord &ch, const uint8_t *h) noexcept {
    const bool answer_with_hello = !ch.is_created && !ch.hello_seen && !ch.hello_ack_seen;
    ch.peer_version = hdr_version(h);
    ch.hello_seen = 1;
    renew_credit(ch);
    queue_reply(ch, h);
    if (answer_with_hello) queue_hello(ch);
}

void on_fin(ChannelRecord &ch, const uint8_t *h, uint64_t now_us) noexcept {
    if (!ch.is_created) return;
    queue_reply(ch, h);
    close_flags_set(ch, kCloseFinReceived);
    ch.life.fin_received = 1;
    if (ch.life.close_flags == kCloseBoth) {
        remove_fin(ch, now_us);
        ch.life.halted = 1;
    }
    ch.life.stop_flag = 1;
}

void on_fin_ack(ChannelRecord &ch, uint64_t now_us) noexcept {
    remove_fin(ch, now_us);
    close_flags_set(ch, kCloseFinAckReceived);
    if (!ch.is_created) return;
    ch.life.stop_flag = 1;
    if (ch.life.close_flags == kCloseBoth) ch.life.halted = 1;
}

// True when our destroy has had every byte written acknowledged: a RESET
// then answers our FIN (or crosses it) and costs the peer nothing.
bool destroy_delivered(const ChannelRecord &ch) noexcept {
    return ch.life.destroying && ch.send.buffered_bytes == 0 && ch.send.write_len == 0;
}

// A RESET ends the channel. One that neither follows the peer's FIN nor
// answers our delivered destroy ends a stream that may be cut short (the
// peer aborted and its ABORT was lost, or it gave up on us), so it counts
// as the peer's abort for the reader and the destroy.
void on_reset(ChannelRecord &ch, uint64_t now_us) noexcept {
    ch.life.stop_flag = 1;
    remove_fin(ch, now_us);
    if (ch.is_created && !ch.life.fin_received && !destroy_delivered(ch)) ch.life.remote_abort = 1;
}

// The packets whose handlers take the time: the acknowledgements (round
// trips, the window, the model) and those that take the FIN out.
bool handler_needs_time(const uint8_t *h) noexcept {
    switch (PktType(hdr_type(h))) {
    case PktType::DataAck:
    case PktType::UrgentAck:
    case PktType::CumAck:
    case PktType::Sack:
    case PktType::Fin:
    case PktType::FinAck:
    case PktType::Reset: return true;
    default: return false;
    }
}

// now_us is the callback's time where handler_needs_time says so, else 0.
void handle_packet(ChannelRecord &ch, const Packet &p, uint64_t now_us) noexcept {
    const uint8_t *h = p.header;
    count_ack(ch.stats.acks_received, h);
    switch (PktType(hdr_type(h))) {
    case PktType::Hello: on_hello(ch, h); break;
    case PktType::Data:
    case PktType::Urgent: on_data(ch, h, p.payload); break;
    case PktType::Fin: on_fin(ch, h, now_us); break;
    case PktType::Reset: on_reset(ch, now_us); break;
    case PktType::Abort:
        queue_reply(ch, h);
        ch.life.remote_abort = 1;
        ch.life.stop_flag = 1;
        break;
    case PktType::HelloAck:
        renew_credit(ch);
        ch.hello_ack_seen = 1;
        break;
    case PktType::DataAck:
    case PktType::UrgentAck: on_single_ack(ch, h, now_us); break;
    case PktType::FinAck: on_fin_ack(ch, now_us); break;
    case PktType::Sack: on_sack(ch, p.payload, now_us); break;
    case PktType::CumAck: on_cum_ack(ch, hdr_seq(h), now_us); break;
    case PktType::AbortAck: ch.life.halted = 1; break;
    case PktType::Exit:
        ch.life.peer_exited = 1;
        ch.life.halted = 1;
        break;
    default: break;  // no handler; the closing check still runs
    }
}

// Stores a negative status in last_error of the channel the header names,
// or, with no header (the notice of a broken session), of the channel of
// the pair. Nothing else happens; the waits it ends are woken.
void note_session_error(int32_t sid, uint8_t session_channel, const uint8_t *header, int32_t status) noexcept {
    if (sid == -1) return;  // the sid of every free slot
    const int32_t id = header ? find_channel_for_packet(sid, session_channel, header)
                              : find_slot_by_pair(sid, session_channel);
    ChannelRecord *ch = id >= 0 ? channel_at(id) : nullptr;
    if (!ch) return;
    const WakeOnChange wake(*ch);
    ch->life.last_error = status;
}

}  // namespace

int32_t find_channel_for_packet(int32_t sid, uint8_t session_channel, const uint8_t *header) noexcept {
    ChannelRecord *table = g_channels.load();
    if (!table || sid == -1) return -1;  // -1 is the sid of every free slot
    const uint8_t conn_id = hdr_conn_id(header);
    if (conn_id == 0 || hdr_is(header, PktType::Hello)) return find_slot_by_pair(sid, session_channel);
    const int32_t slots = g_table_slots.load();
    for (int32_t i = 0; i < slots; ++i) {
        const ChannelRecord &c = table[i];
        if (c.sid == sid && c.session_channel == session_channel && c.local_conn_id == conn_id) return i;
    }
    return -1;
}

void on_receive(int32_t sid, uint8_t session_channel, char *datagram, int32_t length, int32_t status) {
    SessionLock lock;
    if (!library_initialised()) return;
    // The notice of a broken session comes with no datagram at all.
    if (datagram == nullptr && status < 0) return note_session_error(sid, session_channel, nullptr, status);
    Packet pkt{};
    if (!packet_parse(datagram, length, pkt)) return;
    if (status < 0) return note_session_error(sid, session_channel, pkt.header, status);

    const int32_t id = find_channel_for_packet(sid, session_channel, pkt.header);
    ChannelRecord *ch = id >= 0 ? channel_at(id) : nullptr;
    if (!ch) return;
    const WakeOnChange wake(*ch);
    if (ch->life.state == kStateClosed) return;
    if (!conn_id_accepts(*ch, pkt.header)) return;
    if (gate_closed(*ch)) {
        close_channel(*ch);
        return;
    }
    // The callback's one reading of the clock, taken only for the packets
    // whose handlers decide by it (DATA, the most frequent, needs none).
    handle_packet(*ch, pkt, handler_needs_time(pkt.header) ? mono_now_us() : 0);
    if (ch->life.stop_flag || ch->life.halted) close_channel(*ch);
}

void on_idle(int32_t sid, uint8_t session_channel) {
    // Serialised like on_receive: the counters and templates it reads are
    // changed by the receive callback and by reads.
    SessionLock lock;
    if (!library_initialised() || !g_channels.load()) return;
    const int32_t id = find_slot_by_pair(sid, session_channel);
    ChannelRecord *ch = id >= 0 ? channel_at(id) : nullptr;
    if (!ch) return;
    if (ch->recv.unread_bytes > 0) wake_app(*ch);
    if (ch->acks.pending > 0) send_cum_ack(*ch, ch->acks.cum_template.data());
    if (ch->acks.sack_runs > 0) send_sack(*ch, ch->acks.sack_template.data());
}

}  // namespace sorv
