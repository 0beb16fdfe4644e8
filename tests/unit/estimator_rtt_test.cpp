#include <gtest/gtest.h>

#include <cstdint>
#include <random>

#include "control/rtt_estimator.h"
#include "channel/channel_table.h"
#include "fake_clock.h"

namespace {

using sorv::ChannelRecord;

class RttSample : public ::testing::Test {
protected:
    void SetUp() override {
        ch.cc.rto = 500000;  // as after a reset
    }
    // Acknowledges a node sent `us` microseconds before the clock's now.
    void sample(uint64_t us) {
        sorv::rtt_sample(ch.cc, clock.now() - us, clock.now());
    }
    void expect(uint32_t srtt, uint32_t rttvar, uint32_t rto) {
        EXPECT_EQ(ch.cc.srtt, srtt);
        EXPECT_EQ(ch.cc.rttvar, rttvar);
        EXPECT_EQ(ch.cc.rto, rto);
    }
    fake::ManualClock clock{fake::us_of(1700000000u, 250000u)};
    ChannelRecord ch{};
};

TEST_F(RttSample, SmoothsLikeRfc6298WithTruncation) {
    struct Step {
        uint64_t sample;
        uint32_t srtt, rttvar, rto;
    } const steps[] = {
        {40000, 40000, 20000, 140000},
        {60000, 42500, 20000, 142500},
        {40000, 42187, 15625, 142187},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.sample);
        sample(s.sample);
        expect(s.srtt, s.rttvar, s.rto);
    }
}

TEST_F(RttSample, FirstSampleFloorAppliesToTheVariationTermAndCeilingToTheResult) {
    struct Case {
        uint64_t sample;
        uint32_t rto;
    } const cases[] = {{10000, 110000}, {200000, 600000}, {5000000, 8000000}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.sample);
        ch = ChannelRecord{};
        sample(c.sample);
        EXPECT_EQ(ch.cc.srtt, c.sample);
        EXPECT_EQ(ch.cc.rttvar, c.sample / 2);
        EXPECT_EQ(ch.cc.rto, c.rto);
    }
}

TEST_F(RttSample, ZeroSampleLeavesTheEstimatorUnstarted) {
    sample(0);
    expect(0, 0, 100000);
    sample(40000);  // again a first sample
    expect(40000, 20000, 140000);
}

TEST_F(RttSample, SentTimeInTheFutureOrNeverSentChangesNothing) {
    sample(40000);
    sorv::rtt_sample(ch.cc, clock.now() + 1, clock.now());
    expect(40000, 20000, 140000);
    // A node that never left carries no send time; a sample from the start
    // of the clock would be as long as the machine has run.
    sorv::PacketNode never_sent{};
    sorv::rtt_sample(ch.cc, never_sent.sent_us, clock.now());
    expect(40000, 20000, 140000);
}

// The sample runs to the microsecond across a seconds boundary.
TEST_F(RttSample, SampleSpansSecondsAndMicroseconds) {
    // now is .250000: 350000 us ago
    sorv::rtt_sample(ch.cc, fake::us_of(1700000000u - 1, 900000u), clock.now());
    EXPECT_EQ(ch.cc.srtt, 350000u);
}

// The 32-bit steps, wrapping as unsigned 32-bit arithmetic does.
struct Ref {
    uint32_t srtt, rttvar, rto;
};
Ref ref32(Ref r, uint32_t sample) {
    if (r.srtt == 0) {
        r.srtt = sample;
        r.rttvar = sample / 2;
        r.rto = sample + std::max(4 * r.rttvar, 100000u);
    } else {
        const int32_t diff = int32_t(r.srtt - sample);
        const uint32_t dev = uint32_t(diff < 0 ? -int64_t(diff) : diff);
        const uint32_t rttvar = ((dev + 3 * r.rttvar) * 250) / 1000;
        const uint32_t srtt = ((7 * r.srtt + sample) * 125) / 1000;
        r = {srtt, rttvar, srtt + std::max(4 * rttvar, 100000u)};
    }
    if (r.rto > 8000000) r.rto = 8000000;
    return r;
}

// Wherever the 32-bit products do not wrap, the results are those steps.
TEST_F(RttSample, EqualsTheThirtyTwoBitStepsWhereTheyDoNotWrap) {
    std::mt19937 rng(20240611);
    int compared = 0;
    for (int i = 0; i < 20000; ++i) {
        const uint32_t srtt = rng() % 4200000;
        const uint32_t rttvar = rng() % 4000000;
        const uint32_t s = rng() % 4300000;
        const uint64_t dev = srtt > s ? srtt - s : s - srtt;
        if (7ull * srtt + s >= (1ull << 32) / 125 || dev + 3ull * rttvar >= (1ull << 32) / 250) continue;
        ch.cc.srtt = srtt;
        ch.cc.rttvar = rttvar;
        sample(s);
        const Ref want = ref32({srtt, rttvar, 0}, s);
        ASSERT_EQ(ch.cc.srtt, want.srtt) << srtt << " " << rttvar << " " << s;
        ASSERT_EQ(ch.cc.rttvar, want.rttvar) << srtt << " " << rttvar << " " << s;
        ASSERT_EQ(ch.cc.rto, want.rto) << srtt << " " << rttvar << " " << s;
        ++compared;
    }
    EXPECT_GT(compared, 5000);
}

// Beyond those ranges 32-bit arithmetic would wrap into a small timeout.
TEST_F(RttSample, LongRoundTripsNeverWrapTheEstimate) {
    ch.cc.srtt = 5000000;
    ch.cc.rttvar = 100000;
    sample(6000000);
    EXPECT_EQ(ch.cc.srtt, 5125000u);  // 32-bit: 830032
    EXPECT_EQ(ch.cc.rttvar, 325000u);
    EXPECT_EQ(ch.cc.rto, 6425000u);
    EXPECT_NE(ref32({5000000, 100000, 0}, 6000000).srtt, 5125000u);

    for (uint64_t huge : {20000000ull, 1000000000ull, 4294967295ull, 10800000000ull}) {
        SCOPED_TRACE(huge);
        for (uint32_t start : {0u, 40000u}) {  // as first sample, and after one
            ch = ChannelRecord{};
            if (start) sample(start);
            const uint32_t before = ch.cc.srtt;
            sample(huge);
            EXPECT_EQ(ch.cc.rto, 8000000u);
            EXPECT_GT(ch.cc.srtt, before);
            EXPECT_GE(ch.cc.rttvar, ch.cc.srtt / 8);
        }
    }
}

}  // namespace
