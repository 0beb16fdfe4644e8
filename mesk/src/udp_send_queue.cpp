// Flushing an endpoint's send queue (see udp_send_queue.h): the filled
// buffer is swapped for the empty one under the queue's mutex, so writers
// keep appending while the batch is in the system call.
#include "udp_send_queue.h"

#include <new>

#include "link.h"

namespace mesk {
namespace {

void add(std::atomic<uint64_t> &counter, uint64_t n) { counter.fetch_add(n, std::memory_order_relaxed); }

// The datagrams of the batch as the socket seam takes them; a fault set by
// a test cuts the batch short, as a refusing system would.
size_t describe(const SendBuffer &b, UdpSendQueue &q, NetOut *out) {
    for (uint32_t i = 0; i < b.count; ++i) {
        const SendSlot &s = b.slots[i];
        out[i] = NetOut{s.bytes, s.size_bytes, s.to_len ? &s.to : nullptr, s.to_len};
    }
    const uint32_t fail_after = q.fail_after.exchange(UINT32_MAX, std::memory_order_relaxed);
    return fail_after < b.count ? fail_after : b.count;
}

// Counts the outcome of each datagram on its session and lets go of it.
void settle(SendBuffer &b, size_t sent, uint64_t now) {
    for (uint32_t i = 0; i < b.count; ++i) {
        SendSlot &s = b.slots[i];
        if (s.counters) add(i < sent ? s.counters->delivered : s.counters->dropped_queue_full, 1);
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

// Swaps the filled buffer in for sending, or ends the flush: when nothing
// is queued, or after the last round with the rest left to the receive
// thread (true in *left). The caller holds q.flush_mu.
bool take_batch(UdpSendQueue &q, bool last_round, bool *left) {
    std::lock_guard lock(q.mu);
    *left = last_round && q.filling->count > 0;
    q.flushing = !last_round && q.filling->count > 0;
    if (q.flushing) q.filling.swap(q.sending);
    return q.flushing;
}

// Sends the batch taken; the caller holds q.flush_mu.
size_t send_taken(UdpSendQueue &q, NetSocket &socket, UdpBatchCounters &stats, std::atomic<uint64_t> &send_errors) {
    SendBuffer &b = *q.sending;
    NetOut out[kSendBatch];
    const size_t offered = describe(b, q, out);
    const NetSendReport r = net_send_batch(socket, std::span<const NetOut>(out, offered));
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

size_t send_queue_flush(UdpSendQueue &q, NetSocket &socket, UdpBatchCounters &stats,
                        std::atomic<uint64_t> &send_errors) {
    std::lock_guard flushing(q.flush_mu);
    size_t sent = 0;
    bool left = false;
    for (uint32_t round = 0; take_batch(q, round == kFlushRounds, &left); ++round)
        sent += send_taken(q, socket, stats, send_errors);
    if (left) net_wake(socket);
    return sent;
}

} // namespace mesk
