// The UDP setup functions of mesk_standin.h: listeners, connecting, closing.
#include <chrono>
#include <climits>
#include <cstring>
#include <cstdio>
#include <new>
#include <vector>

#include "udp_protect.h"

using namespace mesk;

namespace {

// How often a connecting client repeats its HELLO.
constexpr std::chrono::milliseconds kHelloRepeat{50};

// The mutex guards both the map and next_id. Ids start at 1, only count up and are not given out
// again, so the id of a closed listener stays unknown instead of naming a later one.
struct ListenerTable {
    std::mutex mu;
    std::unordered_map<int32_t, std::shared_ptr<UdpEndpoint>> listeners;
    int32_t next_id = 1;
};

// Never destroyed: the session registry's exit hook closes what is left.
ListenerTable &listener_table() {
    // Placement new into static bytes means that no destructor is registered for the table, so it
    // can still be used while the process exits. The static pointer makes the first call construct
    // it once, even with several threads calling.
    alignas(ListenerTable) static unsigned char storage[sizeof(ListenerTable)];
    static ListenerTable *table = new (storage) ListenerTable;
    return *table;
}

// Hands out a shared reference, so the endpoint outlives the table lock and a concurrent
// Mesk_Udp_Close_Listener.
std::shared_ptr<UdpEndpoint> find_listener(int32_t id) {
    ListenerTable &t = listener_table();
    std::lock_guard lock(t.mu);
    auto it = t.listeners.find(id);
    return it == t.listeners.end() ? nullptr : it->second;
}

// Ends every session of the listener, then its receive thread.
void close_endpoint_sessions(UdpEndpoint &ep) {
    // The links are copied under ep.mu and ended after it is released; the copies keep them alive
    // meanwhile.
    std::vector<std::shared_ptr<Link>> links;
    {
        std::lock_guard lock(ep.mu);
        // Set under the same lock as the copy: on_hello checks it under ep.mu, so it cannot add a
        // session that the copy has missed. Waiting accepts wake and see the flag too.
        ep.closed = true;
        for (auto &[token, link] : ep.by_token) links.push_back(link);
        ep.backlog.clear();
        ep.cv.notify_all();
    }
    for (auto &link : links) link_end(link);
    endpoint_stop(ep);
}

// The table is emptied first and its lock released before any endpoint is stopped, because
// endpoint_stop may join a receive thread.
void close_all_listeners() {
    std::vector<std::shared_ptr<UdpEndpoint>> all;
    {
        ListenerTable &t = listener_table();
        std::lock_guard lock(t.mu);
        for (auto &[id, ep] : t.listeners) all.push_back(ep);
        t.listeners.clear();
    }
    for (auto &ep : all) close_endpoint_sessions(*ep);
}

// Numeric or named address; a passive wildcard of the family when host is
// null. 0, MESK_ERR_SOCKET.
int32_t resolve(const char *host, uint16_t port, bool numeric, PeerAddr *out) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = AI_NUMERICSERV | (numeric ? AI_NUMERICHOST : 0);
    // The longest port, 65535, takes five digits and the terminator, six of the eight bytes.
    char service[8];
    std::snprintf(service, sizeof service, "%u", unsigned{port});
    addrinfo *res = nullptr;
    if (getaddrinfo(host, service, &hints, &res) != 0 || !res) return MESK_ERR_SOCKET;
    // Only the first address found is used; a name with several addresses is not tried further.
    std::memcpy(&out->addr, res->ai_addr, res->ai_addrlen);
    out->len = res->ai_addrlen;
    freeaddrinfo(res);
    return 0;
}

// The wildcard address of the family of `peer`, port 0.
PeerAddr wildcard_like(const PeerAddr &peer) {
    PeerAddr any;
    // The client's socket must be of the server's family to be able to send to it, hence a
    // wildcard chosen by the peer and not a fixed one.
    if (peer.addr.ss_family == AF_INET6) {
        auto &in6 = reinterpret_cast<sockaddr_in6 &>(any.addr);
        in6.sin6_family = AF_INET6;
        in6.sin6_addr = in6addr_any;
        any.len = sizeof in6;
    } else {
        auto &in4 = reinterpret_cast<sockaddr_in &>(any.addr);
        in4.sin_family = AF_INET;
        in4.sin_addr.s_addr = htonl(INADDR_ANY);
        any.len = sizeof in4;
    }
    return any;
}

// The HELLO to send now (a protected one takes the listener's cookie once
// it has come); endpoint mutex held.
size_t current_hello(UdpEndpoint &ep, char *out) {
    // Each repeat carries the same nonce. The listener keys its by_hello map on address and nonce,
    // so repeats find the session already opened instead of opening another.
    if (!ep.secure) return wire_put_handshake(out, WireKind::Hello, Handshake{udp_local_version(), ep.connect_nonce, 0});
    std::memcpy(out, ep.secure->hello, kSecureHelloSize);
    return kSecureHelloSize;
}

// Sends HELLO until the WELCOME has come or the deadline has passed.
bool await_welcome(UdpEndpoint &ep, std::chrono::steady_clock::time_point deadline) {
    static_assert(kSecureHelloSize >= kHelloSize);
    char hello[kSecureHelloSize];
    std::unique_lock lock(ep.mu);
    if (ep.secure) protect_client_start(ep);
    // The flag is tested before the deadline, so a WELCOME that came during the last wait still
    // counts. With a timeout of 0 the deadline has already passed and no HELLO is sent.
    while (!ep.welcomed) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return false;
        endpoint_send(ep, ep.server, hello, current_hello(ep, hello));
        // Waiting releases ep.mu, which the receive thread needs to take the WELCOME. The shorter
        // of the two times bounds the wait: with a timeout of 120 ms, HELLOs leave at about 0, 50
        // and 100 ms, and the last wait is about 20 ms.
        ep.cv.wait_until(lock, std::min(deadline, now + kHelloRepeat), [&] { return ep.welcomed; });
    }
    return true;
}

// Waits for a HELLO's session; false at the deadline or when the listener closes.
bool await_backlog(UdpEndpoint &ep, std::unique_lock<std::mutex> &lock, uint32_t timeout_ms) {
    // The predicate is tested before sleeping, so a timeout of 0 polls the backlog. The lock is
    // held again on return, whatever the result.
    return ep.cv.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                          [&] { return ep.closed || !ep.backlog.empty(); }) &&
           !ep.closed;
}

// Each counter is loaded by itself while the endpoint goes on counting, so the numbers need not
// all belong to one moment.
void count_into(const UdpDropCounters &c, MeskUdpDrops *out) {
    out->stray = c.stray.load();
    out->spoofed = c.spoofed.load();
    out->truncated = c.truncated.load();
    out->oversized = c.oversized.load();
    out->malformed = c.malformed.load();
    out->refused = c.refused.load();
    out->send_errors = c.send_errors.load();
    out->unauthenticated = c.unauthenticated.load();
    out->replayed = c.replayed.load();
    out->stale = c.stale.load();
    out->cookies_sent = c.cookies_sent.load();
    out->rate_limited = c.rate_limited.load();
    out->wrong_mode = c.wrong_mode.load();
}

void count_into(const UdpBatchCounters &c, MeskUdpBatches *out) {
    out->send_batches = c.send_batches.load();
    out->send_calls = c.send_calls.load();
    out->sent = c.sent.load();
    out->segmented = c.segmented.load();
    out->send_lost = c.send_lost.load();
    out->flush_wakes = c.flush_wakes.load();
    out->recv_batches = c.recv_batches.load();
    out->received = c.received.load();
}

// The socket of a UDP session; null with *rc set otherwise.
UdpEndpoint *session_endpoint(int32_t sid, SessionRef &ref, int32_t *rc) {
    // The returned pointer is borrowed from the session's link; the caller's ref keeps that link,
    // and must outlive the use of the pointer.
    ref = registry_find(sid);
    *rc = !ref ? MESK_ERR_UNKNOWN_SESSION : ref.link->backend != Backend::Udp ? MESK_ERR_BAD_ARG : 0;
    return *rc == 0 ? udp_state(*ref.link).ep.get() : nullptr;
}

} // namespace

extern "C" {

// Passes no settings, which endpoint_configure answers with MESK_ERR_NO_KEY: a listener needs
// Mesk_Udp_Listen_Ex and an explicit choice of protection.
MESK_API int32_t Mesk_Udp_Listen(const char *bind_addr, uint16_t port, int32_t *listener) {
    return Mesk_Udp_Listen_Ex(bind_addr, port, nullptr, listener);
}

MESK_API int32_t Mesk_Udp_Listen_Ex(const char *bind_addr, uint16_t port, const MeskUdpSettings *settings,
                                    int32_t *listener) {
    if (!listener) return MESK_ERR_BAD_ARG;
    PeerAddr bind_to;
    // A null address means loopback, not every interface, and names are refused because the lookup
    // is numeric. Port 0 leaves the choice to the system; Mesk_Udp_Listener_Port tells the result.
    if (int32_t rc = resolve(bind_addr ? bind_addr : "127.0.0.1", port, true, &bind_to); rc < 0) return rc;
    std::shared_ptr<UdpEndpoint> ep;
    if (int32_t rc = endpoint_open(bind_to, true, settings, &ep); rc < 0) return rc;
    if (!ep->secure) udp_warn_unprotected("listener on", bind_to);
    // Registers the exit hook once per process, at the first endpoint that opens; the static's
    // initialization also settles a race between two first callers.
    static bool hooked = [] {
        registry_on_exit(close_all_listeners);
        return true;
    }();
    (void)hooked;
    ListenerTable &t = listener_table();
    std::lock_guard lock(t.mu);
    // Tested before the increment, so next_id cannot overflow; the last id given out is
    // 2147483646.
    if (t.next_id == INT32_MAX) {
        // Dropping ep would not be enough: the running receive thread owns a reference of its own
        // and has to be stopped.
        endpoint_stop(*ep);
        return MESK_ERR_NO_RESOURCES;
    }
    *listener = t.next_id++;
    t.listeners[*listener] = ep;
    return 0;
}

MESK_API int32_t Mesk_Udp_Listener_Port(int32_t listener) {
    std::shared_ptr<UdpEndpoint> ep = find_listener(listener);
    return ep ? ep->port : MESK_ERR_UNKNOWN_LISTENER;
}

MESK_API int32_t Mesk_Udp_Accept(int32_t listener, uint32_t timeout_ms, int32_t *sid) {
    if (!sid) return MESK_ERR_BAD_ARG;
    std::shared_ptr<UdpEndpoint> ep = find_listener(listener);
    if (!ep) return MESK_ERR_UNKNOWN_LISTENER;
    std::unique_lock lock(ep->mu);
    // The closed flag is read with ep->mu still held, and it tells a closed listener from a plain
    // timeout.
    if (!await_backlog(*ep, lock, timeout_ms)) return ep->closed ? MESK_ERR_UNKNOWN_LISTENER : MESK_ERR_TIMEOUT;
    *sid = ep->backlog.front();
    // Taken off under ep->mu, so each session goes to one caller even though notify_all wakes
    // every waiter; the others wait on.
    ep->backlog.pop_front();
    return 0;
}

MESK_API int32_t Mesk_Udp_Connect(const char *host, uint16_t port, uint32_t timeout_ms, int32_t *sid) {
    return Mesk_Udp_Connect_Ex(host, port, timeout_ms, nullptr, sid);
}

MESK_API int32_t Mesk_Udp_Connect_Ex(const char *host, uint16_t port, uint32_t timeout_ms,
                                     const MeskUdpSettings *settings, int32_t *sid) {
    if (!host || !sid || port == 0) return MESK_ERR_BAD_ARG;
    // Fixed before the name lookup, so the lookup uses up part of the time: 300 ms of 1000 leave
    // 700 for the HELLOs. The lookup itself is not cut short.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    PeerAddr server;
    if (int32_t rc = resolve(host, port, false, &server); rc < 0) return rc;
    std::shared_ptr<UdpEndpoint> ep;
    if (int32_t rc = endpoint_open(wildcard_like(server), false, settings, &ep); rc < 0) return rc;
    // The token is 0 for now; udp_client_welcomed stores the real one when the listener has
    // answered.
    std::shared_ptr<Link> link = udp_new_link(ep, server, 0, true);
    if (link && ep->secure) {
        udp_state(*link).secure.reset(new (std::nothrow) SecureSession);
        if (!udp_state(*link).secure) link.reset();
    }
    // Covers both a link that could not be made and one dropped for want of its SecureSession. The
    // endpoint's thread already runs, so it is stopped here.
    if (!link) {
        endpoint_stop(*ep);
        return MESK_ERR_NO_RESOURCES;
    }
    if (!ep->secure) udp_warn_unprotected("session with", server);
    {
        // The receive thread is already running and reads these fields under ep->mu. They must be
        // in place before the first HELLO, or on_welcome would count the answer as stray.
        std::lock_guard lock(ep->mu);
        ep->server = server;
        ep->connect_nonce = udp_random64();
        ep->connecting = link;
    }
    const bool welcomed = await_welcome(*ep, deadline);
    {
        // The endpoint and the link refer to each other until here.
        std::lock_guard lock(ep->mu);
        // With connecting empty, on_welcome changes nothing for a matching WELCOME that comes
        // later.
        ep->connecting.reset();
    }
    if (!welcomed) {
        endpoint_stop(*ep);
        return MESK_ERR_TIMEOUT;
    }

    if (int32_t rc = udp_open_link(link); rc < 0) {
        {
            std::lock_guard lock(ep->mu);
            // The WELCOME has put the link into by_token, and the link holds the endpoint.
            // Clearing the map breaks that cycle so that both can be freed.
            ep->by_token.clear();
        }
        endpoint_stop(*ep);
        return rc;
    }
    *sid = link->sessions[0].sid;
    return 0;
}

MESK_API int32_t Mesk_Udp_Close_Listener(int32_t listener) {
    std::shared_ptr<UdpEndpoint> ep;
    {
        ListenerTable &t = listener_table();
        std::lock_guard lock(t.mu);
        auto it = t.listeners.find(listener);
        if (it == t.listeners.end()) return MESK_ERR_UNKNOWN_LISTENER;
        ep = it->second;
        // Removed before the sessions end, so a second close of the same id gets
        // MESK_ERR_UNKNOWN_LISTENER, and the slow part runs without the table lock.
        t.listeners.erase(it);
    }
    close_endpoint_sessions(*ep);
    return 0;
}

MESK_API int32_t Mesk_Session_Close(int32_t sid) {
    SessionRef ref = registry_find(sid);
    if (!ref) return MESK_ERR_UNKNOWN_SESSION;
    if (ref.link->backend != Backend::Udp) return MESK_ERR_BAD_ARG;
    return link_end(ref.link);
}

MESK_API int32_t Mesk_Udp_Set_Liveness(uint32_t silent_ms) { return udp_set_liveness(silent_ms); }

MESK_API int32_t Mesk_Udp_Make_Key(uint8_t key[MESK_UDP_KEY_BYTES]) {
    if (!key) return MESK_ERR_BAD_ARG;
    return os_random(key, MESK_UDP_KEY_BYTES) ? 0 : MESK_ERR_NO_RESOURCES;
}

MESK_API int32_t Mesk_Udp_Protection_Available(void) { return protect_available() ? 1 : 0; }

MESK_API int32_t Mesk_Udp_Set_Protocol_Version(uint8_t version) {
    udp_set_local_version(version);
    return 0;
}

MESK_API int32_t Mesk_Udp_Listener_Drops(int32_t listener, MeskUdpDrops *out) {
    if (!out) return MESK_ERR_BAD_ARG;
    std::shared_ptr<UdpEndpoint> ep = find_listener(listener);
    if (!ep) return MESK_ERR_UNKNOWN_LISTENER;
    count_into(ep->drops, out);
    return 0;
}

// The counters belong to the endpoint. A connected session has one to itself, but an accepted
// session shares its listener's, so the numbers then cover all sessions of that listener.
MESK_API int32_t Mesk_Udp_Session_Drops(int32_t sid, MeskUdpDrops *out) {
    if (!out) return MESK_ERR_BAD_ARG;
    SessionRef ref;
    int32_t rc = 0;
    if (UdpEndpoint *ep = session_endpoint(sid, ref, &rc)) count_into(ep->drops, out);
    return rc;
}

MESK_API int32_t Mesk_Udp_Listener_Batches(int32_t listener, MeskUdpBatches *out) {
    if (!out) return MESK_ERR_BAD_ARG;
    std::shared_ptr<UdpEndpoint> ep = find_listener(listener);
    if (!ep) return MESK_ERR_UNKNOWN_LISTENER;
    count_into(ep->batches, out);
    return 0;
}

MESK_API int32_t Mesk_Udp_Session_Batches(int32_t sid, MeskUdpBatches *out) {
    if (!out) return MESK_ERR_BAD_ARG;
    SessionRef ref;
    int32_t rc = 0;
    if (UdpEndpoint *ep = session_endpoint(sid, ref, &rc)) count_into(ep->batches, out);
    return rc;
}

MESK_API int32_t Mesk_Udp_Fail_Next_Send(int32_t sid, uint32_t pass) {
    SessionRef ref;
    int32_t rc = 0;
    // Set on the endpoint's send queue, which accepted sessions of one listener share, so it is
    // not tied to the datagrams of sid alone.
    if (UdpEndpoint *ep = session_endpoint(sid, ref, &rc)) ep->sendq.fail_after.store(pass);
    return rc;
}

} // extern "C"
