// Golden bytes for every packet the protocol module builds. Distinctive
// values (0xF1F2F3F4 and friends) make a swapped or shifted field visible.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "channel_fixture.h"
#include "wire/packet.h"
#include "channel/channel_sends.h"
#include "recv/recv_queue.h"
#include "channel/reply_queue.h"

namespace {

using sorv::HeaderBytes;
using sorv::PktType;
using Bytes = std::vector<uint8_t>;

// The two ids differ, and both differ from the 0x11 in odd_request(), so a conn_id taken from the
// wrong place shows at byte 17.
constexpr uint8_t kLocalId = 0xC5;
constexpr uint8_t kPeer = 0xD7;

// A received header with every field set to something unusual: version 4,
// length 5, seq F1F2F3F4/E1E2E3E4, 3 transmissions, conn_id 0x11,
// reserved AB CD.
HeaderBytes odd_request(PktType type) {
    // The golden replies show how the seq is laid out: the first word at bytes 8 to 11 and the
    // second at 12 to 15, each low byte first, so 0xF1F2F3F4 leaves as F4 F3 F2 F1.
    HeaderBytes h = sorv::header_make(type, 0x11, {0xF1F2F3F4u, 0xE1E2E3E4u}, 5);
    sorv::hdr_set_version(h.data(), 4);
    sorv::hdr_set_transmissions(h.data(), 3);
    h[18] = 0xAB;
    h[19] = 0xCD;
    return h;
}

// Turns the header into the same vector type as the golden bytes, so the two can be compared with
// EXPECT_EQ.
Bytes bytes(const HeaderBytes &h) { return Bytes(h.begin(), h.end()); }

class Packets : public test::ChannelTest {
protected:
    void SetUp() override {
        test::ChannelTest::SetUp();
        sorv::ChannelRecord &c = open_channel();
        c.local_conn_id = kLocalId;
        c.peer_conn_id = kPeer;
    }
    // The one datagram written since the last call, on the channel's pair.
    Bytes only_sent() {
        std::vector<fake::Datagram> d = fake::take_sent();
        EXPECT_EQ(d.size(), 1u);
        // EXPECT_EQ does not stop the test, so this return keeps d[0] from being read when nothing
        // was sent. The empty result then fails a comparison with the golden bytes too.
        if (d.size() != 1) return {};
        EXPECT_EQ(d[0].sid, test::kSid);
        EXPECT_EQ(d[0].channel, test::kChan);
        return d[0].bytes;
    }
};

TEST_F(Packets, HelloCarriesTheLocalId) {
    EXPECT_EQ(sorv::send_hello(ch()), 20);
    // Reading the 20 bytes: magic at 0 to 3, type at 4, version at 5, length at 6 and 7, seq at 8
    // to 15, transmissions at 16, conn_id at 17, reserved at 18 and 19.
    EXPECT_EQ(only_sent(), (Bytes{0x5A, 0x97, 0xC2, 0xF1, 1, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, kLocalId, 0, 0}));
}

TEST_F(Packets, DirectControlPacketsCarryThePeerId) {
    struct Case {
        const char *name;
        PktType type;
        // The type byte is written out as a number instead of cast from the enum, so a changed
        // enum value fails here.
        uint8_t wire;
    } const cases[] = {{"RESET", PktType::Reset, 4}, {"ABORT", PktType::Abort, 32}, {"EXIT", PktType::Exit, 112}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sorv::send_control(ch(), c.type), 20);
        EXPECT_EQ(only_sent(), (Bytes{0x5A, 0x97, 0xC2, 0xF1, c.wire, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, kPeer, 0, 0}));
    }
    // The shorthand must give the same bytes as send_control() with PktType::Reset.
    EXPECT_EQ(sorv::send_reset(ch()), 20);
    EXPECT_EQ(only_sent(), (Bytes{0x5A, 0x97, 0xC2, 0xF1, 4, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, kPeer, 0, 0}));
}

TEST_F(Packets, PeerIdNotYetLearntIsZero) {
    ch().peer_conn_id = 0;
    sorv::send_reset(ch());
    EXPECT_EQ(only_sent()[17], 0);
}

TEST_F(Packets, DirectSendsReturnTheWriteResult) {
    // The first send takes -7 and the second takes 0. Both come back to the caller unchanged, and
    // neither counts as a sent datagram.
    fake::push_write_results({-7, 0});
    EXPECT_EQ(sorv::send_reset(ch()), -7);
    EXPECT_EQ(sorv::send_hello(ch()), 0);
    EXPECT_EQ(fake::sent_count(), 0u);
}

// The reply rule, request by request.
TEST_F(Packets, RepliesFollowTheReplyRule) {
    // Each reply type is the request type plus 64: HELLO 1 gives 65, ABORT 32 gives 96. Seq,
    // transmissions and reserved are copied from the request, while version 5 and length 0 replace
    // its 4 and 5.
    struct Case {
        const char *name;
        PktType request;
        Bytes reply;
    } const cases[] = {
        // HELLO_ACK returns the HELLO's own conn_id.
        {"HELLO_ACK", PktType::Hello,
         {0x5A, 0x97, 0xC2, 0xF1, 65, 5, 0, 0, 0xF4, 0xF3, 0xF2, 0xF1, 0xE4, 0xE3, 0xE2, 0xE1, 3, 0x11, 0xAB, 0xCD}},
        {"DATA_ACK", PktType::Data,
         {0x5A, 0x97, 0xC2, 0xF1, 66, 5, 0, 0, 0xF4, 0xF3, 0xF2, 0xF1, 0xE4, 0xE3, 0xE2, 0xE1, 3, kPeer, 0xAB, 0xCD}},
        {"FIN_ACK", PktType::Fin,
         {0x5A, 0x97, 0xC2, 0xF1, 67, 5, 0, 0, 0xF4, 0xF3, 0xF2, 0xF1, 0xE4, 0xE3, 0xE2, 0xE1, 3, kPeer, 0xAB, 0xCD}},
        {"URGENT_ACK", PktType::Urgent,
         {0x5A, 0x97, 0xC2, 0xF1, 80, 5, 0, 0, 0xF4, 0xF3, 0xF2, 0xF1, 0xE4, 0xE3, 0xE2, 0xE1, 3, kPeer, 0xAB, 0xCD}},
        {"ABORT_ACK", PktType::Abort,
         {0x5A, 0x97, 0xC2, 0xF1, 96, 5, 0, 0, 0xF4, 0xF3, 0xF2, 0xF1, 0xE4, 0xE3, 0xE2, 0xE1, 3, kPeer, 0xAB, 0xCD}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const HeaderBytes req = odd_request(c.request);
        EXPECT_EQ(bytes(sorv::reply_build(req.data(), kPeer)), c.reply);
        // Queued and flushed, the same 20 bytes leave, never a payload.
        sorv::queue_reply(ch(), req.data());
        // The queued path takes its conn_id from the channel, which SetUp() gave the same kPeer.
        // Flushing within the loop leaves one datagram for only_sent() to take before the next
        // case.
        sorv::reply_queue_flush(ch());
        EXPECT_EQ(only_sent(), c.reply);
    }
}

TEST_F(Packets, FinAckKeepsTheAllOnesSeq) {
    // The seq must come through as it is: a reply that altered or reset it would no longer match
    // the FIN it answers.
    const HeaderBytes fin = sorv::header_make(PktType::Fin, kLocalId, sorv::kFinSeq);
    const HeaderBytes ack = sorv::reply_build(fin.data(), kPeer);
    EXPECT_EQ(sorv::hdr_seq(ack.data()), sorv::kFinSeq);
    EXPECT_EQ(sorv::hdr_type(ack.data()), 67);
}

TEST_F(Packets, QueueReplyWithoutMemoryDropsTheReply) {
    const long before = fake::live_allocations();
    const HeaderBytes req = odd_request(PktType::Hello);
    // Set only after the count is taken and the request is built, so that the failure falls on
    // queue_reply().
    fake::fail_allocation_after(0);
    sorv::queue_reply(ch(), req.data());
    // No half-made entry may stay linked, and the allocation count must be back where it began.
    EXPECT_EQ(ch().reply_queue.head, nullptr);
    EXPECT_EQ(fake::live_allocations(), before);
}

// CUM_ACK and SACK take magic, transmissions and reserved from the template
// and nothing else, whatever the template's other fields say.
HeaderBytes odd_template() {
    HeaderBytes t = odd_request(PktType::Data);
    // Neither builder may copy this length: CUM_ACK must send 0 and SACK 72. The template's
    // version 4, conn_id 0x11 and seq must not show up either.
    sorv::hdr_set_length(t.data(), 0x0500);
    sorv::hdr_set_transmissions(t.data(), 0xF3);
    t[18] = 0xF5;
    t[19] = 0xF6;
    return t;
}

TEST_F(Packets, CumAckFromTemplate) {
    sorv::ChannelRecord &c = ch();
    c.acks.cum_template = odd_template();
    // The seq on the wire comes from here, not from the template, as A4 A3 A2 A1 4 3 2 1.
    c.acks.seq = {0xA1A2A3A4u, 0x01020304u};
    // Starts above zero so that the reset done by the send can be seen.
    c.acks.pending = 9;
    EXPECT_EQ(sorv::send_cum_ack(c, c.acks.cum_template.data()), 20);
    EXPECT_EQ(c.acks.pending, 0u);
    EXPECT_EQ(only_sent(),
              (Bytes{0x5A, 0x97, 0xC2, 0xF1, 70, 5, 0, 0, 0xA4, 0xA3, 0xA2, 0xA1, 4, 3, 2, 1, 0xF3, kPeer, 0xF5, 0xF6}));
}

TEST_F(Packets, SackFromTemplate) {
    sorv::ChannelRecord &c = ch();
    c.acks.sack_template = odd_template();
    c.acks.seq = {0xA1A2A3A4u, 0x01020304u};
    c.acks.sack_start = {0xB1B2B3B4u, 0x11121314u};
    c.acks.sack_end = {0xC1C2C3C4u, 0x21222324u};
    // Four runs are counted, yet the packet still carries a range_count of 1, so this value must
    // not leak into the payload. The send sets it back to 0.
    c.acks.sack_runs = 4;
    EXPECT_EQ(sorv::send_sack(c, c.acks.sack_template.data()), 92);
    EXPECT_EQ(c.acks.sack_runs, 0u);
    Bytes expected = {0x5A, 0x97, 0xC2, 0xF1, 69, 5, 72, 0, 0xA4, 0xA3, 0xA2, 0xA1, 4, 3, 2, 1, 0xF3, kPeer, 0xF5, 0xF6,
                      // payload: reserved, range_count 1, start, end
                      0, 0, 0, 0, 1, 0, 0, 0,
                      0xB4, 0xB3, 0xB2, 0xB1, 0x14, 0x13, 0x12, 0x11,
                      0xC4, 0xC3, 0xC2, 0xC1, 0x24, 0x23, 0x22, 0x21};
    // The bytes listed above come to 44, and the 48 added here bring the packet to 92: a 20-byte
    // header and the 72 its length field states.
    expected.resize(20 + 4 + 4 + 16 + 3 * 16, 0);  // room for three more ranges, zero
    ASSERT_EQ(expected.size(), 92u);
    EXPECT_EQ(only_sent(), expected);
}

}  // namespace
