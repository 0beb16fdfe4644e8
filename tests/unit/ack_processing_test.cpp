// Acknowledgement processing: which nodes a DATA_ACK, URGENT_ACK, CUM_ACK or
// SACK removes or marks lost, which node gives the round-trip sample, and
// which follow-up transmissions leave, byte for byte. Acknowledgements are
// delivered through the receive callback.
#include <gtest/gtest.h>

#include "send/ack_processing.h"
#include "recv_test_support.h"

namespace test {
namespace {

// The FIN carries this number; the expected lists below write it as 0xFFFFFFFF.
constexpr sorv::SeqNo kAllOnes = sorv::kFinSeq;

using AckTest = RecvTest;

// A single acknowledgement by peer version and type, and the older packets
// (of 0..4 outstanding, acknowledging 2) it marks lost.
struct SingleAckCase {
    const char *name;
    uint8_t peer_version;
    sorv::PktType type;
    std::vector<uint32_t> marked;
};
// Age marking depends on both columns: a DATA_ACK of 2 marks 0 and 1 when the peer speaks version
// 5, but the same packet from a version 4 peer, or an URGENT_ACK, marks nothing.
const SingleAckCase kSingleAckCases[] = {
    {"DATA_ACK, version 5", 5, sorv::PktType::DataAck, {0, 1}},
    {"DATA_ACK, version 4", 4, sorv::PktType::DataAck, {}},
    {"URGENT_ACK, version 5", 5, sorv::PktType::UrgentAck, {}},
};

// outstanding(0, 5, 4) lists 0 to 5 with the cursor on 4, the last one sent, so 5 is the one
// packet still waiting. Removing 2 lets one packet out: 5 leaves and the cursor moves onto it.
TEST_F(AckTest, SingleAckRemovesTheNamedPacketMarksOlderOnesAndSendsTheNext) {
    for (const SingleAckCase &k : kSingleAckCases) {
        SCOPED_TRACE(k.name);
        fresh();
        sorv::ChannelRecord &c = open(k.peer_version);
        outstanding(0, 5, 4);
        // Packet 2 alone is given an age of 40000 us, so the srtt checked below tells which node
        // was sampled.
        sent_ago(find(2), 40000);
        // Lowered first, so that the check at the end shows the acknowledgement restoring the full
        // credit.
        c.life.alive_credit = 3;
        deliver(ack(k.type, seq(2)));
        EXPECT_EQ(send_seqs(), (std::vector<uint32_t>{0, 1, 3, 4, 5}));
        EXPECT_EQ(marked(), k.marked);
        EXPECT_EQ(c.cc.srtt, 40000u);  // sampled with packet 2
        EXPECT_EQ(sent(), std::vector<Bytes>{first_transmission(5)});
        EXPECT_EQ(c.send.cursor, find(5));
        EXPECT_EQ(c.life.alive_credit, sorv::kAliveCredit);
    }
}

// The acknowledgement still takes 2 off the list; a window that shrank since 2 was sent holds back
// just the transmission that would have replaced it. The cursor stays on 4, so 5 remains the next
// to send.
TEST_F(AckTest, NoFollowUpWhileTheWindowIsSmallerThanAtTheNamedTransmission) {
    sorv::ChannelRecord &c = open();
    outstanding(0, 5, 4);
    c.cc.cwnd = 999;
    deliver(ack(sorv::PktType::DataAck, seq(2)));
    EXPECT_EQ(send_seqs(), (std::vector<uint32_t>{0, 1, 3, 4, 5}));
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(c.send.cursor, find(4));
}

// The same acknowledgement is delivered twice. The second finds no node 2, so it gives no sample
// and sends nothing, yet a version 5 DATA_ACK still marks 0 and 1: marking goes by the number
// named, not by a node being found.
TEST_F(AckTest, AckNamingAPacketNoLongerListedRemovesAndSamplesNothing) {
    for (const SingleAckCase &k : kSingleAckCases) {
        SCOPED_TRACE(k.name);
        fresh();
        sorv::ChannelRecord &c = open(k.peer_version);
        outstanding(0, 5, 4);
        deliver(ack(k.type, seq(2)));
        // Reading the sent packets also clears them, so the check at the end sees just what the
        // second acknowledgement sends. The sample and the marks are wiped for the same reason.
        sent();
        c.cc.srtt = 0;
        for (sorv::PacketNode *n = c.send.list; n; n = n->next) n->loss_mark = sorv::LossMark::None;
        deliver(ack(k.type, seq(2)));
        EXPECT_EQ(send_seqs(), (std::vector<uint32_t>{0, 1, 3, 4, 5}));
        EXPECT_EQ(marked(), k.marked);
        EXPECT_EQ(c.cc.srtt, 0u);
        EXPECT_TRUE(sent().empty());
    }
}

// 5 to 9 are sent and 10 to 13 wait. Acknowledging 7 removes three nodes (5, 6, 7), so three leave
// (10, 11, 12) and 13 keeps waiting. The srtt of exactly 40000 shows that 5 and 6 gave no sample
// of their own.
TEST_F(AckTest, CumAckRemovesUpToItsPacketSamplesOnlyThatOneAndSendsAsManyAsItRemoved) {
    sorv::ChannelRecord &c = open();
    outstanding(5, 13, 9);
    sent_ago(find(7), 40000);
    deliver(ack(sorv::PktType::CumAck, seq(7)));
    EXPECT_EQ(send_seqs(), (std::vector<uint32_t>{8, 9, 10, 11, 12, 13}));
    EXPECT_EQ(c.cc.srtt, 40000u);
    EXPECT_EQ(sent(), (std::vector<Bytes>{first_transmission(10), first_transmission(11), first_transmission(12)}));
    EXPECT_EQ(c.send.cursor, find(12));
    EXPECT_TRUE(marked().empty());
}

// A cumulative acknowledgement works by number even when its own node is gone: 5 and 6 leave
// although 7 is missing. Without that node there is no sample and no follow-up, even though two
// packets were removed.
TEST_F(AckTest, CumAckNamingAMissingPacketOrOneBelowTheHead) {
    sorv::ChannelRecord &c = open();
    outstanding(5, 12, 9);
    deliver(ack(sorv::PktType::DataAck, seq(7)));  // 7 leaves, 10 is sent
    sent();
    c.cc.srtt = 0;
    deliver(ack(sorv::PktType::CumAck, seq(7)));
    EXPECT_EQ(send_seqs(), (std::vector<uint32_t>{8, 9, 10, 11, 12}));
    EXPECT_EQ(c.cc.srtt, 0u);
    EXPECT_TRUE(sent().empty());

    // 3 lies below the head, now 8, so the list stays as it is.
    deliver(ack(sorv::PktType::CumAck, seq(3)));
    EXPECT_EQ(send_seqs(), (std::vector<uint32_t>{8, 9, 10, 11, 12}));
    EXPECT_TRUE(sent().empty());
}

// The range 6 to 8 takes out three nodes, so 10, 11 and 12 follow. The sample comes from 8, the
// end of the range, and 5 is marked because it lies below the start.
TEST_F(AckTest, SackRangeRemovesItsPacketsAndMarksThoseBelowItsStart) {
    sorv::ChannelRecord &c = open();
    outstanding(5, 12, 9);
    sent_ago(find(8), 40000);
    c.life.alive_credit = 3;
    deliver(sack_packet({{seq(6), seq(8)}}, 1, local_id()));
    EXPECT_EQ(send_seqs(), (std::vector<uint32_t>{5, 9, 10, 11, 12}));
    EXPECT_EQ(marked(), std::vector<uint32_t>{5});
    EXPECT_EQ(c.cc.srtt, 40000u);
    EXPECT_EQ(sent(), (std::vector<Bytes>{first_transmission(10), first_transmission(11), first_transmission(12)}));
    EXPECT_EQ(c.life.alive_credit, sorv::kAliveCredit);
}

TEST_F(AckTest, SackRangeWhoseEndIsNotListedRemovesButNeitherSamplesNorSends) {
    sorv::ChannelRecord &c = open();
    outstanding(5, 12, 9);
    // Takes 8 out in advance, so the range below ends at a number that is not listed. This also
    // sends 10 and marks older packets, which is why the sent packets, srtt and marks are cleared
    // before the SACK.
    deliver(ack(sorv::PktType::DataAck, seq(8)));
    sent();
    c.cc.srtt = 0;
    for (sorv::PacketNode *n = c.send.list; n; n = n->next) n->loss_mark = sorv::LossMark::None;
    deliver(sack_packet({{seq(6), seq(8)}}, 1, local_id()));
    EXPECT_EQ(send_seqs(), (std::vector<uint32_t>{5, 9, 10, 11, 12}));
    EXPECT_EQ(marked(), std::vector<uint32_t>{5});
    EXPECT_EQ(c.cc.srtt, 0u);
    EXPECT_TRUE(sent().empty());
}

// The first range removes 6. The second, 8 to 9, then finds 5 and 7 below its start: 7 becomes
// Lost, while 5 keeps the stronger mark it had.
TEST_F(AckTest, SecondSackRangeWorksOnTheListTheFirstLeft) {
    sorv::ChannelRecord &c = open();
    outstanding(5, 9, 9);
    find(5)->loss_mark = sorv::LossMark::ResentAfterMark;  // a mark already set stays
    deliver(sack_packet({{seq(6), seq(6)}, {seq(8), seq(9)}}, 2, local_id()));
    EXPECT_EQ(send_seqs(), (std::vector<uint32_t>{5, 7}));
    EXPECT_EQ(find(5)->loss_mark, sorv::LossMark::ResentAfterMark);
    EXPECT_EQ(find(7)->loss_mark, sorv::LossMark::Lost);
    // Node 9 was both tail and cursor. Both become null when it leaves, although 5 and 7 are still
    // listed, so a null tail does not mean an empty list.
    EXPECT_EQ(c.send.tail, nullptr);  // its node left
    EXPECT_EQ(c.send.cursor, nullptr);
}

// Ascending ranges walk on from where the one before stopped; any other
// order walks from the head again. Either way the list ends as if each
// range had walked from the head.
TEST_F(AckTest, SackRangesInAnyOrderLeaveTheListAsWalksFromTheHead) {
    // In each case 14 lies above all the ranges and so stays unmarked. In the overlapping case the
    // second range finds 10 and 11 already gone and changes nothing.
    struct Case {
        const char *name;
        SackRanges ranges;
        std::vector<uint32_t> left, marked;
    } const cases[] = {
        {"ascending", {{seq(6), seq(7)}, {seq(10), seq(11)}, {seq(13), seq(13)}}, {5, 8, 9, 12, 14}, {5, 8, 9, 12}},
        {"descending", {{seq(13), seq(13)}, {seq(10), seq(11)}, {seq(6), seq(7)}}, {5, 8, 9, 12, 14}, {5, 8, 9, 12}},
        {"overlapping", {{seq(6), seq(11)}, {seq(10), seq(11)}, {seq(13), seq(13)}}, {5, 12, 14}, {5, 12}},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        fresh();
        open();
        // All ten packets count as sent, so there is nothing a follow-up could send and the list
        // shows the effect of the ranges alone.
        outstanding(5, 14, 14);
        deliver(sack_packet(k.ranges, int32_t(k.ranges.size()), local_id()));
        EXPECT_EQ(send_seqs(), k.left);
        EXPECT_EQ(marked(), k.marked);
    }
}

TEST_F(AckTest, CursorBecomesNoneWhenItsNodeLeavesWithoutAFollowUp) {
    sorv::ChannelRecord &c = open();
    outstanding(0, 4, 4);
    deliver(ack(sorv::PktType::DataAck, seq(4)));
    EXPECT_EQ(c.send.cursor, nullptr);
    EXPECT_EQ(c.send.tail, nullptr);
    // An unsent node behind: later acknowledgements do not send it until an
    // append or the retransmission pass sets the cursor again.
    append(data_node(5, false));
    deliver(ack(sorv::PktType::DataAck, seq(3)));
    deliver(ack(sorv::PktType::CumAck, seq(1)));
    // 3 went with the DATA_ACK, 0 and 1 with the CUM_ACK. 2 was not acknowledged, and 5 is still
    // unsent because without a cursor there is no place to go on from.
    EXPECT_EQ(send_seqs(), (std::vector<uint32_t>{2, 5}));
    EXPECT_TRUE(sent().empty());
}

// Three packets are removed, so up to three could follow. The first write succeeds and sends 10;
// the second returns 0, which counts as a failure, so 11 does not leave and 12 is not tried. The
// cursor rests on 10, the last one that left, and the channel records no error.
TEST_F(AckTest, FailedFollowUpEndsTheFollowUpsAndIsNotRecorded) {
    sorv::ChannelRecord &c = open();
    outstanding(5, 12, 9);
    fake::push_write_results({11, 0});
    deliver(ack(sorv::PktType::CumAck, seq(7)));
    EXPECT_EQ(sent(), std::vector<Bytes>{first_transmission(10)});
    EXPECT_EQ(c.send.cursor, find(10));
    EXPECT_EQ(c.life.last_error, 0);
    EXPECT_EQ(send_seqs(), (std::vector<uint32_t>{8, 9, 10, 11, 12}));
}

// The FIN leaves only by the close handlers: no data acknowledgement removes
// it, whatever it names, and it is never a follow-up transmission.
TEST_F(AckTest, DataAcknowledgementsNeverRemoveOrSendTheFin) {
    // The packet is built by a function because the connection id it must carry is known only
    // after the loop has opened a fresh channel.
    struct Case {
        const char *name;
        Bytes (*make)(uint8_t conn_id);
        std::vector<uint32_t> left;
    };
    const std::vector<Case> cases = {
        {"DATA_ACK naming the FIN's number",
         [](uint8_t id) { return packet(sorv::PktType::DataAck, kAllOnes, {}, id); }, {0, 1, 0xFFFFFFFF}},
        {"URGENT_ACK naming the FIN's number",
         [](uint8_t id) { return packet(sorv::PktType::UrgentAck, kAllOnes, {}, id); }, {0, 1, 0xFFFFFFFF}},
        {"CUM_ACK naming the FIN's number",
         [](uint8_t id) { return packet(sorv::PktType::CumAck, kAllOnes, {}, id); }, {0xFFFFFFFF}},
        {"CUM_ACK naming the last data packet", [](uint8_t id) { return packet(sorv::PktType::CumAck, seq(1), {}, id); },
         {0xFFFFFFFF}},
        {"SACK ending at the FIN's number", [](uint8_t id) { return sack_packet({{seq(0), kAllOnes}}, 1, id); },
         {0xFFFFFFFF}},
        {"SACK ending at the last data packet", [](uint8_t id) { return sack_packet({{seq(0), seq(1)}}, 1, id); },
         {0xFFFFFFFF}},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        fresh();
        sorv::ChannelRecord &c = open();
        // The FIN is appended unsent right behind the cursor, the place a follow-up would be taken
        // from, so the cases that remove 0 and 1 would send it if it were not held back.
        outstanding(0, 1, 1);
        append_fin();
        deliver(k.make(local_id()));
        EXPECT_EQ(send_seqs(), k.left);
        EXPECT_TRUE(sent().empty());
        EXPECT_EQ(c.life.state, sorv::kStateOpen);
    }
}

}  // namespace
}  // namespace test
