// The channel table: one fixed array of channel records, allocated by
// Sorv_Initialize and freed by Sorv_DeInitialize. A ChannelId is a slot index.
//
// The record is made of sub-records by owner: send (src/send/), recv and
// acks (src/recv/), cc (src/control/), the traffic counters, and the slot,
// lifecycle and sender-thread fields at its top. Each sub-record is changed
// only by the functions of its owner's folder; the others read it or call
// those functions.
//
// Who writes what:
// - The SessionLock guards every field but these. Application threads, the
//   receive callback (which holds the lock for its whole run) and the
//   channel's sender thread change fields only while holding it, except:
//   next_wait_ms (stored by the sender thread after its pass) and
//   keepalive_elapsed_ms (after each wait), both written by the sender
//   thread alone; stop_flag and halted as
//   slot_release_after_stop sets them before it waits for that thread; and
//   the traffic counters (atomic adds). All are Shared<>.
// - Fields that are polled without the SessionLock (by the sender thread
//   between passes, by the creation wait, by the status queries) are Shared<>
//   relaxed atomics, so those polls are race-free; pointers, sequence numbers
//   and templates are only ever touched under the lock.
// - The reply queue has its own mutex (SessionLock first).
// - app_wake and sender_wake are event counts (channel/channel_wake.h): waiters
//   note them under the SessionLock, or before they look at the reply queue,
//   and sleep on them without it.
#pragma once

#include <array>
#include <cstdint>

#include "channel/channel_stats.h"
#include "core/platform.h"
#include "core/seqno.h"
#include "control/congestion_state.h"
#include "core/shared_field.h"
#include "wire/packet_header.h"
#include "channel/node_pool.h"
#include "channel/reply_queue.h"
#include "mesk_session.h"

namespace sorv {

// What the acknowledgements have said of a sent node's loss: nothing, lost
// (the next pass resends it whatever its age), or resent since the mark
// (due again only at its timeout).
enum class LossMark : uint8_t { None = 0, Lost = 1, ResentAfterMark = 2 };

// One packet of the send list or the receive list.
struct PacketNode {
    HeaderBytes header;     // wire order; in the send list byte 16 counts transmissions
    uint8_t *payload;       // exactly hdr_length(header) bytes, or null when 0
    PacketNode *next;       // following node, or null
    uint64_t sent_us;       // monotonic time of the latest successful transmission; 0 = never sent
    uint16_t window_stamp;  // cwnd at the latest transmission attempt
    LossMark loss_mark;     // what an acknowledgement has said of its loss
    RateStamp rate;         // the model mode's record of the latest transmission
    NodePool *pool;         // the pool it returns to, or null: freed when it leaves its list
    uint8_t *payload_block; // a pooled node's kNodeBlockBytes, kept across its packets; the
                            // payload starts kHeaderSize bytes in (node_frame)
};

// A pooled node's block: room for a header in front of the largest payload,
// so that a transmission sends header and payload as one datagram from the
// node itself.
inline constexpr size_t kNodeBlockBytes = kHeaderSize + kMaxPayload;

// The datagram of a pooled node with a payload: its block, whose first
// kHeaderSize bytes a transmission fills with the header; null for a node
// without a payload or made without a pool.
inline uint8_t *node_frame(PacketNode &n) noexcept {
    return n.payload_block && n.payload == n.payload_block + kHeaderSize ? n.payload_block : nullptr;
}

inline uint16_t node_payload_len(const PacketNode &n) noexcept { return hdr_length(n.header.data()); }
inline SeqNo node_seq(const PacketNode &n) noexcept { return hdr_seq(n.header.data()); }
inline uint8_t node_type(const PacketNode &n) noexcept { return hdr_type(n.header.data()); }
// The datagram size of a node, as congestion control counts it.
inline uint32_t node_datagram_bytes(const PacketNode &n) noexcept { return uint32_t(kHeaderSize) + node_payload_len(n); }

inline constexpr uint32_t kReadBufSize = kMaxPayload;
inline constexpr uint8_t kAliveCredit = 120;         // renewed by every packet of the peer
inline constexpr uint8_t kAliveCreditDestroying = 5; // while a destroy waits for its FIN
inline constexpr int32_t kNoWaitProposed = 100000;   // next_wait_ms: no retransmission due

enum : uint8_t { kStateSetup = 0, kStateOpen = 2, kStateClosed = 3 };
enum : uint8_t { kSenderNotStarted = 0, kSenderRunning = 2, kSenderEnded = 3 };

// The sending side, owned by src/send/: only its functions change it (the
// write path, the packetiser, the send list's appends, transmissions,
// removals and release); others read it.
struct SendSide {
    PacketNode *list;                 // DATA, URGENT and FIN in the order built, until acknowledged
    PacketNode *tail;                 // last node of list; null after its node was removed
    PacketNode *cursor;               // node of the latest successful transmission in list order
    Shared<uint32_t> in_flight;       // nodes in list (packets)
    uint32_t urgent_nodes;            // URGENT nodes in list
    Shared<uint32_t> buffered_bytes;  // payload bytes in list
    SeqNo next_seq;                   // the next DATA/URGENT's sequence number
    uint8_t *write_buf;               // write_cap bytes: what the next packet will carry
    Shared<uint16_t> write_cap;       // size of write_buf: g_max_packet_data when the slot was reset
    uint16_t write_len;               // bytes waiting in write_buf
    uint16_t write_pos;               // always equal to write_len
    Shared<int32_t> max_buffer;       // -1: wait above 1048576 bytes; > 0 hard limit; else none
    Shared<uint8_t> write_busy;       // a Sorv_Write is between its limit check and its return
};

// The receiving side, owned by src/recv/: the receive list and the read
// buffer, changed by the receive queue and Sorv_Read only.
struct RecvSide {
    PacketNode *list;                 // ascending SeqNo, no duplicates
    PacketNode *tail;                 // last node of list (in-order arrival appends in O(1))
    PacketNode *last_filled;          // the last packet placed inside the list, or null
    uint8_t *read_buf;                // kReadBufSize bytes: the payload of one packet at a time
    uint16_t read_len;                // bytes in read_buf
    uint16_t read_pos;                // bytes of read_buf already read
    SeqNo next_seq;                   // the next packet a read takes
    Shared<uint32_t> unread_bytes;    // rest of read_buf + receive list payloads
};

// The acknowledgement state of the receiving side, owned by src/recv/: what
// the CUM_ACK and SACK it sends say, and when.
struct AckState {
    Shared<uint32_t> max_pending;     // in-order arrivals one CUM_ACK may wait for
    uint32_t pending;                 // in-order arrivals since the last CUM_ACK
    uint32_t started;                 // 1 once cum_template holds the first DATA's header
    SeqNo seq;                        // the highest packet everything up to which has arrived
    SeqNo expect_seq;                 // the packet expected next in order
    HeaderBytes cum_template;         // the CUM_ACK's magic, transmissions and reserved bytes
    PacketNode *cursor;               // last receive-list node passed by the absorb walk
    uint32_t sack_runs;               // packets in the open out-of-order run; 0 = none
    SeqNo sack_start;                 // the open run, both ends inclusive
    SeqNo sack_end;
    HeaderBytes sack_template;        // header of the run's first packet
    // Model mode: the blocks beyond the in-order point that SACKs reported,
    // the latest first; each SACK repeats them (recv/sack_blocks.cpp).
    std::array<SackRange, kSackMaxRanges> sack_blocks;
    uint32_t sack_block_count;
};

// The channel's life: its state and the flags that end it. Every change is
// an event of the channel as a whole, so no one folder owns it: the entries
// (the receive callback for what the peer sends, the exported calls for
// what the application asks), the sender thread's round (a silent peer, a
// failed write) and a read that finds the session gone write it, all under
// the SessionLock; everyone reads it.
struct Lifecycle {
    Shared<uint8_t> state;            // kState*; never goes back from closed
    Shared<uint8_t> is_connected;     // created and not closing: writes are taken
    Shared<uint8_t> alive_credit;     // keep-alive rounds left before a silent peer ends the channel
    Shared<uint8_t> close_flags;      // bit 0 FIN received, bit 1 FIN_ACK received
    Shared<uint8_t> fin_received;
    Shared<uint8_t> local_abort;
    Shared<uint8_t> remote_abort;
    Shared<uint8_t> destroying;       // Sorv_Destroy has begun
    Shared<uint8_t> exit_requested;   // Sorv_Create_Exit (or de-initialisation) ends the waiting creation
    Shared<uint8_t> peer_exited;
    Shared<uint8_t> stop_flag;        // the sender thread must end
    Shared<uint8_t> halted;           // no packet is processed any more
    Shared<int32_t> last_error;       // pending error reported by the calls that test it
};

// The sender thread's own fields (src/send/sender_thread.cpp and the pass
// it runs).
struct SenderThread {
    Shared<uint8_t> state;                  // kSender*
    Shared<uint8_t> fin_lingering;          // a pass met the FIN alone in the send list
    Shared<uint64_t> fin_sent_us;           // monotonic time of the latest pass that met a lone FIN
    Shared<int32_t> keepalive_elapsed_ms;   // waits proposed since the latest HELLO
    Shared<int32_t> next_wait_ms;           // the latest pass's deadline, clamped to the thread's wait
    void *task;                             // the thread, for the closes to wait for
};

struct ChannelRecord {
    // The slot and the handshake (src/channel/ and the entries).
    Shared<int32_t> sid{-1};
    Shared<uint8_t> session_channel;
    Shared<uint8_t> in_use;
    Shared<uint8_t> local_conn_id;    // 1..254 while in use
    Shared<uint8_t> peer_conn_id;
    Shared<uint8_t> prev_peer_conn_id;
    Shared<uint8_t> peer_id_latched;
    Shared<uint8_t> peer_version;
    Shared<uint8_t> hello_seen;
    Shared<uint8_t> hello_ack_seen;
    Shared<uint8_t> is_created;
    Lifecycle life;                   // the entries, the sender thread's round
    SenderThread sender;              // src/send/sender_thread.cpp
    SendSide send;                    // src/send/
    RecvSide recv;                    // src/recv/
    AckState acks;                    // src/recv/
    CongestionState cc;               // window, round trip and path model (src/control/)
    ChannelStats stats;               // traffic counters (channel_stats.h)
    EventCount app_wake;              // the application's blocked reads and writes sleep on it
    EventCount sender_wake;           // the sender thread's wait sleeps on it
    ReplyQueue reply_queue;
    NodePool node_pool;               // the packet nodes of both lists (channel/node_pool.h)
};

// The table. g_channels and its size are read by every exported function.
extern std::atomic<ChannelRecord *> g_channels;
extern Shared<int32_t> g_table_slots;  // slots allocated at Sorv_Initialize

// The record of a ChannelId, or null when out of range or no table exists.
ChannelRecord *channel_at(int32_t id) noexcept;
inline bool channel_id_valid(int32_t id) noexcept { return id >= 0 && id < g_table_slots.load(); }

// Allocates and frees the table (all records zero with sid -1). Callers
// serialise with the SessionLock as Sorv_Initialize/DeInitialize require.
bool table_alloc(int32_t slots) noexcept;
void table_free() noexcept;

// Slot operations; each takes the SessionLock itself.
// slot_alloc: the index; -1 when every slot is in use; -2 when a slot already
// has this pair. Stores the pair at once, so that a concurrent creation for
// the same pair sees it.
int32_t slot_alloc(int32_t sid, uint8_t session_channel) noexcept;
// 0 or SORV_ERR_OUT_OF_MEMORY. Keeps local_conn_id, prev_peer_conn_id and the
// pair stored by slot_alloc.
int32_t slot_reset_for_create(int32_t index) noexcept;
void slot_release(int32_t index) noexcept;
// Stops the sender thread (stop_flag, halted), waits for it without the
// SessionLock, then releases.
void slot_release_after_stop(int32_t index) noexcept;

// First slot in index order with this pair, in_use not looked at; -1 if none.
// Caller holds the SessionLock.
int32_t find_slot_by_pair(int32_t sid, uint8_t session_channel) noexcept;

// Nodes. A channel's lists take theirs from its pool (node_create with
// ch.node_pool); node_create without a pool makes one freed on its own.
// node_free returns a node to its pool or frees it.
PacketNode *node_create(const uint8_t *header, const uint8_t *payload) noexcept;
PacketNode *node_create(NodePool &pool, const uint8_t *header, const uint8_t *payload) noexcept;
void node_free(PacketNode *node) noexcept;
// The one primitive that frees a list's nodes: the send and receive lists'
// releases call it and then reset their own side, the slot's release calls it
// for what is left (channel/ may not call up into send/ or recv/). Leaves the
// head null.
void free_node_list(PacketNode *&head) noexcept;


// SessionLock guard.
struct SessionLock {
    SessionLock() noexcept { Mesk_Session_Lock(); }
    ~SessionLock() { Mesk_Session_unLock(); }
    SessionLock(const SessionLock &) = delete;
    SessionLock &operator=(const SessionLock &) = delete;
};

}  // namespace sorv

namespace sorv {
// Renews the peer's keep-alive credit: 5 while a destroy waits, else 120.
inline void renew_credit(ChannelRecord &ch) noexcept {
    ch.life.alive_credit = ch.life.destroying ? kAliveCreditDestroying : kAliveCredit;
}
}  // namespace sorv
