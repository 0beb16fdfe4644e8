// Shared by the receive, acknowledgement and dispatch tests: a channel whose
// receive callbacks are registered with the scripted fake, builders of the
// exact datagrams the channel is expected to send, and the record invariants
// checked after every handler.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "channel_fixture.h"
#include "channel/channel_table.h"
#include "core/globals.h"
#include "fake_clock.h"
#include "fake_session.h"
#include "entry/dispatcher.h"
#include "wire/packet_header.h"
#include "channel/reply_queue.h"

namespace test {

using Bytes = std::vector<uint8_t>;

inline sorv::SeqNo seq(uint32_t lo, uint32_t hi = 0) { return sorv::SeqNo{lo, hi}; }

// The record invariants the receive path keeps: in_flight and send_buffered
// are the send list's count and payload total, send_tail and send_cursor are
// none or nodes of it (send_tail the last one); recv_list ascends without
// duplicates, recv_tail is its last node, ack_cursor none or one of its
// nodes, and recv.unread_bytes is the unread rest of read_buf plus its payloads.
inline void expect_record_invariants(const sorv::ChannelRecord &c) {
    uint32_t count = 0, bytes = 0;
    bool cursor_found = c.send.cursor == nullptr;
    const sorv::PacketNode *last = nullptr;
    for (const sorv::PacketNode *n = c.send.list; n; n = n->next) {
        ++count;
        bytes += sorv::node_payload_len(*n);
        cursor_found = cursor_found || n == c.send.cursor;
        last = n;
    }
    EXPECT_EQ(c.send.in_flight.load(), count) << "in_flight";
    EXPECT_EQ(c.send.buffered_bytes.load(), bytes) << "send_buffered";
    EXPECT_TRUE(c.send.tail == nullptr || c.send.tail == last) << "send_tail";
    EXPECT_TRUE(cursor_found) << "send_cursor names a node outside the send list";

    uint32_t unread = uint32_t(c.recv.read_len - c.recv.read_pos);
    bool ack_cursor_found = c.acks.cursor == nullptr;
    bool last_filled_found = c.recv.last_filled == nullptr;
    last = nullptr;
    for (const sorv::PacketNode *n = c.recv.list; n; n = n->next) {
        if (last) {
            EXPECT_LT(sorv::node_seq(*last), sorv::node_seq(*n)) << "recv_list order";
        }
        unread += sorv::node_payload_len(*n);
        ack_cursor_found = ack_cursor_found || n == c.acks.cursor;
        last_filled_found = last_filled_found || n == c.recv.last_filled;
        last = n;
    }
    EXPECT_EQ(c.recv.unread_bytes.load(), unread) << "recv.unread_bytes";
    EXPECT_TRUE(last_filled_found) << "recv.last_filled names a node outside the receive list";
    EXPECT_EQ(c.recv.tail, last) << "recv_tail";
    EXPECT_TRUE(ack_cursor_found) << "ack_cursor names a node outside the receive list";
}

// Expected datagrams, from the channel with peer_conn_id kPeerId.
inline Bytes cum_ack_bytes(sorv::SeqNo ack_seq, uint8_t transmissions = 1) {
    sorv::HeaderBytes h = sorv::header_make(sorv::PktType::CumAck, kPeerId, ack_seq);
    sorv::hdr_set_transmissions(h.data(), transmissions);
    return Bytes(h.begin(), h.end());
}

using SackRanges = std::vector<std::pair<sorv::SeqNo, sorv::SeqNo>>;

// Writes a SACK payload's ranges (at most four) after its range_count.
inline void put_sack_ranges(uint8_t *payload, const SackRanges &ranges, int32_t range_count) {
    sorv::store_le32(payload + 4, uint32_t(range_count));
    for (size_t i = 0; i < ranges.size() && i < 4; ++i) {
        uint8_t *r = payload + 8 + 16 * i;
        sorv::store_le32(r, ranges[i].first.lo);
        sorv::store_le32(r + 4, ranges[i].first.hi);
        sorv::store_le32(r + 8, ranges[i].second.lo);
        sorv::store_le32(r + 12, ranges[i].second.hi);
    }
}

// A SACK with the given ranges, in order (range_count their number).
inline Bytes sack_ranges_bytes(sorv::SeqNo ack_seq, const SackRanges &ranges, uint8_t transmissions = 1) {
    sorv::HeaderBytes h = sorv::header_make(sorv::PktType::Sack, kPeerId, ack_seq, 72);
    sorv::hdr_set_transmissions(h.data(), transmissions);
    Bytes d(sorv::kSackDatagramSize, 0);
    std::memcpy(d.data(), h.data(), h.size());
    put_sack_ranges(d.data() + sorv::kHeaderSize, ranges, int32_t(ranges.size()));
    return d;
}

inline Bytes sack_bytes(sorv::SeqNo ack_seq, sorv::SeqNo start, sorv::SeqNo end, uint8_t transmissions = 1) {
    return sack_ranges_bytes(ack_seq, {{start, end}}, transmissions);
}

inline Bytes reset_bytes(uint8_t conn_id = kPeerId) {
    sorv::HeaderBytes h = sorv::header_make(sorv::PktType::Reset, conn_id);
    return Bytes(h.begin(), h.end());
}

// A SACK from the peer with the given ranges and range_count.
inline Bytes sack_packet(const SackRanges &ranges, int32_t range_count, uint8_t conn_id) {
    Bytes d = packet(sorv::PktType::Sack, {}, Bytes(sorv::kSackPayloadSize, 0), conn_id, 0);
    put_sack_ranges(d.data() + sorv::kHeaderSize, ranges, range_count);
    return d;
}

// A channel with its receive and idle callbacks registered, driven by
// datagrams delivered through the fake.
class RecvTest : public ChannelTest {
protected:
    fake::ManualClock clock;

    sorv::ChannelRecord &open(uint8_t peer_version = 5) {
        sorv::ChannelRecord &c = open_channel(peer_version);
        Mesk_Session_Set_Channel_RcvCb(kSid, kChan, sorv::on_receive, sorv::kCallbackAccessValue);
        Mesk_Session_Set_Channel_RcvIdleCb(kSid, kChan, sorv::on_idle, sorv::kCallbackAccessValue);
        return c;
    }

    uint8_t local_id() { return ch().local_conn_id; }

    // Starts again from a fresh library, for tables of cases in one test.
    void fresh() {
        TearDown();
        id = -1;
        SetUp();
    }

    // Delivers one datagram and checks the record's invariants after it.
    void deliver(const Bytes &d, int32_t status = 0) {
        ASSERT_TRUE(fake::deliver(kSid, kChan, d, status));
        expect_record_invariants(ch());
    }
    void deliver_data(uint32_t s, Bytes payload, uint8_t transmissions = 1,
                      sorv::PktType type = sorv::PktType::Data) {
        deliver(packet(type, seq(s), std::move(payload), local_id(), transmissions));
    }
    void idle() {
        ASSERT_TRUE(fake::idle(kSid, kChan));
        expect_record_invariants(ch());
    }

    // Datagrams written since the last call, bytes only.
    static std::vector<Bytes> sent() {
        std::vector<Bytes> out;
        for (auto &d : fake::take_sent()) out.push_back(std::move(d.bytes));
        return out;
    }
    // Replies queued since the last call (popped and freed).
    std::vector<Bytes> replies() {
        std::vector<Bytes> out;
        while (sorv::ReplyNode *n = sorv::reply_queue_pop(&ch().reply_queue)) {
            out.emplace_back(n->reply.begin(), n->reply.end());
            void *p = n;
            orbo_mem_free(&p);
        }
        return out;
    }
    // Sequence numbers (lo words) of the receive list, in order.
    std::vector<uint32_t> recv_seqs() {
        std::vector<uint32_t> out;
        for (const sorv::PacketNode *n = ch().recv.list; n; n = n->next) out.push_back(sorv::node_seq(*n).lo);
        return out;
    }

    // Send list of DATA first..last (payload 10 + seq bytes). Those up to
    // sent_last (none when below first) were sent 1 s ago with window stamp
    // 1000, the cursor at sent_last; the rest were never sent.
    void outstanding(uint32_t first, uint32_t last, int64_t sent_last) {
        sorv::ChannelRecord &c = ch();
        for (uint32_t s = first; s <= last; ++s) append(data_node(s, int64_t(s) <= sent_last));
        if (sent_last >= int64_t(first)) c.send.cursor = find(uint32_t(sent_last));
        expect_record_invariants(c);
    }
    sorv::PacketNode *data_node(uint32_t s, bool was_sent) {
        sorv::HeaderBytes h = sorv::header_make(sorv::PktType::Data, kPeerId, seq(s), uint16_t(10 + s));
        Bytes p = bytes_of(10 + s, uint8_t(s));
        sorv::PacketNode *n = sorv::node_create(h.data(), p.data());
        if (was_sent) {
            n->header[sorv::hdr::kTransmissionsOff] = 1;
            n->window_stamp = 1000;
            sent_ago(n, 1000000);
        }
        return n;
    }
    void append(sorv::PacketNode *n) {
        sorv::ChannelRecord &c = ch();
        sorv::PacketNode *last = c.send.list;
        while (last && last->next) last = last->next;
        if (last) last->next = n;
        else c.send.list = n;
        c.send.tail = n;
        c.send.in_flight += 1;
        c.send.buffered_bytes += sorv::node_payload_len(*n);
    }
    void append_fin() {
        sorv::HeaderBytes h = sorv::header_make(sorv::PktType::Fin, kPeerId, sorv::kFinSeq);
        append(sorv::node_create(h.data(), nullptr));
    }
    void sent_ago(sorv::PacketNode *n, uint32_t us) {
        n->sent_us = clock.now() - us;
    }
    sorv::PacketNode *find(uint32_t s) {
        for (sorv::PacketNode *n = ch().send.list; n; n = n->next)
            if (sorv::node_seq(*n) == seq(s)) return n;
        return nullptr;
    }
    // Sequence numbers (lo) of the send list and the nodes marked lost.
    std::vector<uint32_t> send_seqs() {
        std::vector<uint32_t> out;
        for (const sorv::PacketNode *n = ch().send.list; n; n = n->next) out.push_back(sorv::node_seq(*n).lo);
        return out;
    }
    std::vector<uint32_t> marked() {
        std::vector<uint32_t> out;
        for (const sorv::PacketNode *n = ch().send.list; n; n = n->next)
            if (n->loss_mark != sorv::LossMark::None) out.push_back(sorv::node_seq(*n).lo);
        return out;
    }
    // The datagram of DATA s on its first transmission.
    static Bytes first_transmission(uint32_t s) {
        return packet(sorv::PktType::Data, seq(s), bytes_of(10 + s, uint8_t(s)), kPeerId, 1);
    }
    Bytes ack(sorv::PktType type, sorv::SeqNo s) { return packet(type, s, {}, local_id(), 1); }
};

// The reply the rule gives to a request from the peer: type + 64, version 5,
// length 0, conn_id kPeerId (a HELLO_ACK keeps the HELLO's), no payload.
inline Bytes reply_bytes(const Bytes &request, uint8_t conn_id = kPeerId) {
    Bytes r(request.begin(), request.begin() + sorv::kHeaderSize);
    r[4] = uint8_t(r[4] + 64);
    r[5] = 5;
    r[6] = r[7] = 0;
    if (request[4] != uint8_t(sorv::PktType::Hello)) r[17] = conn_id;
    return r;
}

}  // namespace test
