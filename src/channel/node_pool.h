// A channel's pool of packet nodes. Nodes come from it when a packet is
// built or received and go back to it when acknowledged, read or dropped, so
// a channel in steady transfer allocates nothing per packet: the pool grows
// to the most nodes the channel has held at once and frees them only when
// the slot is released (node_pool_release, after both lists went back).
//
// Each pooled node keeps a block of kNodeBlockBytes once it has carried a
// payload, reused by every later packet: the payload sits kHeaderSize bytes
// in, so that a transmission puts the header in front and writes the
// datagram from the block without assembling it elsewhere. A node made without a
// pool (node_create with no pool, or a payload above kMaxPayload) is freed
// when it leaves its list, as before. All calls run under the SessionLock.
#pragma once

#include <cstdint>

namespace sorv {

struct PacketNode;

struct NodePool {
    PacketNode *idle;     // nodes returned and ready for reuse, linked by next
    uint32_t nodes;       // nodes the pool owns: idle or in a list
    uint32_t idle_nodes;  // of which idle
};

// A node from the pool (or a new one when it is empty) carrying this header
// and payload; null when memory runs out or a payload is due but missing.
PacketNode *node_pool_take(NodePool &pool, const uint8_t *header, const uint8_t *payload) noexcept;
// Hands n back to its pool, keeping its payload block.
void node_pool_give(NodePool &pool, PacketNode *n) noexcept;
// Frees every idle node. Nodes still in a list must have been given back
// first: the slot's release frees both lists before it.
void node_pool_release(NodePool &pool) noexcept;

}  // namespace sorv
