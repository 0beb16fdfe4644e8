// Sorv_Get_Channel_Stats: the counters after a scripted exchange with the
// fake peer, the acknowledgements counted by kind in both directions, the
// checks in the order of the status query, and the record's size field.
#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "recv_test_support.h"
#include "send/send_list.h"

namespace test {
namespace {

using sorv::PktType;

constexpr uint32_t kAckKinds = 7;
using AckArray = std::array<uint64_t, kAckKinds>;

// The kinds in the order of SorvAckCounts.
AckArray as_array(const SorvAckCounts &a) {
    return {a.data_ack, a.cum_ack, a.sack, a.urgent_ack, a.fin_ack, a.hello_ack, a.abort_ack};
}
enum AckKind : size_t { kDataAck, kCumAck, kSack, kUrgentAck, kFinAck, kHelloAck, kAbortAck };

AckArray one_of(size_t kind, uint64_t n = 1) {
    AckArray a{};
    a[kind] = n;
    return a;
}

class StatsTest : public RecvTest {
protected:
    SorvChannelStats stats() {
        SorvChannelStats s{};
        s.size = sizeof s;
        EXPECT_EQ(Sorv_Get_Channel_Stats(id, &s), 0);
        return s;
    }
    void write(size_t n) { ASSERT_EQ(Sorv_Write(id, bytes_of(n).data(), int32_t(n)), int32_t(n)); }
};

// Three packets out, one lost and resent, everything acknowledged; five
// packets in (one beyond a gap, one URGENT), all read.
TEST_F(StatsTest, CountersFollowAScriptedExchange) {
    open();
    write(2000);  // two 990-byte packets at once, 20 bytes wait
    ASSERT_EQ(Sorv_Flush(id), 0);
    SorvChannelStats s = stats();
    EXPECT_EQ(s.bytes_written, 2000u);
    EXPECT_EQ(s.data_packets_sent, 3u);
    EXPECT_EQ(s.data_packets_retransmitted, 0u);
    EXPECT_EQ(s.in_flight_packets, 3u);
    EXPECT_EQ(s.unacked_bytes, 2000u);
    EXPECT_EQ(s.srtt_us, 0u);
    EXPECT_EQ(s.rto_us, 500000u);

    clock.advance_us(30000);
    deliver(sack_packet({{seq(1), seq(1)}}, 1, local_id()));  // 1 arrived, 0 marked lost
    ASSERT_EQ(sorv::retransmission_pass(ch(), sorv::mono_now_us()).result, 0);             // resends 0 only
    clock.advance_us(20000);
    deliver(ack(PktType::CumAck, seq(2)));
    s = stats();
    EXPECT_EQ(s.data_packets_sent, 3u);
    EXPECT_EQ(s.data_packets_retransmitted, 1u);
    EXPECT_EQ(s.bytes_acked, 2000u);
    EXPECT_EQ(s.unacked_bytes, 0u);
    EXPECT_EQ(s.in_flight_packets, 0u);
    EXPECT_EQ(as_array(s.acks_received), (AckArray{0, 1, 1, 0, 0, 0, 0}));
    EXPECT_EQ(s.srtt_us, ch().cc.srtt);
    EXPECT_GT(s.srtt_us, 0u);
    EXPECT_EQ(s.rttvar_us, ch().cc.rttvar);
    EXPECT_EQ(s.rto_us, ch().cc.rto.load());
    EXPECT_EQ(s.cwnd_packets, ch().cc.cwnd.load());

    // In: 0 (CUM_ACK), 2 and 3 beyond the gap (one SACK), 1 (CUM_ACK),
    // URGENT 4 (URGENT_ACK through the reply queue).
    for (uint32_t p : {0u, 2u, 3u, 1u}) deliver_data(p, bytes_of(100, uint8_t(p)));
    deliver_data(4, bytes_of(100), 1, PktType::Urgent);
    sorv::reply_queue_flush(ch());
    s = stats();
    EXPECT_EQ(s.unread_bytes, 500u);
    EXPECT_EQ(as_array(s.acks_sent), (AckArray{0, 2, 1, 1, 0, 0, 0}));

    Bytes buf(1000);
    ASSERT_EQ(Sorv_Read(id, buf.data(), 300, 0), 300);
    ASSERT_EQ(Sorv_Read(id, buf.data(), 1000, 0), 200);
    s = stats();
    EXPECT_EQ(s.bytes_read, 500u);
    EXPECT_EQ(s.unread_bytes, 0u);
}

// Each acknowledgement the peer sends counts once under its own kind, also
// one that names nothing in the send list.
TEST_F(StatsTest, AcknowledgementsReceivedCountByKind) {
    struct Row {
        PktType type;
        size_t kind;
    };
    for (const Row row : {Row{PktType::DataAck, kDataAck}, Row{PktType::CumAck, kCumAck},
                          Row{PktType::UrgentAck, kUrgentAck}, Row{PktType::FinAck, kFinAck},
                          Row{PktType::HelloAck, kHelloAck}, Row{PktType::AbortAck, kAbortAck}}) {
        SCOPED_TRACE(int(row.type));
        fresh();
        open();
        deliver(ack(row.type, seq(9)));
        EXPECT_EQ(as_array(stats().acks_received), one_of(row.kind));
    }
    fresh();
    open();
    deliver(sack_packet({{seq(3), seq(4)}}, 1, local_id()));
    deliver_data(0, bytes_of(10));  // not an acknowledgement
    EXPECT_EQ(as_array(stats().acks_received), one_of(kSack));
}

// Each reply the reply queue sends counts under its kind once the session
// library took it; a write it refused counts nothing.
TEST_F(StatsTest, RepliesSentCountByKindWhenWritten) {
    struct Row {
        PktType request;
        uint8_t peer_version;
        size_t kind;
    };
    for (const Row row : {Row{PktType::Data, 4, kDataAck}, Row{PktType::Urgent, 5, kUrgentAck},
                          Row{PktType::Fin, 5, kFinAck}, Row{PktType::Hello, 5, kHelloAck},
                          Row{PktType::Abort, 5, kAbortAck}}) {
        SCOPED_TRACE(int(row.request));
        for (const int32_t write_result : {20, 0, -5}) {
            fresh();
            open(row.peer_version);
            const uint8_t to = row.request == PktType::Hello ? kPeerId : local_id();
            const bool data = row.request == PktType::Data || row.request == PktType::Urgent;
            const Bytes payload = data ? bytes_of(8) : Bytes{};
            deliver(packet(row.request, seq(0), payload, to, 1));
            fake::push_write_results({write_result});
            sorv::reply_queue_flush(ch());
            EXPECT_EQ(as_array(stats().acks_sent), one_of(row.kind, write_result > 0 ? 1 : 0));
        }
    }
}

// Only a node the session library took before counts as retransmitted: a
// first attempt that failed leaves the next one a first transmission.
TEST_F(StatsTest, RetransmissionsCountOnlyNodesSentBefore) {
    open();
    fake::push_write_results({0});
    write(991);  // one packet, refused by the session library
    SorvChannelStats s = stats();
    EXPECT_EQ(s.data_packets_sent, 0u);
    ASSERT_EQ(sorv::retransmission_pass(ch(), sorv::mono_now_us()).result, 0);  // sends it (never sent: due), and the byte
    s = stats();
    EXPECT_EQ(s.data_packets_sent, 2u);
    EXPECT_EQ(s.data_packets_retransmitted, 0u);
    clock.advance_us(600000);  // past rto
    ASSERT_EQ(sorv::retransmission_pass(ch(), sorv::mono_now_us()).result, 0);
    s = stats();
    EXPECT_EQ(s.data_packets_sent, 2u);
    EXPECT_EQ(s.data_packets_retransmitted, 2u);
}

// The status query's checks in its order, then the record and its size.
TEST_F(StatsTest, ErrorsComeInTheStatusQueryOrder) {
    open();
    SorvChannelStats s{};
    s.size = sizeof s;
    SorvChannelStats small = s;
    small.size = SORV_CHANNEL_STATS_V1_SIZE - 1;
    for (int32_t bad : {-1, int32_t(sorv::g_table_slots)}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(Sorv_Get_Channel_Stats(bad, nullptr), SORV_ERR_INVALID_ID);
    }
    EXPECT_EQ(Sorv_Get_Channel_Stats(id + 1, nullptr), SORV_ERR_INVALID_ID);  // a free slot
    EXPECT_EQ(Sorv_Get_Channel_Stats(id, nullptr), SORV_ERR_INVALID_ARG);
    EXPECT_EQ(Sorv_Get_Channel_Stats(id, &small), SORV_ERR_INVALID_ARG);
    ch().life.state = sorv::kStateClosed;
    EXPECT_EQ(Sorv_Get_Channel_Stats(id, &s), 0);  // its sender thread still runs
    ch().sender.state = sorv::kSenderEnded;
    EXPECT_EQ(Sorv_Get_Channel_Stats(id, nullptr), SORV_ERR_NOT_CONNECTED);
    sorv::g_init_state = sorv::kInitNone;
    EXPECT_EQ(Sorv_Get_Channel_Stats(-1, nullptr), SORV_ERR_NOT_INITIALIZED);
    sorv::g_init_state = sorv::kInitDone;
}

// A record of a later, larger version is filled as far as this one knows;
// size and the bytes beyond stay as the caller left them, and a refused
// record is not touched at all.
TEST_F(StatsTest, SizeFieldBoundsWhatIsWritten) {
    open();
    write(10);
    struct Larger {
        SorvChannelStats v1;
        std::array<uint8_t, 64> later;
    };
    for (const uint32_t size : {uint32_t(SORV_CHANNEL_STATS_V1_SIZE), uint32_t(sizeof(Larger)),
                                uint32_t(SORV_CHANNEL_STATS_V1_SIZE - 8)}) {
        SCOPED_TRACE(size);
        Larger rec;
        std::memset(&rec, 0xAB, sizeof rec);
        rec.v1.size = size;
        const Larger before = rec;
        const int32_t rc = Sorv_Get_Channel_Stats(id, &rec.v1);
        EXPECT_EQ(rec.v1.size, size);
        EXPECT_EQ(std::memcmp(rec.later.data(), before.later.data(), rec.later.size()), 0);
        if (size < SORV_CHANNEL_STATS_V1_SIZE) {
            EXPECT_EQ(rc, SORV_ERR_INVALID_ARG);
            EXPECT_EQ(std::memcmp(&rec, &before, sizeof rec), 0);
        } else {
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(rec.v1.bytes_written, 10u);
            EXPECT_EQ(rec.v1.bytes_read, 0u);
        }
    }
}

}  // namespace
}  // namespace test
