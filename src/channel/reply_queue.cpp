// The per-channel reply queue: a circular doubly linked list whose head is
// the oldest reply and whose head->prev is the newest, so push and pop are
// both O(1) without a tail pointer. The queue mutex guards head and links;
// no lock is held while a popped reply is written. The spare list is a
// plain stack under the same mutex.
//
// A queue that was never initialised, or has been destroyed, is all zero
// (inited 0): pushes to it drop their node, pops find nothing, and destroying
// it again does nothing. Pushes run under the SessionLock and release
// destroys the queue under it too, so a push never meets a queue being torn
// down.
#include "channel/reply_queue.h"

#include <cstring>

#include "channel/channel_table.h"

namespace sorv {
namespace {

void free_reply(ReplyNode *node) noexcept {
    void *p = node;
    orbo_mem_free(&p);
}

// Frees a singly linked chain (the spare list).
void free_chain(ReplyNode *node) noexcept {
    while (node) {
        ReplyNode *next = node->next;
        free_reply(node);
        node = next;
    }
}

// Unlinks the head; queue mutex held, queue not empty.
ReplyNode *unlink_head(ReplyQueue &q) noexcept {
    ReplyNode *node = q.head;
    if (node->prev == node) {
        q.head = nullptr;
    } else {
        node->prev->next = node->next;
        node->next->prev = node->prev;
        q.head = node->next;
    }
    node->next = node->prev = nullptr;
    return node;
}

}  // namespace

void reply_queue_init(ReplyQueue &q, const char *name) noexcept {
    std::memset(&q, 0, sizeof q);
    orbo_mutex_init(q.mutex, name);
    q.inited = 1;
}

ReplyNode *reply_queue_take(ReplyQueue *q) noexcept {
    if (!q || !q->inited) return nullptr;
    orbo_mutex_lock(q->mutex, 1);
    ReplyNode *node = q->spare;
    if (node) {
        q->spare = node->next;
        --q->spare_nodes;
    }
    orbo_mutex_unlock(q->mutex);
    if (!node) {
        void *block = nullptr;
        if (orbo_mem_alloc(sizeof(ReplyNode), &block) < 0 || !block) return nullptr;
        node = static_cast<ReplyNode *>(block);
    }
    std::memset(node, 0, sizeof *node);
    return node;
}

void reply_queue_push(ReplyQueue *q, ReplyNode *node) noexcept {
    if (!node) return;
    if (!q || !q->inited) {
        free_reply(node);
        return;
    }
    orbo_mutex_lock(q->mutex, 1);
    if (!q->head) {
        node->next = node->prev = node;
        q->head = node;
    } else {
        ReplyNode *newest = q->head->prev;
        newest->next = node;
        node->prev = newest;
        node->next = q->head;
        q->head->prev = node;
    }
    orbo_mutex_unlock(q->mutex);
}

ReplyNode *reply_queue_pop(ReplyQueue *q) noexcept {
    if (!q || !q->inited) return nullptr;
    orbo_mutex_lock(q->mutex, 1);
    ReplyNode *node = q->head ? unlink_head(*q) : nullptr;
    orbo_mutex_unlock(q->mutex);
    return node;
}

void reply_queue_recycle(ReplyQueue *q, ReplyNode *node) noexcept {
    if (!node) return;
    if (!q || !q->inited) {
        free_reply(node);
        return;
    }
    orbo_mutex_lock(q->mutex, 1);
    node->prev = nullptr;
    node->next = q->spare;
    q->spare = node;
    ++q->spare_nodes;
    orbo_mutex_unlock(q->mutex);
}

void reply_queue_flush(ChannelRecord &ch) noexcept {
    while (ReplyNode *node = reply_queue_pop(&ch.reply_queue)) {
        // A reply whose write fails is lost; the peer's retransmission asks again.
        const int32_t r = Mesk_Session_Write(ch.sid, reinterpret_cast<const char *>(node->reply.data()),
                                             int32_t(kHeaderSize), ch.session_channel);
        if (r > 0) count_ack(ch.stats.acks_sent, node->reply.data());
        reply_queue_recycle(&ch.reply_queue, node);
    }
}

void reply_queue_destroy(ReplyQueue *q) noexcept {
    if (!q || !q->inited) return;
    orbo_mutex_lock(q->mutex, 1);
    while (q->head) free_reply(unlink_head(*q));
    free_chain(q->spare);
    orbo_mutex_unlock(q->mutex);
    orbo_mutex_destroy(q->mutex);
    std::memset(q, 0, sizeof *q);
}

}  // namespace sorv
