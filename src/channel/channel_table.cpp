// The channel table and the life of a slot: allocation, reset for creation,
// release, and the packet nodes the send and receive lists are made of.
//
// A slot goes free -> allocated (slot_alloc stores the pair and a fresh
// local_conn_id at once, so a second creation for the same pair is refused)
// -> reset (buffers allocated) -> set up by the creation -> released. Release
// runs entirely under the SessionLock, reply queue included: the receive
// callback pushes replies under that lock, so it can never meet a queue that
// is being destroyed, and once the record is zeroed (sid -1) no lookup finds
// the slot any more.
//
// All memory comes from orbo_mem_alloc. Records are trivially destructible,
// so the table is one block of records constructed in place.
#include "channel/channel_table.h"

#include <cstring>
#include <new>

#include "control/congestion.h"
#include "core/globals.h"
#include "channel/reply_queue.h"
#include "sorv.h"

namespace sorv {

std::atomic<ChannelRecord *> g_channels{nullptr};
Shared<int32_t> g_table_slots{0};

namespace {

static_assert(std::is_trivially_destructible_v<ChannelRecord>);
static_assert(std::is_trivially_destructible_v<PacketNode>);

inline constexpr int32_t kConnIdFirst = 1;
inline constexpr int32_t kConnIdEnd = 255;  // one past the last id, 254

void *mem_alloc(size_t size) noexcept {
    void *p = nullptr;
    if (orbo_mem_alloc(size, &p) < 0) return nullptr;
    return p;
}

template <class T>
void mem_free(T *&p) noexcept {
    void *v = p;
    orbo_mem_free(&v);
    p = nullptr;
}

// Everything a slot owns is freed and the record zeroed (sid -1), keeping
// only the id of the released connection's peer. SessionLock held.
void release_locked(ChannelRecord &ch) noexcept {
    const uint8_t peer = ch.peer_conn_id;
    reply_queue_destroy(&ch.reply_queue);
    mem_free(ch.recv.read_buf);
    mem_free(ch.send.write_buf);
    free_node_list(ch.send.list);
    free_node_list(ch.recv.list);
    node_pool_release(ch.node_pool);  // after the lists, which give their nodes back
    ch = ChannelRecord{};
    ch.prev_peer_conn_id = peer;
}

}  // namespace

ChannelRecord *channel_at(int32_t id) noexcept {
    ChannelRecord *table = g_channels.load();
    if (!table || !channel_id_valid(id)) return nullptr;
    return table + id;
}

bool table_alloc(int32_t slots) noexcept {
    if (slots <= 0) return false;
    void *block = mem_alloc(size_t(slots) * sizeof(ChannelRecord));
    if (!block) return false;
    auto *table = static_cast<ChannelRecord *>(block);
    for (int32_t i = 0; i < slots; ++i) new (table + i) ChannelRecord{};
    g_table_slots = slots;
    g_channels.store(table);  // publishes the constructed records
    return true;
}

void table_free() noexcept {
    ChannelRecord *table = g_channels.load();
    if (!table) return;
    // A slot still allocated here would otherwise leak its buffers and nodes.
    {
        SessionLock lock;
        for (int32_t i = 0; i < g_table_slots; ++i)
            if (table[i].in_use) release_locked(table[i]);
    }
    g_channels.store(nullptr);
    g_table_slots = 0;
    void *block = table;
    orbo_mem_free(&block);
}

int32_t find_slot_by_pair(int32_t sid, uint8_t session_channel) noexcept {
    ChannelRecord *table = g_channels.load();
    if (!table) return -1;
    const int32_t slots = g_table_slots;
    for (int32_t i = 0; i < slots; ++i)
        if (table[i].sid == sid && table[i].session_channel == session_channel) return i;
    return -1;
}

int32_t slot_alloc(int32_t sid, uint8_t session_channel) noexcept {
    SessionLock lock;
    ChannelRecord *table = g_channels.load();
    const int32_t slots = g_table_slots;
    if (!table) return -1;
    if (find_slot_by_pair(sid, session_channel) >= 0) return -2;
    // Rotation: start after the slot handed out last, not at the lowest.
    int32_t index = -1;
    for (int32_t k = 0; k < slots; ++k) {
        const int32_t i = int32_t((int64_t(g_last_slot) + 1 + k) % slots);
        if (!table[i].in_use) {
            index = i;
            break;
        }
    }
    if (index < 0) return -1;
    ChannelRecord &ch = table[index];
    g_last_slot = index;
    ch.peer_conn_id = 0;
    ch.in_use = 1;
    ch.sid = sid;
    ch.session_channel = session_channel;
    g_channels_created += 1;
    ch.local_conn_id = uint8_t(g_next_conn_id);
    int32_t next = g_next_conn_id + 1;
    g_next_conn_id = next == kConnIdEnd ? kConnIdFirst : next;
    return index;
}

int32_t slot_reset_for_create(int32_t index) noexcept {
    SessionLock lock;
    ChannelRecord *chp = channel_at(index);
    if (!chp) return SORV_ERR_INVALID_ID;
    ChannelRecord &ch = *chp;
    const uint8_t local_id = ch.local_conn_id;
    const uint8_t prev_peer = ch.prev_peer_conn_id;
    const int32_t sid = ch.sid;
    const uint8_t session_channel = ch.session_channel;
    ch = ChannelRecord{};
    ch.local_conn_id = local_id;
    ch.prev_peer_conn_id = prev_peer;
    ch.sid = sid;
    ch.session_channel = session_channel;
    ch.in_use = 1;
    cc_reset(ch.cc);
    ch.sender.next_wait_ms = kNoWaitProposed;
    ch.send.max_buffer = -1;
    ch.recv.read_buf = static_cast<uint8_t *>(mem_alloc(kReadBufSize));
    if (!ch.recv.read_buf) return SORV_ERR_OUT_OF_MEMORY;
    // The write buffer keeps the payload size in force now; later changes
    // of the setting apply to channels created afterwards.
    const uint16_t cap = uint16_t(g_max_packet_data.load());
    ch.send.write_buf = static_cast<uint8_t *>(mem_alloc(cap));
    if (!ch.send.write_buf) return SORV_ERR_OUT_OF_MEMORY;  // the caller's release frees read_buf
    ch.send.write_cap = cap;
    return 0;
}

void slot_release(int32_t index) noexcept {
    SessionLock lock;
    ChannelRecord *ch = channel_at(index);
    if (!ch) return;
    if (ch->in_use) {
        release_locked(*ch);
    } else {
        reply_queue_destroy(&ch->reply_queue);
    }
}

void slot_release_after_stop(int32_t index) noexcept {
    ChannelRecord *ch = channel_at(index);
    if (!ch) return;
    ch->life.stop_flag = 1;
    ch->life.halted = 1;
    event_signal(ch->sender_wake);
    void *task = nullptr;
    {
        SessionLock lock;
        task = ch->sender.task;
        ch->sender.task = nullptr;
    }
    if (task) orbo_platform_WaitForTaskExit(task);  // the thread needs the lock to finish
    slot_release(index);
}

PacketNode *node_create(const uint8_t *header, const uint8_t *payload) noexcept {
    void *block = mem_alloc(sizeof(PacketNode));
    if (!block) return nullptr;
    auto *node = new (block) PacketNode{};
    std::memcpy(node->header.data(), header, kHeaderSize);
    const uint16_t len = hdr_length(header);
    if (len != 0) {
        node->payload = payload ? static_cast<uint8_t *>(mem_alloc(len)) : nullptr;
        if (!node->payload) {
            mem_free(node);
            return nullptr;
        }
        std::memcpy(node->payload, payload, len);
    }
    return node;
}

PacketNode *node_create(NodePool &pool, const uint8_t *header, const uint8_t *payload) noexcept {
    // A payload longer than a pooled block (never one this library builds or
    // accepts) gets a node of its own.
    if (hdr_length(header) > kMaxPayload) return node_create(header, payload);
    return node_pool_take(pool, header, payload);
}

void node_free(PacketNode *node) noexcept {
    if (!node) return;
    if (node->pool) {
        node_pool_give(*node->pool, node);
        return;
    }
    mem_free(node->payload);
    mem_free(node);
}

void free_node_list(PacketNode *&head) noexcept {
    while (head) {
        PacketNode *next = head->next;
        node_free(head);
        head = next;
    }
}

}  // namespace sorv
