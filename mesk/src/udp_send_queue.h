// The send queue of an endpoint: datagrams written to its sessions wait
// here and leave in order, in batches (net_send_batch).
//
// When a queued datagram leaves:
//   - written on the endpoint's own receive thread (from a receive or idle
//     callback): when that thread has handled its receive batch, so the
//     acknowledgements and replies of one burst leave together;
//   - written on another thread into an empty queue kSendQuietUs or longer
//     after the previous write from outside the receive thread: at once, in
//     the writer's call (after a flush that may be running);
//   - written sooner into an empty queue: the write wakes the receive
//     thread, which flushes as soon as it runs;
//   - written into a queue that holds datagrams already: with them, by
//     whoever made the queue non-empty (so writers on several threads do
//     not queue up behind each other's system calls);
//   - written from another thread while a flush is sending: by that flush,
//     which looks at the queue again before it ends (up to kFlushRounds
//     batches, then the receive thread is woken for the rest), so the writer
//     neither sleeps on flush_mu nor sends alone right behind it;
//   - a write that brings the queue to kSendBatch datagrams flushes it in
//     the writer's call.
// Flushes are serialised by flush_mu (taken before mu), so batches leave in
// the order they were queued. A datagram the system refuses is counted as
// lost (the lane's dropped_queue_full and the socket's send_errors), and so
// is the rest of its batch: it never counts as sent.
#ifndef MESK_UDP_SEND_QUEUE_H
#define MESK_UDP_SEND_QUEUE_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "mesk_standin.h"
#include "net.h"
#include "udp_wire.h"

namespace mesk {

struct Link;
struct LaneCounters;

// Datagrams a queue holds; a write that fills it flushes it.
constexpr uint32_t kSendBatch = MESK_UDP_SEND_BATCH;
// A write this long after the writer's previous one is sent at once.
constexpr uint64_t kSendQuietUs = MESK_UDP_SEND_QUIET_US;
// Batches one flush sends before it leaves the rest to the receive thread.
constexpr uint32_t kFlushRounds = 4;

struct SendSlot {
    std::shared_ptr<Link> keep;            // the session stays until its datagram has left
    LaneCounters *counters;                // its outbound lane's, null for none
    std::atomic<uint64_t> *last_sent_us;   // its keep-alive clock, null for none
    sockaddr_storage to;
    socklen_t to_len;                      // 0: the connected peer
    uint16_t size_bytes;
    alignas(8) char bytes[kWireMaxDatagram];
};

struct SendBuffer {
    SendSlot slots[kSendBatch];
    uint32_t count = 0;
};

// Batch statistics of one socket (MeskUdpBatches).
struct UdpBatchCounters {
    std::atomic<uint64_t> send_batches{0}, send_calls{0}, sent{0}, segmented{0}, send_lost{0}, flush_wakes{0},
        recv_batches{0}, received{0};
};

struct UdpSendQueue {
    std::mutex flush_mu;                 // held for a whole flush
    std::mutex mu;                       // guards `filling` and `flushing`
    std::unique_ptr<SendBuffer> filling; // what writers append to
    bool flushing = false;               // a flush is sending and will look at `filling` again
    std::unique_ptr<SendBuffer> sending; // flush_mu: the batch being sent
    std::atomic<uint64_t> last_write_us{0};       // the last write from outside the receive thread
    std::atomic<uint32_t> fail_after{UINT32_MAX}; // test fault: the next flush stops after this many
};

// 0, or MESK_ERR_NO_RESOURCES.
int32_t send_queue_init(UdpSendQueue &q);

// Sends what is queued, in order, and what is queued meanwhile (up to
// kFlushRounds batches in all, then the socket's receive thread is woken);
// refused datagrams count on send_errors too. Returns the datagrams sent.
size_t send_queue_flush(UdpSendQueue &q, NetSocket &socket, UdpBatchCounters &stats,
                        std::atomic<uint64_t> &send_errors);

} // namespace mesk

#endif
