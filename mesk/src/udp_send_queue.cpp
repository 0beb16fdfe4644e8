// Flushing an endpoint's send queue (see udp_send_queue.h): the filled
// buffer is swapped for the empty one under the queue's mutex, so writers
// keep appending while the batch is in the system call.
#include "udp_send_queue.h"

#include <algorithm>
#include <new>

#include "link.h"
#include "udp_protect_pool.h"

namespace mesk {
namespace {

void add(std::atomic<uint64_t> &counter, uint64_t n) { counter.fetch_add(n, std::memory_order_relaxed); }

// The datagrams [from, to) of the batch as the socket seam takes them.
void describe(const SendBuffer &b, size_t from, size_t to, NetOut *out) {
    for (size_t i = from; i < to; ++i) {
        const SendSlot &s = b.slots[i];
        out[i - from] = NetOut{s.bytes, s.size_bytes, s.to_len ? &s.to : nullptr, s.to_len};
    }
}

// How much of the batch is offered; a fault set by a test cuts it short,
// as a refusing system would.
size_t offered_of(const SendBuffer &b, UdpSendQueue &q) {
    const uint32_t fail_after = q.fail_after.exchange(UINT32_MAX, std::memory_order_relaxed);
    return fail_after < b.count ? fail_after : b.count;
}

static_assert(kSendBatch <= kOpenJobsMax);

// A protected slot numbered and listed for the cipher.
void number_slot(SendSlot &slot, uint64_t now, OpenPool &pool) {
    if (!slot.seal) return;
    OpenJob &job = *open_pool_add(pool);
    if (!send_slot_number(slot, now, job)) return open_pool_unadd(pool);
    job.d = slot.bytes;
    job.size = slot.size_bytes - kWireHeader;
}

// The sealing of a batch as it leaves. Its protected datagrams are numbered
// one by one in queue order, so that the counters follow the leaving order;
// the cipher then runs on the pool's helpers while the batch's first runs
// are already in the system call (without a pool, the flush seals all).
struct BatchSeal {
    OpenPool *pool = nullptr;
    uint32_t sealed = 0; // slots before this one are ready to leave
};

BatchSeal seal_begin(SendBuffer &b, OpenPool *pool) {
    const uint64_t now = now_us();
    if (!pool) {
        for (uint32_t i = 0; i < b.count; ++i)
            if (b.slots[i].seal) send_slot_seal(b.slots[i], now);
        return BatchSeal{nullptr, b.count};
    }
    open_pool_begin(*pool);
    for (uint32_t i = 0; i < b.count; ++i) number_slot(b.slots[i], now, *pool);
    open_pool_publish(*pool);
    return BatchSeal{pool, 0};
}

// Slots up to `end` sealed (waiting for the helpers that have them).
void seal_through(SendBuffer &b, BatchSeal &seal, uint32_t end) {
    for (; seal.sealed < end; ++seal.sealed) {
        SendSlot &slot = b.slots[seal.sealed];
        OpenJob *job = open_pool_take(*seal.pool, slot.bytes);
        if (job && open_pool_finish(*seal.pool, *job)) slot.size_bytes += kWireSealOverhead;
    }
}

// Every job done, the helpers out of the batch, the keys' copies wiped.
void seal_end(SendBuffer &b, BatchSeal &seal) {
    if (!seal.pool) return;
    seal_through(b, seal, b.count);
    open_pool_begin(*seal.pool);
    for (uint32_t i = 0; i < seal.pool->count; ++i) send_job_wipe(seal.pool->jobs[i]);
}

// Counts the outcome of each datagram on its session and lets go of it.
void settle(SendBuffer &b, size_t sent, uint64_t now) {
    for (uint32_t i = 0; i < b.count; ++i) {
        SendSlot &s = b.slots[i];
        if (s.counters) add(i < sent ? s.counters->delivered : s.counters->dropped_queue_full, s.datagrams);
        if (s.last_sent_us && i < sent) s.last_sent_us->store(now, std::memory_order_relaxed);
        s.keep.reset();
    }
    b.count = 0;
}

} // namespace

int32_t send_queue_init(UdpSendQueue &q) {
    q.filling.reset(new (std::nothrow) SendBuffer);
    q.sending.reset(new (std::nothrow) SendBuffer);
    return q.filling && q.sending ? 0 : MESK_ERR_NO_RESOURCES;
}

namespace {

// The next batch for sending: the oldest in line, else the filled buffer.
void take_next(UdpSendQueue &q) {
    if (q.full_count == 0) return q.filling.swap(q.sending);
    q.spare[q.spare_count++] = std::move(q.sending); // settled: empty
    q.sending = std::move(q.full[q.full_head]);
    q.full_head = (q.full_head + 1) % kSendSpareBatches;
    --q.full_count;
}

// Takes the next batch for sending, or ends the flush: when nothing is
// queued, or after the last round with the rest left (true in *left). The
// caller holds q.flush_mu.
bool take_batch(UdpSendQueue &q, bool last_round, bool *left) {
    std::lock_guard lock(q.mu);
    *left = last_round && !send_queue_empty(q);
    q.flushing = !last_round && !send_queue_empty(q);
    if (q.flushing) take_next(q);
    if (q.flushing && q.room_waiters) q.room.notify_all();
    return q.flushing;
}

// Sends the batch in calls of at most kSendRunPkts datagrams, so that no
// segmented run is longer, each as soon as its datagrams are sealed; stops
// at the first call the system cuts short.
NetSendReport send_in_runs(NetSocket &socket, SendBuffer &b, size_t offered, BatchSeal &seal) {
    NetSendReport total;
    NetOut out[kSendRunPkts];
    for (size_t at = 0; at < offered;) {
        const size_t n = std::min<size_t>(kSendRunPkts, offered - at);
        if (seal.pool) seal_through(b, seal, static_cast<uint32_t>(at + n));
        describe(b, at, at + n, out);
        const NetSendReport r = net_send_batch(socket, std::span<const NetOut>(out, n));
        total.sent += r.sent;
        total.calls += r.calls;
        total.segmented += r.segmented;
        if (r.sent < n) break;
        at += n;
    }
    return total;
}

// Sends the batch taken; the caller holds q.flush_mu.
size_t send_taken(UdpSendQueue &q, NetSocket &socket, UdpBatchCounters &stats, std::atomic<uint64_t> &send_errors,
                  OpenPool *sealing) {
    SendBuffer &b = *q.sending;
    BatchSeal seal = seal_begin(b, sealing);
    const NetSendReport r = send_in_runs(socket, b, offered_of(b, q), seal);
    seal_end(b, seal);
    add(stats.send_batches, 1);
    add(stats.send_calls, r.calls);
    add(stats.sent, r.sent);
    add(stats.segmented, r.segmented);
    add(stats.send_lost, b.count - r.sent);
    add(send_errors, b.count - r.sent);
    settle(b, r.sent, now_us());
    return r.sent;
}

} // namespace

FlushOutcome send_queue_flush(UdpSendQueue &q, NetSocket &socket, UdpBatchCounters &stats,
                              std::atomic<uint64_t> &send_errors, OpenPool *sealing) {
    std::lock_guard flushing(q.flush_mu);
    FlushOutcome r;
    for (uint32_t round = 0; take_batch(q, round == kFlushRounds, &r.left); ++round)
        r.sent += send_taken(q, socket, stats, send_errors, sealing);
    return r;
}

namespace {

// Mutex held: what is queued is short enough for the receive thread.
bool queued_small(const UdpSendQueue &q) {
    if (q.full_count) return false;
    size_t bytes = 0;
    for (uint32_t i = 0; i < q.filling->count; ++i) bytes += q.filling->slots[i].size_bytes;
    return bytes <= kSendInlineBytes;
}

} // namespace

bool send_queue_flush_small(UdpSendQueue &q, NetSocket &socket, UdpBatchCounters &stats,
                            std::atomic<uint64_t> &send_errors) {
    std::unique_lock flushing(q.flush_mu, std::try_to_lock);
    if (!flushing.owns_lock()) return false; // the running flush looks again before it ends
    {
        std::lock_guard lock(q.mu);
        if (!queued_small(q)) return false;
    }
    bool left = false;
    if (take_batch(q, false, &left)) send_taken(q, socket, stats, send_errors, nullptr);
    take_batch(q, true, &left);
    return !left;
}

bool send_queue_line_up(UdpSendQueue &q) {
    if (q.spare_count == 0) return false;
    q.full[(q.full_head + q.full_count++) % kSendSpareBatches] = std::move(q.filling);
    q.filling = std::move(q.spare[--q.spare_count]);
    return true;
}

void send_queue_wait_room(UdpSendQueue &q, std::unique_lock<std::mutex> &lock) {
    ++q.room_waiters;
    q.room.wait(lock, [&] {
        return q.filling->count < kSendBatch || q.spare_count > 0 || !q.handoff.load(std::memory_order_relaxed);
    });
    --q.room_waiters;
}

bool send_queue_empty(const UdpSendQueue &q) { return q.full_count == 0 && q.filling->count == 0; }

int32_t send_queue_set_handoff(UdpSendQueue &q, bool on) {
    std::lock_guard lock(q.mu);
    for (uint32_t i = q.spare_count + q.full_count; on && i < kSendSpareBatches; ++i) {
        q.spare[q.spare_count].reset(new (std::nothrow) SendBuffer);
        if (!q.spare[q.spare_count]) return MESK_ERR_NO_RESOURCES;
        ++q.spare_count;
    }
    q.handoff.store(on, std::memory_order_relaxed);
    q.room.notify_all();
    return 0;
}

} // namespace mesk
