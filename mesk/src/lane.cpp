// Impairment decisions and the two FIFOs of a lane (see lane.h).
#include "lane.h"

#include <cstdlib>
#include <cstring>

namespace mesk {
namespace {

// Records beyond the queue capacity: a few being filled.
constexpr uint32_t kSpareRecords = 4;

// The link is cleared because a record from the free list still points at its old neighbour there.
void fifo_append(DatagramFifo &f, Datagram *d) {
    d->next = nullptr;
    if (f.tail) f.tail->next = d; else f.head = d;
    f.tail = d;
}

// The FIFO must not be empty, as head is dereferenced unchecked; callers test it first.
Datagram *fifo_pop(DatagramFifo &f) {
    Datagram *d = f.head;
    f.head = d->next;
    if (!f.head) f.tail = nullptr;
    d->next = nullptr;
    return d;
}

// The decisions for one written datagram. Four draws are made whatever the
// impairments, so that the drop pattern depends on the seed alone.
struct Fate {
    bool lost, duplicated, held;
    uint64_t jitter_us;
};

Fate draw_fate(Lane &lane) {
    const uint64_t r_loss = prng_next(lane.rng), r_dup = prng_next(lane.rng),
                   r_hold = prng_next(lane.rng), r_jitter = prng_next(lane.rng);
    const MeskImpairment &imp = lane.imp;
    return Fate{prng_chance(r_loss, imp.loss_ppm), prng_chance(r_dup, imp.duplicate_ppm),
                prng_chance(r_hold, imp.reorder_ppm), prng_upto(r_jitter, imp.jitter_us)};
}

// Rate limiter: the datagram leaves the bottleneck once the backlog before it
// has left. Returns false when the backlog would exceed kRateBacklogMaxUs.
// Nanoseconds keep small datagrams at high rates exact; 1400 * 1e9 fits.
bool rate_admit(Lane &lane, uint32_t size, uint64_t now_us, uint64_t *leave_us) {
    const uint64_t rate = lane.imp.rate_bytes_per_sec;
    if (!lane.impaired || rate == 0) {
        *leave_us = now_us;
        return true;
    }
    const uint64_t now_ns = now_us * 1000;
    const uint64_t start_ns = lane.link_free_ns > now_ns ? lane.link_free_ns : now_ns;
    // The division rounds up, so a datagram never leaves early: 1400 bytes at 1,000,000 bytes per
    // second take 1,400,000 ns.
    const uint64_t done_ns = start_ns + (uint64_t{size} * 1000000000ull + rate - 1) / rate;
    // Refusing before link_free_ns is stored means a dropped datagram uses up no link time.
    if (done_ns - now_ns > kRateBacklogMaxUs * 1000) return false;
    lane.link_free_ns = done_ns;
    *leave_us = (done_ns + 999) / 1000;
    return true;
}

void enqueue_main(Lane &lane, Datagram *d, uint64_t due_us) {
    // Raising an early due time to the tail's keeps the FIFO sorted: behind a tail due at 5000, a
    // datagram due at 4200 becomes due at 5000. lane_pop and lane_has_due rely on this order when
    // they look no further than the first record not yet due.
    if (lane.main.tail && due_us < lane.main.tail->due_us) due_us = lane.main.tail->due_us;
    d->due_us = due_us;
    d->release_pops = 0;
    fifo_append(lane.main, d);
    ++lane.main_pushed;
    ++lane.queued;
    ++lane.queued_per_channel[d->channel];
}

void enqueue_held(Lane &lane, Datagram *d, uint64_t due_us) {
    if (lane.held.tail && due_us < lane.held.tail->due_us) due_us = lane.held.tail->due_us;
    d->due_us = due_us;
    // With main_pushed at 10, the datagram waits until main_popped reaches 13. Held datagrams do
    // not advance main_pushed, so they never count towards each other's release.
    d->release_pops = lane.main_pushed + kHoldBehind;
    fifo_append(lane.held, d);
    ++lane.queued;
    ++lane.queued_per_channel[d->channel];
}

// When the held head may leave: once enough later datagrams have left, or
// at the timeout when they do not come.
bool held_ready(const Lane &lane, const Datagram *d, uint64_t now_us) {
    if (d->due_us > now_us) return false;
    return lane.main_popped >= d->release_pops || d->due_us + kHoldTimeoutUs <= now_us;
}

// The earliest time at which held_ready turns true if nothing more is popped from main; the two
// must agree, or the caller of lane_pop is told the wrong time.
uint64_t held_ready_time(const Lane &lane, const Datagram *d) {
    return lane.main_popped >= d->release_pops ? d->due_us : d->due_us + kHoldTimeoutUs;
}

void unqueue(Lane &lane, Datagram *d) {
    --lane.queued;
    --lane.queued_per_channel[d->channel];
}

// Removes the records of `channel` (or all) from one FIFO into the free list.
uint32_t fifo_purge(Lane &lane, DatagramFifo &f, int channel) {
    uint32_t dropped = 0;
    // Survivors are moved to a second list in their old order, so their due times stay sorted.
    DatagramFifo kept;
    while (f.head) {
        Datagram *d = fifo_pop(f);
        if (channel == kAllChannels || d->channel == channel) {
            unqueue(lane, d);
            lane_recycle(lane, d);
            ++dropped;
        } else {
            fifo_append(kept, d);
        }
    }
    f = kept;
    return dropped;
}

} // namespace

// Purging first moves queued records to the free list, which the loop then empties. A record
// popped but not yet recycled is on neither list and is not freed here.
void lane_free(Lane &lane) {
    lane_purge(lane, kAllChannels);
    while (lane.free_list) {
        Datagram *d = lane.free_list;
        lane.free_list = d->next;
        std::free(d);
    }
    lane.allocated = 0;
}

// Datagrams already queued keep their due times. Without impairments imp is all zeros, so
// lane_push adds no delay.
void lane_set_impairment(Lane &lane, const MeskImpairment *imp) {
    lane.impaired = imp != nullptr;
    lane.imp = imp ? *imp : MeskImpairment{};
    prng_seed(lane.rng, lane.imp.seed);
    lane.link_free_ns = 0;
}

void lane_set_drop_mask(Lane &lane, uint64_t mask) { lane.drop_mask = mask; }

bool lane_intercepts(const Lane &lane) { return lane.impaired || lane.drop_mask != 0; }

// A mask of 5 (binary 101) drops the first and third writes and lets the second through.
bool lane_count_write(Lane &lane) {
    lane.counters.written.fetch_add(1, std::memory_order_relaxed);
    const bool masked = (lane.drop_mask & 1) != 0;
    lane.drop_mask >>= 1;
    return masked;
}

// The memory comes from malloc and is not initialised, and a recycled record holds old values, so
// the caller must set offset, size and channel. Null also means that malloc failed.
Datagram *lane_take_record(Lane &lane) {
    if (lane.free_list) {
        Datagram *d = lane.free_list;
        lane.free_list = d->next;
        return d;
    }
    if (lane.allocated >= kLaneCapacity + kSpareRecords) return nullptr;
    auto *d = static_cast<Datagram *>(std::malloc(sizeof(Datagram)));
    if (d) ++lane.allocated;
    return d;
}

void lane_recycle(Lane &lane, Datagram *d) {
    d->next = lane.free_list;
    lane.free_list = d;
}

// Takes over the record whatever the result: it ends up queued or on the free list, so the caller
// must not touch it afterwards.
bool lane_push(Lane &lane, Datagram *d, uint64_t now_us) {
    const bool masked = lane_count_write(lane);
    const Fate fate = lane.impaired ? draw_fate(lane) : Fate{};
    uint64_t leave_us = now_us;
    if (fate.lost || masked) {
        lane.counters.dropped_loss.fetch_add(1, std::memory_order_relaxed);
        lane_recycle(lane, d);
        return false;
    }
    // The capacity test comes first so that rate_admit does not charge the link for a datagram
    // that has no room.
    if (lane.queued + lane.in_delivery >= kLaneCapacity || !rate_admit(lane, d->size, now_us, &leave_us)) {
        lane.counters.dropped_queue_full.fetch_add(1, std::memory_order_relaxed);
        lane_recycle(lane, d);
        return false;
    }
    const uint64_t due_us = leave_us + lane.imp.delay_us + fate.jitter_us;
    Datagram *copy = nullptr;
    // The extra 1 stands for the original, which is not queued yet: with 16383 records in the lane
    // the original fits but its copy does not. Without room or a record the duplicate is skipped
    // and not counted.
    if (fate.duplicated && lane.queued + lane.in_delivery + 1 < kLaneCapacity && (copy = lane_take_record(lane))) {
        // Copies the fields and only the used part of the buffer; the enqueue functions then
        // overwrite the link and the times.
        std::memcpy(copy, d, offsetof(Datagram, bytes) + d->offset + d->size);
        lane.counters.duplicated.fetch_add(1, std::memory_order_relaxed);
    }
    if (fate.held) {
        lane.counters.reordered.fetch_add(1, std::memory_order_relaxed);
        enqueue_held(lane, d, due_us);
    } else {
        enqueue_main(lane, d, due_us);
    }
    // The copy takes the main FIFO even when the original is held, so it counts as one of the
    // datagrams the original waits for.
    if (copy) enqueue_main(lane, copy, due_us);
    return true;
}

// The bytes must fit in the record's buffer, and their count in 16 bits.
bool lane_push_copy(Lane &lane, uint8_t channel, std::span<const char> bytes, uint64_t now_us) {
    Datagram *d = lane_take_record(lane);
    if (!d) {
        // The write still spends its mask bit, so later bits keep matching their datagrams.
        lane_count_write(lane);
        lane.counters.dropped_queue_full.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    d->offset = 0;
    d->size = static_cast<uint16_t>(bytes.size());
    d->channel = channel;
    std::memcpy(d->bytes, bytes.data(), bytes.size());
    return lane_push(lane, d, now_us);
}

// Hands out at most one datagram, a ready held one before main. The time returned may already have
// passed when more are due.
Datagram *lane_pop(Lane &lane, uint64_t now_us, uint64_t *next_due_us) {
    Datagram *d = nullptr;
    if (lane.held.head && held_ready(lane, lane.held.head, now_us)) {
        d = fifo_pop(lane.held);
    } else if (lane.main.head && lane.main.head->due_us <= now_us) {
        d = fifo_pop(lane.main);
        ++lane.main_popped;
    }
    if (d) unqueue(lane, d);
    // Computed after the pop, since that pop may have been the one the held head was waiting for.
    uint64_t next = UINT64_MAX;
    if (lane.main.head) next = lane.main.head->due_us;
    if (lane.held.head) {
        const uint64_t h = held_ready_time(lane, lane.held.head);
        if (h < next) next = h;
    }
    *next_due_us = next;
    return d;
}

bool lane_has_due(const Lane &lane, uint8_t channel, uint64_t now_us) {
    if (lane.queued_per_channel[channel] == 0) return false;
    for (const Datagram *d = lane.main.head; d && d->due_us <= now_us; d = d->next) {
        if (d->channel == channel) return true;
    }
    for (const Datagram *d = lane.held.head; d; d = d->next) {
        if (d->channel == channel && held_ready(lane, d, now_us)) return true;
    }
    return false;
}

uint32_t lane_purge(Lane &lane, int channel) {
    const uint32_t dropped = fifo_purge(lane, lane.main, channel) + fifo_purge(lane, lane.held, channel);
    lane.counters.dropped_closed.fetch_add(dropped, std::memory_order_relaxed);
    return dropped;
}

// Each counter is loaded on its own, so the values may not belong to one instant while the lane is
// in use.
void lane_read_counters(const Lane &lane, MeskCounters *out) {
    const LaneCounters &c = lane.counters;
    out->written = c.written.load(std::memory_order_relaxed);
    out->delivered = c.delivered.load(std::memory_order_relaxed);
    out->dropped_loss = c.dropped_loss.load(std::memory_order_relaxed);
    out->duplicated = c.duplicated.load(std::memory_order_relaxed);
    out->reordered = c.reordered.load(std::memory_order_relaxed);
    out->dropped_queue_full = c.dropped_queue_full.load(std::memory_order_relaxed);
    out->dropped_closed = c.dropped_closed.load(std::memory_order_relaxed);
}

} // namespace mesk
