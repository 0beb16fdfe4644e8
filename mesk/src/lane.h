// A lane carries the datagrams of one direction (one sender, one receiver)
// from the write to the delivery, applying the sender's impairments on the
// way in.
//
// Timing: every datagram gets a due time (now, plus rate-limiter backlog,
// plus delay and jitter). Datagrams that are not held back sit in the main
// FIFO, whose due times are kept non-decreasing, so jitter delays but never
// reorders. Reordering is explicit: a held-back datagram goes to the held
// FIFO and leaves once kHoldBehind datagrams written after it have left, or
// kHoldTimeoutUs after its due time when traffic stops. Both FIFOs pop in
// O(1), and the order of arrival is a function of the seed alone as long as
// the writer keeps writing.
//
// Datagram records are recycled through a free list, so a lane in steady
// state allocates nothing. Capacity: kLaneCapacity datagrams queued or in
// the pump's batch being delivered, and a
// rate-limited lane holds at most kRateBacklogMaxUs of backlog; beyond
// either the datagram is dropped and counted, as a full router queue would.
//
// A drop mask drops chosen datagrams on top of the seeded impairments: bit 0
// is the next datagram written, and the mask shifts by one on every write,
// so it is spent after 64 writes. The seeded draws are made for masked
// datagrams too, so a mask never shifts the seed's own drop pattern.
//
// Ownership: every field but the counters is guarded by the mutex of the
// pump that serves the lane. The counters are atomics so that queries need
// no lock.
#ifndef MESK_LANE_H
#define MESK_LANE_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>

#include "mesk_standin.h"
#include "prng.h"

namespace mesk {

constexpr uint32_t kLaneCapacity = 16384;
constexpr uint32_t kHoldBehind = 3;
constexpr uint64_t kHoldTimeoutUs = 20000;
constexpr uint64_t kRateBacklogMaxUs = 250000;
// Datagrams the pump takes from one lane in one hold of its mutex.
constexpr uint32_t kPumpBatch = 256;
// Room for a wire header in front of the largest datagram.
constexpr size_t kDatagramRoom = MESK_MAX_DATAGRAM + 64;

struct Datagram {
    Datagram *next;
    uint64_t due_us;       // earliest delivery
    uint64_t release_pops; // held: leaves once the main FIFO has popped this many
    uint16_t offset;       // payload starts at bytes + offset
    uint16_t size;         // payload bytes
    uint8_t channel;
    alignas(8) char bytes[kDatagramRoom];
};

struct DatagramFifo {
    Datagram *head = nullptr;
    Datagram *tail = nullptr;
};

struct LaneCounters {
    std::atomic<uint64_t> written{0}, delivered{0}, dropped_loss{0}, duplicated{0}, reordered{0},
        dropped_queue_full{0}, dropped_closed{0};
};

struct Lane {
    DatagramFifo main, held;
    Datagram *free_list = nullptr;
    uint32_t allocated = 0;          // records owned, queued or free
    uint32_t queued = 0;             // records in main + held
    uint32_t in_delivery = 0;        // records popped by the pump, not yet recycled
    uint32_t queued_per_channel[MESK_CHANNELS] = {};
    uint64_t main_pushed = 0;        // datagrams ever appended to main
    uint64_t main_popped = 0;        // datagrams ever popped from main
    uint64_t link_free_ns = 0;       // rate limiter: when the backlog has left, 0 = idle
    bool impaired = false;
    MeskImpairment imp{};
    uint64_t drop_mask = 0;          // bit 0: drop the next datagram written
    Prng rng;
    LaneCounters counters;
};

// Frees every record the lane owns.
void lane_free(Lane &lane);
// New impairments (null = none); the decisions restart from the seed.
void lane_set_impairment(Lane &lane, const MeskImpairment *imp);
// Drops the datagrams whose bits are set, counting from the next write.
void lane_set_drop_mask(Lane &lane, uint64_t mask);
// True when writes must pass through lane_push to meet their fate.
bool lane_intercepts(const Lane &lane);
// Counts one write and spends one bit of the drop mask; true when the mask
// drops it. For a write that never reaches lane_push.
bool lane_count_write(Lane &lane);

// A record for `room` bytes from the free list or the heap, or null when the
// lane already owns its capacity. The caller fills it and passes it to
// lane_push or lane_recycle.
Datagram *lane_take_record(Lane &lane);
void lane_recycle(Lane &lane, Datagram *d);

// Counts the write and applies the impairments: the record is queued (once
// or twice), or recycled and counted as dropped. Returns true when at least
// one copy was queued.
bool lane_push(Lane &lane, Datagram *d, uint64_t now_us);
// Convenience for a datagram that is not yet in a record: copies `bytes`
// after `offset` bytes of room. Records and counts as lane_push.
bool lane_push_copy(Lane &lane, uint8_t channel, std::span<const char> bytes, uint64_t now_us);

// The next datagram due at now_us, or null; *next_due_us gets the time the
// next one will be due (UINT64_MAX = none queued).
Datagram *lane_pop(Lane &lane, uint64_t now_us, uint64_t *next_due_us);
// True when a datagram of `channel` is queued and due at now_us.
bool lane_has_due(const Lane &lane, uint8_t channel, uint64_t now_us);
// Drops what is queued (for one channel, or all when channel is kAllChannels)
// and counts it as dropped_closed. Returns the number dropped.
constexpr int kAllChannels = -1;
uint32_t lane_purge(Lane &lane, int channel);

void lane_read_counters(const Lane &lane, MeskCounters *out);

} // namespace mesk

#endif
