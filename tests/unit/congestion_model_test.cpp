// The model mode against the scripted peer: a gap a SACK shows is resent by
// the acknowledgement itself, not by a later pass, and each lost packet at
// most once per round trip; a quiet tail is probed; and
// Sorv_Set_Congestion_Mode's codes in order.
#include <gtest/gtest.h>

#include <cstring>

#include "channel/channel_table.h"
#include "recv_test_support.h"
#include "send/send_list.h"

namespace test {
namespace {

constexpr uint64_t kT0us = 1000000;
constexpr uint64_t kRoundTripUs = 10000;

class ModelTest : public RecvTest {
protected:
    // Writes DATA first..last through the packetiser, as writes do.
    void write_packets(uint32_t first, uint32_t last, sorv::PktType type = sorv::PktType::Data) {
        for (uint32_t s = first; s <= last; ++s) {
            sorv::SessionLock lock;
            sorv::ChannelRecord &c = ch();
            const Bytes p = bytes_of(10 + s, uint8_t(s));
            std::memcpy(c.send.write_buf, p.data(), p.size());
            c.send.write_len = c.send.write_pos = uint16_t(p.size());
            ASSERT_TRUE(sorv::packetise(c, sorv::mono_now_us(), type));
        }
    }
    static Bytes transmission(uint32_t s, uint8_t count, sorv::PktType type = sorv::PktType::Data) {
        return packet(type, seq(s), bytes_of(10 + s, uint8_t(s)), kPeerId, count);
    }
    // One pass of the sender thread at the fake clock's time.
    void pass() { ASSERT_EQ(sorv::retransmission_pass(ch(), sorv::mono_now_us()).result, 0); }
    static std::vector<Bytes> transmissions(uint32_t first, uint32_t last, uint8_t count) {
        std::vector<Bytes> v;
        for (uint32_t s = first; s <= last; ++s) v.push_back(transmission(s, count));
        return v;
    }
    Bytes sack(uint32_t start, uint32_t end) { return sack_packet({{seq(start), seq(end)}}, 1, local_id()); }
};

TEST_F(ModelTest, SackGapIsResentByTheAcknowledgementAndOncePerRoundTrip) {
    open();
    fake::set_mono_us(kT0us);
    ASSERT_EQ(Sorv_Set_Congestion_Mode(id, SORV_CONGESTION_MODEL), 0);
    write_packets(0, 9);
    EXPECT_EQ(sent(), transmissions(0, 9, 1));  // within the first window and the pacer's credit

    // One round trip later: 0 and 1 in order, 4 to 6 beyond a gap. 2 and 3
    // go out again at once, from inside the acknowledgement; no pass runs.
    fake::set_mono_us(kT0us + kRoundTripUs);
    deliver(ack(sorv::PktType::CumAck, seq(1)));
    EXPECT_TRUE(sent().empty());
    deliver(sack(4, 6));
    EXPECT_EQ(sent(), (std::vector<Bytes>{transmission(2, 2), transmission(3, 2)}));

    // Acknowledgements of packets sent before the repair do not resend it.
    deliver(sack(7, 8));
    EXPECT_TRUE(sent().empty());

    // A round trip on, packets sent after the repair arrive while 2 and 3
    // are still missing: they are lost again, and 9 (sent before 10) too.
    fake::set_mono_us(kT0us + 2 * kRoundTripUs);
    write_packets(10, 11);
    EXPECT_EQ(sent(), transmissions(10, 11, 1));
    fake::set_mono_us(kT0us + 3 * kRoundTripUs);
    deliver(sack(10, 11));
    EXPECT_EQ(sent(), (std::vector<Bytes>{transmission(2, 3), transmission(3, 3), transmission(9, 2)}));
    EXPECT_EQ(send_seqs(), (std::vector<uint32_t>{2, 3, 9}));
}

TEST_F(ModelTest, DataAckOfALaterPacketRepairsTheOlderOnesAtOnce) {
    open(4);
    fake::set_mono_us(kT0us);
    ASSERT_EQ(Sorv_Set_Congestion_Mode(id, SORV_CONGESTION_MODEL), 0);
    write_packets(0, 4);
    sent();
    fake::set_mono_us(kT0us + kRoundTripUs);
    deliver(ack(sorv::PktType::DataAck, seq(3)));
    EXPECT_EQ(sent(), (std::vector<Bytes>{transmission(0, 2), transmission(1, 2), transmission(2, 2)}));
    deliver(ack(sorv::PktType::DataAck, seq(4)));
    EXPECT_TRUE(sent().empty());
}

// The timeout walk stops early only where nothing after it can be due: a
// node resent by a SACK ahead of packets that timed out, and an URGENT
// (resent by every walk) behind packets sent once and far from due, are
// both still found.
TEST_F(ModelTest, TimeoutWalkFindsWhatIsDueBehindNodesThatAreNot) {
    open();
    fake::set_mono_us(kT0us);
    ASSERT_EQ(Sorv_Set_Congestion_Mode(id, SORV_CONGESTION_MODEL), 0);
    write_packets(0, 9);
    sent();
    fake::set_mono_us(kT0us + 3 * kRoundTripUs);
    deliver(ack(sorv::PktType::CumAck, seq(1)));
    deliver(sack(4, 6));
    EXPECT_EQ(sent(), (std::vector<Bytes>{transmission(2, 2), transmission(3, 2)}));
    // 7 to 9, sent once and before the repair, fall due first.
    fake::set_mono_us(kT0us + ch().cc.rto.load() + 1);
    pass();
    EXPECT_EQ(sent(), transmissions(7, 9, 2));

    write_packets(10, 12);
    write_packets(13, 13, sorv::PktType::Urgent);
    std::vector<Bytes> first = transmissions(10, 12, 1);
    first.push_back(transmission(13, 1, sorv::PktType::Urgent));
    EXPECT_EQ(sent(), first);
    // 10 to 12 were just sent once: what follows them is bounded but for
    // the URGENT.
    fake::set_mono_us(sorv::mono_now_us() + sorv::kModelWalkPeriodUs);
    pass();
    EXPECT_EQ(sent(), (std::vector<Bytes>{transmission(13, 2, sorv::PktType::Urgent)}));
}

// The last packets of a flight have no later packet whose acknowledgement
// shows them lost. Once nothing new waits and nothing has left for the
// round trip, a quarter of it and 5 ms, the pass resends the last one, once;
// its acknowledgement finds the rest, long before rto.
TEST_F(ModelTest, QuietTailIsProbedOnceWithTheLastPacket) {
    open();
    fake::set_mono_us(kT0us);
    ASSERT_EQ(Sorv_Set_Congestion_Mode(id, SORV_CONGESTION_MODEL), 0);
    write_packets(0, 4);
    sent();
    fake::set_mono_us(kT0us + kRoundTripUs);
    deliver(ack(sorv::PktType::CumAck, seq(2)));  // 3 and 4 are lost
    EXPECT_TRUE(sent().empty());
    constexpr uint64_t kProbeAtUs = kT0us + kRoundTripUs + kRoundTripUs / 4 + 5000;
    fake::set_mono_us(kProbeAtUs - 1000);
    pass();
    EXPECT_TRUE(sent().empty());
    fake::set_mono_us(kProbeAtUs);
    pass();
    EXPECT_EQ(sent(), (std::vector<Bytes>{transmission(4, 2)}));
    fake::set_mono_us(kProbeAtUs + 2 * kRoundTripUs);
    pass();
    EXPECT_TRUE(sent().empty());  // one probe per quiet spell; rto does the rest
    ASSERT_GT(ch().cc.rto.load(), 3 * kRoundTripUs);
    deliver(sack(4, 4));
    EXPECT_EQ(sent(), (std::vector<Bytes>{transmission(3, 2)}));
}

TEST(CongestionModeCall, NotInitialisedComesFirst) {
    fake::reset();
    EXPECT_EQ(Sorv_Set_Congestion_Mode(0, SORV_CONGESTION_MODEL), SORV_ERR_NOT_INITIALIZED);
    EXPECT_EQ(Sorv_Set_Congestion_Mode(-1, 7), SORV_ERR_NOT_INITIALIZED);
}

TEST_F(ModelTest, ErrorCodesInTheirOrder) {
    open();
    const int32_t uncreated = sorv::slot_alloc(kSid, 9);
    ASSERT_GE(uncreated, 0);
    ASSERT_EQ(sorv::slot_reset_for_create(uncreated), 0);
    const int32_t unused = (uncreated + 1) % sorv::g_table_slots == id ? uncreated + 2 : uncreated + 1;
    struct Case {
        const char *name;
        int32_t id;
        int32_t mode;
        int32_t rc;
    } const cases[] = {
        {"id below the table, bad mode", -1, 9, SORV_ERR_INVALID_ID},
        {"id past the table", sorv::g_table_slots, SORV_CONGESTION_MODEL, SORV_ERR_INVALID_ID},
        {"slot not in use, bad mode", unused, -1, SORV_ERR_INVALID_ID},
        {"slot allocated, not created, bad mode", uncreated, 2, SORV_ERR_INVALID_ID},
        {"created, mode 2", id, 2, SORV_ERR_INVALID_ARG},
        {"created, mode -1", id, -1, SORV_ERR_INVALID_ARG},
        {"created, model", id, SORV_CONGESTION_MODEL, 0},
        {"created, model again", id, SORV_CONGESTION_MODEL, 0},
        {"created, default", id, SORV_CONGESTION_DEFAULT, 0},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        EXPECT_EQ(Sorv_Set_Congestion_Mode(k.id, k.mode), k.rc);
    }
    EXPECT_EQ(ch().cc.mode, uint8_t(sorv::CongestionMode::Design));
    sorv::slot_release(uncreated);
}

}  // namespace
}  // namespace test
