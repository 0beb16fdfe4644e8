#include "channel_invariants.h"

#include "core/globals.h"

namespace fuzz {
namespace {

using sorv::ChannelRecord;
using sorv::PacketNode;

// A list is walked at most this far: more nodes than any input can build
// means a cycle.
constexpr uint32_t kMaxNodes = 1u << 20;

struct ListFacts {
    uint32_t nodes = 0;
    uint64_t payload_bytes = 0;
    const PacketNode *last = nullptr;
    bool cycle = false;
    bool ascending = true;  // strictly, by sequence number
    bool holds_tail = false;
    bool holds_cursor = false;
};

ListFacts walk(const PacketNode *head, const PacketNode *tail, const PacketNode *cursor) noexcept {
    ListFacts f;
    for (const PacketNode *n = head; n; n = n->next) {
        if (++f.nodes > kMaxNodes) {
            f.cycle = true;
            break;
        }
        if (f.last && !(node_seq(*f.last) < node_seq(*n))) f.ascending = false;
        f.payload_bytes += sorv::node_payload_len(*n);
        f.holds_tail = f.holds_tail || n == tail;
        f.holds_cursor = f.holds_cursor || n == cursor;
        f.last = n;
    }
    return f;
}

const char *send_side_broken(const ChannelRecord &ch) noexcept {
    const ListFacts f = walk(ch.send.list, ch.send.tail, ch.send.cursor);
    if (f.cycle) return "send list has a cycle";
    if (f.nodes != ch.send.in_flight) return "in_flight differs from the send list's length";
    if (f.payload_bytes != ch.send.buffered_bytes) return "send_buffered differs from the send list's payload";
    if (ch.send.tail && ch.send.tail != f.last) return "send_tail is not the send list's last node";
    if (ch.send.cursor && !f.holds_cursor) return "send_cursor points outside the send list";
    if (ch.send.write_pos != ch.send.write_len) return "write_pos differs from write_len";
    if (ch.send.write_len > ch.send.write_cap) return "write buffer filled past its size";
    return nullptr;
}

const char *receive_side_broken(const ChannelRecord &ch) noexcept {
    const ListFacts f = walk(ch.recv.list, ch.recv.tail, ch.acks.cursor);
    if (f.cycle) return "receive list has a cycle";
    if (!f.ascending) return "receive list not strictly ascending";
    if (ch.recv.tail && ch.recv.tail != f.last) return "recv_tail is not the receive list's last node";
    if (ch.acks.cursor && !f.holds_cursor) return "ack_cursor points outside the receive list";
    if (ch.recv.read_pos > ch.recv.read_len || ch.recv.read_len > sorv::kReadBufSize) return "read buffer position outside it";
    if (uint64_t(ch.recv.read_len - ch.recv.read_pos) + f.payload_bytes != ch.recv.unread_bytes)
        return "recv.unread_bytes differs from the unread bytes";
    if (ch.recv.list && node_seq(*ch.recv.list) < ch.recv.next_seq) return "receive list holds a packet already read";
    return nullptr;
}

const char *reply_queue_broken(const sorv::ReplyQueue &q) noexcept {
    if (!q.head) return nullptr;
    uint32_t n = 0;
    const sorv::ReplyNode *r = q.head;
    do {
        if (r->next->prev != r || r->prev->next != r) return "reply queue ring broken";
        if (++n > kMaxNodes) return "reply queue never returns to its head";
        r = r->next;
    } while (r != q.head);
    return nullptr;
}

}  // namespace

const char *channel_invariant_broken(const ChannelRecord &ch) noexcept {
    if (const char *s = send_side_broken(ch)) return s;
    if (const char *s = receive_side_broken(ch)) return s;
    if (ch.cc.rto > 8000000u) return "rto above 8 s";
    if (ch.is_created && ch.cc.cwnd == 0) return "window of 0 packets";
    return reply_queue_broken(ch.reply_queue);
}

}  // namespace fuzz
