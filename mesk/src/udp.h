// The UDP backend: sockets ("endpoints") with a receive thread each, and UDP
// sessions built on the shared link machinery.
//
// An endpoint is a listener's socket (many sessions, found by token) or a
// client session's own socket (one session, connected to the listener once
// it has answered). Its receive thread takes datagrams in batches of up to
// kRecvBatch, checks each (size, token, peer address, kind) and hands
// accepted data to the session's callbacks itself, in arrival order, under
// the SessionLock; each channel that got data has its idle callback run
// once the batch has been handled. Outbound datagrams go through the
// endpoint's send queue (udp_send_queue.h), which the receive thread also
// flushes (a protected endpoint's send thread instead, which seals them);
// an impaired session first queues them on its outbound lane and its pump
// passes them on when due.
//
// Locks: endpoint mutex -> registry mutex, endpoint mutex -> pump mutex;
// SessionLock -> send queue mutexes (a callback writes), pump mutex -> send
// queue mutexes (an impaired writer flushes). No thread takes the endpoint
// mutex while it holds a pump mutex or the SessionLock, nor anything while
// it holds a send queue mutex. The send thread's mutex is taken last of
// all (a poke), with nothing taken under it.
#ifndef MESK_UDP_H
#define MESK_UDP_H

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "link.h"
#include "net.h"
#include "udp_send_queue.h"
#include "udp_send_thread.h"
#include "udp_wire.h"

namespace mesk {

struct PeerAddr {
    sockaddr_storage addr{};
    socklen_t len = 0;
};

bool peer_equal(const PeerAddr &a, const sockaddr_storage &b, socklen_t b_len);

struct UdpDropCounters {
    std::atomic<uint64_t> stray{0}, spoofed{0}, truncated{0}, oversized{0}, malformed{0}, refused{0},
        send_errors{0}, unauthenticated{0}, replayed{0}, stale{0}, cookies_sent{0}, rate_limited{0},
        wrong_mode{0};
};

// Protection state (udp_protect.h); null for an unprotected endpoint or session.
struct SecureEndpoint;
struct SecureSession;

constexpr uint32_t kUdpDefaultSessionsPerSource = 32;
constexpr uint32_t kUdpDefaultHandshakesPerSec = 500;
constexpr uint32_t kUdpDefaultHandshakesPerSource = 50;
constexpr uint32_t kUdpDefaultCookiesPerSec = 20000;

// Buffers one receive call fills at most: datagrams, or coalesced runs of
// them on a socket that coalesces.
constexpr uint32_t kRecvBatch = MESK_UDP_RECV_BATCH;
constexpr uint32_t kRecvCoalescedBatch = 16;

struct UdpEndpoint : std::enable_shared_from_this<UdpEndpoint> {
    NetSocket socket;
    bool is_listener = false;
    uint16_t port = 0;
    PeerAddr local; // the bound address and port (what the capture tap shows)
    uint32_t max_sessions = MESK_UDP_MAX_SESSIONS;
    uint32_t max_sessions_per_source = kUdpDefaultSessionsPerSource;
    std::shared_ptr<SecureEndpoint> secure; // set before the receive thread starts
    OsThread thread;
    bool thread_started = false;
    std::atomic<bool> stop{false};
    std::atomic<bool> connected{false}; // sends go to the connected peer
    UdpDropCounters drops;
    UdpBatchCounters batches;
    UdpSendQueue sendq;
    UdpSendThread sender; // protected: seals and sends the writers' batches

    std::mutex mu; // guards everything below
    std::condition_variable cv; // a session waits for Accept, or a WELCOME came
    std::unordered_map<uint64_t, std::shared_ptr<Link>> by_token;
    bool closed = false;
    // Listener: token of each (peer address, nonce) that said HELLO, and the
    // sessions not yet accepted.
    std::unordered_map<std::string, uint64_t> by_hello;
    std::deque<int32_t> backlog;
    // Client: the session waiting for its WELCOME.
    std::shared_ptr<Link> connecting;
    uint64_t connect_nonce = 0;
    PeerAddr server;
    bool welcomed = false;

    UdpEndpoint() = default;
    UdpEndpoint(const UdpEndpoint &) = delete;
    UdpEndpoint &operator=(const UdpEndpoint &) = delete;
    ~UdpEndpoint();
};

struct UdpSessionState {
    std::shared_ptr<UdpEndpoint> ep;
    PeerAddr peer;
    std::atomic<uint64_t> token{0};
    std::atomic<uint64_t> last_heard_us{0};
    std::atomic<uint64_t> last_sent_us{0};
    std::atomic<bool> peer_gone{false}; // the peer sent CLOSE
    std::atomic<bool> peer_takes_bundles{false}; // its KEEPALIVE said so (written by the receive thread)
    bool owns_endpoint = false;         // a client session: its socket ends with it
    std::string hello_key;              // listener side: key in by_hello
    uint64_t hello_nonce = 0;           // listener side: the client's nonce
    std::shared_ptr<SecureSession> secure; // set before the session is reachable
    std::weak_ptr<Link> self;              // the link of this state: what a queued control datagram keeps
};

UdpSessionState &udp_state(Link &link);

// Random 64-bit value from the kernel, never 0.
uint64_t udp_random64();
// Liveness and the handshake version of this process.
uint64_t udp_liveness_us();
uint8_t udp_local_version();
// MESK_ERR_BAD_ARG outside 10 ms .. 1 hour.
int32_t udp_set_liveness(uint32_t silent_ms);
void udp_set_local_version(uint8_t version);

// A socket bound to `bind` with the large buffers and the settings (limits,
// protection), and its receive thread. 0, MESK_ERR_NO_KEY,
// MESK_ERR_UNSUPPORTED, MESK_ERR_SOCKET or MESK_ERR_NO_RESOURCES.
int32_t endpoint_open(const PeerAddr &bind, bool is_listener, const MeskUdpSettings *settings,
                      std::shared_ptr<UdpEndpoint> *out);
// Ends the receive thread (not callable from it).
void endpoint_stop(UdpEndpoint &ep);
// Sends one datagram now, after what is queued (a refusal is counted). The
// capture tap is shown `plain`, the datagram before it was sealed, or the
// datagram itself when that is empty.
void endpoint_send(UdpEndpoint &ep, const PeerAddr &to, const char *bytes, size_t size,
                   std::span<const char> plain = {});
// The same without the flush: it leaves with the next one (the receive
// thread's at the end of its batch).
void endpoint_queue(UdpEndpoint &ep, const PeerAddr &to, const char *bytes, size_t size,
                    std::span<const char> plain = {});
// The send queue's next slot, with its mutex held in `lock` (taken here
// unless the caller holds it; flushing first when the queue is full). The caller fills bytes and size_bytes, then commits.
SendSlot *endpoint_reserve(UdpEndpoint &ep, std::unique_lock<std::mutex> &lock);
// Queues the reserved slot for `link`'s peer and releases the lock; it
// leaves as the queue's rules say, or at the caller's endpoint_flush.
enum class SendWhen { ByRules, AtBatchEnd };
// `keep` holds the link until the datagram has left (empty when the caller
// flushes before it lets the link go).
void endpoint_commit(UdpEndpoint &ep, std::unique_lock<std::mutex> &lock, SendSlot *slot, Link &link,
                     const std::shared_ptr<Link> &keep, SendWhen when);
// Sends what is queued now, or leaves it to the thread that will (see
// udp_send_queue.h); `sealing`: the send thread's pool for the cipher.
void endpoint_flush(UdpEndpoint &ep, OpenPool *sealing = nullptr);
// Connects a client's socket to its listener (on its receive thread, which
// alone reads the socket).
void endpoint_connect(UdpEndpoint &ep, const PeerAddr &to);

// Keys of the endpoint's tables: address and port; those and a HELLO's
// nonce; the address alone (what the per-source limits count).
std::string udp_addr_key(const sockaddr_storage &a);
std::string udp_hello_key(const sockaddr_storage &a, uint64_t nonce);
std::string udp_source_key(const sockaddr_storage &a);
// Endpoint mutex held: a token no session of the endpoint has.
uint64_t udp_new_token(UdpEndpoint &ep);
// Endpoint mutex held: no room for another session (from `from`).
bool udp_listener_full(UdpEndpoint &ep, const PeerAddr &from);
// Endpoint mutex held: a listener session for an answered HELLO, registered
// and waiting for Accept; returns its token, 0 when it could not open.
uint64_t udp_open_listener_session(UdpEndpoint &ep, const PeerAddr &from, uint64_t token, uint8_t version,
                                   const std::string &hello_key, const std::shared_ptr<SecureSession> &secure);
// Endpoint mutex held, receive thread: the client's session has its token
// from the listener at `from`; Connect goes on.
void udp_client_welcomed(UdpEndpoint &ep, uint64_t token, uint8_t version, const PeerAddr &from);
// One line on stderr: this end talks without protection.
void udp_warn_unprotected(const char *what, const PeerAddr &peer);

// A UDP session link for `peer` over `ep`, not yet registered.
std::shared_ptr<Link> udp_new_link(const std::shared_ptr<UdpEndpoint> &ep, const PeerAddr &peer, uint64_t token,
                                   bool owns_endpoint);
// Registers the session and starts its pump. 0, or the code of the failure
// (the link is then ended).
int32_t udp_open_link(const std::shared_ptr<Link> &link);
// Accepted data for the session's callbacks, on the receive thread with
// the SessionLock held; the channel's idle callback is left to the end of
// the batch.
void udp_deliver_inbound(Link &link, uint8_t channel, char *payload, uint16_t size);
// Accepted data that found the endpoint stopping: counted, not delivered.
void udp_drop_inbound(Link &link);
// The idle callbacks of `channels` (bit c = channel c) after a batch.
void udp_after_inbound(Link &link, uint32_t channels);
// Sends a control datagram (KEEPALIVE, CLOSE) to the peer; `channel`: a
// KEEPALIVE's feature bits.
void udp_send_control(Link &link, WireKind kind, uint8_t channel = 0);

} // namespace mesk

#endif
