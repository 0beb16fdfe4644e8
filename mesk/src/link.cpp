// The pump: one delivery thread per link. It sleeps until the earliest due
// datagram of its lanes (or the backend's next tick), pops every datagram
// of one lane that is due (up to kPumpBatch) in one hold of the pump mutex
// and hands them to the lane's sink in order without that mutex (the
// pair's in runs of kLockRun, each in one hold of the SessionLock; a
// delivered lane runs a channel's idle callback after that channel's last
// datagram of the batch, so a waiting reader is woken once per batch), then
// runs the lane's batch end (a UDP session's flush). Break notices are delivered from here
// too, under the SessionLock like every callback. A pump that has just
// delivered watches its wake count for MESK_PUMP_SPIN_US before it sleeps:
// in a round trip the next write comes within microseconds, and a sleeping
// pump costs the writer a system call and itself a wake-up.
#include <algorithm>
#include <chrono>

#include "link.h"
#include "os.h"
#include "session_lock.h"

namespace mesk {
namespace {

constexpr uint32_t kPumpSpinRestWaits = 16;
// Datagrams a run sink gets at once (one hold of the SessionLock): enough
// to save most of the lock rounds (16 gave half the gain of 64), few enough
// that a writer or reader waiting for the lock gets it between runs.
constexpr uint32_t kLockRun = 64;

// Watches for a wake without the mutex, up to MESK_PUMP_SPIN_US or until_us;
// true when one came (looked at again under the mutex, which every wake
// holds, so none is missed before the pump sleeps).
bool pump_spin(Pump &p, std::unique_lock<std::mutex> &lock, uint64_t until_us) {
    const uint32_t seen = p.events.load(std::memory_order_relaxed);
    lock.unlock();
    const uint64_t start = now_us();
    const uint64_t end = std::min(until_us, start + MESK_PUMP_SPIN_US);
    while (p.events.load(std::memory_order_relaxed) == seen && now_us() < end) os_cpu_relax();
    lock.lock();
    return p.events.load(std::memory_order_relaxed) != seen || now_us() >= until_us;
}

// Sleeps until woken or until_us; after a batch (`spin`) it watches first,
// unless a recent spin found nothing (on a loaded machine a spin only takes
// the processor from the writers).
void pump_wait(Pump &p, std::unique_lock<std::mutex> &lock, uint64_t until_us, bool spin) {
    if (spin && p.spin_rest > 0) {
        --p.spin_rest;
    } else if (spin) {
        if (pump_spin(p, lock, until_us)) return;
        p.spin_rest = kPumpSpinRestWaits;
    }
    p.sleeping = true;
    if (until_us == UINT64_MAX) {
        p.cv.wait(lock);
    } else {
        // Relative: the condition variable's clock need not be now_us's.
        const uint64_t now = now_us();
        if (until_us > now) p.cv.wait_for(lock, std::chrono::microseconds(until_us - now));
    }
    p.sleeping = false;
}

// Every wake of the pump, with its mutex held.
void pump_notify(Pump &p) {
    p.events.fetch_add(1, std::memory_order_relaxed);
    if (p.sleeping) p.cv.notify_all();
}

bool break_notices_due(const Link &link) {
    for (int i = 0; i < link.session_count; ++i) {
        if (link.sessions[i].break_notice_due) return true;
    }
    return false;
}

// Tells each registered receive callback of the broken sessions, once.
void run_break_notices(Link &link, std::unique_lock<std::mutex> &lock) {
    bool due[2] = {};
    for (int i = 0; i < link.session_count; ++i) {
        due[i] = link.sessions[i].break_notice_due;
        link.sessions[i].break_notice_due = false;
    }
    lock.unlock();
    if (session_lock_unless(link.pump.stop)) {
        for (int i = 0; i < link.session_count; ++i) {
            Session &s = link.sessions[i];
            for (uint8_t ch = 0; due[i] && ch < MESK_CHANNELS; ++ch) {
                // Read afresh each time: a callback may unregister others.
                if (MeskRecvCallback cb = s.rcv_cb[ch]) cb(s.sid, ch, nullptr, 0, MESK_ERR_BROKEN);
            }
        }
        session_unlock();
    }
    lock.lock();
}

struct PumpBatch {
    Datagram *d[kPumpBatch];
    uint32_t count = 0;
};

// Pops the due datagrams of one lane, taking the lanes in turn so that one
// busy direction cannot starve the other. Returns the lane index or -1;
// *next_us gets the earliest time anything else becomes due.
int pop_due(Link &link, int first, uint64_t now, PumpBatch &batch, uint64_t *next_us) {
    *next_us = UINT64_MAX;
    for (int k = 0; k < kMaxLanes; ++k) {
        const int index = (first + k) % kMaxLanes;
        if (!link.sinks[index]) continue;
        uint64_t next = UINT64_MAX;
        while (batch.count < kPumpBatch) {
            Datagram *d = lane_pop(link.lanes[index], now, &next);
            if (!d) break;
            batch.d[batch.count++] = d;
            ++link.lanes[index].in_delivery;
        }
        if (next < *next_us) *next_us = next;
        if (batch.count > 0) return index;
    }
    return -1;
}

// The batch through the lane's sink and batch end, without the pump mutex.
// The sink learns which datagram is the last of its channel in the batch.
void run_batch(Link &link, int index, PumpBatch &batch, std::unique_lock<std::mutex> &lock) {
    lock.unlock();
    bool last_of_channel[kPumpBatch];
    uint32_t seen = 0;
    for (uint32_t i = batch.count; i-- > 0;) {
        const uint32_t bit = 1u << batch.d[i]->channel;
        last_of_channel[i] = (seen & bit) == 0;
        seen |= bit;
    }
    if (LaneRunSink run = link.run_sinks[index]) {
        for (uint32_t i = 0; i < batch.count; i += kLockRun)
            run(link, index, batch.d + i, last_of_channel + i, std::min(kLockRun, batch.count - i));
    } else {
        for (uint32_t i = 0; i < batch.count; ++i) link.sinks[index](link, index, *batch.d[i], last_of_channel[i]);
    }
    if (link.batch_ends[index]) link.batch_ends[index](link, index);
    lock.lock();
    Lane &lane = link.lanes[index];
    for (uint32_t i = 0; i < batch.count; ++i) lane_recycle(lane, batch.d[i]);
    lane.in_delivery -= batch.count;
    batch.count = 0;
}

void pump_run(Link &link) {
    Pump &p = link.pump;
    std::unique_lock lock(p.mu);
    int first = 0;
    uint64_t tick_at_us = 0;
    PumpBatch batch;
    bool delivered = false; // since the last wait
    while (!p.stop.load(std::memory_order_relaxed)) {
        const uint64_t now = now_us();
        // Ticks run on time even while datagrams keep the pump busy.
        if (link.tick && now >= tick_at_us) tick_at_us = link.tick(link, now);
        if (break_notices_due(link)) {
            run_break_notices(link, lock);
            continue;
        }
        uint64_t next_us = UINT64_MAX;
        const int index = pop_due(link, first, now, batch, &next_us);
        if (index >= 0) {
            first = (index + 1) % kMaxLanes;
            run_batch(link, index, batch, lock);
            delivered = true;
            continue;
        }
        if (link.tick && tick_at_us < next_us) next_us = tick_at_us;
        pump_wait(p, lock, next_us, delivered);
        delivered = false;
    }
}

void *pump_main(void *arg) {
    // The thread keeps its link alive: when the link is ended from one of its
    // own callbacks the thread is detached and frees the link on its way out.
    auto *owner = static_cast<std::shared_ptr<Link> *>(arg);
    os_thread_set_name("mesk_pump");
    pump_run(**owner);
    delete owner;
    return nullptr;
}

} // namespace

Link::~Link() {
    for (Lane &lane : lanes) lane_free(lane);
}

void link_wake(Link &link) { pump_notify(link.pump); }

int32_t link_start(const std::shared_ptr<Link> &link) {
    auto *owner = new (std::nothrow) std::shared_ptr<Link>(link);
    if (!owner) return MESK_ERR_NO_RESOURCES;
    if (!os_thread_start(&link->pump.thread, pump_main, owner)) {
        delete owner;
        return MESK_ERR_NO_RESOURCES;
    }
    link->pump.started = true;
    return 0;
}

int32_t link_end(const std::shared_ptr<Link> &link) {
    if (link->ended.exchange(true)) return MESK_ERR_UNKNOWN_SESSION;
    for (int i = 0; i < link->session_count; ++i) registry_remove(link->sessions[i].sid);
    Pump &p = link->pump;
    {
        std::lock_guard lock(p.mu);
        for (int i = 0; i < link->session_count; ++i) {
            link->sessions[i].state.store(MESK_STATE_BROKEN);
            link->sessions[i].break_notice_due = false;
        }
        for (Lane &lane : link->lanes) lane_purge(lane, kAllChannels);
        p.stop.store(true, std::memory_order_release);
        p.events.fetch_add(1, std::memory_order_relaxed);
        p.cv.notify_all();
    }
    if (p.started) {
        if (os_thread_is_current(p.thread)) {
            os_thread_detach(p.thread);
        } else {
            os_thread_join(p.thread);
        }
    }
    {
        SessionLockGuard guard;
        for (int i = 0; i < link->session_count; ++i) {
            Session &s = link->sessions[i];
            for (auto &cb : s.rcv_cb) cb = nullptr;
            for (auto &cb : s.idle_cb) cb = nullptr;
        }
    }
    if (link->teardown) link->teardown(*link);
    return 0;
}

void link_break(Link &link) {
    std::lock_guard lock(link.pump.mu);
    link_break_locked(link);
}

void link_break_locked(Link &link) {
    for (int i = 0; i < link.session_count; ++i) {
        Session &s = link.sessions[i];
        int32_t open = MESK_STATE_OPEN;
        if (s.state.compare_exchange_strong(open, MESK_STATE_BROKEN)) s.break_notice_due = true;
    }
    for (Lane &lane : link.lanes) lane_purge(lane, kAllChannels);
    pump_notify(link.pump);
}

} // namespace mesk
