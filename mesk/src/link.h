// A link is what one delivery thread (its pump) serves: an in-process pair
// (two sessions, one lane per direction) or one UDP session (one session, an
// outbound and an inbound lane). Both backends share the session record, the
// registry, the pump and the delivery of datagrams to callbacks, so the
// callback and lock guarantees are the same for both: every callback runs
// under the SessionLock, so no two callbacks of a link run at once. A pair's
// callbacks run on its pump; a UDP session's data and idle callbacks run on
// its endpoint's receive thread, its break notices on its pump.
//
// Locks, always taken in this order and never the other way round:
//   SessionLock -> registry mutex, SessionLock -> pump mutex.
// The pump never takes the SessionLock while it holds its mutex.
//
// Ownership per field:
//   Session::rcv_cb, idle_cb        SessionLock (set by the registration calls,
//                                   read by the pump around each callback)
//   Session::break_notice_due       pump mutex
//   Session::state, channels_on,
//   remote_version                  atomics, written by any thread
//   Lane (all but its counters)     pump mutex
//   Pump::stop                      atomic; set under the pump mutex
#ifndef MESK_LINK_H
#define MESK_LINK_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>

#include "lane.h"
#include "mesk_standin.h"
#include "os.h"

namespace mesk {

enum class Backend : uint32_t { Pair = MESK_BACKEND_PAIR, Udp = MESK_BACKEND_UDP };

struct Link;

struct Session {
    int32_t sid = 0;
    Link *link = nullptr;
    Lane *out = nullptr; // datagrams this session sends
    Lane *in = nullptr;  // datagrams delivered to this session
    std::atomic<int32_t> state{MESK_STATE_OPEN};
    std::atomic<uint8_t> remote_version{MESK_DEFAULT_PROTOCOL_VERSION};
    std::atomic<uint32_t> channels_on{0xFFFFFFFFu};
    MeskRecvCallback rcv_cb[MESK_CHANNELS] = {};
    MeskIdleCallback idle_cb[MESK_CHANNELS] = {};
    bool break_notice_due = false;
};

// What the pump does with a datagram popped from lane `index`; `last` is
// set when no later datagram of its batch has its channel. Runs on the pump
// thread without the pump mutex.
using LaneSink = void (*)(Link &link, int index, Datagram &d, bool last);
// The same for a run of `count` datagrams of one batch at once (last[i]
// belongs to d[i]); a lane that has one uses it instead of its sink.
using LaneRunSink = void (*)(Link &link, int index, Datagram *const *d, const bool *last, uint32_t count);
// What the pump does once a batch from lane `index` has been through the
// sink; runs on the pump thread without the pump mutex.
using LaneBatchEnd = void (*)(Link &link, int index);
// Periodic work of a backend (keep-alive, liveness); runs on the pump thread
// with the pump mutex held and returns when it wants to run next.
using LinkTick = uint64_t (*)(Link &link, uint64_t now_us);
// Backend teardown, after the pump has ended; runs without locks.
using LinkTeardown = void (*)(Link &link);
// Tells the peer that this end broke; runs without locks.
using LinkTellBroken = void (*)(Link &link);
struct SessionRef;
// Sends one datagram of 20..1300 bytes: its size, 0 (not sent, try later) or
// a negative MESK_ERR_* code.
using LinkWrite = int32_t (*)(const SessionRef &ref, uint8_t channel, std::span<const char> bytes);

struct Pump {
    std::mutex mu;
    std::condition_variable cv;
    std::atomic<bool> stop{false};
    bool sleeping = false;
    std::atomic<uint32_t> events{0}; // bumped under mu by every wake, so a spinning pump sees it
    uint32_t spin_rest = 0;          // pump thread: waits that sleep at once after a spin found nothing
    OsThread thread;
    bool started = false;
};

constexpr int kMaxLanes = 2;

struct Link {
    Backend backend = Backend::Pair;
    int session_count = 0;
    Session sessions[2];
    Lane lanes[kMaxLanes];
    Session *lane_dest[kMaxLanes] = {}; // receiver of a lane's datagrams (null: not delivered here)
    LaneSink sinks[kMaxLanes] = {};
    LaneRunSink run_sinks[kMaxLanes] = {};
    LaneBatchEnd batch_ends[kMaxLanes] = {};
    LinkWrite write = nullptr;
    LinkTick tick = nullptr;
    LinkTeardown teardown = nullptr;
    LinkTellBroken tell_broken = nullptr;
    std::shared_ptr<void> backend_state; // freed with the link
    Pump pump;
    std::atomic<bool> ended{false};

    Link() = default;
    Link(const Link &) = delete;
    Link &operator=(const Link &) = delete;
    ~Link();
};

struct SessionRef {
    std::shared_ptr<Link> link;
    Session *s = nullptr;
    explicit operator bool() const { return s != nullptr; }
};

uint64_t now_us();

// Registry of live sessions. Ids are positive and never reused.
// registry_add: 0 or MESK_ERR_NO_RESOURCES (ids exhausted).
int32_t registry_add(const std::shared_ptr<Link> &link, Session &s);
SessionRef registry_find(int32_t sid);
void registry_remove(int32_t sid);
// Runs `hook` at exit before the remaining sessions are ended (once per call).
void registry_on_exit(void (*hook)());

// Starts the pump thread. 0 or MESK_ERR_NO_RESOURCES.
int32_t link_start(const std::shared_ptr<Link> &link);
// Ends the link: its sessions leave the registry, pending datagrams are
// dropped, the pump ends (joined, or detached when called on the pump thread
// itself) and callbacks are unregistered. 0, or MESK_ERR_UNKNOWN_SESSION when
// it was already ended.
int32_t link_end(const std::shared_ptr<Link> &link);
// Marks every open session of the link broken, drops pending datagrams and
// has the pump tell each registered receive callback once.
void link_break(Link &link);
// The same with the pump mutex already held (from a tick or a writer).
void link_break_locked(Link &link);
// Wakes the pump when it sleeps; the caller holds the pump mutex.
void link_wake(Link &link);

// Hands one datagram of lane `index` to its receiver's receive callback,
// under the SessionLock; counts it delivered, or dropped_closed when no
// callback takes it. With `then_idle`, a delivered datagram is followed in
// the same hold by the channel's idle callback when nothing more is due on
// it. True when delivered.
bool deliver_one(Link &link, int index, uint8_t channel, char *bytes, uint16_t size, bool then_idle);
// The same with the SessionLock already held by the caller.
bool deliver_locked(Link &link, int index, uint8_t channel, char *bytes, uint16_t size);
// Runs, under one hold of the SessionLock, the idle callback of each of
// `channels` on which nothing more is due on lane `index`.
void run_idle_callbacks(Link &link, int index, uint32_t channels);
// The pump's sink for delivered lanes: deliver_one, and for the last
// datagram of its channel in the batch, in the same hold of the SessionLock,
// the idle callback when nothing more is due on that channel.
void deliver_to_callbacks(Link &link, int index, Datagram &d, bool last);
// The same for a run of datagrams in one hold of the SessionLock.
void deliver_run_to_callbacks(Link &link, int index, Datagram *const *d, const bool *last, uint32_t count);

} // namespace mesk

#endif
