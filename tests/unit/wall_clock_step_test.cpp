// A step of the date (the wall clock set back or forward by an hour) changes
// nothing the library decides: no round-trip sample, no timeout, no window.
// The test binary stands in for the C library's clock_gettime, so it can
// move the wall clock between the steps of a channel's life and count every
// reading of it the library makes: none.
#include <gtest/gtest.h>

#ifdef __linux__

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <vector>

#include "channel_fixture.h"
#include "entry/dispatcher.h"
#include "fake_clock.h"
#include "fake_session.h"
#include "send/send_list.h"

namespace {

std::atomic<int64_t> g_wall_offset_s{0};
std::atomic<int> g_wall_reads{0};

}  // namespace

// The executable's own definition wins over the C library's for the code
// linked into it, the library's objects among them.
extern "C" int clock_gettime(clockid_t id, struct timespec *ts) {
    const int r = int(syscall(SYS_clock_gettime, id, ts));
    if (id == CLOCK_REALTIME && r == 0) {
        g_wall_reads += 1;
        ts->tv_sec += time_t(g_wall_offset_s.load());
    }
    return r;
}

namespace {

using sorv::PktType;
using sorv::SeqNo;

constexpr int64_t kHourS = 3600;

// What the channel decided along the way.
struct Outcome {
    uint32_t srtt, rttvar, rto;
    uint16_t cwnd, w_max;
    uint64_t epoch_us;
    std::vector<int32_t> deadlines_ms;
    std::vector<std::vector<uint8_t>> sent;
    bool operator==(const Outcome &) const = default;
};

class WallClockStepTest : public test::ChannelTest {
protected:
    // Three packets out, one acknowledged 30 ms later, passes before and
    // after the others' timeout; before each step the date moves by
    // steps_s[k] seconds.
    Outcome run(const std::vector<int64_t> &steps_s) {
        fake::ManualClock clock(fake::us_of(1000));
        EXPECT_TRUE(test::library_start());
        // The same slot, id and window floor in every run.
        sorv::g_channels_created = 0;
        sorv::g_next_conn_id = 1;
        sorv::g_last_slot = -1;
        open_channel();
        sorv::ChannelRecord &c = ch();
        Outcome o{};
        size_t k = 0;
        auto step = [&] { g_wall_offset_s += steps_s[k++ % steps_s.size()]; };
        for (uint8_t n = 0; n < 3; ++n) {
            step();
            sorv::SessionLock lock;
            std::vector<uint8_t> bytes = test::bytes_of(100, n);
            std::memcpy(c.send.write_buf, bytes.data(), bytes.size());
            c.send.write_len = c.send.write_pos = 100;
            EXPECT_TRUE(sorv::packetise(c, sorv::mono_now_us()));
        }
        clock.advance_us(30000);
        step();
        const std::vector<uint8_t> ack = test::packet(PktType::CumAck, SeqNo{0, 0}, {}, c.local_conn_id);
        sorv::on_receive(test::kSid, test::kChan, reinterpret_cast<char *>(const_cast<uint8_t *>(ack.data())),
                         int32_t(ack.size()), 0);
        for (uint64_t advance_us : {100000u, 600000u, 200000u}) {
            clock.advance_us(advance_us);
            step();
            o.deadlines_ms.push_back(sorv::retransmission_pass(c, sorv::mono_now_us()).due_in_ms);
        }
        o.srtt = c.cc.srtt;
        o.rttvar = c.cc.rttvar;
        o.rto = c.cc.rto;
        o.cwnd = c.cc.cwnd;
        o.w_max = c.cc.w_max;
        o.epoch_us = c.cc.epoch_us;
        for (const fake::Datagram &d : fake::take_sent()) o.sent.push_back(d.bytes);
        test::channel_release(id);
        id = -1;
        test::library_stop();
        return o;
    }
};

TEST_F(WallClockStepTest, AnHourEitherWayChangesNoSampleTimeoutOrWindow) {
    test::library_stop();  // each run starts the library afresh
    g_wall_reads = 0;
    const Outcome steady = run({0});
    ASSERT_EQ(steady.srtt, 30000u);  // the acknowledgement gave its sample
    ASSERT_FALSE(steady.sent.empty());
    for (const std::vector<int64_t> &steps : {std::vector<int64_t>{-kHourS}, std::vector<int64_t>{kHourS},
                                              std::vector<int64_t>{kHourS, -kHourS, -kHourS}}) {
        SCOPED_TRACE(steps.front());
        EXPECT_EQ(run(steps), steady);
    }
    g_wall_offset_s = 0;
    EXPECT_EQ(g_wall_reads.load(), 0);
    // The stand-in is the one in use: a reading here counts.
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    EXPECT_EQ(g_wall_reads.load(), 1);
    ASSERT_TRUE(test::library_start());  // for the fixture's tear-down
}

}  // namespace

#endif  // __linux__
