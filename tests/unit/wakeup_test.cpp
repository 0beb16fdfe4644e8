// The blocking waits wake on their events, not on their fallback bounds.
//
// Every test raises the bounds of the read poll, the writer wait and the
// sender thread's wait to 10 s (a test-only setting) and runs on the real
// clock, so a wait that ends well before 10 s was ended by its event. The
// tests look at the waiter's sleep itself (the event count's sleepers)
// before they cause the event, so no ordering sleep is needed.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include "channel_fixture.h"
#include "sender_task.h"
#include "channel/channel_table.h"
#include "channel/channel_wake.h"
#include "core/platform.h"
#include "entry/dispatcher.h"
#include "recv_test_support.h"
#include "send/sender_thread.h"

namespace {

using sorv::ChannelRecord;
using sorv::PktType;
using sorv::SeqNo;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kRaisedBoundMs = 10000;
constexpr auto kWellBefore = std::chrono::seconds(5);  // half the raised bound
constexpr auto kHangGuard = std::chrono::seconds(30);

// A call on its own thread whose result and duration the test collects.
struct Waiter {
    std::future<int32_t> result;
    Clock::time_point started = Clock::now();

    explicit Waiter(std::function<int32_t()> call) : result(std::async(std::launch::async, std::move(call))) {}
    // The result once the call has returned (or a timeout code after the guard).
    int32_t get(Clock::duration *took) {
        if (result.wait_for(kHangGuard) != std::future_status::ready) return INT32_MIN;
        *took = Clock::now() - started;
        return result.get();
    }
};

class WakeupTest : public test::ChannelTest {
public:  // the tables' actions call the helpers
    void SetUp() override {
        test::ChannelTest::SetUp();
        open_channel();
        Mesk_Session_Set_Channel_RcvCb(test::kSid, test::kChan, sorv::on_receive, sorv::kCallbackAccessValue);
        Mesk_Session_Set_Channel_RcvIdleCb(test::kSid, test::kChan, sorv::on_idle, sorv::kCallbackAccessValue);
        sorv::platform_set_wait_bound_ms(kRaisedBoundMs);
    }
    void TearDown() override {
        if (task_) {
            ch().life.stop_flag = 1;
            sorv::event_signal(ch().sender_wake);
            orbo_platform_WaitForTaskExit(task_);
        }
        sorv::platform_set_wait_bound_ms(0);
        test::ChannelTest::TearDown();
    }

    // True once `n` threads sleep on the event count (false after the guard).
    static bool sleeping_on(const sorv::EventCount &e, uint32_t n = 1) {
        const auto deadline = Clock::now() + kHangGuard;
        while (e.sleepers.load() < n && Clock::now() < deadline) std::this_thread::yield();
        return e.sleepers.load() >= n;
    }
    void deliver(const test::Bytes &d) { ASSERT_TRUE(fake::deliver(test::kSid, test::kChan, d)); }
    test::Bytes from_peer(PktType type, SeqNo seq, test::Bytes payload = {}) {
        return test::packet(type, seq, std::move(payload), ch().local_conn_id);
    }
    // More than 1048576 bytes unacknowledged, so a writer in limit mode -1 waits.
    void fill_past_threshold() {
        ChannelRecord &c = ch();
        fake::set_capture(false);
        c.send.max_buffer = 0;
        const test::Bytes fill = test::bytes_of(1062 * 990);
        ASSERT_EQ(Sorv_Write(id, fill.data(), int32_t(fill.size())), int32_t(fill.size()));
        ASSERT_GT(c.send.buffered_bytes, sorv::kWriteWaitThresholdBytes);
        c.send.max_buffer = -1;
        fake::set_capture(true);
    }
    Waiter blocked_writer() {
        return Waiter([this] {
            static const uint8_t data[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
            return Sorv_Write(id, data, 10);
        });
    }
    Waiter waiting_reader() {
        return Waiter([this] {
            uint8_t buf[200000];
            return Sorv_Read(id, buf, int32_t(sizeof buf), 60000);
        });
    }
    void start_sender() {
        task_ = test::start_sender_task(id);
        ASSERT_NE(task_, nullptr);
    }
    // True once a datagram of this type was written (false after the guard).
    static bool written(PktType type) {
        const auto deadline = Clock::now() + kHangGuard;
        while (Clock::now() < deadline) {
            for (const fake::Datagram &d : fake::sent())
                if (sorv::hdr_type(d.bytes.data()) == uint8_t(type)) return true;
            std::this_thread::yield();
        }
        return false;
    }

    // Starts again from a freshly opened channel, for tables of cases.
    void fresh_channel() {
        TearDown();
        task_ = nullptr;
        id = -1;
        SetUp();
    }

    int32_t channel() const { return id; }

    void *task_ = nullptr;
    uint32_t next_seq_ = 0;
};

TEST_F(WakeupTest, WaitingReadReturnsOnceItsPacketIsFiled) {
    struct Row {
        const char *name;
        uint32_t packets;  // 990 bytes each, delivered in order
        bool idle_after;   // the session has nothing more due
    };
    for (const Row row : {Row{"one packet, then the session idles", 1, true},
                          Row{"a burst the session never pauses in", 70, false}}) {
        SCOPED_TRACE(row.name);
        ChannelRecord &c = ch();
        Waiter reader = waiting_reader();
        ASSERT_TRUE(sleeping_on(c.app_wake));
        for (uint32_t k = 0; k < row.packets; ++k) deliver(from_peer(PktType::Data, SeqNo{next_seq_++, 0}, test::bytes_of(990)));
        if (row.idle_after) {
            ASSERT_TRUE(fake::idle(test::kSid, test::kChan));
        }
        Clock::duration took{};
        EXPECT_GT(reader.get(&took), 0);
        EXPECT_LT(took, kWellBefore);
        // Drain what the read left, so the next row starts empty.
        std::vector<uint8_t> rest(200000);
        while (c.recv.unread_bytes > 0) ASSERT_GT(Sorv_Read(id, rest.data(), int32_t(rest.size()), 0), 0);
    }
}

TEST_F(WakeupTest, WriterAtTheThresholdResumesAfterTheAcknowledgementThatBringsItDown) {
    fill_past_threshold();
    ChannelRecord &c = ch();
    Waiter writer = blocked_writer();
    ASSERT_TRUE(sleeping_on(c.app_wake));
    deliver(from_peer(PktType::CumAck, sorv::node_seq(*c.send.tail)));
    Clock::duration took{};
    EXPECT_EQ(writer.get(&took), 10);
    EXPECT_LT(took, kWellBefore);
    EXPECT_LE(c.send.buffered_bytes, sorv::kWriteWaitThresholdBytes);
}

// In the model mode a writer waits only above twice the modelled
// bandwidth-delay product, never below the design's threshold; the design's
// mode keeps the threshold whatever the model holds.
TEST_F(WakeupTest, ModelModeWriterThresholdScalesWithTheModelledPath) {
    struct Row {
        const char *name;
        bool model;
        uint64_t bw_bytes_per_s;
        uint32_t min_rtt_us;
        uint64_t threshold_bytes;
    };
    for (const Row row : {Row{"design mode, a long fat path modelled", false, 12500000, 200000, 1048576},
                          Row{"model mode, nothing measured yet", true, 0, 0, 1048576},
                          Row{"model mode, a short path", true, 12500000, 10000, 1048576},
                          Row{"model mode, 100 Mbit/s at 200 ms", true, 12500000, 200000, 5000000}}) {
        SCOPED_TRACE(row.name);
        fresh_channel();
        fill_past_threshold();
        ChannelRecord &c = ch();
        if (row.model) {
            ASSERT_EQ(Sorv_Set_Congestion_Mode(id, SORV_CONGESTION_MODEL), 0);
        }
        c.cc.model.bw = row.bw_bytes_per_s;
        c.cc.model.min_rtt_us = row.min_rtt_us;
        EXPECT_EQ(sorv::writer_wait_threshold_bytes(c), row.threshold_bytes);
        Waiter writer = blocked_writer();
        const bool waits = c.send.buffered_bytes > row.threshold_bytes;
        if (waits) {
            ASSERT_TRUE(sleeping_on(c.app_wake));
            deliver(from_peer(PktType::CumAck, sorv::node_seq(*c.send.tail)));
        }
        Clock::duration took{};
        EXPECT_EQ(writer.get(&took), 10);
        EXPECT_LT(took, kWellBefore);
    }
}

// A reply the receive callback queues leaves during the sender thread's
// (raised) wait, not at its end.
TEST_F(WakeupTest, ReplyQueuedDuringTheSenderThreadsWaitLeavesAtOnce) {
    start_sender();
    ASSERT_TRUE(sleeping_on(ch().sender_wake));
    const Clock::time_point start = Clock::now();
    fake::take_sent();
    deliver(test::packet(PktType::Hello, SeqNo{}, {}, test::kPeerId));
    EXPECT_TRUE(written(PktType::HelloAck));
    EXPECT_LT(Clock::now() - start, kWellBefore);
}

// A close of either end ends a waiting read and a writer blocked at the
// threshold, with the codes those waits give for it.
TEST_F(WakeupTest, CloseEndsAWaitingReadAndAWaitingWriter) {
    struct Row {
        const char *name;
        std::function<void(WakeupTest &)> close;
        int32_t read_result, write_result;
    };
    const Row rows[] = {
        {"the peer's FIN", [](WakeupTest &t) { t.deliver(t.from_peer(PktType::Fin, sorv::kFinSeq)); },
         SORV_ERR_REMOTE_CLOSED, SORV_ERR_NOT_CONNECTED},
        {"the peer's ABORT", [](WakeupTest &t) { t.deliver(t.from_peer(PktType::Abort, SeqNo{})); },
         SORV_ERR_REMOTE_ABORTED, SORV_ERR_NOT_CONNECTED},
        {"a local abort", [](WakeupTest &t) { ASSERT_EQ(Sorv_Abort(t.channel()), 0); }, SORV_ERR_LOCAL_ABORTED,
         SORV_ERR_NOT_CONNECTED},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        fresh_channel();
        fill_past_threshold();
        Waiter writer = blocked_writer();
        Waiter reader = waiting_reader();
        ASSERT_TRUE(sleeping_on(ch().app_wake, 2));
        row.close(*this);
        Clock::duration read_took{}, write_took{};
        EXPECT_EQ(reader.get(&read_took), row.read_result);
        EXPECT_EQ(writer.get(&write_took), row.write_result);
        EXPECT_LT(read_took, kWellBefore);
        EXPECT_LT(write_took, kWellBefore);
    }
}

}  // namespace

// A spinning wait ends on a signal given while it watches the count (the
// signaller then finds no sleeper) and on one given once it has gone to
// sleep, well before its bound either way.
TEST(EventWaitSpinning, EndsOnASignalDuringTheSpinAndAfterIt) {
    for (const bool once_asleep : {false, true}) {
        SCOPED_TRACE(once_asleep ? "signal once asleep" : "signal during the spin");
        sorv::EventCount e;
        const uint32_t seen = sorv::event_note(e);
        const Clock::time_point start = Clock::now();
        std::thread waiter([&] { sorv::event_wait_spinning(e, seen, once_asleep ? 50 : 5000000, kRaisedBoundMs); });
        if (once_asleep) {
            const auto deadline = Clock::now() + kHangGuard;
            while (e.sleepers.load() == 0 && Clock::now() < deadline) std::this_thread::yield();
            EXPECT_EQ(e.sleepers.load(), 1u);
        }
        sorv::event_signal(e);
        waiter.join();
        EXPECT_LT(Clock::now() - start, kWellBefore);
        EXPECT_EQ(e.sleepers.load(), 0u);
    }
}
