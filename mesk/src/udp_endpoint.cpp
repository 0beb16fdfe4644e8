// Sockets and their receive threads: what comes in is checked here and
// either handed to a session, answered (handshakes) or dropped and counted;
// and the sending side of the send queue (udp_send_queue.h).
//
// Acceptance, in order: longer than the largest datagram -> oversized;
// shorter than the header -> truncated; token 0 -> a handshake of the kind
// this socket expects (at a protected endpoint: udp_protect.cpp), else
// malformed; unknown token -> spoofed when it comes from a peer of a live
// session, else stray; known token from another address -> spoofed; a
// protected session's datagram that does not open -> unauthenticated,
// replayed or stale; then the kind: DATA below 20 bytes -> truncated, above
// 1300 -> oversized, control datagrams with a body (but a BUNDLE) and unknown
// kinds -> malformed; a BUNDLE's datagrams each as DATA, up to the first cut
// or out of bounds -> malformed.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "capture.h"
#include "session_lock.h"
#include "udp_protect.h"

namespace mesk {
namespace {

// Waits of the receive thread that sleep at once after a spin that found
// nothing.
constexpr uint32_t kSpinRestWaits = 16;

// The endpoint whose receive thread this is (null on other threads): its
// writes wait for the end of the receive batch.
thread_local const UdpEndpoint *tl_receiving = nullptr;

// Accepted data of the current receive batch not yet delivered.
struct PendingData {
    Link *link;
    uint8_t channel;
    uint16_t size;
    char *payload;
};

// The sessions that got data in the current receive batch, and on which
// channels, so that their idle callbacks run once the batch is handled;
// and the data waiting to be delivered under one hold of the SessionLock.
struct ReceiveBurst {
    std::vector<std::pair<std::shared_ptr<Link>, uint32_t>> touched;
    std::vector<PendingData> pending;
    uint64_t now_us = 0;

    void note(const std::shared_ptr<Link> &link, uint8_t channel) {
        for (auto &[l, channels] : touched) {
            if (l == link) {
                channels |= 1u << channel;
                return;
            }
        }
        touched.emplace_back(link, 1u << channel);
    }
};

// Delivers the pending data in arrival order under one hold of the
// SessionLock (given up, and the data counted as dropped, when the
// endpoint stops first). The links stay alive through `touched`.
void deliver_pending(UdpEndpoint &ep, ReceiveBurst &burst) {
    if (burst.pending.empty()) return;
    const bool locked = session_lock_unless(ep.stop);
    for (const PendingData &p : burst.pending) {
        if (locked) {
            udp_deliver_inbound(*p.link, p.channel, p.payload, p.size);
        } else {
            udp_drop_inbound(*p.link);
        }
    }
    if (locked) session_unlock();
    burst.pending.clear();
}

void set_port(PeerAddr &a, uint16_t port) {
    if (a.addr.ss_family == AF_INET6) reinterpret_cast<sockaddr_in6 &>(a.addr).sin6_port = htons(port);
    else reinterpret_cast<sockaddr_in &>(a.addr).sin_port = htons(port);
}

void count(std::atomic<uint64_t> &counter) { counter.fetch_add(1, std::memory_order_relaxed); }

bool is_peer_of_a_session(UdpEndpoint &ep, const PeerAddr &from) {
    std::lock_guard lock(ep.mu);
    for (auto &[token, link] : ep.by_token) {
        if (peer_equal(udp_state(*link).peer, from.addr, from.len)) return true;
    }
    return false;
}

// A client asks for a session; a repeated HELLO gets the same WELCOME.
void on_hello(UdpEndpoint &ep, const Handshake &hello, const PeerAddr &from) {
    const std::string key = udp_hello_key(from.addr, hello.nonce);
    uint64_t token = 0;
    {
        std::lock_guard lock(ep.mu);
        if (ep.closed) return;
        auto it = ep.by_hello.find(key);
        if (it != ep.by_hello.end()) token = it->second;
        else if (!udp_listener_full(ep, from))
            token = udp_open_listener_session(ep, from, udp_new_token(ep), hello.version, key, nullptr);
    }
    if (token == 0) {
        count(ep.drops.refused);
        return;
    }
    char out[kWelcomeSize];
    wire_put_handshake(out, WireKind::Welcome, Handshake{udp_local_version(), hello.nonce, token});
    endpoint_send(ep, from, out, sizeof out);
}

// The listener answered our HELLO: the session gets its token and becomes
// reachable by it.
void on_welcome(UdpEndpoint &ep, const Handshake &welcome, const PeerAddr &from) {
    std::lock_guard lock(ep.mu);
    if (welcome.nonce != ep.connect_nonce || !peer_equal(ep.server, from.addr, from.len) || welcome.token == 0) {
        count(ep.drops.stray);
        return;
    }
    if (ep.welcomed || !ep.connecting) return; // a repeated WELCOME
    udp_client_welcomed(ep, welcome.token, welcome.version, from);
}

void on_handshake(UdpEndpoint &ep, WireKind kind, std::span<const char> d, const PeerAddr &from) {
    if (ep.secure) return protect_on_handshake(ep, kind, d, from);
    if (kind >= WireKind::SecureHello && kind <= WireKind::SecureWelcome) return count(ep.drops.wrong_mode);
    const WireKind expected = ep.is_listener ? WireKind::Hello : WireKind::Welcome;
    Handshake h{};
    if (kind != expected || !wire_get_handshake(d, kind, &h)) {
        count(ep.drops.malformed);
        return;
    }
    if (ep.is_listener) on_hello(ep, h, from); else on_welcome(ep, h, from);
}

// Accepted data of a session, delivered with the rest of the batch.
void take_data(const std::shared_ptr<Link> &link, uint8_t channel, std::span<char> bytes, ReceiveBurst &burst) {
    udp_state(*link).last_heard_us.store(burst.now_us, std::memory_order_relaxed);
    burst.note(link, channel);
    burst.pending.push_back(PendingData{link.get(), channel, static_cast<uint16_t>(bytes.size()), bytes.data()});
}

// A BUNDLE by its header (whether its body is well formed is checked later).
bool is_bundle(std::span<const char> d) {
    if (d.size() <= kWireHeader) return false;
    const WireHeader h = wire_get_header(d);
    return h.token != 0 && h.kind == WireKind::KeepAlive && h.channel == kFeatureBundles;
}

// An arriving datagram for the tap, while it is on; a BUNDLE is shown as
// its datagrams instead (record_entry).
void capture_unless_bundle(UdpEndpoint &ep, const PeerAddr &from, std::span<const char> d) {
    if (!g_capture_on.load(std::memory_order_relaxed) || is_bundle(d)) return;
    capture_record(CaptureDirection::Inbound, ep.local.addr, from.addr, d.data(), d.size());
}

// The tap is shown a BUNDLE's datagrams one by one, as the sender's tap
// showed them written.
void record_entry(UdpEndpoint &ep, const UdpSessionState &st, const WireHeader &h, const BundleEntry &e) {
    if (!g_capture_on.load(std::memory_order_relaxed)) return;
    char frame[kWirePlainMaxDatagram];
    const size_t size = wire_put_data(frame, h.token, e.channel, e.bytes);
    capture_record(CaptureDirection::Inbound, ep.local.addr, st.peer.addr, frame, size);
}

// A BUNDLE: each of its datagrams as if it had come alone, up to the first
// that is not well formed (malformed, it and the rest dropped).
void on_bundle(UdpEndpoint &ep, const std::shared_ptr<Link> &link, const WireHeader &h, std::span<char> d,
               ReceiveBurst &burst) {
    if (h.channel != kFeatureBundles) return count(ep.drops.malformed);
    const std::span<char> body = d.subspan(kWireHeader);
    size_t at = 0;
    BundleEntry e;
    for (;;) {
        switch (wire_bundle_next(body, &at, &e)) {
        case BundleStep::Entry:
            record_entry(ep, udp_state(*link), h, e);
            take_data(link, e.channel, e.bytes, burst);
            continue;
        case BundleStep::End: return;
        case BundleStep::Malformed: return count(ep.drops.malformed);
        }
    }
}

// A datagram with a session's token from its peer.
void on_session_datagram(UdpEndpoint &ep, const std::shared_ptr<Link> &link, const WireHeader &h,
                         std::span<char> d, ReceiveBurst &burst) {
    UdpSessionState &st = udp_state(*link);
    const size_t body = d.size() - kWireHeader;
    switch (h.kind) {
    case WireKind::Data:
        if (body < MESK_MIN_DATAGRAM || body > MESK_MAX_DATAGRAM) {
            count(body < MESK_MIN_DATAGRAM ? ep.drops.truncated : ep.drops.oversized);
            return;
        }
        take_data(link, h.channel, d.subspan(kWireHeader), burst);
        return;
    case WireKind::KeepAlive:
        if (body != 0) return on_bundle(ep, link, h, d, burst);
        st.last_heard_us.store(burst.now_us, std::memory_order_relaxed);
        // Channel bits: what the peer takes. A listener answers with its own.
        if (h.channel == 0) return;
        st.peer_takes_bundles.store((h.channel & kFeatureBundles) != 0, std::memory_order_relaxed);
        if (ep.is_listener) udp_send_control(*link, WireKind::KeepAlive, kLocalFeatures);
        return;
    case WireKind::Close:
        if (body != 0 || h.channel != 0) {
            count(ep.drops.malformed);
            return;
        }
        st.last_heard_us.store(burst.now_us, std::memory_order_relaxed);
        if (h.kind == WireKind::Close) {
            deliver_pending(ep, burst); // what came before the CLOSE is delivered first
            st.peer_gone.store(true);
            link_break(*link);
        }
        return;
    default:
        count(ep.drops.malformed);
    }
}

std::shared_ptr<Link> link_of(UdpEndpoint &ep, uint64_t token) {
    std::lock_guard lock(ep.mu);
    auto it = ep.by_token.find(token);
    return it == ep.by_token.end() ? nullptr : it->second;
}

// The tap sees a datagram as it arrives, before any check; a sealed one
// once it has opened, so that the capture shows what it carries.
void accept_datagram(UdpEndpoint &ep, std::span<char> d, const PeerAddr &from, ReceiveBurst &burst) {
    const bool sealed = ep.secure && d.size() >= kWireHeader && wire_get_header(d).token != 0;
    if (!sealed) capture_unless_bundle(ep, from, d);
    if (d.size() > kWireMaxDatagram) return count(ep.drops.oversized);
    if (d.size() < kWireHeader) return count(ep.drops.truncated);
    const WireHeader h = wire_get_header(d);
    if (h.token == 0) {
        // A HELLO answered without state (a flood's) leaves the pending
        // data be: delivering it for each would undo the batching.
        if (ep.secure && protect_stateless_hello(ep, h.kind, d, from)) return;
        deliver_pending(ep, burst); // a handshake takes locks the delivery must not hold
        return on_handshake(ep, h.kind, d, from);
    }
    const std::shared_ptr<Link> link = link_of(ep, h.token);
    if (!link) return count(is_peer_of_a_session(ep, from) ? ep.drops.spoofed : ep.drops.stray);
    if (!peer_equal(udp_state(*link).peer, from.addr, from.len)) return count(ep.drops.spoofed);
    if (!udp_state(*link).secure) return on_session_datagram(ep, link, h, d, burst);
    // Opened in place of the sealed bytes: what a callback is handed lives
    // in the receive buffer, as for an unprotected session. While the
    // helper is still opening it, what came before is delivered.
    if (protect_open_busy(ep, d.data())) deliver_pending(ep, burst);
    std::span<char> plain;
    if (!protect_open(ep, *link, d, &plain)) return;
    capture_unless_bundle(ep, from, plain);
    on_session_datagram(ep, link, h, plain, burst);
}

// Receive buffers, reused from batch to batch: one byte beyond the largest
// datagram each, so that anything longer is reported as such, or room for
// a coalesced run where the socket coalesces (fewer of them then).
struct ReceiveBuffers {
    std::unique_ptr<char[]> bytes;
    NetIn in[kRecvBatch];
    size_t count = 0;
    bool init(const NetSocket &s) {
        const size_t room = s.coalesce ? kNetCoalescedRoom : kWireMaxDatagram + 1;
        count = s.coalesce ? kRecvCoalescedBatch : kRecvBatch;
        bytes.reset(new (std::nothrow) char[room * count]);
        if (!bytes) return false;
        for (size_t i = 0; i < count; ++i) in[i] = NetIn{&bytes[i * room], room, 0, 0, {}, 0};
        return true;
    }
};

// Calls f(datagram, from) for each datagram of one receive buffer (a
// coalesced run is cut back into its datagrams); returns how many.
template <class F> size_t each_datagram(NetIn &d, F &&f) {
    PeerAddr from;
    from.addr = d.from;
    from.len = d.from_len;
    const size_t seg = d.segment_bytes ? d.segment_bytes : d.size_bytes;
    if (d.segment_bytes == 0 || d.size_bytes > d.cap_bytes) {
        f(std::span<char>(d.buf, d.size_bytes), from);
        return 1;
    }
    size_t n = 0;
    for (size_t at = 0; at < d.size_bytes; at += seg, ++n) f(std::span<char>(d.buf + at, std::min(seg, d.size_bytes - at)), from);
    return n;
}

// A protected endpoint lists the batch's sealed session datagrams before
// it handles any, so that they open on two threads (udp_protect_pool.h).
void list_sealed(UdpEndpoint &ep, std::span<NetIn> in) {
    protect_batch_begin(ep);
    for (NetIn &buffer : in) {
        each_datagram(buffer, [&](std::span<char> d, const PeerAddr &from) {
            if (d.size() > kWireMaxDatagram || d.size() < kWireHeader) return;
            const uint64_t token = wire_get_header(d).token;
            const std::shared_ptr<Link> link = token ? link_of(ep, token) : nullptr;
            if (link && udp_state(*link).secure && peer_equal(udp_state(*link).peer, from.addr, from.len))
                protect_batch_add(ep, *link, d);
        });
    }
    protect_batch_publish(ep);
}

// One batch in: every datagram checked and handled in arrival order, then
// the idle callbacks of what got data, then what the callbacks wrote leaves.
// Returns the buffers filled.
size_t receive_batch(UdpEndpoint &ep, ReceiveBuffers &rb, ReceiveBurst &burst, NetQueue from) {
    if (ep.secure) protect_receive_tick(ep);
    const size_t n = net_recv_batch(ep.socket, std::span<NetIn>(rb.in, rb.count), from);
    if (n == 0) return 0;
    count(ep.batches.recv_batches);
    burst.now_us = now_us();
    if (ep.secure) list_sealed(ep, std::span<NetIn>(rb.in, n));
    size_t datagrams = 0;
    for (size_t i = 0; i < n; ++i)
        datagrams += each_datagram(rb.in[i], [&](std::span<char> d, const PeerAddr &from) {
            accept_datagram(ep, d, from, burst);
        });
    if (ep.secure) protect_batch_end(ep);
    deliver_pending(ep, burst);
    ep.batches.received.fetch_add(datagrams, std::memory_order_relaxed);
    for (auto &[link, channels] : burst.touched) udp_after_inbound(*link, channels);
    burst.touched.clear();
    endpoint_flush(ep);
    return n;
}

// The sessions' queue drained first, then at most one batch from the front
// door (a listener's handshakes, where the system steers them there): a
// flood of HELLOs waits at the front door, and beyond its buffer is
// dropped by the system, while the sessions' datagrams are served.
void receive_pass(UdpEndpoint &ep, ReceiveBuffers &rb, ReceiveBurst &burst) {
    while (receive_batch(ep, rb, burst, NetQueue::Own) == rb.count) {
    }
    receive_batch(ep, rb, burst, NetQueue::FrontDoor);
}

void receive_run(UdpEndpoint &ep) {
    ReceiveBuffers rb;
    if (!rb.init(ep.socket)) return;
    ReceiveBurst burst;
    burst.touched.reserve(kRecvBatch);
    burst.pending.reserve(kRecvCoalescedBatch * kNetMaxCoalesced);
    tl_receiving = &ep;
    uint32_t spin_rest = 0; // waits that sleep at once after a spin found nothing
    for (;;) {
        // Watched a while after each batch: the next datagram of an
        // exchange then costs no wake-up. A spin that finds nothing rests
        // the spin for a while: on a loaded machine it only takes the
        // processor from the peers.
        if (spin_rest > 0) --spin_rest;
        else if (!net_spin(ep.socket, MESK_UDP_RECV_SPIN_US)) spin_rest = kSpinRestWaits;
        const NetWait w = net_wait(ep.socket, ep.secure ? protect_receive_tick(ep) : -1);
        if (w == NetWait::Failed || ep.stop.load(std::memory_order_acquire)) break;
        if (w == NetWait::Woken) endpoint_flush(ep);
        receive_pass(ep, rb, burst);
    }
    tl_receiving = nullptr;
    protect_receive_end(ep);
}

void *receive_main(void *arg) {
    auto *owner = static_cast<std::shared_ptr<UdpEndpoint> *>(arg);
    os_thread_set_name("mesk_udp_recv");
    receive_run(**owner);
    delete owner;
    return nullptr;
}

} // namespace

bool peer_equal(const PeerAddr &a, const sockaddr_storage &b, socklen_t b_len) {
    if (a.addr.ss_family != b.ss_family || a.len != b_len) return false;
    if (b.ss_family == AF_INET6) {
        const auto &x = reinterpret_cast<const sockaddr_in6 &>(a.addr);
        const auto &y = reinterpret_cast<const sockaddr_in6 &>(b);
        return x.sin6_port == y.sin6_port && std::memcmp(&x.sin6_addr, &y.sin6_addr, sizeof x.sin6_addr) == 0;
    }
    const auto &x = reinterpret_cast<const sockaddr_in &>(a.addr);
    const auto &y = reinterpret_cast<const sockaddr_in &>(b);
    return x.sin_port == y.sin_port && x.sin_addr.s_addr == y.sin_addr.s_addr;
}

UdpEndpoint::~UdpEndpoint() { net_close(socket); }

std::string udp_addr_key(const sockaddr_storage &a) {
    std::string key = udp_source_key(a);
    if (a.ss_family == AF_INET6)
        return key.append(reinterpret_cast<const char *>(&reinterpret_cast<const sockaddr_in6 &>(a).sin6_port), 2);
    return key.append(reinterpret_cast<const char *>(&reinterpret_cast<const sockaddr_in &>(a).sin_port), 2);
}

std::string udp_source_key(const sockaddr_storage &a) {
    if (a.ss_family == AF_INET6)
        return std::string(reinterpret_cast<const char *>(&reinterpret_cast<const sockaddr_in6 &>(a).sin6_addr), 16);
    return std::string(reinterpret_cast<const char *>(&reinterpret_cast<const sockaddr_in &>(a).sin_addr), 4);
}

std::string udp_hello_key(const sockaddr_storage &a, uint64_t nonce) {
    return udp_addr_key(a).append(reinterpret_cast<const char *>(&nonce), sizeof nonce);
}

uint64_t udp_new_token(UdpEndpoint &ep) {
    uint64_t token = 0;
    do token = udp_random64(); while (ep.by_token.count(token));
    return token;
}

bool udp_listener_full(UdpEndpoint &ep, const PeerAddr &from) {
    if (ep.by_token.size() >= ep.max_sessions || ep.backlog.size() >= MESK_UDP_BACKLOG) return true;
    const std::string source = udp_source_key(from.addr);
    uint32_t from_source = 0;
    for (auto &[token, link] : ep.by_token) from_source += udp_source_key(udp_state(*link).peer.addr) == source;
    return from_source >= ep.max_sessions_per_source;
}

uint64_t udp_open_listener_session(UdpEndpoint &ep, const PeerAddr &from, uint64_t token, uint8_t version,
                                   const std::string &hello_key, const std::shared_ptr<SecureSession> &secure) {
    std::shared_ptr<Link> link = udp_new_link(ep.shared_from_this(), from, token, false);
    if (!link) return 0;
    link->sessions[0].remote_version.store(version);
    UdpSessionState &st = udp_state(*link);
    st.hello_key = hello_key;
    st.hello_nonce = wire_get<uint64_t>(hello_key.data() + hello_key.size() - 8);
    st.secure = secure;
    if (udp_open_link(link) < 0) return 0;
    if (!secure) udp_warn_unprotected("session with", from);
    ep.by_token[token] = link;
    ep.by_hello[hello_key] = token;
    ep.backlog.push_back(link->sessions[0].sid);
    ep.cv.notify_all();
    return token;
}

void udp_client_welcomed(UdpEndpoint &ep, uint64_t token, uint8_t version, const PeerAddr &from) {
    Link &link = *ep.connecting;
    udp_state(link).token.store(token);
    udp_state(link).last_heard_us.store(now_us());
    link.sessions[0].remote_version.store(version);
    ep.by_token[token] = ep.connecting;
    // From here on only the listener is heard, and the route is looked up once.
    endpoint_connect(ep, from);
    ep.welcomed = true;
    ep.cv.notify_all();
    // What this end takes beyond the base wire; the listener answers. Sent
    // twice, as a single loss would leave the session without bundles.
    for (int i = 0; i < 2; ++i) udp_send_control(link, WireKind::KeepAlive, kLocalFeatures);
}

void udp_warn_unprotected(const char *what, const PeerAddr &peer) {
    char host[64] = "?", port[8] = "?";
    getnameinfo(reinterpret_cast<const sockaddr *>(&peer.addr), peer.len, host, sizeof host, port, sizeof port,
                NI_NUMERICHOST | NI_NUMERICSERV);
    std::fprintf(stderr,
                 "mesk: UNPROTECTED UDP %s %s port %s: anyone on the path can read and forge it; "
                 "give both ends the same key file instead\n",
                 what, host, port);
}

// A listener's HELLOs, of either kind, come in at its front door: the kind
// is the top three bits of the header's last byte.
constexpr uint8_t kHelloKinds[] = {static_cast<uint8_t>(WireKind::SecureHello), static_cast<uint8_t>(WireKind::Hello)};
constexpr NetFrontDoor kHandshakeDoor{kWireHeader - 1, 5, kHelloKinds};

// The settings' limits, and protection with a key. 0, MESK_ERR_NO_KEY,
// MESK_ERR_BAD_ARG, MESK_ERR_UNSUPPORTED, MESK_ERR_NO_RESOURCES.
static int32_t endpoint_configure(UdpEndpoint &ep, const MeskUdpSettings *s) {
    if (!s || s->protection == 0) return MESK_ERR_NO_KEY;
    if (s->protection != MESK_UDP_PROTECTED && s->protection != MESK_UDP_UNPROTECTED) return MESK_ERR_BAD_ARG;
    if (s->max_sessions) ep.max_sessions = s->max_sessions;
    if (s->max_sessions_per_source) ep.max_sessions_per_source = s->max_sessions_per_source;
    return s->protection == MESK_UDP_PROTECTED ? protect_setup(ep, *s) : 0;
}

int32_t endpoint_open(const PeerAddr &bind_to, bool is_listener, const MeskUdpSettings *settings,
                      std::shared_ptr<UdpEndpoint> *out) {
    std::shared_ptr<UdpEndpoint> ep(new (std::nothrow) UdpEndpoint);
    if (!ep || send_queue_init(ep->sendq) < 0) return MESK_ERR_NO_RESOURCES;
    ep->is_listener = is_listener;
    if (int32_t rc = endpoint_configure(*ep, settings); rc < 0) return rc;
    if (!net_open(&ep->socket, bind_to.addr, bind_to.len, is_listener ? &kHandshakeDoor : nullptr))
        return MESK_ERR_SOCKET;
    ep->port = net_bound_port(ep->socket);
    ep->local = bind_to;
    set_port(ep->local, ep->port);
    capture_start_from_env();
    auto *owner = new (std::nothrow) std::shared_ptr<UdpEndpoint>(ep);
    if (!owner) return MESK_ERR_NO_RESOURCES;
    if (!os_thread_start(&ep->thread, receive_main, owner)) {
        delete owner;
        return MESK_ERR_NO_RESOURCES;
    }
    ep->thread_started = true;
    // Without a send thread a protected endpoint's writers seal as they flush.
    if (ep->secure) send_thread_start(*ep);
    *out = std::move(ep);
    return 0;
}

// From the receive thread itself (a callback ended its session) the thread
// is let go: it holds the endpoint until it has returned.
void endpoint_stop(UdpEndpoint &ep) {
    if (!ep.thread_started || ep.stop.exchange(true)) return;
    send_thread_stop(ep);
    endpoint_flush(ep);
    net_wake(ep.socket);
    if (os_thread_is_current(ep.thread)) {
        os_thread_detach(ep.thread);
    } else {
        os_thread_join(ep.thread);
    }
}

void endpoint_send(UdpEndpoint &ep, const PeerAddr &to, const char *bytes, size_t size,
                   std::span<const char> plain) {
    endpoint_queue(ep, to, bytes, size, plain);
    endpoint_flush(ep);
}

void endpoint_queue(UdpEndpoint &ep, const PeerAddr &to, const char *bytes, size_t size,
                    std::span<const char> plain) {
    if (plain.empty()) plain = {bytes, size};
    capture_datagram(CaptureDirection::Outbound, ep.local.addr, to.addr, plain.data(), plain.size());
    std::unique_lock lock(ep.sendq.mu, std::defer_lock);
    SendSlot *slot = endpoint_reserve(ep, lock);
    std::memcpy(slot->bytes, bytes, size);
    slot->size_bytes = static_cast<uint16_t>(size);
    slot->seal = nullptr;
    slot->counters = nullptr;
    slot->datagrams = 1;
    slot->last_sent_us = nullptr;
    slot->to = to.addr;
    slot->to_len = ep.connected.load(std::memory_order_relaxed) ? 0 : to.len;
    ++ep.sendq.filling->count;
}

SendSlot *endpoint_reserve(UdpEndpoint &ep, std::unique_lock<std::mutex> &lock) {
    if (!lock.owns_lock()) lock.lock();
    while (ep.sendq.filling->count == kSendBatch) {
        // With a send thread: the full batch waits in line for it, or
        // the writer waits for room (every buffer full).
        if (ep.sendq.handoff.load(std::memory_order_relaxed)) {
            const bool lined_up = send_queue_line_up(ep.sendq);
            lock.unlock();
            send_thread_poke(ep.sender);
            lock.lock();
            if (!lined_up) send_queue_wait_room(ep.sendq, lock);
            continue;
        }
        lock.unlock();
        endpoint_flush(ep);
        lock.lock();
    }
    return &ep.sendq.filling->slots[ep.sendq.filling->count];
}

void endpoint_commit(UdpEndpoint &ep, std::unique_lock<std::mutex> &lock, SendSlot *slot, Link &link,
                     const std::shared_ptr<Link> &keep, SendWhen when) {
    UdpSessionState &st = udp_state(link);
    slot->keep = keep;
    slot->to_len = ep.connected.load(std::memory_order_relaxed) ? 0 : st.peer.len;
    if (slot->to_len) slot->to = st.peer.addr;
    const uint32_t queued = ++ep.sendq.filling->count;
    const bool handed_over = ep.sendq.flushing;  // the running flush looks again before it ends
    const bool handoff = ep.sendq.handoff.load(std::memory_order_relaxed);
    lock.unlock();
    // From the receive thread or the pump: leaves at the end of their batch.
    if (when == SendWhen::AtBatchEnd || tl_receiving == &ep) return;
    // The send thread flushes what a protected session writes: the writer
    // holds the SessionLock and does not seal.
    if (handoff) {
        if (queued == 1 && !handed_over) send_thread_poke(ep.sender);
        return;
    }
    const uint64_t now = now_us();
    const bool quiet = now - ep.sendq.last_write_us.exchange(now, std::memory_order_relaxed) >= kSendQuietUs;
    // Whoever makes the queue non-empty has it flushed: the flush that is
    // sending, else itself after a quiet spell, else the receive thread.
    // Later writers leave it to them.
    if (queued == kSendBatch) return endpoint_flush(ep);
    if (handed_over) return;
    if (queued == 1 && quiet) return endpoint_flush(ep);
    if (queued == 1) {
        count(ep.batches.flush_wakes);
        net_wake(ep.socket);
    }
}

// The receive thread of an endpoint with a send thread leaves its batch's
// datagrams to it unless they are few (send_queue_flush_small): it never
// waits for a flush. Any other thread waits its turn and sends up to
// kFlushRounds batches, then leaves the rest to the send thread, or else
// to the receive thread.
void endpoint_flush(UdpEndpoint &ep, OpenPool *sealing) {
    const bool handoff = ep.sendq.handoff.load(std::memory_order_relaxed);
    if (handoff && tl_receiving == &ep) {
        const bool sent = send_queue_flush_small(ep.sendq, ep.socket, ep.batches, ep.drops.send_errors);
        if (!sent) send_thread_poke(ep.sender);
        return;
    }
    if (!send_queue_flush(ep.sendq, ep.socket, ep.batches, ep.drops.send_errors, sealing).left) return;
    if (handoff) return send_thread_poke(ep.sender);
    net_wake(ep.socket);
}

void endpoint_connect(UdpEndpoint &ep, const PeerAddr &to) {
    std::lock_guard flushing(ep.sendq.flush_mu);
    if (net_connect(ep.socket, to.addr, to.len)) ep.connected.store(true, std::memory_order_relaxed);
}

} // namespace mesk
