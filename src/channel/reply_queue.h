// The per-channel queue of control replies (HELLO_ACK, DATA_ACK, FIN_ACK,
// URGENT_ACK, ABORT_ACK). The receive callback pushes, the channel's sender
// thread pops and writes them, so replies never leave from the session
// library's receive thread. First in, first out; a circular doubly linked
// list of nodes from orbo_mem_alloc, guarded by the queue's own mutex.
// Lock order: SessionLock before the queue mutex, never the reverse.
#pragma once

#include <cstdint>

#include "wire/packet_header.h"
#include "mesk_session.h"

namespace sorv {

struct ChannelRecord;

struct ReplyNode {
    HeaderBytes reply;
    ReplyNode *next;  // towards the newest; the newest's next is the head
    ReplyNode *prev;  // the head's prev is the newest
};

struct ReplyQueue {
    alignas(16) unsigned char mutex[MESK_MUTEX_SIZE];
    ReplyNode *head;   // oldest, or null when empty
    uint8_t inited;    // 0: never initialised or destroyed (the all-zero queue)
};

void reply_queue_init(ReplyQueue &q, const char *name) noexcept;
void reply_queue_push(ReplyQueue *q, ReplyNode *node) noexcept;
ReplyNode *reply_queue_pop(ReplyQueue *q) noexcept;  // caller owns the node
// Pops, writes and frees every queued reply of the channel (lock-free of the
// SessionLock itself; usable with or without it held).
void reply_queue_flush(ChannelRecord &ch) noexcept;
// Frees queued nodes unsent, destroys the mutex, zeroes the queue. A queue
// never initialised or already destroyed is left alone.
void reply_queue_destroy(ReplyQueue *q) noexcept;

}  // namespace sorv
