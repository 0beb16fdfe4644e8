// Hands datagrams to receive callbacks, one delivery path for every backend.
// The in-process pair hands a run of a batch over in one hold of the
// SessionLock: taking it for each datagram made the pump and the threads
// that write and read hand the lock back and forth, with a wake-up at
// nearly every turn.
//
// The registration is read under the SessionLock and the callback runs in the
// same hold, so once a registration call (which takes the SessionLock) has
// returned, the old callback cannot start any more; one that was running has
// finished, because the registration call had to wait for the lock.
#include "link.h"
#include "session_lock.h"

namespace mesk {
namespace {

bool channel_is_on(const Session &s, uint8_t channel) {
    return (s.channels_on.load(std::memory_order_acquire) >> channel) & 1u;
}

// The idle callback runs when no further datagram for the channel is due
// now; the caller holds the SessionLock.
void run_idle_if_quiet(Link &link, Lane &lane, Session &dest, uint8_t channel) {
    MeskIdleCallback idle = dest.idle_cb[channel];
    if (!idle || !channel_is_on(dest, channel) || dest.state.load() != MESK_STATE_OPEN) return;
    bool more = false;
    {
        std::lock_guard lock(link.pump.mu);
        more = lane_has_due(lane, channel, now_us());
    }
    if (!more) idle(dest.sid, channel);
}

} // namespace

bool deliver_locked(Link &link, int index, uint8_t channel, char *bytes, uint16_t size) {
    Lane &lane = link.lanes[index];
    Session &dest = *link.lane_dest[index];
    MeskRecvCallback cb = dest.rcv_cb[channel];
    if (!cb || !channel_is_on(dest, channel) || dest.state.load() != MESK_STATE_OPEN) {
        lane.counters.dropped_closed.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    // Counted first, so whoever sees the callback's effect sees the count.
    lane.counters.delivered.fetch_add(1, std::memory_order_relaxed);
    cb(dest.sid, channel, bytes, size, 0);
    return true;
}

bool deliver_one(Link &link, int index, uint8_t channel, char *bytes, uint16_t size, bool then_idle) {
    if (!session_lock_unless(link.pump.stop)) {
        link.lanes[index].counters.dropped_closed.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    const bool taken = deliver_locked(link, index, channel, bytes, size);
    if (taken && then_idle) run_idle_if_quiet(link, link.lanes[index], *link.lane_dest[index], channel);
    session_unlock();
    return taken;
}

void run_idle_callbacks(Link &link, int index, uint32_t channels) {
    if (channels == 0 || !session_lock_unless(link.pump.stop)) return;
    Session &dest = *link.lane_dest[index];
    for (uint8_t ch = 0; ch < MESK_CHANNELS; ++ch) {
        if ((channels >> ch) & 1u) run_idle_if_quiet(link, link.lanes[index], dest, ch);
    }
    session_unlock();
}

void deliver_to_callbacks(Link &link, int index, Datagram &d, bool last) {
    deliver_one(link, index, d.channel, d.bytes + d.offset, d.size, last);
}

void deliver_run_to_callbacks(Link &link, int index, Datagram *const *d, const bool *last, uint32_t count) {
    Lane &lane = link.lanes[index];
    if (!session_lock_unless(link.pump.stop)) {
        lane.counters.dropped_closed.fetch_add(count, std::memory_order_relaxed);
        return;
    }
    for (uint32_t i = 0; i < count; ++i) {
        const bool taken = deliver_locked(link, index, d[i]->channel, d[i]->bytes + d[i]->offset, d[i]->size);
        if (taken && last[i]) run_idle_if_quiet(link, lane, *link.lane_dest[index], d[i]->channel);
    }
    session_unlock();
}

} // namespace mesk
