// The in-process pair: delivery, write errors, channel OFF, idle callbacks,
// session breaks, the information record and destruction.
#include <gtest/gtest.h>

#include <set>

#include "mesk_test_support.h"

using namespace mesk_test;

namespace {

// The index a datagram carries is its row number in cases plus one, so a receipt finds its
// expected row from its bytes alone, in whatever order the two directions arrive: index 3 leads to
// cases[2], sent by p.b to p.a on channel 31 with 500 bytes.
TEST(PairDelivery, BytesChannelAndSenderIntactBothWays) {
    Recorder rec;
    ScopedPair p;
    EXPECT_GT(p.a, 0);
    EXPECT_GT(p.b, p.a);
    for (uint8_t ch : {0, 7, 31}) {
        register_recorder(p.a, ch);
        register_recorder(p.b, ch);
    }
    // Each datagram's index names its channel and direction.
    const struct { int32_t from, to; uint8_t channel; uint32_t index; size_t size; } cases[] = {
        {p.a, p.b, 0, 1, 20}, {p.a, p.b, 7, 2, 1300}, {p.b, p.a, 31, 3, 500}, {p.b, p.a, 0, 4, 21},
    };
    for (const auto &c : cases) ASSERT_EQ(write(c.from, numbered(c.index, c.size), c.channel), int32_t(c.size));
    ASSERT_TRUE(rec.wait_receipts(std::size(cases)));
    for (const Received &r : rec.snapshot()) {
        SCOPED_TRACE(index_of(r.bytes));
        const auto &c = cases[index_of(r.bytes) - 1];
        EXPECT_EQ(r.sid, c.to);
        EXPECT_EQ(r.channel, c.channel);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.bytes, numbered(c.index, c.size));
    }
    // Counters belong to the sending end: p.a wrote rows 1 and 2, p.b wrote rows 3 and 4, so each
    // end shows two.
    EXPECT_EQ(counters(p.a).delivered, 2u);
    EXPECT_EQ(counters(p.b).delivered, 2u);
}

TEST(PairDelivery, WriteResultsForSizesArgumentsAndSessions) {
    ScopedPair p;
    // One byte longer than the largest size accepted, so that the 1301 case still names memory
    // that exists.
    const std::string big(1301, 'x');
    // The sizes sit on both sides of each limit: 19 is refused and 20 accepted, 1300 accepted and
    // 1301 refused. Channel 32 is the first one past the valid range 0 to 31.
    const struct { int32_t sid; const char *buf; int32_t size; uint8_t channel; int32_t expected; } cases[] = {
        {p.a, big.data(), 19, 0, MESK_ERR_BAD_SIZE}, {p.a, big.data(), 20, 0, 20},
        {p.a, big.data(), 1300, 0, 1300},            {p.a, big.data(), 1301, 0, MESK_ERR_BAD_SIZE},
        {p.a, big.data(), 0, 0, MESK_ERR_BAD_SIZE},  {p.a, big.data(), -5, 0, MESK_ERR_BAD_SIZE},
        {p.a, nullptr, 100, 0, MESK_ERR_BAD_ARG},    {p.a, big.data(), 100, 32, MESK_ERR_BAD_ARG},
        {0, big.data(), 100, 0, MESK_ERR_UNKNOWN_SESSION}, {-3, big.data(), 100, 0, MESK_ERR_UNKNOWN_SESSION},
        {p.b + 1000, big.data(), 100, 0, MESK_ERR_UNKNOWN_SESSION},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "sid " << c.sid << " size " << c.size << " channel " << int(c.channel));
        EXPECT_EQ(Mesk_Session_Write(c.sid, c.buf, c.size, c.channel), c.expected);
    }
    // No callback is registered: the two accepted datagrams are dropped and counted.
    ASSERT_TRUE(wait_settled(p.a));
    const MeskCounters c = counters(p.a);
    // Refused writes leave the counters alone: of eleven calls only the two accepted ones count as
    // written.
    EXPECT_EQ(c.written, 2u);
    EXPECT_EQ(c.dropped_closed, 2u);
    EXPECT_EQ(c.delivered, 0u);
}

TEST(PairDelivery, IdsArePositiveAndNeverReused) {
    std::set<int32_t> seen;
    for (int i = 0; i < 5; ++i) {
        int32_t a = 0, b = 0;
        ASSERT_EQ(Mesk_Pair_Create(&a, &b), 0);
        EXPECT_GT(a, 0);
        EXPECT_TRUE(seen.insert(a).second);
        EXPECT_TRUE(seen.insert(b).second);
        // Either end names the pair: even rounds destroy it through b, odd rounds through a, and
        // both ids must be gone afterwards.
        ASSERT_EQ(Mesk_Pair_Destroy(i % 2 ? a : b), 0);
        EXPECT_EQ(Mesk_Check_Session_Status(a), MESK_ERR_UNKNOWN_SESSION);
        EXPECT_EQ(Mesk_Check_Session_Status(b), MESK_ERR_UNKNOWN_SESSION);
        // Destroying twice is an error result and nothing worse. ScopedPair depends on this, since
        // its destructor calls destroy again after a test has ended the pair itself.
        EXPECT_EQ(Mesk_Pair_Destroy(a), MESK_ERR_UNKNOWN_SESSION);
    }
    EXPECT_EQ(Mesk_Pair_Create(nullptr, nullptr), MESK_ERR_BAD_ARG);
}

TEST(PairDelivery, ChannelOffDropsQueuedAndLaterDatagramsUntilOn) {
    Recorder rec;
    ScopedPair p;
    register_recorder(p.b, 3);
    register_recorder(p.b, 4);
    // Held in the lane by the delay, so that OFF finds them queued.
    MeskImpairment imp{};
    imp.delay_us = 200000;
    ASSERT_EQ(Mesk_Session_Set_Impairment(p.a, &imp), 0);
    for (uint32_t i = 0; i < 5; ++i) ASSERT_GT(write(p.a, numbered(i), 3), 0);
    ASSERT_GT(write(p.a, numbered(100), 4), 0);
    // This has to run within the 200 ms delay, or the five datagrams would already have been
    // delivered.
    ASSERT_EQ(Mesk_Session_Channel_OFF(p.b, 3), 0);
    // Read without waiting: OFF itself discards what is queued for its channel before it returns.
    // The drops are counted at the sender p.a, although OFF was called on the receiver p.b.
    EXPECT_EQ(counters(p.a).dropped_closed, 5u);
    ASSERT_EQ(Mesk_Session_Set_Impairment(p.a, nullptr), 0);
    ASSERT_GT(write(p.a, numbered(5), 3), 0); // OFF: dropped on arrival
    // Datagram 5 must be gone before the channel opens again; if it were still on its way, ON
    // could let it through and the expected set would be wrong.
    ASSERT_TRUE(wait_settled(p.a));
    ASSERT_EQ(Mesk_Session_Channel_ON(p.b, 3), 0);
    ASSERT_GT(write(p.a, numbered(6), 3), 0);
    ASSERT_TRUE(rec.wait_receipts(2));
    ASSERT_TRUE(wait_settled(p.a));
    // A multiset keeps duplicates, so a datagram delivered twice fails the comparison. Order is
    // left out, as 100 and 6 travel on different channels.
    std::multiset<uint32_t> got;
    for (const Received &r : rec.snapshot()) got.insert(index_of(r.bytes));
    EXPECT_EQ(got, (std::multiset<uint32_t>{6, 100}));
    // Five dropped by OFF from the queue plus one dropped on arrival. With the two delivered that
    // accounts for all eight writes.
    EXPECT_EQ(counters(p.a).dropped_closed, 6u);
    EXPECT_EQ(Mesk_Session_Channel_OFF(p.b, 32), MESK_ERR_BAD_ARG);
    EXPECT_EQ(Mesk_Session_Channel_ON(-1, 0), MESK_ERR_UNKNOWN_SESSION);
}

TEST(PairDelivery, IdleRunsAfterTheLastDueDatagramOfItsChannel) {
    Recorder rec;
    ScopedPair p;
    register_recorder(p.b, 1);
    register_recorder(p.b, 2);
    // Written while the delivery thread cannot run, so that all are due at
    // once: one idle call per channel, each after that channel's last one.
    Mesk_Session_Lock();
    for (uint32_t i = 0; i < 6; ++i) ASSERT_GT(write(p.a, numbered(i), i < 4 ? 1 : 2), 0);
    Mesk_Session_unLock();
    ASSERT_TRUE(rec.wait_for([&] { return rec.idles.size() >= 2; }));
    // The delivery thread may still call into the recorder, so the list is read under its mutex.
    // That mutex is not recursive: calling snapshot() or wait_for() from here on would deadlock.
    std::lock_guard lock(rec.mu);
    ASSERT_EQ(rec.idles.size(), 2u);
    for (const Idle &idle : rec.idles) {
        SCOPED_TRACE(int(idle.channel));
        EXPECT_EQ(idle.sid, p.b);
        // Indexes 0 to 3 go to channel 1, and 4 and 5 to channel 2. Channel 1 must therefore go
        // idle at four receipts, before datagram 4 arrives, and channel 2 at six; idle calls held
        // back to the very end would record six for both.
        const size_t last_of_channel = idle.channel == 1 ? 4 : 6;
        EXPECT_EQ(idle.after_receipts, last_of_channel);
    }
}

TEST(PairDelivery, BreakFailsBothEndsAndTellsEachCallbackOnce) {
    Recorder rec;
    ScopedPair p;
    register_recorder(p.a, 0);
    register_recorder(p.b, 5);
    register_recorder(p.b, 9);
    MeskImpairment imp{};
    imp.delay_us = 500000; // still queued at the break
    ASSERT_EQ(Mesk_Session_Set_Impairment(p.a, &imp), 0);
    ASSERT_GT(write(p.a, numbered(1), 5), 0);
    ASSERT_EQ(Mesk_Session_Break(p.b), 0);
    ASSERT_EQ(Mesk_Session_Break(p.a), 0); // a second break tells nobody again
    // One notice for each registered receive callback: channel 0 at p.a, channels 5 and 9 at p.b.
    // The queued datagram adds no receipt, because the break discards it.
    ASSERT_TRUE(rec.wait_receipts(3));
    for (int32_t sid : {p.a, p.b}) {
        SCOPED_TRACE(sid);
        EXPECT_EQ(Mesk_Check_Session_Status(sid), MESK_ERR_BROKEN);
        MeskSessionInfo info{};
        info.size = MESK_SESSION_INFO_SIZE;
        // The error result does not mean an empty record: the state is filled in for a broken
        // session too.
        EXPECT_EQ(Mesk_Session_Check_Ex(sid, &info), MESK_ERR_BROKEN);
        EXPECT_EQ(info.state, MESK_STATE_BROKEN);
        EXPECT_EQ(write(sid, numbered(2), 5), MESK_ERR_BROKEN);
    }
    EXPECT_EQ(counters(p.a).dropped_closed, 1u);
    std::this_thread::sleep_for(std::chrono::milliseconds(20)); // room for a wrong second notice
    std::set<std::pair<int32_t, int>> told;
    for (const Received &r : rec.snapshot()) {
        EXPECT_TRUE(r.bytes.empty());
        EXPECT_EQ(r.status, MESK_ERR_BROKEN);
        // The insertion reports false for a session and channel already present, so a repeated
        // notice fails here.
        EXPECT_TRUE(told.insert({r.sid, r.channel}).second);
    }
    EXPECT_EQ(told, (std::set<std::pair<int32_t, int>>{{p.a, 0}, {p.b, 5}, {p.b, 9}}));
    EXPECT_EQ(rec.snapshot().size(), 3u);
}

TEST(PairDelivery, CheckExValidatesTheRecordAndDescribesTheSession) {
    ScopedPair p;
    register_recorder(p.b, 2);
    ASSERT_EQ(Mesk_Session_Channel_OFF(p.b, 4), 0);
    ASSERT_EQ(Mesk_Session_Set_Remote_ProtocolVersion(p.b, 4), 0);
    ASSERT_GT(write(p.a, numbered(1), 2), 0);
    ASSERT_TRUE(wait_settled(p.a));

    // Unaligned on purpose: the record is copied, not written in place.
    alignas(8) unsigned char raw[MESK_SESSION_INFO_SIZE + 4] = {};
    void *record = raw + 4;
    uint32_t size = MESK_SESSION_INFO_SIZE;
    std::memcpy(record, &size, 4);
    ASSERT_EQ(Mesk_Session_Check_Ex(p.b, record), 0);
    MeskSessionInfo info;
    std::memcpy(&info, record, sizeof info);
    EXPECT_EQ(info.size, uint32_t{MESK_SESSION_INFO_SIZE});
    EXPECT_EQ(info.sid, p.b);
    EXPECT_EQ(info.state, MESK_STATE_OPEN);
    EXPECT_EQ(info.backend, uint32_t{MESK_BACKEND_PAIR});
    EXPECT_EQ(info.remote_version, 4u);
    // One bit per channel, and channels start out on even without a callback: with only channel 4
    // off the mask is 0xFFFFFFEF.
    EXPECT_EQ(info.channels_on, ~(1u << 4));
    EXPECT_EQ(info.receive_callbacks, 1u << 2);
    EXPECT_EQ(info.idle_callbacks, 1u << 2);
    // The received part describes what p.a sent to this end, the sent part what p.b wrote itself,
    // which is nothing.
    EXPECT_EQ(info.received.delivered, 1u);
    EXPECT_EQ(info.sent.written, 0u);

    // The size field is an input that the caller sets before the call. A zero, as left in a
    // cleared record, is refused like any other wrong size.
    for (uint32_t bad : {0u, 155u, 157u, 160u}) {
        SCOPED_TRACE(bad);
        std::memcpy(record, &bad, 4);
        EXPECT_EQ(Mesk_Session_Check_Ex(p.b, record), MESK_ERR_BAD_ARG);
    }
    EXPECT_EQ(Mesk_Session_Check_Ex(p.b, nullptr), MESK_ERR_BAD_ARG);
    // The loop left a bad size behind; with a valid one restored, the unknown session is the only
    // thing wrong with the call.
    std::memcpy(record, &size, 4);
    EXPECT_EQ(Mesk_Session_Check_Ex(p.b + 100, record), MESK_ERR_UNKNOWN_SESSION);
}

TEST(PairDelivery, RemoteVersionDefaultsToSix) {
    ScopedPair p;
    EXPECT_EQ(Mesk_Get_Remote_ProtocolVersion(p.a), MESK_DEFAULT_PROTOCOL_VERSION);
    ASSERT_EQ(Mesk_Session_Set_Remote_ProtocolVersion(p.a, 3), 0);
    EXPECT_EQ(Mesk_Get_Remote_ProtocolVersion(p.a), 3);
    EXPECT_EQ(Mesk_Get_Remote_ProtocolVersion(p.b), MESK_DEFAULT_PROTOCOL_VERSION);
    // An unknown session reads as version 0 here, not as a negative error code.
    EXPECT_EQ(Mesk_Get_Remote_ProtocolVersion(-1), 0);
}

// A session ended by a thread that holds the SessionLock while datagrams are
// waiting for the delivery thread, which needs that lock.
TEST(PairDelivery, DestroyWhileHoldingTheSessionLockDropsPendingDatagrams) {
    Recorder rec;
    int32_t a = 0, b = 0;
    ASSERT_EQ(Mesk_Pair_Create(&a, &b), 0);
    register_recorder(b, 0);
    // Taken before the first write, so that not one of the hundred datagrams can reach the
    // callback before the pair is destroyed.
    Mesk_Session_Lock();
    for (uint32_t i = 0; i < 100; ++i) ASSERT_GT(write(a, numbered(i), 0), 0);
    EXPECT_EQ(Mesk_Pair_Destroy(b), 0);
    Mesk_Session_unLock();
    EXPECT_TRUE(rec.snapshot().empty());
    EXPECT_EQ(Mesk_Session_Set_Channel_RcvCb(b, 0, nullptr, kAccess), MESK_ERR_UNKNOWN_SESSION);
}

// Ending the pair from inside its own callback must not wait for itself.
TEST(PairDelivery, DestroyFromInsideACallback) {
    // Static, because a lambda that converts to a plain C callback cannot capture. The 1 means
    // that the callback has not run yet; success stores 0.
    static std::atomic<int32_t> destroy_result{1};
    ScopedPair p;
    ASSERT_EQ(Mesk_Session_Set_Channel_RcvCb(
                  p.b, 0, [](int32_t sid, uint8_t, char *, int32_t, int32_t) { destroy_result = Mesk_Pair_Destroy(sid); },
                  kAccess),
              0);
    ASSERT_GT(write(p.a, numbered(1), 0), 0);
    const auto deadline = std::chrono::steady_clock::now() + kHangBound;
    while (destroy_result == 1 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(destroy_result.load(), 0);
    EXPECT_EQ(Mesk_Check_Session_Status(p.a), MESK_ERR_UNKNOWN_SESSION);
}

} // namespace
