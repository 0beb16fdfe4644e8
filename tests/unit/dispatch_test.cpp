// The receive dispatcher and the idle callback: acceptance of datagrams,
// connection-id learning, the gate, the handler of each type, the closing
// check with its RESET, and what malformed datagrams leave untouched.
#include <gtest/gtest.h>

#include <algorithm>

#include <functional>
#include <string>

#include "entry/dispatcher.h"
#include "recv_test_support.h"

namespace test {
namespace {

using sorv::PktType;

// The record's bytes: a datagram that must change nothing leaves them equal.
// The record's bytes, with the wake-up counts blanked: a signal is no state.
Bytes snapshot(const sorv::ChannelRecord &c) {
    // Comparing raw bytes catches a write to any field, including ones no test names. Packets
    // reached through pointers lie outside the record, so callers compare the list contents
    // separately.
    const auto *p = reinterpret_cast<const uint8_t *>(&c);
    Bytes b(p, p + sizeof c);
    for (const sorv::EventCount *e : {&c.app_wake, &c.sender_wake}) {
        // The offset of the counter inside the record, so that the blanking happens in the copy
        // and the live counter is left alone.
        const size_t at = size_t(reinterpret_cast<const uint8_t *>(e) - p);
        std::fill(b.begin() + ptrdiff_t(at), b.begin() + ptrdiff_t(at + sizeof *e), uint8_t(0));
    }
    return b;
}

// Adds to the receive fixture a channel with traffic in both directions and two outcomes that many
// tests share: nothing changed, or closed with a RESET. The helpers sent() and replies() hand over
// what has gathered since their last call, so a test that cares about one packet empties them
// first.
class DispatchTest : public RecvTest {
protected:
    // A channel in the middle of a transfer: DATA 0..9 outstanding and sent,
    // received 0..2 and 5 (a run is open), credit 50.
    sorv::ChannelRecord &busy() {
        sorv::ChannelRecord &c = open();
        outstanding(0, 9, 9);
        // 3 and 4 are left out, so 5 waits as a separate run. Many tests then send DATA 3, which
        // would visibly change the receive list if it were accepted.
        for (uint32_t s : {0u, 1u, 2u, 5u}) deliver_data(s, bytes_of(16, uint8_t(s)));
        // Empties both outputs, so that later checks see only what the packet under test caused.
        sent();
        replies();
        // A marker that differs from the renewed credit, so a renewal shows up as a changed value.
        c.life.alive_credit = 50;
        return c;
    }
    // A packet from the peer: a HELLO carries the peer's id, others ours.
    Bytes pkt(PktType type, sorv::SeqNo s = {}, Bytes payload = {}) {
        return packet(type, s, std::move(payload), type == PktType::Hello ? kPeerId : local_id(), 0);
    }
    // Delivers d and expects the record, the lists and the wire unchanged.
    void expect_ignored(const Bytes &d, int32_t status = 0) {
        // Taken before delivery; the checks on sent() and replies() further down also need both to
        // be empty at this point.
        const Bytes before = snapshot(ch());
        const auto sends = send_seqs();
        const auto recvs = recv_seqs();
        deliver(d, status);
        EXPECT_EQ(snapshot(ch()), before);
        EXPECT_EQ(send_seqs(), sends);
        EXPECT_EQ(recv_seqs(), recvs);
        EXPECT_TRUE(sent().empty());
        EXPECT_TRUE(replies().empty());
    }
    void expect_closed_with_reset() {
        EXPECT_EQ(ch().life.state, sorv::kStateClosed);
        EXPECT_EQ(ch().life.stop_flag, 1);
        // The comparison is with the whole list, so a second RESET or any other packet sent
        // alongside it fails the test.
        EXPECT_EQ(sent(), std::vector<Bytes>{reset_bytes()});
    }
};

// --- Acceptance -----------------------------------------------------------

TEST_F(DispatchTest, WrongMagicChangesNothingWhateverTheType) {
    busy();
    for (PktType t : {PktType::Hello, PktType::Data, PktType::Fin, PktType::Reset, PktType::Abort,
                      PktType::CumAck, PktType::DataAck, PktType::Exit}) {
        SCOPED_TRACE(int(t));
        Bytes d = pkt(t, seq(3), t == PktType::Data ? bytes_of(16) : Bytes{});
        // Flips one bit and leaves the rest of the packet valid, so nothing but the magic can be
        // the ground for dropping it.
        d[3] ^= 0x01;
        expect_ignored(d);
    }
    expect_ignored(Bytes(sorv::kHeaderSize, 0));
}

TEST_F(DispatchTest, NegativeStatusOnlyStoresTheErrorOfTheNamedChannel) {
    sorv::ChannelRecord &c = busy();
    Bytes before = snapshot(c);
    deliver(pkt(PktType::Data, seq(3), bytes_of(16)), -77);
    EXPECT_EQ(c.life.last_error, -77);
    // Put back so that the whole record can be compared with the earlier snapshot. DATA 3 would
    // have filled the gap, so equality shows that the packet itself was not processed.
    c.life.last_error = 0;
    EXPECT_EQ(snapshot(c), before);
    EXPECT_TRUE(sent().empty());

    // A status with a datagram for no channel is lost.
    Bytes other = packet(PktType::Data, seq(3), bytes_of(16), uint8_t(local_id() + 1));
    // The connection id is one off and names no channel here, so -78 must not end up in this
    // record.
    expect_ignored(other, -78);
}

// The stand-in's notice of a broken session has no datagram: it names the
// channel by its pair alone, and must reach it all the same.
TEST_F(DispatchTest, SessionFailureWithoutADatagramReachesTheChannelOfThePair) {
    sorv::ChannelRecord &c = busy();
    const Bytes before = snapshot(c);
    ASSERT_TRUE(fake::deliver_null(kSid, kChan, -79));
    EXPECT_EQ(c.life.last_error, -79);
    // Cleared for the comparison below: the status must be the only thing the notice changed.
    c.life.last_error = 0;
    EXPECT_EQ(snapshot(c), before);
    EXPECT_TRUE(sent().empty());
    EXPECT_TRUE(replies().empty());
    // No status, or a pair without a channel: nothing.
    ASSERT_TRUE(fake::deliver_null(kSid, kChan, 0));
    sorv::on_receive(kSid, uint8_t(kChan + 1), nullptr, 0, -79);
    sorv::on_receive(-1, 0, nullptr, 0, -79);  // the pair of every free slot
    EXPECT_EQ(snapshot(c), before);
}

TEST_F(DispatchTest, NothingIsHandledWhileTheLibraryIsNotInitialised) {
    busy();
    // Set by hand, with the table and channel still in place, so the state alone has to stop the
    // RESET and the idle call. The same RESET would otherwise close the channel.
    sorv::g_init_state = sorv::kInitNone;
    expect_ignored(pkt(PktType::Reset));
    ASSERT_TRUE(fake::idle(kSid, kChan));
    sorv::g_init_state = sorv::kInitDone;
    EXPECT_TRUE(sent().empty());
}

TEST_F(DispatchTest, PacketsAreFoundByConnIdOrByPairForHellosAndConnIdZero) {
    sorv::ChannelRecord &c = open();
    c.life.alive_credit = 50;
    // Another connection id on the same pair finds no channel.
    expect_ignored(packet(PktType::HelloAck, {}, {}, uint8_t(local_id() + 1)));
    // conn_id 0 (a peer that has not learnt ours yet) and HELLOs go by pair.
    deliver(packet(PktType::HelloAck, {}, {}, 0));
    EXPECT_EQ(c.hello_ack_seen, 1);
    // Lowered again, since the HELLO_ACK has just been handled, so the next check proves that the
    // HELLO itself renews the credit.
    c.life.alive_credit = 50;
    // Carries the peer's id rather than ours, so a search by connection id could not find the
    // channel; session and channel number must do it.
    Bytes hello = packet(PktType::Hello, {}, {}, kPeerId, 0);
    deliver(hello);
    EXPECT_EQ(c.life.alive_credit, sorv::kAliveCredit);
    EXPECT_EQ(replies(), std::vector<Bytes>{reply_bytes(hello)});
    // Both halves of the pair have to match. A mismatch in either gives -1, a full match the slot
    // index.
    EXPECT_EQ(sorv::find_channel_for_packet(kSid + 1, kChan, hello.data()), -1);
    EXPECT_EQ(sorv::find_channel_for_packet(kSid, kChan + 1, hello.data()), -1);
    EXPECT_EQ(sorv::find_channel_for_packet(kSid, kChan, hello.data()), id);
}

// --- Connection ids ---------------------------------------------------------

class ConnIdTest : public DispatchTest {
protected:
    // A fresh connection in this slot, no peer id learnt; the previous
    // connection's peer had id 7. Our HELLO has been acknowledged, so a
    // HELLO of the peer is answered by its HELLO_ACK alone.
    sorv::ChannelRecord &unlearnt() {
        sorv::ChannelRecord &c = open();
        c.peer_conn_id = 0;
        c.peer_id_latched = 0;
        c.prev_peer_conn_id = 7;
        c.is_created = 0;
        c.hello_ack_seen = 1;
        return c;
    }
    Bytes hello(uint8_t conn_id, uint8_t version = 5) {
        Bytes h = packet(PktType::Hello, {}, {}, conn_id, 0);
        // Byte 5 of the header is where the receiver reads the peer's version.
        h[5] = version;
        return h;
    }
};

TEST_F(ConnIdTest, PreviousPeersIdIsAnsweredButNotLearnt) {
    sorv::ChannelRecord &c = unlearnt();
    // Id 7 equals prev_peer_conn_id, so this HELLO may be a late one from the old connection. It
    // gets its answer and sets hello_seen, but latching 7 would tie the new channel to the wrong
    // connection. The HELLO with 9 is then free to be learnt.
    deliver(hello(7));
    EXPECT_EQ(replies(), std::vector<Bytes>{reply_bytes(hello(7))});
    EXPECT_EQ(c.hello_seen, 1);
    EXPECT_EQ(c.peer_id_latched, 0);
    EXPECT_EQ(c.peer_conn_id, 0);

    deliver(hello(9));
    EXPECT_EQ(c.peer_conn_id, 9);
    EXPECT_EQ(c.peer_id_latched, 1);
    EXPECT_EQ(replies().size(), 1u);
}

TEST_F(ConnIdTest, HelloContradictingTheLearntIdIsDroppedWithoutReply) {
    sorv::ChannelRecord &c = unlearnt();
    deliver(hello(9));
    replies();
    c.life.alive_credit = 50;
    // The previous peer's id, an unrelated id and zero. Once 9 is latched, all three contradict
    // it, and the credit must stay at 50 so that a stranger's HELLO cannot keep the channel alive.
    for (uint8_t other : {uint8_t(7), uint8_t(10), uint8_t(0)}) {
        SCOPED_TRACE(int(other));
        expect_ignored(hello(other));
    }
    // The learnt id still works after the rejected ones: one answer and a renewed credit.
    deliver(hello(9));
    EXPECT_EQ(replies().size(), 1u);
    EXPECT_EQ(c.life.alive_credit, sorv::kAliveCredit);
}

TEST_F(ConnIdTest, OldVersionHelloIsAnsweredAndLearnsNothing) {
    sorv::ChannelRecord &c = unlearnt();
    // Id 9 would be learnt from a version 5 HELLO, as the tests above show; here the version alone
    // prevents it, though the version is stored.
    deliver(hello(9, 3));
    EXPECT_EQ(c.peer_version, 3);
    EXPECT_EQ(c.peer_id_latched, 0);
    EXPECT_EQ(replies(), std::vector<Bytes>{reply_bytes(hello(9, 3))});
    // Our packets then carry conn_id 0, and DATA is answered one by one.
    Bytes d = packet(PktType::Data, seq(0), bytes_of(8), 0);
    deliver(d);
    EXPECT_EQ(replies(), std::vector<Bytes>{reply_bytes(d, 0)});
}

TEST_F(ConnIdTest, IdsThatAreNeverConnectionIdsAreNotLearnt) {
    sorv::ChannelRecord &c = unlearnt();
    // 0 already means that no id is learnt, and 255 is treated as unusable too. Both HELLOs are
    // answered and the latch stays open, so the valid 9 that follows is accepted.
    for (uint8_t bad : {uint8_t(0), uint8_t(255)}) {
        SCOPED_TRACE(int(bad));
        deliver(hello(bad));
        EXPECT_EQ(c.peer_id_latched, 0);
        EXPECT_EQ(replies().size(), 1u);
    }
    deliver(hello(9));
    EXPECT_EQ(c.peer_conn_id, 9);
}

// --- Gate and closing -------------------------------------------------------

TEST_F(DispatchTest, ClosedChannelIgnoresEverything) {
    sorv::ChannelRecord &c = busy();
    c.life.state = sorv::kStateClosed;
    // Covers types with and without a handler. Those that need a body are given a well-formed one,
    // so that the closed state and not a bad payload is what stops them.
    for (uint8_t t : {1, 2, 3, 4, 5, 16, 32, 65, 66, 67, 69, 70, 80, 96, 112, 0}) {
        SCOPED_TRACE(int(t));
        // A SACK needs real ranges to be readable, so it is built apart. This one would
        // acknowledge DATA 0 to 3 on an open channel.
        Bytes d = t == uint8_t(PktType::Sack) ? sack_packet({{seq(0), seq(3)}}, 1, local_id())
                                              : pkt(PktType(t), seq(3), t == 2 || t == 16 ? bytes_of(8) : Bytes{});
        expect_ignored(d);
    }
}

TEST_F(DispatchTest, GateClosesTheChannelWithoutHandlingThePacket) {
    struct Case {
        const char *name;
        std::function<void(sorv::ChannelRecord &)> set;
    };
    // One reason is set per case, on an otherwise healthy channel, so each is shown to close it
    // without help from the others.
    const std::vector<Case> cases = {
        {"halted", [](sorv::ChannelRecord &c) { c.life.halted = 1; }},
        {"remote abort", [](sorv::ChannelRecord &c) { c.life.remote_abort = 1; }},
        {"local abort", [](sorv::ChannelRecord &c) { c.life.local_abort = 1; }},
        {"silent peer after creation", [](sorv::ChannelRecord &c) { c.life.alive_credit = 0; }},
    };
    for (const Case &k : cases) {
        // The last type has no handler, which shows that the gate runs before the type is looked
        // at.
        for (PktType t : {PktType::Hello, PktType::Data, PktType::CumAck, PktType(5)}) {
            SCOPED_TRACE(std::string(k.name) + ", type " + std::to_string(int(t)));
            fresh();
            sorv::ChannelRecord &c = busy();
            k.set(c);
            // Read after the reason is set, because the silent-peer case changes the credit to 0.
            // A HELLO would normally renew it, so an unchanged value shows that the handler did
            // not run.
            const uint8_t credit = c.life.alive_credit;
            deliver(pkt(t, seq(3), t == PktType::Data ? bytes_of(8) : Bytes{}));
            expect_closed_with_reset();
            EXPECT_EQ(c.life.alive_credit, credit);  // nothing renewed
            // DATA 3 was not put into the gap, and below, all ten outstanding packets are still
            // listed.
            EXPECT_EQ(recv_seqs(), (std::vector<uint32_t>{0, 1, 2, 5}));
            EXPECT_EQ(send_seqs().size(), 10u);
            EXPECT_TRUE(replies().empty());
        }
    }
}

TEST_F(DispatchTest, SilentPeerBeforeCreationIsNotAReason) {
    sorv::ChannelRecord &c = open();
    c.is_created = 0;
    // Zero credit closes a created channel, as in the test above. Here is_created is 0, so the
    // HELLO gets through the gate and renews the credit.
    c.life.alive_credit = 0;
    // Marks our HELLO as acknowledged, so the peer's HELLO brings back just one reply.
    c.hello_ack_seen = 1;
    deliver(pkt(PktType::Hello));
    EXPECT_EQ(c.life.state, sorv::kStateOpen);
    EXPECT_EQ(c.life.alive_credit, sorv::kAliveCredit);
    EXPECT_EQ(replies().size(), 1u);
}

// During creation, the first HELLO of the peer while ours is unacknowledged
// is answered with its HELLO_ACK and, behind it, a HELLO of ours (our own
// conn_id), so the peer need not wait for our next round. Later HELLOs, and
// any HELLO once ours was acknowledged or the channel created, get the
// HELLO_ACK alone.
TEST_F(DispatchTest, FirstHelloDuringCreationIsAnsweredWithOurHello) {
    struct Row {
        const char *name;
        uint8_t created, hello_ack_seen, hello_seen;
        bool hello_back;
    };
    for (const Row row : {Row{"first, ours unacknowledged", 0, 0, 0, true},
                          Row{"ours acknowledged", 0, 1, 0, false},
                          Row{"not the first", 0, 0, 1, false},
                          Row{"created", 1, 0, 0, false}}) {
        SCOPED_TRACE(row.name);
        // Each row gets a library of its own, because the first HELLO delivered changes
        // hello_seen, one of the conditions under test.
        fresh();
        sorv::ChannelRecord &c = open();
        c.is_created = row.created;
        c.hello_ack_seen = row.hello_ack_seen;
        c.hello_seen = row.hello_seen;
        const Bytes h = pkt(PktType::Hello);
        deliver(h);
        // Order counts in this comparison: the HELLO_ACK comes first and our HELLO follows it.
        std::vector<Bytes> want{reply_bytes(h)};
        if (row.hello_back) want.push_back(packet(PktType::Hello, {}, {}, c.local_conn_id, 0));
        EXPECT_EQ(replies(), want);
        deliver(h);  // a second HELLO: its HELLO_ACK alone
        EXPECT_EQ(replies(), std::vector<Bytes>{reply_bytes(h)});
    }
}

TEST_F(DispatchTest, TypeWithoutHandlerClosesOnlyAStoppingChannel) {
    for (uint8_t t : {0, 5, 68, 255}) {
        SCOPED_TRACE(int(t));
        fresh();
        sorv::ChannelRecord &c = busy();
        expect_ignored(pkt(PktType(t)));
        // With stop_flag set, the same kind of packet now closes the channel: the closing check
        // runs after the type lookup, whether or not a handler was found.
        c.life.stop_flag = 1;
        deliver(pkt(PktType(t)));
        expect_closed_with_reset();
    }
}

// --- Handlers -----------------------------------------------------------------

TEST_F(DispatchTest, FinBeforeCreationIsIgnored) {
    sorv::ChannelRecord &c = busy();
    // The only change from a channel that would accept the FIN. No acknowledgement may go out
    // either, which expect_ignored checks.
    c.is_created = 0;
    expect_ignored(pkt(PktType::Fin, sorv::kFinSeq));
    EXPECT_EQ(c.life.state, sorv::kStateOpen);
}

TEST_F(DispatchTest, FinOnACreatedChannelAnswersAndClosesInOneCall) {
    sorv::ChannelRecord &c = busy();
    Bytes fin = pkt(PktType::Fin, sorv::kFinSeq);
    deliver(fin);
    EXPECT_EQ(replies(), std::vector<Bytes>{reply_bytes(fin)});
    EXPECT_EQ(c.life.fin_received, 1);
    // Bit 1 records the peer's FIN and bit 2 the acknowledgement of ours. With only one of them
    // set, halted stays 0, yet the created channel still closes.
    EXPECT_EQ(c.life.close_flags, 1);
    EXPECT_EQ(c.life.halted, 0);
    expect_closed_with_reset();
    EXPECT_EQ(c.life.alive_credit, 50);  // a FIN renews nothing
    // Reading goes on: the received data stays.
    EXPECT_EQ(recv_seqs(), (std::vector<uint32_t>{0, 1, 2, 5}));
}

TEST_F(DispatchTest, ResetClosesRemovesOurFinAndIsAnsweredByReset) {
    sorv::ChannelRecord &c = open();
    // Puts one DATA packet ahead of the FIN, to show that the RESET takes out the FIN alone and
    // leaves unacknowledged DATA listed.
    outstanding(0, 0, 0);
    append_fin();
    deliver(pkt(PktType::Reset));
    EXPECT_EQ(send_seqs(), std::vector<uint32_t>{0});
    EXPECT_EQ(c.send.tail, nullptr);
    expect_closed_with_reset();
    // Our RESET reaching a peer that is closed already is ignored there.
    expect_ignored(pkt(PktType::Reset));
}

// A RESET ends the stream as an abort unless it answers our destroy with
// everything delivered: only a FIN ends it gracefully.
TEST_F(DispatchTest, ResetBeforeAnyFinIsThePeersAbort) {
    struct Case {
        const char *name;
        bool created, destroying, data_unacked, bytes_unsent;
        uint8_t remote_abort;
    };
    // remote_abort stays 0 in two cases: our destroy with nothing left to deliver, and a channel
    // not yet created. A single unacknowledged packet or a few buffered bytes turn the same RESET
    // into an abort.
    const Case cases[] = {
        {"open channel: the peer's ABORT was lost", true, false, false, false, 1},
        {"our destroy, everything acknowledged", true, true, false, false, 0},
        {"our destroy, DATA unacknowledged", true, true, true, false, 1},
        {"our destroy, bytes not yet packetised", true, true, false, true, 1},
        {"creation still waiting", false, false, false, false, 0},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        fresh();
        sorv::ChannelRecord &c = open();
        c.is_created = k.created;
        c.life.destroying = k.destroying;
        if (k.data_unacked) outstanding(0, 0, 0);
        // Four bytes written to the send buffer but not yet made into a packet; they count as
        // undelivered although the send list holds no DATA.
        if (k.bytes_unsent) c.send.write_len = c.send.write_pos = 4;
        // Present in all the cases, including the one that ends with remote_abort 0, so an
        // unacknowledged FIN does not count as undelivered data.
        append_fin();
        deliver(pkt(PktType::Reset));
        EXPECT_EQ(c.life.remote_abort, k.remote_abort);
        expect_closed_with_reset();
    }
}

// Runs the closing types through one table. close_flags collects 1 for the peer's FIN and 2 for
// its FIN_ACK, in either order, and halted is set once both are there: a FIN_ACK on top of 1
// halts, and so does a FIN on top of 2. FIN_ACK before creation records its flag without closing
// the channel.
TEST_F(DispatchTest, EachClosingTypeSetsItsFlagsAndEndsWithReset) {
    struct Case {
        const char *name;
        PktType type;
        bool created;
        uint8_t close_flags_before;
        bool reply;  // an acknowledgement is queued
        bool closes;
        std::function<void(const sorv::ChannelRecord &)> check;
    };
    const std::vector<Case> cases = {
        {"ABORT", PktType::Abort, true, 0, true, true,
         [](const sorv::ChannelRecord &c) { EXPECT_EQ(c.life.remote_abort, 1); }},
        {"ABORT_ACK", PktType::AbortAck, true, 0, false, true,
         [](const sorv::ChannelRecord &c) { EXPECT_EQ(c.life.halted, 1); }},
        {"EXIT", PktType::Exit, false, 0, false, true,
         [](const sorv::ChannelRecord &c) {
             EXPECT_EQ(c.life.peer_exited, 1);
             EXPECT_EQ(c.life.halted, 1);
         }},
        {"FIN_ACK on a created channel", PktType::FinAck, true, 0, false, true,
         [](const sorv::ChannelRecord &c) {
             EXPECT_EQ(c.life.close_flags, 2);
             EXPECT_EQ(c.life.halted, 0);
         }},
        {"FIN_ACK after the peer's FIN", PktType::FinAck, true, 1, false, true,
         [](const sorv::ChannelRecord &c) { EXPECT_EQ(c.life.halted, 1); }},
        {"FIN_ACK before creation", PktType::FinAck, false, 0, false, false,
         [](const sorv::ChannelRecord &c) {
             EXPECT_EQ(c.life.close_flags, 2);
             EXPECT_EQ(c.life.stop_flag, 0);
         }},
        {"FIN after our FIN_ACK", PktType::Fin, true, 2, true, true,
         [](const sorv::ChannelRecord &c) {
             EXPECT_EQ(c.life.halted, 1);
             EXPECT_EQ(c.life.fin_received, 1);
         }},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        fresh();
        sorv::ChannelRecord &c = open();
        c.is_created = k.created ? 1 : 0;
        c.life.close_flags = k.close_flags_before;
        outstanding(0, 0, 0);
        append_fin();
        c.life.alive_credit = 50;
        // Our FIN leaves the send list when it is acknowledged, or when the peer's FIN arrives
        // after that acknowledgement was noted. The FIN appended above is still listed in the
        // second case, since only the flag was set by hand. ABORT, ABORT_ACK and EXIT leave it in
        // place.
        const bool removes_fin = k.type == PktType::FinAck || (k.type == PktType::Fin && k.close_flags_before == 2);
        Bytes d = pkt(k.type, k.type == PktType::Fin || k.type == PktType::FinAck ? sorv::kFinSeq : sorv::SeqNo{});
        deliver(d);
        k.check(c);
        // 0xFFFFFFFF is how the FIN appears among the low words of the list. DATA 0 stays in all
        // cases.
        EXPECT_EQ(send_seqs(), removes_fin ? std::vector<uint32_t>{0} : (std::vector<uint32_t>{0, 0xFFFFFFFF}));
        EXPECT_EQ(replies(), k.reply ? std::vector<Bytes>{reply_bytes(d)} : std::vector<Bytes>{});
        if (k.closes) {
            expect_closed_with_reset();
        } else {
            EXPECT_EQ(c.life.state, sorv::kStateOpen);
            EXPECT_TRUE(sent().empty());
        }
        // None of these types counts as a sign of life, so the marker value must survive.
        EXPECT_EQ(c.life.alive_credit, 50);
    }
}

TEST_F(DispatchTest, HelloAckAndCumAckRenewTheCredit) {
    for (PktType t : {PktType::HelloAck, PktType::CumAck}) {
        for (bool destroying : {false, true}) {
            SCOPED_TRACE(std::to_string(int(t)) + (destroying ? " destroying" : ""));
            fresh();
            sorv::ChannelRecord &c = open();
            c.life.destroying = destroying ? 1 : 0;
            c.life.alive_credit = 50;
            deliver(pkt(t));
            // A channel being destroyed gets its own credit value on renewal. Being destroyed does
            // not close it by itself, as the state check shows.
            EXPECT_EQ(c.life.alive_credit, destroying ? sorv::kAliveCreditDestroying : sorv::kAliveCredit);
            EXPECT_EQ(c.life.state, sorv::kStateOpen);
        }
    }
}

TEST_F(DispatchTest, IdleSendsTheOwedCumAckThenSack) {
    sorv::ChannelRecord &c = open();
    // The templates are headers of received DATA. Their transmission counts, 4 and 2, differ so
    // that the test can tell which template each acknowledgement was built from.
    c.acks.cum_template = sorv::header_make(PktType::Data, local_id(), seq(0), 16);
    sorv::hdr_set_transmissions(c.acks.cum_template.data(), 4);
    c.acks.sack_template = sorv::header_make(PktType::Data, local_id(), seq(6), 16);
    sorv::hdr_set_transmissions(c.acks.sack_template.data(), 2);
    c.acks.seq = seq(3);
    // Two acknowledgements are owed, but a cumulative one covers both, so a single packet is
    // expected.
    c.acks.pending = 2;
    c.acks.sack_runs = 1;
    c.acks.sack_start = seq(6);
    c.acks.sack_end = seq(6);
    idle();
    // The cumulative acknowledgement goes out before the SACK, and the counters are cleared
    // afterwards; otherwise the second idle call would send both again.
    EXPECT_EQ(sent(), (std::vector<Bytes>{cum_ack_bytes(seq(3), 4), sack_bytes(seq(3), seq(6), seq(6), 2)}));
    EXPECT_EQ(c.acks.pending, 0u);
    EXPECT_EQ(c.acks.sack_runs, 0u);
    idle();
    EXPECT_TRUE(sent().empty());

    // The idle callback works whatever the channel's state.
    c.life.state = sorv::kStateClosed;
    // Only the pending count is raised again. The template outlives the first send, so the packet
    // carries the transmission count 4 once more.
    c.acks.pending = 1;
    idle();
    EXPECT_EQ(sent(), std::vector<Bytes>{cum_ack_bytes(seq(3), 4)});
}

// --- Malformed datagrams --------------------------------------------------------

// Each of these is dropped before anything is touched.
TEST_F(DispatchTest, MalformedDatagramsAreDroppedWhole) {
    sorv::ChannelRecord &c = busy();
    struct Row {
        std::string name;
        Bytes datagram;
        int32_t status;
    };
    std::vector<Row> rows;
    // Chosen so that a slip shows: DATA 3 would enter the gap, the HELLO would renew the credit,
    // and the SACK below would acknowledge all ten outstanding packets.
    const Bytes data = pkt(PktType::Data, seq(3), bytes_of(16));
    const Bytes hello = pkt(PktType::Hello);
    const Bytes sack = sack_packet({{seq(0), seq(9)}}, 1, local_id());
    // Covers every length short of a full header, down to an empty datagram, where the type and
    // length fields may be missing altogether.
    for (size_t n = 0; n < sorv::kHeaderSize; ++n) {
        rows.push_back({"DATA cut to " + std::to_string(n), Bytes(data.begin(), data.begin() + n), 0});
        rows.push_back({"HELLO cut to " + std::to_string(n), Bytes(hello.begin(), hello.begin() + n), 0});
    }
    // The header is now whole but announces more payload than has arrived, from none of the 16
    // bytes up to 15.
    for (size_t n = sorv::kHeaderSize; n < data.size(); ++n)
        rows.push_back({"DATA payload cut to " + std::to_string(n), Bytes(data.begin(), data.begin() + n), 0});
    for (size_t n = sorv::kHeaderSize; n < sack.size(); ++n)
        rows.push_back({"SACK cut to " + std::to_string(n), Bytes(sack.begin(), sack.begin() + n), 0});
    {
        Bytes h = hello;
        // The reverse of cutting: the datagram keeps its size and the header claims four bytes
        // that are not there.
        sorv::hdr_set_length(h.data(), 4);
        rows.push_back({"HELLO announcing a payload it lacks", h, 0});
        Bytes s = sack;
        sorv::hdr_set_length(s.data(), 40);
        rows.push_back({"SACK announcing 40 payload bytes", s, 0});
        Bytes s0(sack.begin(), sack.begin() + sorv::kHeaderSize);
        sorv::hdr_set_length(s0.data(), 0);
        rows.push_back({"SACK without payload", s0, 0});
    }
    // One byte over the largest payload accepted; the full 1280 is handled in the next test. The
    // bytes are all present, so only the size limit can reject it.
    rows.push_back({"DATA of 1281 bytes", pkt(PktType::Data, seq(3), bytes_of(1281)), 0});
    rows.push_back({"URGENT of 1281 bytes", pkt(PktType::Urgent, seq(3), bytes_of(1281)), 0});
    rows.push_back({"DATA of 65535 bytes", pkt(PktType::Data, seq(3), bytes_of(65535)), 0});
    // A well-formed DATA packet with a negative status has that status stored in last_error. Here
    // the size checks come first, so not even the error reaches the channel.
    rows.push_back({"cut DATA with a session error", Bytes(data.begin(), data.begin() + 30), -5});
    rows.push_back({"DATA of 1281 bytes with a session error", pkt(PktType::Data, seq(3), bytes_of(1281)), -5});

    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        expect_ignored(r.datagram, r.status);
    }

    // A null datagram, and a length that is negative or shorter than the
    // buffer, read nothing.
    const Bytes before = snapshot(c);
    ASSERT_TRUE(fake::deliver_null(kSid, kChan, 0));
    // on_receive takes a pointer to non-const bytes, so it gets a copy and the original stays as
    // it was.
    Bytes copy = data;
    sorv::on_receive(kSid, kChan, reinterpret_cast<char *>(copy.data()), -1, 0);
    // The buffer is complete but the stated length is one byte short. The length passed in has to
    // decide, as reading by the header alone would go past what the caller vouches for.
    sorv::on_receive(kSid, kChan, reinterpret_cast<char *>(copy.data()), int32_t(copy.size() - 1), 0);
    EXPECT_EQ(snapshot(c), before);
    EXPECT_TRUE(sent().empty());
}

// These are handled, as far as the bytes they carry allow.
TEST_F(DispatchTest, OddButReadableDatagramsAreHandled) {
    struct Row {
        const char *name;
        // A function rather than finished bytes, because our connection id is known only once the
        // row's channel has been opened.
        std::function<Bytes(uint8_t conn_id)> make;
        std::vector<uint32_t> recv_left, send_left;
        std::vector<Bytes> sends;
    };
    // Captures by copy, since the returned function runs later, after the arguments of this call
    // are gone.
    auto sack_with = [](std::vector<std::pair<sorv::SeqNo, sorv::SeqNo>> ranges, int32_t count) {
        return [ranges, count](uint8_t conn_id) { return sack_packet(ranges, count, conn_id); };
    };
    const std::vector<std::pair<sorv::SeqNo, sorv::SeqNo>> four = {
        {seq(0), seq(0)}, {seq(2), seq(2)}, {seq(4), seq(4)}, {seq(6), seq(6)}};
    const std::vector<uint32_t> all = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    // The ranges name 0, 2, 4 and 6 one by one, which leaves these six. Counts of 5 and 1000 must
    // give the same result as 4: the count does not make the reader go beyond the payload.
    const std::vector<uint32_t> odd_left = {1, 3, 5, 7, 8, 9};
    const std::vector<Row> rows = {
        {"DATA with 5 bytes after its payload",
         [](uint8_t conn_id) {
             Bytes d = packet(PktType::Data, seq(0), bytes_of(16), conn_id, 0);
             // The header still says 16 bytes, so the five extra ones are not payload and the
             // packet is accepted like any other.
             d.resize(d.size() + 5, 0xEE);
             return d;
         },
         {0}, all, {cum_ack_bytes(seq(0), 0)}},
        {"DATA without payload", [](uint8_t conn_id) { return packet(PktType::Data, seq(0), {}, conn_id, 0); }, {0}, all,
         {cum_ack_bytes(seq(0), 0)}},
        {"DATA of 1280 bytes",
         [](uint8_t conn_id) { return packet(PktType::Data, seq(0), bytes_of(1280), conn_id, 0); }, {0},
         all, {cum_ack_bytes(seq(0), 0)}},
        {"SACK with range_count 5", sack_with(four, 5), {}, odd_left, {}},
        {"SACK with range_count 1000", sack_with(four, 1000), {}, odd_left, {}},
        {"SACK with range_count 0", sack_with(four, 0), {}, all, {}},
        {"SACK with range_count -1", sack_with(four, -1), {}, all, {}},
        {"SACK with 8 bytes after its payload",
         [](uint8_t conn_id) {
             Bytes d = sack_packet({{seq(0), seq(1)}}, 1, conn_id);
             d.resize(d.size() + 8, 0xEE);
             return d;
         },
         {}, {2, 3, 4, 5, 6, 7, 8, 9}, {}},
        {"SACK announcing 100 payload bytes",
         [](uint8_t conn_id) {
             Bytes d = sack_packet({{seq(0), seq(1)}}, 7, conn_id);
             d.resize(sorv::kHeaderSize + 100, 0);
             // The header and the datagram agree on 100 bytes, unlike the dropped SACK that
             // announced 40 it did not have. The room beyond the real range is zero-filled, and
             // only 0 and 1 may leave the send list.
             sorv::hdr_set_length(d.data(), 100);
             return d;
         },
         {}, {2, 3, 4, 5, 6, 7, 8, 9}, {}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        fresh();
        sorv::ChannelRecord &c = open();
        // Gives the SACK rows something to acknowledge; for the DATA rows, the unchanged list
        // shows that DATA acknowledges nothing.
        outstanding(0, 9, 9);
        c.cc.cwnd = 0;  // no follow-up transmissions
        c.life.alive_credit = 50;
        deliver(r.make(local_id()));
        EXPECT_EQ(recv_seqs(), r.recv_left);
        EXPECT_EQ(send_seqs(), r.send_left);
        EXPECT_EQ(sent(), r.sends);
        // Holds for all rows, even a SACK whose count of 0 or -1 acknowledges nothing: a readable
        // packet proves that the peer is alive.
        EXPECT_EQ(c.life.alive_credit, sorv::kAliveCredit);
    }
}

}  // namespace
}  // namespace test
