// The per-channel node pool (node_pool.h). Growth allocates the node and,
// for a packet with a payload, its payload block, in that order; either
// failing leaves nothing behind, so a packet that cannot be stored is
// refused exactly as without a pool.
#include "channel/node_pool.h"

#include <cstring>
#include <new>

#include "channel/channel_table.h"
#include "mesk_session.h"

namespace sorv {

namespace {

void *block_alloc(size_t size) noexcept {
    void *p = nullptr;
    if (orbo_mem_alloc(size, &p) < 0) return nullptr;
    return p;
}

void block_free(void *p) noexcept { orbo_mem_free(&p); }

// A node of the pool with no list and no packet yet.
PacketNode *grow(NodePool &pool) noexcept {
    void *raw = block_alloc(sizeof(PacketNode));
    if (!raw) return nullptr;
    auto *n = new (raw) PacketNode{};
    n->pool = &pool;
    pool.nodes += 1;
    return n;
}

void discard(NodePool &pool, PacketNode *n) noexcept {
    block_free(n->payload_block);
    block_free(n);
    pool.nodes -= 1;
}

// An idle node, or a new one; null when the pool is empty and memory out.
PacketNode *pop_or_grow(NodePool &pool) noexcept {
    PacketNode *n = pool.idle;
    if (!n) return grow(pool);
    pool.idle = n->next;
    pool.idle_nodes -= 1;
    return n;
}

}  // namespace

PacketNode *node_pool_take(NodePool &pool, const uint8_t *header, const uint8_t *payload) noexcept {
    const uint16_t len = hdr_length(header);
    if (len != 0 && !payload) return nullptr;
    PacketNode *n = pop_or_grow(pool);
    if (!n) return nullptr;
    if (len != 0 && !n->payload_block) {
        n->payload_block = static_cast<uint8_t *>(block_alloc(kNodeBlockBytes));
        if (!n->payload_block) {
            discard(pool, n);
            return nullptr;
        }
    }
    uint8_t *block = n->payload_block;
    *n = PacketNode{};
    n->pool = &pool;
    n->payload_block = block;
    std::memcpy(n->header.data(), header, kHeaderSize);
    if (len != 0) {
        n->payload = block + kHeaderSize;
        std::memcpy(n->payload, payload, len);
    }
    return n;
}

void node_pool_give(NodePool &pool, PacketNode *n) noexcept {
    n->next = pool.idle;
    pool.idle = n;
    pool.idle_nodes += 1;
}

void node_pool_release(NodePool &pool) noexcept {
    while (pool.idle) {
        PacketNode *n = pool.idle;
        pool.idle = n->next;
        discard(pool, n);
    }
    pool = NodePool{};
}

}  // namespace sorv
