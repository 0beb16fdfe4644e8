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
//
// A protected session's datagram waits here plain and is sealed by the
// flush that sends it, just before its batch leaves: its counter then
// follows the order datagrams leave in, and the writer, who holds the
// SessionLock, pays only for a copy. Such an endpoint hands its writers'
// flushes, and its receive thread's, to its send thread
// (udp_send_thread.h), which seals and sends while the writers fill the
// next batches: a full batch waits in line (up to kSendSpareBatches of
// them) and the writer goes on in a spare buffer; only when every buffer
// is full does a writer wait for the send thread. The pump's flushes and a
// session's control datagrams (but on the receive thread) still flush in
// their caller, and so does the receive thread when what its batch queued
// is little (acknowledgements, mostly): sealing a few short datagrams
// costs it less than waking the send thread, and the peer hears sooner.
#ifndef MESK_UDP_SEND_QUEUE_H
#define MESK_UDP_SEND_QUEUE_H

#include <atomic>
#include <condition_variable>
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
// Datagrams of one system call, so of one segmented run at most. A queue
// on the path (a router's, a qdisc's) takes a segmented run as one unit and
// drops it whole when it does not fit: a run of a full batch (about 90 KB)
// overruns a buffer of a 10 ms, 100 Mbit/s path once it is a third full,
// and loses up to kSendBatch datagrams at once.
constexpr uint32_t kSendRunPkts = 8;
// Batches one flush sends before it leaves the rest to the receive thread.
constexpr uint32_t kFlushRounds = 4;

struct SealSender;
struct OpenPool;
struct OpenJob;

struct SendSlot {
    std::shared_ptr<Link> keep;            // the session stays until its datagram has left
    SealSender *seal;                      // seals it at the flush (plain, the body after kSealRoomBytes), or null
    LaneCounters *counters;                // its outbound lane's, null for none
    std::atomic<uint64_t> *last_sent_us;   // its keep-alive clock, null for none
    sockaddr_storage to;
    socklen_t to_len;                      // 0: the connected peer
    uint16_t size_bytes;
    uint16_t datagrams;                    // the session's datagrams in it (a BUNDLE's entries)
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

// Plain bytes the receive thread seals and sends itself (see
// send_queue_flush_small).
constexpr size_t kSendInlineBytes = MESK_UDP_SEND_INLINE_BYTES;

// Full batches that may wait for the send thread, beyond the one it sends.
constexpr uint32_t kSendSpareBatches = 6;

// Room a plain datagram to be sealed keeps between header and body: the
// counter's (the tag goes after the body).
constexpr size_t kSealRoomBytes = 8;

struct UdpSendQueue {
    std::mutex flush_mu;                 // held for a whole flush
    std::mutex mu;                       // guards `filling`, `flushing` and `room_waiters`
    std::condition_variable room;        // `filling` was taken (a writer waits for room)
    std::unique_ptr<SendBuffer> filling; // what writers append to
    bool flushing = false;               // a flush is sending and will look at `filling` again
    uint32_t room_waiters = 0;
    // With a send thread (mu): the full batches in line, oldest at
    // full_head, and the spare buffers to fill next.
    std::unique_ptr<SendBuffer> full[kSendSpareBatches];
    uint32_t full_head = 0, full_count = 0;
    std::unique_ptr<SendBuffer> spare[kSendSpareBatches];
    uint32_t spare_count = 0;
    std::atomic<bool> handoff{false};    // writers' flushes go to the send thread (written under mu)
    std::unique_ptr<SendBuffer> sending; // flush_mu: the batch being sent
    std::atomic<uint64_t> last_write_us{0};       // the last write from outside the receive thread
    std::atomic<uint32_t> fail_after{UINT32_MAX}; // test fault: the next flush stops after this many
};

// 0, or MESK_ERR_NO_RESOURCES.
int32_t send_queue_init(UdpSendQueue &q);

struct FlushOutcome {
    size_t sent = 0;   // datagrams sent
    bool left = false; // datagrams are queued that this flush left
};

// Sends what is queued, in order, and what is queued meanwhile (up to
// kFlushRounds batches in all), sealing what waits plain (on `sealing`'s
// helpers when given, each run leaving as soon as it is sealed); refused
// datagrams count on send_errors too. The caller sees to what is left.
FlushOutcome send_queue_flush(UdpSendQueue &q, NetSocket &socket, UdpBatchCounters &stats,
                              std::atomic<uint64_t> &send_errors, OpenPool *sealing = nullptr);
// The receive thread of an endpoint with a send thread: sends what is
// queued itself when it is little (no batch in line, at most
// kSendInlineBytes) and no flush is running, so that acknowledgements do
// not wait for the send thread to wake. True when nothing is left queued;
// false when it left what is queued to the send thread.
bool send_queue_flush_small(UdpSendQueue &q, NetSocket &socket, UdpBatchCounters &stats,
                            std::atomic<uint64_t> &send_errors);
// Mutex held, `filling` full: puts it in line for the send thread and
// fills a spare buffer instead; false when none is spare.
bool send_queue_line_up(UdpSendQueue &q);
// Mutex held: waits until a flush has made room (or handoff has ended).
void send_queue_wait_room(UdpSendQueue &q, std::unique_lock<std::mutex> &lock);
// Mutex held: nothing waits to be sent.
bool send_queue_empty(const UdpSendQueue &q);
// Whether writers' flushes go to the send thread from now on (with its
// spare buffers); a writer waiting for room then flushes itself. 0, or
// MESK_ERR_NO_RESOURCES (handoff stays off).
int32_t send_queue_set_handoff(UdpSendQueue &q, bool on);

// Protection's side (udp_protect.cpp). Seals a slot's plain datagram in
// place.
void send_slot_seal(SendSlot &slot, uint64_t now_us);
// The same in two steps, so that the cipher can run on another thread:
// send_slot_number takes the slot's counter (in leaving order) and the key
// into `job` (false, the slot cut to its bare header, when its session's
// counters have run out); send_job_seal seals the job's datagram where it
// lies (d, and the body's size in `size`), send_job_wipe wipes its key.
bool send_slot_number(SendSlot &slot, uint64_t now_us, OpenJob &job);
bool send_job_seal(OpenJob &job);
void send_job_wipe(OpenJob &job);

} // namespace mesk

#endif
