// Receive queue and acknowledgement generation, driven through the receive
// callback: what the channel sends after each arrival, byte for byte, and
// what it files in its receive list.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>

#include "recv/recv_queue.h"
#include "recv_test_support.h"

namespace test {
namespace {

struct Arrival {
    uint32_t seq;
    std::vector<Bytes> expected;  // datagrams written by this arrival, in order
};

class RecvQueueTest : public RecvTest {
protected:
    // Delivers each arrival (a 16-byte payload, transmissions 1) and checks
    // exactly what it sent.
    void run(const std::vector<Arrival> &arrivals) {
        for (const Arrival &a : arrivals) {
            SCOPED_TRACE("arrival of " + std::to_string(a.seq));
            deliver_data(a.seq, bytes_of(16, uint8_t(a.seq)));
            EXPECT_EQ(sent(), a.expected);
        }
    }
};

TEST_F(RecvQueueTest, WorkedExampleSendsExactlyTheDesignedAcknowledgements) {
    open();
    run({
        {0, {cum_ack_bytes(seq(0))}},
        {2, {}},
        {3, {sack_bytes(seq(0), seq(2), seq(3))}},
        {4, {}},
        {1, {cum_ack_bytes(seq(4))}},
    });
    EXPECT_EQ(recv_seqs(), (std::vector<uint32_t>{0, 1, 2, 3, 4}));
    EXPECT_EQ(ch().acks.sack_runs, 0u);
    EXPECT_EQ(ch().acks.expect_seq, seq(5));
    EXPECT_TRUE(replies().empty());
}

// In the model mode a SACK carries the whole block its run belongs to and
// the blocks reported before it, so that one lost SACK costs no resend; the
// same arrivals in the default mode give the one-run SACKs above.
TEST_F(RecvQueueTest, ModelModeSacksRepeatTheBlocksReportedBefore) {
    open();
    ASSERT_EQ(Sorv_Set_Congestion_Mode(id, SORV_CONGESTION_MODEL), 0);
    const auto r = [](uint32_t a, uint32_t b) { return std::pair{seq(a), seq(b)}; };
    run({
        {0, {cum_ack_bytes(seq(0))}},
        {2, {}},
        {3, {sack_ranges_bytes(seq(0), {r(2, 3)})}},
        {4, {}},
        {5, {sack_ranges_bytes(seq(0), {r(2, 5)})}},  // the run 4..5 joins the block before it
        {7, {}},
        {8, {sack_ranges_bytes(seq(0), {r(2, 5), r(7, 8)})}},
        {10, {}},
        {11, {sack_ranges_bytes(seq(0), {r(2, 5), r(7, 8), r(10, 11)})}},
        {13, {}},
        {14, {sack_ranges_bytes(seq(0), {r(2, 5), r(7, 8), r(10, 11), r(13, 14)})}},
        {16, {}},
        {17, {sack_ranges_bytes(seq(0), {r(7, 8), r(10, 11), r(13, 14), r(16, 17)})}},  // the latest four
        {1, {cum_ack_bytes(seq(5))}},
        {6, {cum_ack_bytes(seq(8))}},
        {12, {}},
        // 12 fills the hole between two blocks: one block 10..14; 7..8 is passed.
        {15, {sack_ranges_bytes(seq(8), {r(10, 14), r(16, 17)})}},
        {9, {cum_ack_bytes(seq(17))}},
    });
    EXPECT_EQ(ch().acks.sack_runs, 0u);
    EXPECT_EQ(recv_seqs().size(), 18u);
}

TEST_F(RecvQueueTest, DelayedCumAckEveryFourthInOrderPacketAndIdleFlushesTheRest) {
    open().acks.max_pending = 3;
    std::vector<Arrival> arrivals;
    for (uint32_t s = 0; s < 10; ++s)
        arrivals.push_back({s, s % 4 == 3 ? std::vector<Bytes>{cum_ack_bytes(seq(s))} : std::vector<Bytes>{}});
    run(arrivals);
    EXPECT_EQ(ch().acks.pending, 2u);
    idle();
    EXPECT_EQ(sent(), std::vector<Bytes>{cum_ack_bytes(seq(9))});
    idle();
    EXPECT_TRUE(sent().empty());
}

// A write the session library refuses (0: its queue is full) sends
// nothing; the acknowledgement stays pending and the idle callback at the
// end of the burst sends it, the CUM_ACK and the SACK alike.
TEST_F(RecvQueueTest, AcknowledgementTheSessionRefusedStaysPendingForTheIdleCallback) {
    open();
    fake::push_write_results({0});
    deliver_data(0, bytes_of(16, 0));
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(ch().acks.pending, 1u);
    idle();
    EXPECT_EQ(sent(), std::vector<Bytes>{cum_ack_bytes(seq(0))});
    deliver_data(2, bytes_of(16, 2));
    fake::push_write_results({0});
    deliver_data(3, bytes_of(16, 3));
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(ch().acks.sack_runs, 2u);
    idle();
    EXPECT_EQ(sent(), std::vector<Bytes>{sack_bytes(seq(0), seq(2), seq(3))});
    idle();
    EXPECT_TRUE(sent().empty());
}

TEST_F(RecvQueueTest, SackRunIsReportedAtItsFourthPacket) {
    open().acks.max_pending = 3;
    run({
        {0, {}},
        {2, {cum_ack_bytes(seq(0))}},  // a gap: the delayed CUM_ACK goes first
        {3, {}},
        {4, {}},
        {5, {sack_bytes(seq(0), seq(2), seq(5))}},
        {6, {}},  // the reported run is closed: 6 opens a new one
    });
    EXPECT_EQ(ch().acks.sack_runs, 1u);
    EXPECT_EQ(ch().acks.sack_start, seq(6));
}

TEST_F(RecvQueueTest, SackRunIsReportedEarlierOnEachTrigger) {
    struct Case {
        const char *name;
        std::vector<Arrival> arrivals;
        bool then_idle;
        std::vector<Bytes> idle_sends;
    };
    const std::vector<Case> cases = {
        {"a packet beyond the gap that does not continue the run",
         {{0, {}}, {3, {cum_ack_bytes(seq(0))}}, {4, {}}, {7, {sack_bytes(seq(0), seq(3), seq(4))}}},
         false,
         {}},
        {"an in-order packet that leaves the in-order point below the run's end",
         {{0, {}}, {3, {cum_ack_bytes(seq(0))}}, {4, {}}, {1, {sack_bytes(seq(1), seq(3), seq(4))}}},
         false,
         {}},
        {"the idle callback", {{0, {}}, {1, {}}, {3, {cum_ack_bytes(seq(1))}}, {4, {}}}, true,
         {sack_bytes(seq(1), seq(3), seq(4))}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        open().acks.max_pending = 3;
        run(c.arrivals);
        if (c.then_idle) {
            idle();
            EXPECT_EQ(sent(), c.idle_sends);
            EXPECT_EQ(ch().acks.pending, 0u);
            EXPECT_EQ(ch().acks.sack_runs, 0u);
        }
    }
}

TEST_F(RecvQueueTest, InOrderPacketReachingTheRunsEndClosesItSilently) {
    // 2..4 beyond the gap; 1 fills it and the walk takes the in-order point to 4.
    open().acks.max_pending = 3;
    run({{0, {}}, {2, {cum_ack_bytes(seq(0))}}, {3, {}}, {4, {}}, {1, {}}});
    EXPECT_EQ(ch().acks.sack_runs, 0u);
    EXPECT_EQ(ch().acks.seq, seq(4));
    EXPECT_EQ(ch().acks.pending, 1u);  // the absorbed packets do not count
    idle();
    EXPECT_EQ(sent(), std::vector<Bytes>{cum_ack_bytes(seq(4))});
}

TEST_F(RecvQueueTest, LonePacketBeyondAGapSendsNoSackWhateverTheThreshold) {
    for (uint32_t threshold : {0u, 1u, 3u, 100u}) {
        SCOPED_TRACE("max_pending_acks " + std::to_string(threshold));
        fresh();
        open().acks.max_pending = threshold;
        run({{5, {}}});
        EXPECT_EQ(ch().acks.sack_runs, 1u);
    }
}

TEST_F(RecvQueueTest, FirstArrivalBeyondAGapGivesTheTemplateAndWaitsForPacketZero) {
    open();
    deliver_data(3, bytes_of(10), 9);
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(ch().acks.sack_start, seq(3));
    deliver_data(0, bytes_of(10), 2);
    // The run stays beyond the in-order point: reported first. Both carry the
    // transmissions byte of packet 3, the first DATA and the run's opener.
    EXPECT_EQ(sent(), (std::vector<Bytes>{sack_bytes(seq(0), seq(3), seq(3), 9), cum_ack_bytes(seq(0), 9)}));
}

TEST_F(RecvQueueTest, DuplicatesAreAnsweredAgainAndStoredOnce) {
    open();
    run({{0, {cum_ack_bytes(seq(0))}}, {1, {cum_ack_bytes(seq(1))}}});
    const uint32_t buffered = ch().recv.unread_bytes;

    // A late retransmission of an in-order packet: an immediate CUM_ACK.
    deliver_data(0, bytes_of(16, 0), 2);
    EXPECT_EQ(sent(), std::vector<Bytes>{cum_ack_bytes(seq(1))});
    EXPECT_EQ(ch().acks.pending, 1u);

    // A packet beyond the gap, twice: the second is a run of its own.
    run({{3, {cum_ack_bytes(seq(1))}}, {3, {sack_bytes(seq(1), seq(3), seq(3))}}});
    EXPECT_EQ(recv_seqs(), (std::vector<uint32_t>{0, 1, 3}));
    EXPECT_EQ(ch().recv.unread_bytes, buffered + 16);
}

// A long unread backlog in front of the in-order point: late copies of
// packets in it, and of the point itself, are stored once; packets that
// fill the gap above it take their places, and the absorb moves on.
TEST_F(RecvQueueTest, BacklogInFrontOfTheInOrderPointStoresEachPacketOnce) {
    open();
    constexpr uint32_t kBacklog = 200;
    for (uint32_t s = 0; s < kBacklog; ++s) deliver_data(s, bytes_of(16, uint8_t(s)));
    for (uint32_t s : {kBacklog + 3, kBacklog + 1, kBacklog + 5}) deliver_data(s, bytes_of(16, uint8_t(s)));
    const uint32_t buffered = ch().recv.unread_bytes;
    for (uint32_t s : {0u, 57u, kBacklog - 1, kBacklog + 3}) deliver_data(s, bytes_of(16, uint8_t(s)), 2);
    EXPECT_EQ(ch().recv.unread_bytes, buffered);
    for (uint32_t s : {kBacklog + 2, kBacklog, kBacklog + 4}) deliver_data(s, bytes_of(16, uint8_t(s)), 2);
    std::vector<uint32_t> want(kBacklog + 6);
    std::iota(want.begin(), want.end(), 0u);
    EXPECT_EQ(recv_seqs(), want);
    EXPECT_EQ(ch().acks.expect_seq, seq(kBacklog + 6));
    EXPECT_EQ(ch().recv.unread_bytes, buffered + 3 * 16);
}

TEST_F(RecvQueueTest, DataBelowReadNextSeqIsAcknowledgedButNotStored) {
    sorv::ChannelRecord &c = open();
    // Packets 0..4 arrived in order and have been read.
    c.acks.started = 1;
    c.acks.cum_template = sorv::header_make(sorv::PktType::Data, local_id());
    sorv::hdr_set_transmissions(c.acks.cum_template.data(), 1);
    c.acks.seq = seq(4);
    c.acks.expect_seq = seq(5);
    c.recv.next_seq = seq(5);
    deliver_data(3, bytes_of(16));
    EXPECT_EQ(sent(), std::vector<Bytes>{cum_ack_bytes(seq(4))});
    EXPECT_EQ(c.recv.list, nullptr);
    EXPECT_EQ(c.recv.unread_bytes, 0u);

    // From a peer below version 5 the same packet gets its DATA_ACK.
    c.peer_version = 4;
    Bytes late = packet(sorv::PktType::Data, seq(2), bytes_of(16), local_id(), 3);
    deliver(late);
    EXPECT_EQ(replies(), std::vector<Bytes>{reply_bytes(late)});
    EXPECT_EQ(c.recv.list, nullptr);
}

TEST_F(RecvQueueTest, UrgentAndOldPeerDataAreAnsweredOneByOneOutsideTheCumulativeState) {
    struct Case {
        const char *name;
        uint8_t peer_version;
        sorv::PktType type;
    };
    for (const Case &k : {Case{"URGENT from a version-5 peer", 5, sorv::PktType::Urgent},
                          Case{"URGENT from a version-4 peer", 4, sorv::PktType::Urgent},
                          Case{"DATA from a version-4 peer", 4, sorv::PktType::Data},
                          Case{"DATA before the peer's HELLO", 0, sorv::PktType::Data}}) {
        SCOPED_TRACE(k.name);
        fresh();
        open(k.peer_version);
        std::vector<Bytes> expected;
        for (uint32_t s : {0u, 2u, 1u, 1u}) {
            Bytes d = packet(k.type, seq(s), bytes_of(8, uint8_t(s)), local_id(), uint8_t(s + 1));
            deliver(d);
            expected.push_back(reply_bytes(d));
        }
        EXPECT_TRUE(sent().empty());
        EXPECT_EQ(replies(), expected);
        EXPECT_EQ(ch().acks.started, 0u);
        EXPECT_EQ(ch().acks.expect_seq, seq(0));
        EXPECT_EQ(recv_seqs(), (std::vector<uint32_t>{0, 1, 2}));
    }
}

TEST_F(RecvQueueTest, UrgentAsTheExpectedPacketLeavesLaterDataToRunsAndSacks) {
    open();
    deliver_data(0, bytes_of(8), 1, sorv::PktType::Urgent);
    EXPECT_EQ(replies().size(), 1u);
    run({{1, {}}, {2, {sack_bytes(seq(0), seq(1), seq(2))}}});
    EXPECT_EQ(ch().acks.expect_seq, seq(0));
}

TEST_F(RecvQueueTest, EmptyListResynchronisesRecvBufferedWithTheReadBuffer) {
    sorv::ChannelRecord &c = open();
    c.recv.read_len = 300;
    c.recv.read_pos = 200;
    c.recv.unread_bytes = 12345;  // whatever it was
    deliver_data(0, bytes_of(990));
    EXPECT_EQ(c.recv.unread_bytes, 1090u);
}

TEST_F(RecvQueueTest, InsertKeepsAscendingOrderWithoutDuplicates) {
    sorv::ChannelRecord &c = open();
    for (uint32_t s : {5u, 3u, 4u, 4u, 9u, 7u, 3u, 9u}) {
        sorv::HeaderBytes h = sorv::header_make(sorv::PktType::Data, 1, seq(s), 4);
        Bytes p = bytes_of(4, uint8_t(s));
        sorv::recv_list_insert(c, h.data(), p.data());
        expect_record_invariants(c);
    }
    EXPECT_EQ(recv_seqs(), (std::vector<uint32_t>{3, 4, 5, 7, 9}));
    EXPECT_EQ(c.recv.unread_bytes, 5u * 4u);
}

// Repairs walk on from the last packet placed inside the list. That node
// must never outlive its place: the reader may take it even above the
// in-order point (an URGENT at the expected place leaves the cumulative state
// behind), and a repair below it must still find its own place.
TEST_F(RecvQueueTest, RepairsPlacedAfterTheLastFilledPacketKeepTheListWhole) {
    sorv::ChannelRecord &c = open();
    deliver_data(0, bytes_of(8, 0), 1, sorv::PktType::Urgent);
    for (uint32_t s : {6u, 2u, 4u, 3u, 1u, 5u, 4u}) deliver_data(s, bytes_of(8, uint8_t(s)));
    EXPECT_EQ(recv_seqs(), (std::vector<uint32_t>{0, 1, 2, 3, 4, 5, 6}));
    Bytes buf(7 * 8 + 1, 0);
    EXPECT_EQ(Sorv_Read(id, buf.data(), int32_t(buf.size()), 0), 7 * 8);
    expect_record_invariants(c);
    for (uint32_t s : {12u, 9u, 11u, 8u, 7u, 10u, 9u}) deliver_data(s, bytes_of(8, uint8_t(s)));
    EXPECT_EQ(recv_seqs(), (std::vector<uint32_t>{7, 8, 9, 10, 11, 12}));
}

TEST_F(RecvQueueTest, SequenceNumbersAcrossTheLowWordsWrapStayInOrder) {
    open();
    const sorv::SeqNo last_lo{sorv::kSeqLoLast, 0};
    sorv::ChannelRecord &c = ch();
    c.acks.expect_seq = last_lo;
    c.recv.next_seq = last_lo;
    c.acks.cum_template = sorv::header_make(sorv::PktType::Data, local_id());
    c.acks.started = 1;
    sorv::hdr_set_transmissions(c.acks.cum_template.data(), 1);
    deliver(packet(sorv::PktType::Data, seq(0, 1), bytes_of(4), local_id()));
    deliver(packet(sorv::PktType::Data, last_lo, bytes_of(4), local_id()));
    EXPECT_EQ(sent(), std::vector<Bytes>{cum_ack_bytes(seq(0, 1))});
    EXPECT_EQ(c.acks.expect_seq, seq(1, 1));
}

// A packet that cannot be stored is not answered and leaves the ack state as
// it was, so the peer keeps it and retransmits; the retransmission is then
// stored and answered as a first arrival.
TEST_F(RecvQueueTest, PacketThatCannotBeStoredIsNotAcknowledged) {
    struct Case {
        const char *name;
        uint8_t peer_version;
        sorv::PktType type;
        int failing_allocation;  // 0: the node, 1: its payload
    };
    for (const Case &k : {Case{"DATA node, version 5", 5, sorv::PktType::Data, 0},
                          Case{"DATA payload, version 5", 5, sorv::PktType::Data, 1},
                          Case{"DATA node, version 4", 4, sorv::PktType::Data, 0},
                          Case{"URGENT payload", 5, sorv::PktType::Urgent, 1}}) {
        SCOPED_TRACE(k.name);
        fresh();
        sorv::ChannelRecord &c = open(k.peer_version);
        deliver_data(0, bytes_of(16), 1, k.type);  // stored and answered
        sent();
        replies();
        const long live = fake::live_allocations();

        for (uint32_t s : {1u, 3u}) {  // in order, and beyond a gap
            fake::fail_allocation_after(k.failing_allocation);
            c.life.alive_credit = 1;
            deliver_data(s, bytes_of(16), 1, k.type);
            fake::fail_allocation_after(-1);
            EXPECT_TRUE(sent().empty());
            EXPECT_TRUE(replies().empty());
            EXPECT_EQ(c.life.alive_credit, sorv::kAliveCredit);  // the peer is alive all the same
        }
        EXPECT_EQ(fake::live_allocations(), live);
        EXPECT_EQ(recv_seqs(), std::vector<uint32_t>{0});
        EXPECT_EQ(c.acks.sack_runs, 0u);
        EXPECT_EQ(c.acks.pending, 0u);

        deliver_data(1, bytes_of(16), 2, k.type);
        EXPECT_EQ(recv_seqs(), (std::vector<uint32_t>{0, 1}));
        if (k.type == sorv::PktType::Data && k.peer_version == 5) {
            EXPECT_EQ(sent(), std::vector<Bytes>{cum_ack_bytes(seq(1))});
        } else {
            EXPECT_EQ(replies().size(), 1u);
        }
    }
}

// Whatever the order and repetition of arrivals, and whether the reader
// keeps pace or reads only at the end, the application reads every byte
// once and in order, the in-order point reaches the last packet, and each
// arrival sends at most a CUM_ACK and a SACK. Reads at seeded points take
// nodes out under the insert and the absorb walk, so recv_tail and
// ack_cursor are checked across the refill path too.
TEST_F(RecvQueueTest, AnyArrivalOrderDeliversTheSameBytes) {
    constexpr uint32_t kPackets = 48;
    auto payload_of = [](uint32_t s) { return bytes_of(1 + s * 13 % 200, uint8_t(s)); };
    Bytes expected;
    for (uint32_t s = 0; s < kPackets; ++s) {
        Bytes p = payload_of(s);
        expected.insert(expected.end(), p.begin(), p.end());
    }
    for (bool reads_between : {false, true}) {
        for (uint32_t seed = 1; seed <= 40; ++seed) {
            SCOPED_TRACE("seed " + std::to_string(seed) + (reads_between ? ", reads between arrivals" : ""));
            std::mt19937 rng(seed);
            fresh();
            sorv::ChannelRecord &c = open();
            c.acks.max_pending = seed % 5;

            std::vector<uint32_t> order(kPackets);
            std::iota(order.begin(), order.end(), 0u);
            std::shuffle(order.begin(), order.end(), rng);
            for (uint32_t k = 0; k < kPackets / 4; ++k)
                order.insert(order.begin() + rng() % order.size(), rng() % kPackets);

            Bytes got;
            auto read_some = [&](int32_t size) {
                Bytes buf(size_t(size), 0);
                const int32_t n = Sorv_Read(id, buf.data(), size, 0);
                if (n > 0) got.insert(got.end(), buf.begin(), buf.begin() + n);
                expect_record_invariants(c);
                return n;
            };
            for (uint32_t s : order) {
                deliver_data(s, payload_of(s));
                ASSERT_LE(sent().size(), 2u);
                if (reads_between && rng() % 3 == 0) read_some(int32_t(1 + rng() % 1500));
            }
            if (!reads_between) {
                EXPECT_EQ(recv_seqs().size(), kPackets);
            }
            while (read_some(4096) > 0) {
            }
            EXPECT_EQ(got, expected);
            EXPECT_EQ(c.recv.list, nullptr);
            EXPECT_EQ(c.acks.seq, seq(kPackets - 1));
            EXPECT_EQ(c.acks.expect_seq, seq(kPackets));
        }
    }
}

}  // namespace
}  // namespace test
