// The UDP backend's side of protection: the keyed state of an endpoint and
// of a session, and the few calls the endpoint and session code make into
// it. udp_protect.cpp implements them on the protection layer; a Windows
// build made without libsodium links udp_protect_none.cpp instead, which
// takes unprotected settings only and refuses keys.
//
// Threads: a listener's cookie jar and limits belong to its receive thread;
// the nonces of ended sessions and a client's handshake are guarded by the
// endpoint mutex; a session's SealSender by its own mutex (the flushes that seal its datagrams) and its
// SealReceiver by the receive thread.
#ifndef MESK_UDP_PROTECT_H
#define MESK_UDP_PROTECT_H

#include <span>
#include <string>
#include <unordered_set>

#include "secure_limits.h"
#include "secure_seal.h"
#include "secure_wire.h"
#include "udp.h"
#include "udp_protect_pool.h"

namespace mesk {

struct SecureEndpoint {
    uint8_t psk[kNoiseKeyBytes] = {};
    uint64_t rekey_after_us = 0;
    uint32_t max_sessions_per_source = 0;
    // Listener, receive thread:
    CookieJar cookies;
    HandshakeLimits limits;
    HandshakeLimits cookie_budget; // COOKIE answers per second, in total
    // Listener, under the endpoint mutex: nonces whose sessions have ended,
    // kept while their cookies may still be valid (this generation and the
    // one before), so that a replayed HELLO opens nothing.
    std::unordered_set<uint64_t> ended_nonces[2];
    uint64_t ended_generation = 0;
    // Listener, receive thread: while the cookie budget is spent, the system
    // drops cookieless HELLOs itself (they would go unanswered anyway)
    // until the budget's second is over; what it dropped meanwhile is
    // counted then.
    bool system_drops_hellos = false;
    bool system_drops_refused = false; // the system has no such filter: not asked again
    uint64_t system_drops_until_us = 0;
    uint32_t system_dropped_before = 0;
    // Client, under the endpoint mutex: the handshake and the HELLO it repeats.
    NoiseHandshake hs;
    char hello[kSecureHelloSize] = {};
    // Receive thread (and its helper): the batch's datagrams opening.
    OpenPool opening;
};

struct SecureSession {
    SealSender tx;
    SealReceiver rx;                       // receive thread
    bool confirmed = false;                // receive thread: a sealed datagram has opened
    char welcome[kSecureWelcomeSize] = {}; // listener: the answer to a repeated HELLO
};

// Whether this build protects sessions.
bool protect_available();
// Protects a new endpoint with the settings' key. 0, MESK_ERR_UNSUPPORTED.
int32_t protect_setup(UdpEndpoint &ep, const MeskUdpSettings &settings);
// Receive thread: a handshake datagram (token 0) at a protected endpoint.
void protect_on_handshake(UdpEndpoint &ep, WireKind kind, std::span<const char> d, const PeerAddr &from);
// Receive thread: handles a datagram with token 0 that needs no state (a
// listener's HELLO without a valid cookie: answered with a COOKIE that
// leaves with the batch, or dropped) and returns true; false for the rest,
// which go to protect_on_handshake.
bool protect_stateless_hello(UdpEndpoint &ep, WireKind kind, std::span<const char> d, const PeerAddr &from);
// Receive thread, each round: lets the system take cookieless HELLOs
// again once the cookie budget's second is over. Returns how long the
// thread may sleep before it must look again (-1: as long as it likes).
int protect_receive_tick(UdpEndpoint &ep);
// Client, endpoint mutex held: starts the handshake with the connect nonce
// and writes the HELLO to send (kSecureHelloSize bytes).
void protect_client_start(UdpEndpoint &ep);
// Receive thread, a protected endpoint's batch: begin, then each sealed
// datagram of a session in arrival order (`link` is the session its token
// and address name), then publish; the datagrams then open on two threads
// as protect_open takes them. End before the buffers are used again.
void protect_batch_begin(UdpEndpoint &ep);
void protect_batch_add(UdpEndpoint &ep, Link &link, std::span<char> d);
void protect_batch_publish(UdpEndpoint &ep);
void protect_batch_end(UdpEndpoint &ep);
// Whether protect_open of d would wait for the helper now (the receive
// thread has other work to do first).
bool protect_open_busy(UdpEndpoint &ep, const char *d);
// The receive thread ends: so does its helper.
void protect_receive_end(UdpEndpoint &ep);
// Receive thread: opens a sealed datagram of a protected session in place:
// *plain is then the plain datagram (header and body) inside d, where the
// header moved up to the body. False when dropped (counted).
bool protect_open(UdpEndpoint &ep, Link &link, std::span<char> d, std::span<char> *plain);
// Endpoint mutex held: a listener's session has ended.
void protect_session_ended(UdpEndpoint &ep, const UdpSessionState &st);

} // namespace mesk

#endif
