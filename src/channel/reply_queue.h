// The per-channel queue of control replies (HELLO_ACK, DATA_ACK, FIN_ACK,
// URGENT_ACK, ABORT_ACK). The receive callback pushes, the channel's sender
// thread pops and writes them, so replies never leave from the session
// library's receive thread. First in, first out; a circular doubly linked
// list of nodes, guarded by the queue's own mutex.
//
// A written reply's node goes to the queue's spare list and carries the
// next reply, so a channel that keeps replying (DATA_ACK to an old peer,
// URGENT_ACK) allocates nothing once the list holds as many nodes as were
// ever queued at once. The spare nodes go back to the heap with the queue.
// Lock order: SessionLock before the queue mutex, never the reverse.
#pragma once

#include <cstdint>

#include "wire/packet_header.h"
#include "mesk_session.h"

namespace sorv {

struct ChannelRecord;

struct ReplyNode {
    HeaderBytes reply;
    ReplyNode *next;  // towards the newest; the newest's next is the head (spare list: the next spare)
    ReplyNode *prev;  // the head's prev is the newest
};

struct ReplyQueue {
    alignas(16) unsigned char mutex[MESK_MUTEX_SIZE];
    ReplyNode *head;       // oldest, or null when empty
    ReplyNode *spare;      // written nodes kept for the next replies, singly linked
    uint32_t spare_nodes;  // nodes on the spare list
    uint8_t inited;        // 0: never initialised or destroyed (the all-zero queue)
};

void reply_queue_init(ReplyQueue &q, const char *name) noexcept;
// A node for the next reply: a spare one, or a fresh heap block (null when
// the heap refuses, or the queue is not initialised). Its links are null.
ReplyNode *reply_queue_take(ReplyQueue *q) noexcept;
void reply_queue_push(ReplyQueue *q, ReplyNode *node) noexcept;
ReplyNode *reply_queue_pop(ReplyQueue *q) noexcept;  // caller owns the node
// Hands a popped node back to the spare list (freed when the queue is gone).
void reply_queue_recycle(ReplyQueue *q, ReplyNode *node) noexcept;
// Pops, writes and recycles every queued reply of the channel (lock-free of
// the SessionLock itself; usable with or without it held).
void reply_queue_flush(ChannelRecord &ch) noexcept;
// Frees queued nodes unsent and the spare ones, destroys the mutex, zeroes
// the queue. A queue never initialised or already destroyed is left alone.
void reply_queue_destroy(ReplyQueue *q) noexcept;

}  // namespace sorv
