// Unit-test fixture around one channel record, driven against the scripted
// fake session with no sender thread: tests call the library's internal
// functions directly and see exactly what goes out.
//
// open_channel() leaves the slot allocated and reset, with sid kSid and
// session channel kChan, state open, created and connected, peer version 5,
// peer_conn_id kPeerId, cwnd 1000, the reply queue and send_mutex initialised.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <span>
#include <vector>

#include "core/channel_table.h"
#include "core/globals.h"
#include "fake_session.h"
#include "protocol/packet_header.h"
#include "protocol/reply_queue.h"
#include "sorv.h"

namespace test {

inline constexpr int32_t kSid = 7;
inline constexpr uint8_t kChan = 3;
inline constexpr uint8_t kPeerId = 42;

// A datagram: header bytes then payload.
inline std::vector<uint8_t> datagram(const sorv::HeaderBytes &h, std::span<const uint8_t> payload = {}) {
    // Sized once and filled: GCC 12 at -O3 misreads an insert after the
    // header as reading past the 20-byte array (-Warray-bounds).
    std::vector<uint8_t> d(h.size() + payload.size());
    std::copy(h.begin(), h.end(), d.begin());
    std::copy(payload.begin(), payload.end(), d.begin() + long(h.size()));
    return d;
}

// A DATA (or other) packet from the peer, addressed to conn_id.
inline std::vector<uint8_t> packet(sorv::PktType type, sorv::SeqNo seq, std::vector<uint8_t> payload,
                                   uint8_t conn_id, uint8_t transmissions = 1) {
    sorv::HeaderBytes h = sorv::header_make(type, conn_id, seq, uint16_t(payload.size()));
    sorv::hdr_set_transmissions(h.data(), transmissions);
    return datagram(h, payload);
}

inline std::vector<uint8_t> bytes_of(size_t n, uint8_t seed = 1) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = uint8_t(seed + i * 7);
    return v;
}

class ChannelTest : public ::testing::Test {
protected:
    void SetUp() override {
        fake::reset();
        ASSERT_GT(Sorv_Initialize(), 0);
    }
    void TearDown() override {
        if (id >= 0) {
            sorv::ChannelRecord &c = ch();
            // No sender thread runs in these tests: release directly.
            c.sender_task = nullptr;
            sorv::slot_release(id);
        }
        sorv::table_free();
        sorv::g_init_state = sorv::kInitNone;
    }

    // Allocates and opens a channel as described at the top of this file.
    sorv::ChannelRecord &open_channel(uint8_t peer_version = 5) {
        id = sorv::slot_alloc(kSid, kChan);
        EXPECT_GE(id, 0);
        EXPECT_EQ(sorv::slot_reset_for_create(id), 0);
        sorv::ChannelRecord &c = ch();
        c.sid = kSid;
        c.session_channel = kChan;
        orbo_mutex_init(c.send_mutex, "send-list-00-mutex");
        c.send_mutex_inited = 1;
        sorv::reply_queue_init(c.reply_queue, "ack_que");
        c.state = sorv::kStateOpen;
        c.is_created = 1;
        c.is_connected = 1;
        c.peer_version = peer_version;
        c.peer_conn_id = kPeerId;
        c.peer_id_latched = 1;
        c.alive_credit = sorv::kAliveCredit;
        c.cc.cwnd = 1000;
        c.cc.w_max = 1000;
        return c;
    }

    sorv::ChannelRecord &ch() { return sorv::g_channels.load()[id]; }

    int32_t id = -1;
};

}  // namespace test
