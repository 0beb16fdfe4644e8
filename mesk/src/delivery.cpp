// Hands datagrams to receive callbacks, one delivery path for every backend.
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

// The idle callback runs when no further datagram for the channel is due now.
void run_idle_if_quiet(Link &link, Lane &lane, Session &dest, uint8_t channel) {
    MeskIdleCallback idle = dest.idle_cb[channel];
    if (!idle || !channel_is_on(dest, channel)) return;
    bool more = false;
    {
        std::lock_guard lock(link.pump.mu);
        more = lane_has_due(lane, channel, now_us());
    }
    if (!more) idle(dest.sid, channel);
}

} // namespace

void deliver_to_callbacks(Link &link, int index, Datagram &d) {
    Lane &lane = link.lanes[index];
    Session &dest = *link.lane_dest[index];
    if (!session_lock_unless(link.pump.stop)) {
        lane.counters.dropped_closed.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    MeskRecvCallback cb = dest.rcv_cb[d.channel];
    if (!cb || !channel_is_on(dest, d.channel) || dest.state.load() != MESK_STATE_OPEN) {
        lane.counters.dropped_closed.fetch_add(1, std::memory_order_relaxed);
    } else {
        // Counted first, so whoever sees the callback's effect sees the count.
        lane.counters.delivered.fetch_add(1, std::memory_order_relaxed);
        cb(dest.sid, d.channel, d.bytes + d.offset, d.size, 0);
        run_idle_if_quiet(link, lane, dest, d.channel);
    }
    session_unlock();
}

} // namespace mesk
