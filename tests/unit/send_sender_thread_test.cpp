// The sender thread, run for real against the scripted session but in
// virtual time: every sleep moves the wall clock and the session's
// monotonic clock by its length and returns at once, so the thread's
// cadence is exact and nothing waits on real time. A test can hold the
// thread at the end of a chosen 5 ms step to look at or change the channel
// at a known point of its loop.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "channel_fixture.h"
#include "sender_task.h"
#include "core/globals.h"
#include "core/platform.h"
#include "fake_session.h"
#include "channel/channel_sends.h"
#include "wire/packet.h"
#include "send/sender_thread.h"

namespace {

using sorv::ChannelRecord;
using sorv::PktType;
using sorv::SeqNo;

constexpr uint64_t kMono0Us = 50000000;
constexpr auto kGenerous = std::chrono::seconds(30);

class SteppedClock {
public:
    SteppedClock() {
        restart();
        sorv::platform_set_hooks(&kHooks);
    }
    // For the next run of a thread: no step taken, monotonic clock at its start.
    void restart() {
        std::lock_guard l(m_);
        steps_ = 0;
        hold_ = 0;
        fake::set_mono_us(kMono0Us);
    }
    ~SteppedClock() {
        release();
        sorv::platform_set_hooks(nullptr);
    }
    // The sleeper that completes step n (counted from 1) stays in it until
    // the hold moves. Set it before the thread can reach step n: before the
    // thread starts, or while it is held at an earlier step.
    void move_hold(uint64_t n) {
        std::lock_guard l(m_);
        hold_ = n;
        cv_.notify_all();
    }
    // Returns once the sleeper is held at step n (false after a generous bound).
    bool wait_held(uint64_t n) {
        std::unique_lock l(m_);
        return cv_.wait_for(l, kGenerous, [n] { return steps_ >= n; }) && steps_ == n;
    }
    bool hold_at(uint64_t n) {
        move_hold(n);
        return wait_held(n);
    }
    void release() { move_hold(0); }
    static uint64_t mono_since_start() {
        uint64_t now = 0;
        orbo_get_current_time(&now);
        return now - kMono0Us;
    }

private:
    static void sleep(uint32_t ms) {
        fake::advance_mono_us(uint64_t(ms) * 1000);
        std::unique_lock l(m_);
        const uint64_t step = ++steps_;
        cv_.notify_all();
        cv_.wait(l, [step] { return hold_ != step; });
    }
    static inline std::mutex m_;
    static inline std::condition_variable cv_;
    static inline uint64_t steps_ = 0;
    static inline uint64_t hold_ = 0;
    static constexpr sorv::PlatformHooks kHooks{sleep};
};

class SenderThreadTest : public test::ChannelTest {
protected:
    void SetUp() override {
        test::ChannelTest::SetUp();
        open_channel();
        ch().life.alive_credit = sorv::kAliveCredit;
        clock_.restart();  // the fixture's reset of the fake session dropped the hand-set clock
    }
    void TearDown() override {
        if (task_) {
            ch().life.stop_flag = 1;
            clock_.release();
            orbo_platform_WaitForTaskExit(task_);
        }
        sorv::g_no_timeout = 0;
        test::ChannelTest::TearDown();
    }

    void start() {
        task_ = test::start_sender_task(id);
        ASSERT_NE(task_, nullptr);
    }
    // Waits for the thread to end on its own and joins it.
    bool ended() {
        const auto deadline = std::chrono::steady_clock::now() + kGenerous;
        while (ch().sender.state != sorv::kSenderEnded && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        if (ch().sender.state != sorv::kSenderEnded) return false;
        orbo_platform_WaitForTaskExit(task_);
        task_ = nullptr;
        return true;
    }
    // Links a node at the tail without sending it, as an append would.
    void link(PktType type, SeqNo seq) {
        const sorv::HeaderBytes h = sorv::header_make(type, test::kPeerId, seq);
        sorv::PacketNode *n = sorv::node_create(h.data(), nullptr);
        ASSERT_NE(n, nullptr);
        ChannelRecord &c = ch();
        if (c.send.tail) c.send.tail->next = n;
        else c.send.list = n;
        c.send.tail = n;
        c.send.in_flight += 1;
    }
    // Leaves a destroyed channel with its FIN as the only node.
    void destroyed_with_fin() {
        ch().life.is_connected = 0;
        link(PktType::Fin, sorv::kFinSeq);
    }
    std::vector<uint8_t> hello() { return test::packet(PktType::Hello, SeqNo{}, {}, ch().local_conn_id, 0); }
    std::vector<uint8_t> fin(uint8_t transmissions) {
        return test::packet(PktType::Fin, sorv::kFinSeq, {}, test::kPeerId, transmissions);
    }
    static std::vector<std::vector<uint8_t>> sent_bytes() {
        std::vector<std::vector<uint8_t>> out;
        for (const fake::Datagram &d : fake::take_sent()) out.push_back(d.bytes);
        return out;
    }

    SteppedClock clock_;
    void *task_ = nullptr;
};

TEST_F(SenderThreadTest, HelloCadenceBeforeAndAfterCreation) {
    struct Row {
        bool created;
        uint64_t third_hello_at_us;  // two HELLOs succeed; the third attempt fails and ends the thread
        uint8_t credit_after;
    };
    // Before creation the first HELLO leaves in the first round, then one every 100 ms.
    for (const Row row : {Row{false, 200000, 120}, Row{true, 3000000, 118}}) {
        SCOPED_TRACE(row.created);
        ChannelRecord &c = ch();
        c.is_created = row.created;
        c.life.is_connected = row.created;
        c.sender.state = 0;
        c.sender.keepalive_elapsed_ms = 0;
        c.life.alive_credit = 120;
        clock_.restart();
        fake::set_write_result_default(-5);
        fake::push_write_results({20, 20});
        start();
        ASSERT_TRUE(ended());
        fake::set_write_result_default(0);
        EXPECT_EQ(SteppedClock::mono_since_start(), row.third_hello_at_us);
        EXPECT_EQ(sent_bytes(), (std::vector<std::vector<uint8_t>>{hello(), hello()}));
        EXPECT_EQ(c.life.alive_credit, row.credit_after);
        // A refused HELLO ends the thread without an error of the channel.
        EXPECT_EQ(c.life.last_error, 0);
        EXPECT_EQ(c.life.halted, 0);
    }
}

TEST_F(SenderThreadTest, SilentPeerUsesUpTheCreditUnlessTimeoutsAreOff) {
    struct Row {
        uint8_t no_timeout;
        size_t hellos;  // the session takes these; with timeouts off it refuses the next
        uint8_t credit_after;
        uint8_t halted;
    };
    for (const Row row : {Row{0, 3, 0, 1}, Row{1, 5, 3, 0}}) {
        SCOPED_TRACE(int(row.no_timeout));
        ChannelRecord &c = ch();
        c.sender.state = 0;
        c.sender.keepalive_elapsed_ms = 0;
        c.life.halted = 0;
        c.life.alive_credit = 3;
        sorv::g_no_timeout = row.no_timeout;
        clock_.restart();
        fake::set_write_result_default(-5);
        fake::push_write_results(std::vector<int32_t>(row.hellos, 20));
        start();
        ASSERT_TRUE(ended());
        fake::set_write_result_default(0);
        EXPECT_EQ(sent_bytes().size(), row.hellos);
        EXPECT_EQ(c.life.alive_credit, row.credit_after);
        EXPECT_EQ(c.life.halted, row.halted);
    }
}

TEST_F(SenderThreadTest, WaitIsClampedToTwentyToAHundredMilliseconds) {
    struct Row {
        const char *name;
        bool created;
        bool node;            // one DATA node, sent sent_ago_us before; rto is 500000
        int64_t sent_ago_us;
        int32_t wait_ms;
    };
    const Row rows[] = {
        {"nothing due: 100", true, false, 0, 100},
        {"due in 57 ms", true, true, 443000, 57},
        {"due in 250 ms: 100", true, true, 250000, 100},
        {"clock went back: 20", true, true, -10000000, 20},
        {"creating: always 20", false, true, 443000, 20},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        ChannelRecord &c = ch();
        sorv::free_node_list(c.send.list);
        c.send.list = c.send.tail = c.send.cursor = nullptr;
        c.send.in_flight = 0;
        c.is_created = row.created;
        c.sender.state = 0;
        c.life.stop_flag = 0;
        c.sender.keepalive_elapsed_ms = 0;
        if (row.node) {
            link(PktType::Data, SeqNo{0, 0});
            c.send.list->sent_us = uint64_t(int64_t(kMono0Us) - row.sent_ago_us);
        }
        clock_.restart();
        clock_.move_hold(1);
        start();
        ASSERT_TRUE(clock_.wait_held(1));
        EXPECT_EQ(c.sender.next_wait_ms, row.wait_ms);
        c.life.stop_flag = 1;
        clock_.release();
        ASSERT_TRUE(ended());
        fake::take_sent();
    }
}

TEST_F(SenderThreadTest, ReplyQueuedDuringAWaitLeavesWithinOneStep) {
    // Step 5 of the first 100 ms wait: the thread is between two steps.
    clock_.move_hold(5);
    start();
    ASSERT_TRUE(clock_.wait_held(5));
    const std::vector<uint8_t> request = test::packet(PktType::Urgent, SeqNo{8, 0}, {1, 2}, 3, 2);
    {
        sorv::SessionLock lock;
        sorv::queue_reply(ch(), request.data());
    }
    EXPECT_EQ(fake::sent_count(), 0u);
    ASSERT_TRUE(clock_.hold_at(6));
    const sorv::HeaderBytes reply = sorv::reply_build(request.data(), test::kPeerId);
    EXPECT_EQ(sent_bytes(), (std::vector<std::vector<uint8_t>>{std::vector<uint8_t>(reply.begin(), reply.end())}));
    EXPECT_EQ(ch().sender.state, sorv::kSenderRunning);
}

TEST_F(SenderThreadTest, DestroyedChannelWithNothingLeftEndsAtOnce) {
    ch().life.is_connected = 0;
    start();
    ASSERT_TRUE(ended());
    EXPECT_EQ(fake::sent_count(), 0u);
    EXPECT_EQ(SteppedClock::mono_since_start(), 0u);
}

TEST_F(SenderThreadTest, DestroyedChannelEndsOnceItsFinIsAcknowledged) {
    destroyed_with_fin();
    clock_.move_hold(1);
    start();
    ASSERT_TRUE(clock_.wait_held(1));
    EXPECT_EQ(sent_bytes(), (std::vector<std::vector<uint8_t>>{fin(1)}));
    {
        sorv::SessionLock lock;
        sorv::free_node_list(ch().send.list);
        ch().send.list = ch().send.tail = ch().send.cursor = nullptr;
        ch().send.in_flight = 0;
    }
    clock_.release();
    ASSERT_TRUE(ended());
    // It ended at the top of the next loop: one 100 ms wait, no HELLO.
    EXPECT_EQ(SteppedClock::mono_since_start(), 100000u);
    EXPECT_EQ(fake::sent_count(), 0u);
}

TEST_F(SenderThreadTest, LoneFinEndsTheThreadOncePassAndWaitLastFourRto) {
    struct Row {
        uint64_t jump_us;  // monotonic time added at step 2 of the first wait
        bool ends;
    };
    // 4 x rto = 2 s; step 2 is 10 ms after the pass that stamped the FIN.
    for (const Row row : {Row{1990000, true}, Row{1989999, false}}) {
        SCOPED_TRACE(row.jump_us);
        ChannelRecord &c = ch();
        sorv::free_node_list(c.send.list);
        c.send.list = c.send.tail = c.send.cursor = nullptr;
        c.send.in_flight = 0;
        c.sender.state = 0;
        c.life.stop_flag = 0;
        c.sender.fin_lingering = 0;
        c.cc.rto = 500000;
        destroyed_with_fin();
        clock_.restart();
        clock_.move_hold(2);
        start();
        ASSERT_TRUE(clock_.wait_held(2));
        EXPECT_EQ(c.sender.fin_lingering, 1);
        EXPECT_EQ(c.sender.fin_sent_us, kMono0Us);
        fake::advance_mono_us(row.jump_us);
        if (row.ends) {
            clock_.move_hold(3);
            ASSERT_TRUE(ended());
        } else {
            // The next pass stamps the FIN anew, so the bound starts over.
            ASSERT_TRUE(clock_.hold_at(3));
            EXPECT_EQ(c.sender.state, sorv::kSenderRunning);
            EXPECT_EQ(c.sender.fin_sent_us, kMono0Us + 10000 + row.jump_us);
            c.life.stop_flag = 1;
            clock_.release();
            ASSERT_TRUE(ended());
        }
        clock_.release();
        // One clock serves the linger and the FIN's timeout: a round that
        // goes on after the jump finds the FIN past rto and resends it.
        const std::vector<std::vector<uint8_t>> expected =
            row.ends ? std::vector<std::vector<uint8_t>>{fin(1)} : std::vector<std::vector<uint8_t>>{fin(1), fin(2)};
        EXPECT_EQ(sent_bytes(), expected);
    }
}

// The round stepped by hand, no thread and no sleep: ten rounds of the
// proposed 100 ms bring the HELLO, and a lone FIN ends the rounds once the
// time given to the end of a wait reaches 4 x rto after its pass.
TEST_F(SenderThreadTest, RoundSteppedByHandProposesItsWaitAndEndsOnTheLingerBound) {
    ChannelRecord &c = ch();
    sorv::SenderFlags flags;
    for (int round = 0; round < 11; ++round) {
        Mesk_Session_Lock();
        const int32_t wait_ms = sorv::sender_round(c, flags, sorv::mono_now_us());
        ASSERT_EQ(wait_ms, 100);
        sorv::sender_on_wake(c);
        EXPECT_TRUE(sorv::sender_wait_over(c, wait_ms, kMono0Us));
        EXPECT_EQ(fake::sent_count(), round == 10 ? 1u : 0u);
    }
    EXPECT_EQ(sent_bytes(), (std::vector<std::vector<uint8_t>>{hello()}));
    c.cc.rto = 500000;
    destroyed_with_fin();
    Mesk_Session_Lock();
    const int32_t wait_ms = sorv::sender_round(c, flags, sorv::mono_now_us());
    ASSERT_GE(wait_ms, 20);
    EXPECT_EQ(c.sender.fin_lingering, 1);
    EXPECT_TRUE(sorv::sender_wait_over(c, wait_ms, c.sender.fin_sent_us + 1999999));
    EXPECT_FALSE(sorv::sender_wait_over(c, wait_ms, c.sender.fin_sent_us + 2000000));
    Mesk_Session_Lock();
    c.life.stop_flag = 1;
    EXPECT_EQ(sorv::sender_round(c, flags, sorv::mono_now_us()), -1);
    Mesk_Session_unLock();
}

}  // namespace
