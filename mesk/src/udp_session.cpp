// UDP sessions on the shared link machinery: lane 0 carries what the session
// sends when it is impaired (otherwise the writer queues it on the
// endpoint's send queue directly); the pump passes each batch of due
// datagrams to the send queue and flushes it. What the session receives is
// handed to the callbacks by the endpoint's receive thread (lane 1 keeps
// the counters). The pump's tick sends keep-alives and breaks a session
// whose peer has gone silent.
#include <algorithm>
#include <cstring>
#include <new>

#include "capture.h"
#include "udp_protect.h"

namespace mesk {
namespace {

constexpr int kOutLane = 0;
constexpr int kInLane = 1;
// Keep-alives go out at a quarter of the liveness time, at most this far apart.
constexpr uint64_t kMaxKeepAliveUs = 1000000;
// A CLOSE is sent twice: a single loss should not leave the peer waiting for
// its liveness time.
constexpr int kCloseCopies = 2;

std::atomic<uint32_t> g_liveness_ms{MESK_UDP_DEFAULT_LIVENESS_MS};
std::atomic<uint8_t> g_local_version{MESK_DEFAULT_PROTOCOL_VERSION};

// Fills a reserved slot with the session's plain datagram: the header,
// then the body; a protected session's body after the room its counter
// takes, so that the flush seals it where it lies (udp_send_queue.h).
// `counted`: a DATA datagram, counted on the outbound lane.
void fill_slot(Link &link, SendSlot &slot, const char *header, std::span<const char> body, bool counted) {
    UdpSessionState &st = udp_state(link);
    SecureSession *sec = st.secure.get();
    std::memcpy(slot.bytes, header, kWireHeader);
    if (!body.empty()) std::memcpy(slot.bytes + kWireHeader + (sec ? kSealRoomBytes : 0), body.data(), body.size());
    slot.size_bytes = static_cast<uint16_t>(kWireHeader + body.size());
    slot.seal = sec ? &sec->tx : nullptr;
    slot.counters = counted ? &link.sessions[0].out->counters : nullptr;
    slot.datagrams = 1;
    slot.last_sent_us = &st.last_sent_us;
}

// A datagram at most this long joins the one queued before it, when that
// is the same session's DATA or BUNDLE and both fit in one datagram: the
// acknowledgements of a receive burst then leave as a few datagrams, each
// sealed, sent and received once, instead of one per DATA they answer.
constexpr size_t kBundleJoinBytes = 256;

// Send queue mutex held: appends `bytes` to the queue's last datagram when
// it can take them (see above), making it a BUNDLE first; false otherwise.
bool join_bundle(Link &link, SendBuffer &filling, uint8_t channel, std::span<const char> bytes) {
    UdpSessionState &st = udp_state(link);
    if (bytes.size() > kBundleJoinBytes || filling.count == 0 ||
        !st.peer_takes_bundles.load(std::memory_order_relaxed))
        return false;
    SendSlot &last = filling.slots[filling.count - 1];
    if (last.keep.get() != &link || last.counters == nullptr) return false; // another session's, or control
    const bool bundle = wire_get_header({last.bytes, kWireHeader}).kind == WireKind::KeepAlive;
    size_t used = last.size_bytes - kWireHeader;
    if (used + (bundle ? 0 : kBundleEntryHeader) + kBundleEntryHeader + bytes.size() > MESK_MAX_DATAGRAM) return false;
    char *body = last.bytes + kWireHeader + (last.seal ? kSealRoomBytes : 0);
    if (!bundle) {
        std::memmove(body + kBundleEntryHeader, body, used);
        wire_put_bundle_entry(body, static_cast<uint8_t>(last.bytes[8] & 0x1F), used);
        last.bytes[8] = static_cast<char>(static_cast<uint8_t>(WireKind::KeepAlive) << 5 | kFeatureBundles);
        used += kBundleEntryHeader;
    }
    wire_put_bundle_entry(body + used, channel, bytes.size());
    std::memcpy(body + used + kBundleEntryHeader, bytes.data(), bytes.size());
    last.size_bytes = static_cast<uint16_t>(kWireHeader + used + kBundleEntryHeader + bytes.size());
    ++last.datagrams;
    return true;
}

// A control datagram leaves now (or with the receive thread's batch); the
// session is kept until it has.
void send_frame(Link &link, const char *frame) {
    UdpSessionState &st = udp_state(link);
    UdpEndpoint &ep = *st.ep;
    capture_datagram(CaptureDirection::Outbound, ep.local.addr, st.peer.addr, frame, kWireHeader);
    std::unique_lock lock(ep.sendq.mu, std::defer_lock);
    SendSlot *slot = endpoint_reserve(ep, lock);
    fill_slot(link, *slot, frame, {}, false);
    endpoint_commit(ep, lock, slot, link, st.self.lock(), SendWhen::AtBatchEnd);
    endpoint_flush(ep);
    st.last_sent_us.store(now_us(), std::memory_order_relaxed);
}

// Pump sink of the outbound lane: the impaired datagram is due now. It
// joins the send queue, which the end of the pump's batch flushes; each
// copy an impairment made is sealed with a counter of its own.
void send_due(Link &link, int index, Datagram &d, bool last) {
    (void)index;
    (void)last;
    UdpEndpoint &ep = *udp_state(link).ep;
    const char *frame = d.bytes + d.offset;
    std::unique_lock lock(ep.sendq.mu, std::defer_lock);
    SendSlot *slot = endpoint_reserve(ep, lock);
    fill_slot(link, *slot, frame, {frame + kWireHeader, d.size - kWireHeader}, true);
    endpoint_commit(ep, lock, slot, link, udp_state(link).self.lock(), SendWhen::AtBatchEnd);
}

void send_batch_end(Link &link, int index) {
    (void)index;
    endpoint_flush(*udp_state(link).ep);
}

// A written datagram is shown to the capture tap when the session takes it:
// before the impairment, which stands for the path, and before its batch
// leaves.
void record_taken(Link &link, const char *frame, size_t size) {
    const UdpSessionState &st = udp_state(link);
    capture_datagram(CaptureDirection::Outbound, st.ep->local.addr, st.peer.addr, frame, size);
}

// The same, for a datagram whose plain bytes the session does not keep (lost
// before it had a record, or sealed): built once more while the tap is on.
void record_plain(Link &link, uint64_t token, uint8_t channel, std::span<const char> bytes) {
    if (!g_capture_on.load(std::memory_order_relaxed)) return;
    char frame[kWireMaxDatagram];
    record_taken(link, frame, wire_put_data(frame, token, channel, bytes));
}

// An impaired write meets its fate on the outbound lane.
void queue_impaired(Link &link, Lane &out, uint64_t token, uint8_t channel, std::span<const char> bytes) {
    Datagram *d = lane_take_record(out);
    if (!d) {
        lane_count_write(out);
        out.counters.dropped_queue_full.fetch_add(1, std::memory_order_relaxed);
        record_plain(link, token, channel, bytes); // taken and lost on the path: still shown sent
        return;
    }
    d->offset = 0;
    d->channel = channel;
    d->size = static_cast<uint16_t>(wire_put_data(d->bytes, token, channel, bytes));
    record_taken(link, d->bytes, d->size);
    lane_push(out, d, now_us());
    link_wake(link);
}

// Under the pump mutex throughout, so that once the link is stopped no
// write can still be queueing (its teardown flushes what was queued).
int32_t udp_write(const SessionRef &ref, uint8_t channel, std::span<const char> bytes) {
    Link &link = *ref.link;
    UdpSessionState &st = udp_state(link);
    const uint64_t token = st.token.load(std::memory_order_relaxed);
    std::lock_guard lock(link.pump.mu);
    if (link.pump.stop.load(std::memory_order_relaxed)) return MESK_ERR_UNKNOWN_SESSION;
    if (ref.s->state.load() != MESK_STATE_OPEN) return MESK_ERR_BROKEN;
    Lane &out = *ref.s->out;
    if (lane_intercepts(out)) {
        queue_impaired(link, out, token, channel, bytes);
    } else {
        out.counters.written.fetch_add(1, std::memory_order_relaxed);
        char header[kWireHeader];
        wire_put_header(header, token, WireKind::Data, channel);
        std::unique_lock queue(st.ep->sendq.mu);
        // Joined to a datagram already queued: it leaves with that one.
        if (join_bundle(link, *st.ep->sendq.filling, channel, bytes)) {
            queue.unlock();
            record_plain(link, token, channel, bytes);
            return static_cast<int32_t>(bytes.size());
        }
        SendSlot *slot = endpoint_reserve(*st.ep, queue);
        fill_slot(link, *slot, header, bytes, true);
        if (st.secure) record_plain(link, token, channel, bytes);
        else record_taken(link, slot->bytes, slot->size_bytes);
        endpoint_commit(*st.ep, queue, slot, link, ref.link, SendWhen::ByRules);
    }
    return static_cast<int32_t>(bytes.size());
}

// Keep-alive and liveness, with the pump mutex held; returns the next time.
uint64_t udp_tick(Link &link, uint64_t now) {
    UdpSessionState &st = udp_state(link);
    if (link.sessions[0].state.load() != MESK_STATE_OPEN) return UINT64_MAX;
    const uint64_t liveness = udp_liveness_us();
    const uint64_t heard = st.last_heard_us.load(std::memory_order_relaxed);
    if (now > heard && now - heard > liveness) {
        link_break_locked(link);
        return UINT64_MAX;
    }
    const uint64_t interval = std::min(liveness / 4, kMaxKeepAliveUs);
    uint64_t sent = st.last_sent_us.load(std::memory_order_relaxed);
    if (now >= sent + interval) {
        udp_send_control(link, WireKind::KeepAlive);
        sent = now;
    }
    return std::min(sent + interval, heard + liveness + 1);
}

void udp_tell_broken(Link &link) {
    for (int i = 0; i < kCloseCopies; ++i) udp_send_control(link, WireKind::Close);
}

// After the pump has ended: tell the peer, leave the endpoint's tables, and
// stop a client's own socket.
void udp_teardown(Link &link) {
    UdpSessionState &st = udp_state(link);
    if (!st.peer_gone.load()) udp_tell_broken(link);
    UdpEndpoint &ep = *st.ep;
    {
        std::lock_guard lock(ep.mu);
        ep.by_token.erase(st.token.load());
        if (!st.hello_key.empty()) ep.by_hello.erase(st.hello_key);
        protect_session_ended(ep, st);
        std::erase(ep.backlog, link.sessions[0].sid);
        if (ep.connecting.get() == &link) ep.connecting.reset();
    }
    if (st.owns_endpoint) endpoint_stop(ep);
}

} // namespace

UdpSessionState &udp_state(Link &link) { return *static_cast<UdpSessionState *>(link.backend_state.get()); }

uint64_t udp_random64() {
    uint64_t v = 0;
    while (v == 0) {
        if (!os_random(&v, sizeof v)) v = 0;
    }
    return v;
}

uint64_t udp_liveness_us() { return uint64_t{g_liveness_ms.load(std::memory_order_relaxed)} * 1000; }
uint8_t udp_local_version() { return g_local_version.load(std::memory_order_relaxed); }

std::shared_ptr<Link> udp_new_link(const std::shared_ptr<UdpEndpoint> &ep, const PeerAddr &peer, uint64_t token,
                                   bool owns_endpoint) {
    std::shared_ptr<Link> link(new (std::nothrow) Link);
    std::shared_ptr<UdpSessionState> st(new (std::nothrow) UdpSessionState);
    if (!link || !st) return nullptr;
    st->ep = ep;
    st->peer = peer;
    st->token.store(token);
    st->owns_endpoint = owns_endpoint;
    const uint64_t now = now_us();
    st->last_heard_us.store(now);
    st->last_sent_us.store(now);
    link->backend = Backend::Udp;
    link->session_count = 1;
    link->backend_state = st;
    st->self = link;
    Session &s = link->sessions[0];
    s.link = link.get();
    s.out = &link->lanes[kOutLane];
    s.in = &link->lanes[kInLane];
    link->sinks[kOutLane] = send_due;
    link->batch_ends[kOutLane] = send_batch_end;
    link->lane_dest[kInLane] = &s;
    link->write = udp_write;
    link->tick = udp_tick;
    link->tell_broken = udp_tell_broken;
    return link;
}

int32_t udp_open_link(const std::shared_ptr<Link> &link) {
    int32_t rc = registry_add(link, link->sessions[0]);
    if (rc == 0) rc = link_start(link);
    if (rc < 0) {
        link_end(link);
        return rc;
    }
    link->teardown = udp_teardown;
    return 0;
}

void udp_deliver_inbound(Link &link, uint8_t channel, char *payload, uint16_t size) {
    link.lanes[kInLane].counters.written.fetch_add(1, std::memory_order_relaxed);
    deliver_locked(link, kInLane, channel, payload, size);
}

void udp_drop_inbound(Link &link) {
    LaneCounters &c = link.lanes[kInLane].counters;
    c.written.fetch_add(1, std::memory_order_relaxed);
    c.dropped_closed.fetch_add(1, std::memory_order_relaxed);
}

void udp_after_inbound(Link &link, uint32_t channels) { run_idle_callbacks(link, kInLane, channels); }

void udp_send_control(Link &link, WireKind kind, uint8_t channel) {
    char frame[kWireHeader];
    wire_put_header(frame, udp_state(link).token.load(), kind, channel);
    send_frame(link, frame);
}

int32_t udp_set_liveness(uint32_t silent_ms) {
    constexpr uint32_t kMinMs = 10, kMaxMs = 3600000;
    if (silent_ms < kMinMs || silent_ms > kMaxMs) return MESK_ERR_BAD_ARG;
    g_liveness_ms.store(silent_ms);
    return 0;
}

void udp_set_local_version(uint8_t version) { g_local_version.store(version); }

} // namespace mesk
