// The send list against the scripted session: which appends transmit at
// once, what one transmission writes, and what the retransmission pass sends,
// proposes and does to the window.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "channel_fixture.h"
#include "core/globals.h"
#include "core/platform.h"
#include "fake_clock.h"
#include "fake_session.h"
#include "channel/channel_sends.h"
#include "wire/packet.h"
#include "send/send_list.h"

namespace {

using sorv::ChannelRecord;
using sorv::PacketNode;
using sorv::PktType;
using sorv::SeqNo;
// Starting time of the manual clocks. It is large enough that tests can place sent times and
// epochs seconds before it without reaching 0, which marks a node as never sent.
constexpr uint64_t kT0 = fake::us_of(1700000000u, 250000u);

// Takes a signed offset so that a test can write -600000 for "600 ms earlier" although times are
// unsigned.
uint64_t plus_us(uint64_t t, int64_t us) { return uint64_t(int64_t(t) + us); }

// The datagram a node of ours makes on its given transmission.
std::vector<uint8_t> wire(PktType type, SeqNo seq, uint8_t transmissions, const std::vector<uint8_t> &payload) {
    return test::packet(type, seq, payload, test::kPeerId, transmissions);
}

// The clock a pass is handed, moving only when the session takes a
// datagram: step_us per datagram written, so every transmission lasts step_us.
class WriteDrivenClock {
public:
    // The state is static because now() is handed to the pass as a plain static function with no
    // object behind it. Each construction resets it, so use one such clock at a time.
    WriteDrivenClock(uint64_t base, uint64_t step_us) {
        base_ = base;
        step_ = step_us;
        count_at_start_ = fake::sent_count();
    }
    // With a step of 3000, the time after two datagrams is base + 6000. Taking the sent datagrams
    // resets the fake's count and with it this clock, so collect them only after the pass.
    static uint64_t now() noexcept { return base_ + step_ * (fake::sent_count() - count_at_start_); }

private:
    static inline uint64_t base_ = 0;
    static inline uint64_t step_ = 0;
    static inline size_t count_at_start_ = 0;
};

// Offers two ways to fill the send list of an open channel. packetise_bytes goes through the real
// packetiser and append, so it may transmit; link and link_sent build nodes by hand in an exact
// state, so that a test can look at the retransmission pass alone.
class SendListTest : public test::ChannelTest {
protected:
    void SetUp() override {
        test::ChannelTest::SetUp();
        open_channel();
    }

    // Fills the write buffer with n bytes and packetises them, as a write does.
    void packetise_bytes(const std::vector<uint8_t> &bytes, PktType type = PktType::Data) {
        sorv::SessionLock lock;
        ChannelRecord &c = ch();
        std::memcpy(c.send.write_buf, bytes.data(), bytes.size());
        // Both are set to the byte count, the state in which the packetiser finds unsent bytes in
        // the buffer.
        c.send.write_len = c.send.write_pos = uint16_t(bytes.size());
        ASSERT_TRUE(sorv::packetise(c, sorv::mono_now_us(), type));
    }

    // Links a node at the tail without transmitting it, keeping the counters
    // and send_tail as an append does.
    PacketNode *link(PktType type, SeqNo seq, const std::vector<uint8_t> &payload = {}) {
        // The new node has no transmissions and a sent time of 0, and the cursor is left alone, so
        // the pass sees it as never sent.
        ChannelRecord &c = ch();
        const sorv::HeaderBytes h = sorv::header_make(type, test::kPeerId, seq, uint16_t(payload.size()));
        PacketNode *n = sorv::node_create(h.data(), payload.data());
        EXPECT_NE(n, nullptr);
        // Relies on the tail being null only when the list is empty; otherwise the new node would
        // replace the head and the old nodes would be lost.
        if (c.send.tail) c.send.tail->next = n;
        else c.send.list = n;
        c.send.tail = n;
        c.send.in_flight += 1;
        c.send.buffered_bytes += uint32_t(payload.size());
        return n;
    }

    // A DATA node that was transmitted once at the given time.
    PacketNode *link_sent(SeqNo seq, uint64_t sent_us, uint16_t window_stamp = 1000, PktType type = PktType::Data) {
        PacketNode *n = link(type, seq, test::bytes_of(8, uint8_t(seq.lo)));
        // The header must count the earlier transmission, so that a resend goes out with 2 in that
        // byte.
        sorv::hdr_set_transmissions(n->header.data(), 1);
        n->sent_us = sent_us;
        n->window_stamp = window_stamp;
        return n;
    }

    // Removes the head as an acknowledgement would.
    void drop_head() {
        // Needs a non-empty list. The payload length is read before the node is freed, and tail
        // and cursor are cleared if they name it, so neither is left pointing at freed memory.
        ChannelRecord &c = ch();
        PacketNode *n = c.send.list;
        c.send.list = n->next;
        c.send.in_flight -= 1;
        c.send.buffered_bytes -= sorv::node_payload_len(*n);
        if (c.send.tail == n) c.send.tail = nullptr;
        if (c.send.cursor == n) c.send.cursor = nullptr;
        sorv::node_free(n);
    }

    // Empties the fake's record as it reads, so a later count of 0 means nothing was sent since
    // this call.
    std::vector<SeqNo> sent_seqs() {
        std::vector<SeqNo> out;
        for (const fake::Datagram &d : fake::take_sent()) out.push_back(sorv::hdr_seq(d.bytes.data()));
        return out;
    }
};

// The upper end is excluded: seqs(4, 6) is 4 and 5, and seqs(0, 1) is just 0.
std::vector<SeqNo> seqs(uint32_t from, uint32_t to) {
    std::vector<SeqNo> v;
    for (uint32_t i = from; i < to; ++i) v.push_back(SeqNo{i, 0});
    return v;
}

TEST_F(SendListTest, AppendSendsWindowPlusOneThenWaitsForATransmissionOfTheTail) {
    fake::ManualClock clock(kT0);
    // With a window of 3 the first four appends transmit, numbers 0 to 3, and the fifth is only
    // queued.
    ch().cc.cwnd = 3;
    std::vector<std::vector<uint8_t>> payloads;
    for (int k = 0; k < 5; ++k) {
        payloads.push_back(test::bytes_of(100 + k, uint8_t(k)));
        packetise_bytes(payloads.back());
    }
    const std::vector<fake::Datagram> out = fake::take_sent();
    ASSERT_EQ(out.size(), 4u);
    for (uint32_t k = 0; k < 4; ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(out[k].sid, test::kSid);
        EXPECT_EQ(out[k].channel, test::kChan);
        EXPECT_EQ(out[k].bytes, wire(PktType::Data, SeqNo{k, 0}, 1, payloads[k]));
    }
    // Unsent nodes count too: the fifth packet is included in both totals although it never left.
    EXPECT_EQ(ch().send.in_flight, 5u);
    EXPECT_EQ(ch().send.buffered_bytes, 100u + 101 + 102 + 103 + 104);
    EXPECT_EQ(ch().send.tail->sent_us, 0u);

    // The window opens, but the tail was never sent: appends still wait.
    ch().cc.cwnd = 100;
    // Number 5 must not overtake number 4, which is still unsent, so an open window alone is not
    // enough to send on append.
    packetise_bytes(test::bytes_of(10));
    EXPECT_EQ(fake::sent_count(), 0u);

    // Follow-up transmissions (as acknowledgement processing makes them)
    // reach the tail; the next append goes out at once again.
    {
        sorv::SessionLock lock;
        // The cursor rests on 3, the last node sent, so the loop sends 4 and 5. It moves the
        // cursor itself after each successful transmission.
        for (PacketNode *n = ch().send.cursor->next; n; n = n->next) {
            ASSERT_GT(sorv::transmit_node(ch(), n, sorv::mono_now_us()), 0);
            ch().send.cursor = n;
        }
    }
    EXPECT_EQ(sent_seqs(), seqs(4, 6));
    // The tail, number 5, has now been sent and the window is wide, so number 6 leaves from the
    // append itself.
    packetise_bytes(test::bytes_of(10));
    EXPECT_EQ(sent_seqs(), seqs(6, 7));
    EXPECT_EQ(ch().send.cursor, ch().send.tail);
}

TEST_F(SendListTest, UrgentBehindHundredsOfUnsentDataGoesOutAtOnce) {
    fake::ManualClock clock(kT0);
    // Window plus one again: 0 and 1 go out and the other 298 packets wait.
    ch().cc.cwnd = 1;
    for (int k = 0; k < 300; ++k) packetise_bytes(test::bytes_of(20));
    EXPECT_EQ(sent_seqs(), seqs(0, 2));

    const std::vector<uint8_t> urgent = test::bytes_of(7, 0xA0);
    packetise_bytes(urgent, PktType::Urgent);
    const std::vector<fake::Datagram> out = fake::take_sent();
    ASSERT_EQ(out.size(), 1u);
    // Urgent packets draw on the same numbering as data, so this one gets 300.
    EXPECT_EQ(out[0].bytes, wire(PktType::Urgent, SeqNo{300, 0}, 1, urgent));
    // The cursor jumps to the urgent node past 2 to 299, so nodes ahead of the cursor are not
    // necessarily sent.
    EXPECT_EQ(ch().send.cursor, ch().send.tail);
    EXPECT_EQ(ch().send.in_flight, 301u);
}

TEST_F(SendListTest, FinIsNeverSentByAppendAndLeavesOnceItIsTheOnlyNode) {
    fake::ManualClock clock(kT0);
    fake::set_mono_us(5000000);
    const sorv::HeaderBytes fin = sorv::header_make(PktType::Fin, test::kPeerId, sorv::kFinSeq);
    {
        sorv::SessionLock lock;
        // The append succeeds and counts the FIN in the list, but sends nothing even though the
        // list was empty before.
        ASSERT_TRUE(sorv::send_list_append(ch(), fin.data(), nullptr, sorv::mono_now_us()));
    }
    EXPECT_EQ(fake::sent_count(), 0u);
    EXPECT_EQ(ch().send.in_flight, 1u);

    // With data ahead of it the pass skips the FIN.
    drop_head();
    // Rebuilds the list as one data packet followed by the FIN, in place of the lone FIN dropped
    // above.
    link(PktType::Data, SeqNo{0, 0}, test::bytes_of(5));
    link(PktType::Fin, sorv::kFinSeq);
    ASSERT_EQ(sorv::retransmission_pass(ch(), sorv::mono_now_us()).result, 0);
    EXPECT_EQ(sent_seqs(), seqs(0, 1));
    EXPECT_EQ(ch().sender.fin_lingering, 0);

    // Stands in for the acknowledgement of the data. The FIN is now alone, so the next pass sends
    // it, starts the lingering state and stamps the time.
    drop_head();
    fake::set_mono_us(7000000);
    ASSERT_EQ(sorv::retransmission_pass(ch(), sorv::mono_now_us()).result, 0);
    const std::vector<fake::Datagram> out = fake::take_sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].bytes, wire(PktType::Fin, sorv::kFinSeq, 1, {}));
    EXPECT_EQ(ch().sender.fin_lingering, 1);
    EXPECT_EQ(ch().sender.fin_sent_us, 7000000u);

    // Every pass that meets the lone FIN renews the stamp, due or not.
    fake::set_mono_us(7100000);
    ASSERT_EQ(sorv::retransmission_pass(ch(), sorv::mono_now_us()).result, 0);
    EXPECT_EQ(fake::sent_count(), 0u);
    EXPECT_EQ(ch().sender.fin_sent_us, 7100000u);
}

TEST_F(SendListTest, PassSendsWhatIsDueAndProposesTheWaitForTheRest) {
    struct Row {
        const char *name;
        PktType type;
        int64_t sent_ago_us;
        uint8_t loss_mark;
        bool sent;
        // Wait left for the node in whole milliseconds: rto less its age, so 500000 - 300000 us
        // gives 200. Where the only node was resent, no wait is proposed.
        int32_t next_wait_ms;
        // A mark of 1 sends the node at once and becomes 2, after which only the timeout counts.
        // Without that change a marked node would be resent on every pass.
        uint8_t loss_mark_after;
    };
    const Row rows[] = {
        {"sent 300 ms ago: due in 200 ms", PktType::Data, 300000, 0, false, 200, 0},
        {"sent 600 ms ago: overdue", PktType::Data, 600000, 0, true, sorv::kNoWaitProposed, 0},
        {"sent exactly rto ago: due", PktType::Data, 500000, 0, true, sorv::kNoWaitProposed, 0},
        {"rto less 1 ms: 1 ms to go", PktType::Data, 499000, 0, false, 1, 0},
        {"marked lost: at once", PktType::Data, 300000, 1, true, sorv::kNoWaitProposed, 2},
        {"resent after its mark: waits again", PktType::Data, 300000, 2, false, 200, 2},
        {"urgent: every pass", PktType::Urgent, 1000, 0, true, sorv::kNoWaitProposed, 0},
    };
    fake::ManualClock clock(kT0);
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        while (ch().send.list) drop_head();
        // Set again for each row because a retransmission reduces the window, and the rows share
        // one channel.
        ch().cc.rto = 500000;
        ch().cc.cwnd = 1000;
        PacketNode *n = link_sent(SeqNo{9, 0}, plus_us(kT0, -row.sent_ago_us), 1000, row.type);
        n->loss_mark = sorv::LossMark(row.loss_mark);
        const sorv::PassOutcome pass = sorv::retransmission_pass(ch(), sorv::mono_now_us());
        ASSERT_EQ(pass.result, 0);
        const std::vector<fake::Datagram> out = fake::take_sent();
        ASSERT_EQ(out.size(), row.sent ? 1u : 0u);
        if (row.sent) {
            EXPECT_EQ(out[0].bytes, wire(row.type, SeqNo{9, 0}, 2, test::bytes_of(8, 9)));
            // A resend restarts the timeout from the time of this pass.
            EXPECT_EQ(n->sent_us, kT0);
        }
        EXPECT_EQ(pass.due_in_ms, row.next_wait_ms);
        EXPECT_EQ(n->loss_mark, sorv::LossMark(row.loss_mark_after));
    }
}

TEST_F(SendListTest, SentTimeInTheFutureBecomesNowAndWaitsOneFullRto) {
    fake::ManualClock clock(kT0);
    ch().cc.rto = 500000;
    // The stamp lies 3 s ahead of the clock. An unsigned now - sent would wrap round to an
    // enormous age and make the node look long overdue.
    PacketNode *n = link_sent(SeqNo{0, 0}, plus_us(kT0, 3000000));
    const sorv::PassOutcome pass = sorv::retransmission_pass(ch(), sorv::mono_now_us());
    ASSERT_EQ(pass.result, 0);
    EXPECT_EQ(fake::sent_count(), 0u);
    // The pass that corrects the stamp proposes a wait of 0, not the 500 ms still to run.
    EXPECT_EQ(pass.due_in_ms, 0);
    EXPECT_EQ(n->sent_us, kT0);

    // One microsecond short of the rto counted from the corrected stamp, so the node still waits.
    // The next microsecond makes its age exactly the rto, which is due.
    clock.advance_us(499999);
    ASSERT_EQ(sorv::retransmission_pass(ch(), sorv::mono_now_us()).result, 0);
    EXPECT_EQ(fake::sent_count(), 0u);

    clock.advance_us(1);
    ASSERT_EQ(sorv::retransmission_pass(ch(), sorv::mono_now_us()).result, 0);
    EXPECT_EQ(sent_seqs(), seqs(0, 1));
}

TEST_F(SendListTest, FirstRetransmissionOfAPassReducesWithItsWindowStamp) {
    // Each transmission takes 1 ms: the epoch shows which reduction set it.
    WriteDrivenClock clock(kT0, 1000);
    ChannelRecord &c = ch();
    // Old values that differ from what either node's reduction would set, so the checks below show
    // that a reduction took place and which one it was.
    c.cc.epoch_us = kT0 - 50000000;
    c.cc.w_max = 1200;
    // Both nodes are overdue but carry different stamps, 1000 and 500, so w_max tells which of
    // them drove the reduction.
    link_sent(SeqNo{0, 0}, plus_us(kT0, -600000), 1000);
    link_sent(SeqNo{1, 0}, plus_us(kT0, -600000), 500);
    ASSERT_EQ(sorv::retransmission_pass(c, kT0, WriteDrivenClock::now).result, 0);
    EXPECT_EQ(sent_seqs(), seqs(0, 2));
    EXPECT_EQ(c.cc.w_max, 1000);
    // A reduction at the second node would come after one datagram and read kT0 + 1000.
    EXPECT_EQ(c.cc.epoch_us, kT0);
    // The window at the epoch's start (827 for w_max 1000), clamped to the
    // list: in_flight + 1.
    EXPECT_EQ(c.cc.cwnd, 3);
}

TEST_F(SendListTest, ReductionBelowTheVisitedIndexEndsThePassBeforeSending) {
    fake::ManualClock clock(kT0);
    // The counter is global to the library, so it is saved here and put back at the end for the
    // tests that follow.
    const uint32_t created = sorv::g_channels_created;
    sorv::g_channels_created = 11;  // no floor under the window
    for (uint32_t k = 0; k < 3; ++k) link(PktType::Data, SeqNo{k, 0}, test::bytes_of(4));
    // The overdue node sits at index 3 with a stamp of 1. Its reduction happens before its
    // transmission and cuts the window to 1, below that index, so the node is not sent.
    PacketNode *old = link_sent(SeqNo{3, 0}, plus_us(kT0, -600000), 1);
    ASSERT_EQ(sorv::retransmission_pass(ch(), sorv::mono_now_us()).result, 0);
    EXPECT_EQ(sent_seqs(), seqs(0, 3));
    EXPECT_EQ(ch().cc.w_max, 1);
    EXPECT_EQ(ch().cc.cwnd, 1);
    // Still the single earlier transmission: the pass stopped before counting a new one.
    EXPECT_EQ(sorv::hdr_transmissions(old->header.data()), 1);
    sorv::g_channels_created = created;
}

TEST_F(SendListTest, EverySlowTransmissionReducesFromTheCurrentWindow) {
    // Each transmission takes 3 ms, above the 2 ms the session should need.
    WriteDrivenClock clock(kT0, 3000);
    ChannelRecord &c = ch();
    // None of these was sent before, so no retransmission can reduce the window and the slow
    // writes are the only cause.
    for (uint32_t k = 0; k < 20; ++k) link(PktType::Data, SeqNo{k, 0}, test::bytes_of(4));
    c.cc.cwnd = 20;
    ASSERT_EQ(sorv::retransmission_pass(c, kT0, WriteDrivenClock::now).result, 0);
    // 20 -> 17 -> 14 -> 14 ...: the walk ends once the window (14) is below
    // the index of the node just sent (15).
    EXPECT_EQ(sent_seqs(), seqs(0, 16));
    // Each reduction takes the window of that moment as the new w_max, so the last ones, starting
    // from 14, leave 14 here.
    EXPECT_EQ(c.cc.w_max, 14);
    EXPECT_EQ(c.cc.cwnd, 14);
    // The sixteenth datagram ends at 16 * 3 ms = 48 ms, and the epoch is that of the reduction
    // made right after it.
    EXPECT_EQ(c.cc.epoch_us, plus_us(kT0, 16 * 3000));
    EXPECT_EQ(sorv::node_seq(*c.send.cursor), (SeqNo{15, 0}));
}

TEST_F(SendListTest, WindowZeroStillVisitsOneNode) {
    fake::ManualClock clock(kT0);
    for (uint32_t k = 0; k < 3; ++k) link(PktType::Data, SeqNo{k, 0}, test::bytes_of(4));
    // A closed window must not silence the channel: the first node is still sent, and the other
    // two stay queued.
    ch().cc.cwnd = 0;
    ASSERT_EQ(sorv::retransmission_pass(ch(), sorv::mono_now_us()).result, 0);
    EXPECT_EQ(sent_seqs(), seqs(0, 1));
}

TEST_F(SendListTest, FailedWriteEndsThePass) {
    struct Row {
        int32_t write_result;
        int32_t pass_result;
    };
    // A write result of 0 stops the pass without being an error, while a negative one is also
    // returned and kept in last_error.
    for (const Row row : {Row{0, 0}, Row{-7, -7}}) {
        SCOPED_TRACE(row.write_result);
        fake::ManualClock clock(kT0);
        while (ch().send.list) drop_head();
        ch().life.last_error = 0;
        // A distinctive window, so that the stamp of 7 checked below can only come from this
        // attempt.
        ch().cc.cwnd = 7;
        PacketNode *first = link(PktType::Data, SeqNo{0, 0}, test::bytes_of(4));
        // There to show that the pass stops: its transmission count must stay 0.
        PacketNode *second = link(PktType::Data, SeqNo{1, 0}, test::bytes_of(4));
        fake::push_write_results({row.write_result});
        EXPECT_EQ(sorv::retransmission_pass(ch(), sorv::mono_now_us()).result, row.pass_result);
        EXPECT_EQ(ch().life.last_error, row.pass_result);
        EXPECT_EQ(fake::sent_count(), 0u);
        // The attempt counts and stamps the window, but the node stays unsent.
        EXPECT_EQ(sorv::hdr_transmissions(first->header.data()), 1);
        EXPECT_EQ(first->window_stamp, 7);
        EXPECT_EQ(first->sent_us, 0u);
        EXPECT_EQ(sorv::hdr_transmissions(second->header.data()), 0);
        // The cursor moves only on a successful write, so a failed node does not become the last
        // one sent.
        EXPECT_EQ(ch().send.cursor, nullptr);
    }
}

TEST_F(SendListTest, TransmissionsByteCountsEveryTransmission) {
    fake::ManualClock clock(kT0);
    const std::vector<uint8_t> payload = test::bytes_of(3, 0x51);
    link(PktType::Urgent, SeqNo{4, 0}, payload);
    // The clock stands still, yet the urgent node goes out on each pass because it does not wait
    // for the rto.
    for (int pass = 0; pass < 3; ++pass) ASSERT_EQ(sorv::retransmission_pass(ch(), sorv::mono_now_us()).result, 0);
    const std::vector<fake::Datagram> out = fake::take_sent();
    ASSERT_EQ(out.size(), 3u);
    // Only the transmission count differs between the three datagrams; number and payload stay the
    // same.
    for (uint8_t k = 0; k < 3; ++k) EXPECT_EQ(out[k].bytes, wire(PktType::Urgent, SeqNo{4, 0}, uint8_t(k + 1), payload));
}

TEST_F(SendListTest, PassSendsQueuedRepliesAndPacketisesPendingBytesFirst) {
    fake::ManualClock clock(kT0);
    const std::vector<uint8_t> request = test::packet(PktType::Urgent, SeqNo{3, 0}, {}, 1);
    {
        sorv::SessionLock lock;
        // Queues the answer to the peer's urgent packet without writing it; the pass has to send
        // it.
        sorv::queue_reply(ch(), request.data());
        std::memcpy(ch().send.write_buf, "abc", 3);
        // Leaves three bytes in the buffer that no packet holds yet, as after a small write.
        ch().send.write_len = ch().send.write_pos = 3;
    }
    ASSERT_EQ(sorv::retransmission_pass(ch(), sorv::mono_now_us()).result, 0);
    const std::vector<fake::Datagram> out = fake::take_sent();
    // Exactly two: the reply first, then the new data packet, which the same pass packetises and
    // does not send a second time.
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(sorv::hdr_type(out[0].bytes.data()), uint8_t(PktType::UrgentAck));
    EXPECT_EQ(out[1].bytes, wire(PktType::Data, SeqNo{0, 0}, 1, {'a', 'b', 'c'}));
}

TEST_F(SendListTest, PacketiserKeepsBytesAndNumberWhenNoNodeCanBeMade) {
    // 0: the node itself cannot be allocated; 1: its payload cannot.
    for (int failing : {0, 1}) {
        SCOPED_TRACE(failing);
        fake::ManualClock clock(kT0);
        ChannelRecord &c = ch();
        const std::vector<uint8_t> bytes = test::bytes_of(500, uint8_t(failing));
        // Read from the channel, not assumed to be 0, because the second turn continues on the
        // same channel after the first has used a number.
        const SeqNo seq = c.send.next_seq;
        const long live = fake::live_allocations();
        const uint32_t in_flight = c.send.in_flight;
        {
            sorv::SessionLock lock;
            std::memcpy(c.send.write_buf, bytes.data(), bytes.size());
            c.send.write_len = c.send.write_pos = 500;
            // The argument is the number of allocations that still succeed. With 1 the node is
            // made and its payload fails, so the node has to be freed again, which the live count
            // below verifies.
            fake::fail_allocation_after(failing);
            EXPECT_FALSE(sorv::packetise(c, sorv::mono_now_us()));
            fake::fail_allocation_after(-1);
        }
        EXPECT_EQ(fake::live_allocations(), live);
        // The bytes stay in the buffer and the number stays unused, so a retry loses no data and
        // leaves no gap in the sequence.
        EXPECT_EQ(c.send.write_len, 500);
        EXPECT_EQ(c.send.write_pos, 500);
        EXPECT_EQ(c.send.next_seq, seq);
        EXPECT_EQ(c.send.in_flight, in_flight);
        EXPECT_EQ(fake::sent_count(), 0u);
        {
            sorv::SessionLock lock;
            // With the heap working again, the same call sends the same 500 bytes under the number
            // read before the failure, as a first transmission.
            EXPECT_TRUE(sorv::packetise(c, sorv::mono_now_us()));
        }
        const std::vector<fake::Datagram> out = fake::take_sent();
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].bytes, wire(PktType::Data, seq, 1, bytes));
        EXPECT_EQ(c.send.write_len, 0);
    }
}

}  // namespace
