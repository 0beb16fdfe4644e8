// One channel record set up against the scripted fake session, with no
// sender thread and no test framework: the unit-test fixture wraps it, and
// the fuzz target drives it directly.
//
// channel_open() leaves the slot allocated and reset, with sid kSid and
// session channel kChan, state open, created and connected, peer version 5,
// peer_conn_id kPeerId, cwnd 1000, the reply queue initialised.
#pragma once

#include <algorithm>
#include <cstring>
#include <span>
#include <vector>

#include "channel/channel_table.h"
#include "core/globals.h"
#include "fake_session.h"
#include "wire/packet_header.h"
#include "channel/reply_queue.h"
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

// The fake session back to its defaults and the library initialised.
inline bool library_start() {
    fake::reset();
    return Sorv_Initialize() > 0;
}

// The table freed and the library back to uninitialised.
inline void library_stop() {
    sorv::table_free();
    sorv::g_init_state = sorv::kInitNone;
}

// Allocates and opens a channel as described at the top of this file.
// Returns its id, or -1 when the slot could not be had.
inline int32_t channel_open(uint8_t peer_version = 5) {
    const int32_t id = sorv::slot_alloc(kSid, kChan);
    if (id < 0 || sorv::slot_reset_for_create(id) != 0) return -1;
    sorv::ChannelRecord &c = sorv::g_channels.load()[id];
    c.sid = kSid;
    c.session_channel = kChan;
    sorv::reply_queue_init(c.reply_queue, "ack_que");
    c.life.state = sorv::kStateOpen;
    c.is_created = 1;
    c.life.is_connected = 1;
    c.peer_version = peer_version;
    c.peer_conn_id = kPeerId;
    c.peer_id_latched = 1;
    c.life.alive_credit = sorv::kAliveCredit;
    c.cc.cwnd = 1000;
    c.cc.w_max = 1000;
    return id;
}

// Releases a channel whose sender thread never ran (or has been joined).
inline void channel_release(int32_t id) {
    if (id < 0) return;
    sorv::g_channels.load()[id].sender.task = nullptr;
    sorv::slot_release(id);
}

}  // namespace test
