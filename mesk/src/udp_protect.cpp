// Protected handshakes and sessions of the UDP backend, on the protection
// layer (secure_*.h). The listener's order of checks for a HELLO: its size,
// kind and magic; its cookie (else a COOKIE, nothing kept); a repeat of a
// HELLO that has a session; the nonce of an ended session; the handshake
// rates; the first Noise message (the pre-shared key); the session limits.
// Only then does it keep a session and answer with its WELCOME.
//
// Once the cookie budget of the second is spent, HELLOs without a cookie
// (a flood's) are dropped in the system until the second is over: below
// the socket, so that they neither take the receive thread's time nor
// crowd out the sessions' datagrams; nothing else changes, since such a
// HELLO would have gone unanswered anyway.
#include "udp_protect.h"

#include <sodium.h>

#include <cstring>

namespace mesk {
namespace {

void count(std::atomic<uint64_t> &counter) { counter.fetch_add(1, std::memory_order_relaxed); }

std::span<const uint8_t> prologue_of(uint64_t nonce, uint8_t buf[kSecurePrologueBytes]) {
    secure_prologue(nonce, buf);
    return {buf, kSecurePrologueBytes};
}

// The HELLO a flood sends, and a client first: its size, token 0, kind,
// magic, version and an all-zero cookie (the nonce and the first message
// differ from one to the next).
struct CookielessHello {
    static constexpr size_t kNonceAt = kWireHeader + 4 + 1;
    static constexpr size_t kMatched = kNonceAt + 8 + kCookieBytes;
    uint8_t bytes[kSecureHelloSize] = {};
    uint8_t mask[kMatched] = {};
    CookielessHello() {
        const uint8_t no_cookie[kCookieBytes] = {};
        secure_put_hello(reinterpret_cast<char *>(bytes), 0, no_cookie);
        std::memset(mask, 0xFF, sizeof mask);
        std::memset(mask + kNonceAt, 0, 8);
    }
};

void system_drops_cookieless_hellos(UdpEndpoint &ep) {
    static const CookielessHello hello;
    static const NetDropRule rule{kSecureHelloSize, hello.bytes, hello.mask};
    SecureEndpoint &sec = *ep.secure;
    if (sec.system_drops_hellos || sec.system_drops_refused) return;
    const uint32_t before = net_dropped(ep.socket);
    if (!net_set_drop_rule(ep.socket, &rule)) {
        sec.system_drops_refused = true;
        return;
    }
    sec.system_drops_hellos = true;
    sec.system_drops_until_us = limits_window_end_us(sec.cookie_budget);
    sec.system_dropped_before = before;
}

void send_cookie(UdpEndpoint &ep, const SecureHello &hello, const PeerAddr &from, uint64_t now) {
    if (!limits_admit(ep.secure->cookie_budget, {}, now)) {
        count(ep.drops.rate_limited);
        return system_drops_cookieless_hellos(ep);
    }
    char out[kCookieReplySize];
    uint8_t cookie[kCookieBytes];
    cookie_make(ep.secure->cookies, udp_addr_key(from.addr), hello.nonce, cookie);
    secure_put_cookie(out, hello.nonce, cookie);
    count(ep.drops.cookies_sent);
    endpoint_queue(ep, from, out, sizeof out);
}

// Receive thread: a HELLO that parses and carries a valid cookie into *out;
// the others are answered (a COOKIE) or counted here.
bool hello_with_cookie(UdpEndpoint &ep, std::span<const char> d, const PeerAddr &from, SecureHello *out,
                       uint64_t *now) {
    SecureEndpoint &sec = *ep.secure;
    if (!secure_get_hello(d, out)) {
        count(ep.drops.malformed);
        return false;
    }
    *now = now_us();
    cookie_rotate(sec.cookies, *now);
    if (cookie_check(sec.cookies, udp_addr_key(from.addr), out->nonce, out->cookie)) return true;
    send_cookie(ep, *out, from, *now);
    return false;
}

// Receive thread, endpoint mutex held: forgets the ended nonces whose
// cookies have expired (those of two rotations ago).
void age_ended_nonces(SecureEndpoint &sec) {
    while (sec.ended_generation < sec.cookies.generation) {
        ++sec.ended_generation;
        sec.ended_nonces[sec.ended_generation % 2].clear();
    }
}

// Endpoint mutex held: a HELLO that was answered before. True when it was
// handled (answered again, or dropped as a replay).
bool on_known_hello(UdpEndpoint &ep, const std::string &key, uint64_t nonce, const PeerAddr &from) {
    SecureEndpoint &sec = *ep.secure;
    age_ended_nonces(sec);
    if (sec.ended_nonces[0].count(nonce) || sec.ended_nonces[1].count(nonce)) {
        count(ep.drops.replayed);
        return true;
    }
    auto it = ep.by_hello.find(key);
    if (it == ep.by_hello.end()) return false;
    auto link = ep.by_token.find(it->second);
    if (link == ep.by_token.end()) return true;
    SecureSession &ss = *udp_state(*link->second).secure;
    // Once the client has sealed a datagram it has its WELCOME: a HELLO now
    // is a replay. Before, it is the client repeating itself.
    if (ss.confirmed) count(ep.drops.replayed);
    else endpoint_send(ep, from, ss.welcome, sizeof ss.welcome);
    return true;
}

// The listener's half of the handshake after the first message opened;
// endpoint mutex held. Fills ss (keys and WELCOME) and opens the session.
bool answer_hello(UdpEndpoint &ep, NoiseHandshake &hs, const SecureHello &hello, uint8_t version,
                  const PeerAddr &from, const std::string &key, const std::shared_ptr<SecureSession> &ss) {
    const uint64_t token = udp_new_token(ep);
    uint8_t payload[kWelcomePayloadBytes];
    wire_put<uint64_t>(reinterpret_cast<char *>(payload), token);
    payload[8] = udp_local_version();
    uint8_t *noise = secure_put_welcome(ss->welcome, hello.nonce);
    if (!noise_write_second(hs, payload, noise)) return false;
    NoiseSessionKeys keys;
    noise_split(hs, &keys);
    seal_sender_init(ss->tx, keys.send, ep.secure->rekey_after_us, now_us());
    seal_receiver_init(ss->rx, keys.recv);
    sodium_memzero(&keys, sizeof keys);
    return udp_open_listener_session(ep, from, token, version, key, ss) != 0;
}

void on_secure_hello(UdpEndpoint &ep, std::span<const char> d, const PeerAddr &from) {
    SecureEndpoint &sec = *ep.secure;
    SecureHello hello;
    uint64_t now = 0;
    if (!hello_with_cookie(ep, d, from, &hello, &now)) return;
    const std::string key = udp_hello_key(from.addr, hello.nonce);
    {
        std::lock_guard lock(ep.mu);
        if (ep.closed || on_known_hello(ep, key, hello.nonce, from)) return;
    }
    if (!limits_admit(sec.limits, udp_source_key(from.addr), now)) return count(ep.drops.rate_limited);
    NoiseHandshake hs;
    uint8_t prologue[kSecurePrologueBytes], version = 0;
    noise_init(hs, false, prologue_of(hello.nonce, prologue), sec.psk);
    if (!noise_read_first(hs, hello.noise, &version)) {
        noise_wipe(hs);
        return count(ep.drops.unauthenticated);
    }
    std::shared_ptr<SecureSession> ss(new (std::nothrow) SecureSession);
    bool opened = false;
    {
        std::lock_guard lock(ep.mu);
        opened = ss && !ep.closed && !udp_listener_full(ep, from) && answer_hello(ep, hs, hello, version, from, key, ss);
    }
    noise_wipe(hs);
    if (!opened) return count(ep.drops.refused);
    endpoint_send(ep, from, ss->welcome, sizeof ss->welcome);
}

// The client's check of an answer: for our connect, from the server.
bool answers_our_hello(UdpEndpoint &ep, uint64_t nonce, const PeerAddr &from) {
    return ep.connecting && nonce == ep.connect_nonce && peer_equal(ep.server, from.addr, from.len);
}

void on_cookie(UdpEndpoint &ep, std::span<const char> d, const PeerAddr &from) {
    CookieReply reply;
    if (!secure_get_cookie(d, &reply)) return count(ep.drops.malformed);
    char hello[kSecureHelloSize];
    {
        std::lock_guard lock(ep.mu);
        if (!answers_our_hello(ep, reply.nonce, from) || ep.welcomed) return count(ep.drops.stray);
        std::memcpy(ep.secure->hello + kSecureHelloSize - noise_message_bytes(kHelloPayloadBytes) - kCookieBytes,
                    reply.cookie, kCookieBytes);
        std::memcpy(hello, ep.secure->hello, sizeof hello);
    }
    endpoint_send(ep, ep.server, hello, sizeof hello);
}

// Endpoint mutex held: the WELCOME opened; the session takes its keys.
void take_welcome(UdpEndpoint &ep, NoiseHandshake &hs, const uint8_t payload[kWelcomePayloadBytes],
                  const PeerAddr &from) {
    Link &link = *ep.connecting;
    UdpSessionState &st = udp_state(link);
    NoiseSessionKeys keys;
    noise_split(hs, &keys);
    seal_sender_init(st.secure->tx, keys.send, ep.secure->rekey_after_us, now_us());
    seal_receiver_init(st.secure->rx, keys.recv);
    sodium_memzero(&keys, sizeof keys);
    const uint64_t token = wire_get<uint64_t>(reinterpret_cast<const char *>(payload));
    udp_client_welcomed(ep, token, payload[8], from);
}

void on_secure_welcome(UdpEndpoint &ep, std::span<const char> d, const PeerAddr &from) {
    SecureWelcome welcome;
    if (!secure_get_welcome(d, &welcome)) return count(ep.drops.malformed);
    std::lock_guard lock(ep.mu);
    // After Connect the session no longer waits (connecting is reset), but
    // a WELCOME for its nonce is still a replay, not a stray.
    if (ep.welcomed && welcome.nonce == ep.connect_nonce) return count(ep.drops.replayed);
    if (!answers_our_hello(ep, welcome.nonce, from)) return count(ep.drops.stray);
    // A forged WELCOME must not spoil the handshake: try it on a copy.
    NoiseHandshake hs = ep.secure->hs;
    uint8_t payload[kWelcomePayloadBytes];
    if (!noise_read_second(hs, welcome.noise, payload) || wire_get<uint64_t>(reinterpret_cast<char *>(payload)) == 0) {
        noise_wipe(hs);
        return count(ep.drops.unauthenticated);
    }
    take_welcome(ep, hs, payload, from);
    noise_wipe(ep.secure->hs);
}

} // namespace

bool protect_available() { return true; }

int32_t protect_setup(UdpEndpoint &ep, const MeskUdpSettings &settings) {
    if (!secure_init()) return MESK_ERR_UNSUPPORTED;
    std::shared_ptr<SecureEndpoint> sec(new (std::nothrow) SecureEndpoint);
    if (!sec) return MESK_ERR_NO_RESOURCES;
    std::memcpy(sec->psk, settings.key, sizeof sec->psk);
    sec->rekey_after_us = uint64_t{settings.rekey_after_ms} * 1000;
    sec->limits.total_per_sec = settings.handshakes_per_sec ? settings.handshakes_per_sec : kUdpDefaultHandshakesPerSec;
    sec->limits.per_source_per_sec =
        settings.handshakes_per_sec_per_source ? settings.handshakes_per_sec_per_source : kUdpDefaultHandshakesPerSource;
    sec->cookie_budget.total_per_sec = settings.cookies_per_sec ? settings.cookies_per_sec : kUdpDefaultCookiesPerSec;
    if (settings.cookie_rotate_ms) sec->cookies.rotate_every_us = uint64_t{settings.cookie_rotate_ms} * 1000;
    cookie_jar_init(sec->cookies, now_us());
    ep.secure = sec;
    return 0;
}

void protect_on_handshake(UdpEndpoint &ep, WireKind kind, std::span<const char> d, const PeerAddr &from) {
    if (kind == WireKind::Hello || kind == WireKind::Welcome) return count(ep.drops.wrong_mode);
    if (ep.is_listener && kind == WireKind::SecureHello) return on_secure_hello(ep, d, from);
    if (!ep.is_listener && kind == WireKind::Cookie) return on_cookie(ep, d, from);
    if (!ep.is_listener && kind == WireKind::SecureWelcome) return on_secure_welcome(ep, d, from);
    count(ep.drops.malformed);
}

bool protect_stateless_hello(UdpEndpoint &ep, WireKind kind, std::span<const char> d, const PeerAddr &from) {
    if (!ep.is_listener || kind != WireKind::SecureHello) return false;
    SecureHello hello;
    uint64_t now = 0;
    // A valid cookie is checked once more on the way that keeps state.
    return !hello_with_cookie(ep, d, from, &hello, &now);
}

int protect_receive_tick(UdpEndpoint &ep) {
    if (!ep.secure || !ep.secure->system_drops_hellos) return -1;
    SecureEndpoint &sec = *ep.secure;
    const uint64_t now = now_us();
    if (now < sec.system_drops_until_us) return static_cast<int>((sec.system_drops_until_us - now + 999) / 1000);
    if (!net_set_drop_rule(ep.socket, nullptr)) return 1; // tried again shortly
    sec.system_drops_hellos = false;
    const uint32_t dropped = net_dropped(ep.socket) - sec.system_dropped_before;
    ep.drops.rate_limited.fetch_add(dropped, std::memory_order_relaxed);
    return -1;
}

void protect_client_start(UdpEndpoint &ep) {
    SecureEndpoint &sec = *ep.secure;
    uint8_t prologue[kSecurePrologueBytes];
    noise_init(sec.hs, true, prologue_of(ep.connect_nonce, prologue), sec.psk);
    const uint8_t no_cookie[kCookieBytes] = {};
    const uint8_t version = udp_local_version();
    noise_write_first(sec.hs, {&version, 1}, secure_put_hello(sec.hello, ep.connect_nonce, no_cookie));
}

// The job's tag check and decryption, on either thread.
static bool open_job(OpenJob &job) { return seal_open_body(job.key, job.counter, {job.d, job.size}); }

void protect_batch_begin(UdpEndpoint &ep) {
    OpenPool &p = ep.secure->opening;
    p.open = open_job;
    open_pool_begin(p);
}

void protect_batch_add(UdpEndpoint &ep, Link &link, std::span<char> d) {
    uint64_t counter = 0;
    const uint8_t *key = seal_key_of(udp_state(link).secure->rx, d, &counter);
    if (!key) return; // opened the one-step way, in order
    OpenJob *job = open_pool_add(ep.secure->opening);
    if (!job) return;
    job->d = d.data();
    job->size = static_cast<uint32_t>(d.size());
    job->counter = counter;
    std::memcpy(job->key, key, sizeof job->key);
}

void protect_batch_publish(UdpEndpoint &ep) { open_pool_publish(ep.secure->opening); }

void protect_batch_end(UdpEndpoint &ep) {
    OpenPool &p = ep.secure->opening;
    open_pool_begin(p); // closed: the helper is out of the buffers
    for (OpenJob &job : p.jobs) {
        if (job.d == nullptr) break;
        sodium_memzero(job.key, sizeof job.key);
        job.d = nullptr;
    }
}

bool protect_open_busy(UdpEndpoint &ep, const char *d) { return open_pool_busy(ep.secure->opening, d); }

void protect_receive_end(UdpEndpoint &ep) {
    if (!ep.secure) return;
    protect_batch_end(ep);
    open_pool_stop(ep.secure->opening);
}

bool protect_open(UdpEndpoint &ep, Link &link, std::span<char> d, std::span<char> *plain) {
    SecureSession &ss = *udp_state(link).secure;
    size_t body = 0;
    // The body opens where it lies (the cipher works in place); the header
    // then moves over the counter, so that it is followed by the body.
    char *sealed_body = d.data() + kWireHeader + kSealCounterBytes;
    OpenJob *job = open_pool_take(ep.secure->opening, d.data());
    const OpenResult result = job ? open_datagram_opened(ss.rx, d, open_pool_finish(ep.secure->opening, *job), &body)
                                  : open_datagram(ss.rx, d, sealed_body, &body);
    switch (result) {
    case OpenResult::Ok:
        std::memmove(d.data() + kSealCounterBytes, d.data(), kWireHeader);
        *plain = d.subspan(kSealCounterBytes, kWireHeader + body);
        ss.confirmed = true;
        return true;
    case OpenResult::Malformed: count(ep.drops.truncated); return false;
    case OpenResult::Unauthenticated: count(ep.drops.unauthenticated); return false;
    case OpenResult::Replayed: count(ep.drops.replayed); return false;
    case OpenResult::Stale: count(ep.drops.stale); return false;
    }
    return false;
}

// One whose counters are spent sends its bare header, which the peer drops.
void send_slot_seal(SendSlot &slot, uint64_t now_us) {
    const size_t sealed = seal_datagram_in_place(*slot.seal, slot.bytes, slot.size_bytes - kWireHeader, now_us);
    slot.size_bytes = static_cast<uint16_t>(sealed ? sealed : kWireHeader);
    slot.seal = nullptr;
}

bool send_slot_number(SendSlot &slot, uint64_t now_us, OpenJob &job) {
    const bool numbered = seal_number(*slot.seal, slot.bytes, now_us, &job.counter, job.key);
    if (!numbered) slot.size_bytes = kWireHeader; // spent: the bare header
    slot.seal = nullptr;
    return numbered;
}

bool send_job_seal(OpenJob &job) { return seal_numbered_in_place(job.key, job.counter, job.d, job.size) != 0; }

void send_job_wipe(OpenJob &job) { sodium_memzero(job.key, sizeof job.key); }

void protect_session_ended(UdpEndpoint &ep, const UdpSessionState &st) {
    if (!ep.secure || !ep.is_listener || st.hello_key.empty()) return;
    SecureEndpoint &sec = *ep.secure;
    sec.ended_nonces[sec.ended_generation % 2].insert(st.hello_nonce);
}

} // namespace mesk
