/*
 * Checks the integer cube root first, then the window function built on it, then cwnd_update,
 * which clamps that function's result into a usable window. The cube root is compared with a
 * binary search, and the window with fixed figures and with cwnd_ref32, a 32-bit model that itself
 * calls icbrt and so relies on the cube root tests. Fixture tests store an epoch and w_max in
 * ch.cc, move the manual clock and read back cwnd. The global channel count sets the floor, so it
 * is put to 1 before each fixture test and to 0 afterwards.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>

#include "control/cubic_window.h"
#include "channel/channel_table.h"
#include "core/globals.h"
#include "fake_clock.h"

namespace {

using sorv::ChannelRecord;

// Reference cube root by search on 64-bit cubes.
uint32_t cbrt_ref(uint32_t x) {
    uint64_t lo = 0, hi = 1626;  // 1626^3 > 2^32
    // The loop keeps lo^3 <= x < hi^3, so when the two are adjacent lo is the root rounded down.
    while (lo + 1 < hi) {
        const uint64_t mid = (lo + hi) / 2;
        (mid * mid * mid <= x ? lo : hi) = mid;
    }
    return uint32_t(lo);
}

TEST(CubeRoot, PerfectCubesAndTheirNeighbours) {
    // The 64-bit product lets the loop end at n = 1626; a 32-bit one would wrap and stay below the
    // limit.
    for (uint64_t n = 0; n * n * n <= UINT32_MAX; ++n) {
        const uint32_t c = uint32_t(n * n * n);
        ASSERT_EQ(sorv::icbrt(c), n) << c;
        if (c > 0) {
            ASSERT_EQ(sorv::icbrt(c - 1), n - 1) << c - 1;
        }
        // One past a cube still has root n, except that 0 + 1 is itself the cube of 1.
        ASSERT_EQ(sorv::icbrt(c + 1), n == 0 ? 1u : n) << c + 1;
    }
    EXPECT_EQ(sorv::icbrt(UINT32_MAX), 1625u);
}

TEST(CubeRoot, MatchesTheReferenceOverTheWholeRange) {
    // Every value up to 2^20, then a seeded sample of the rest.
    for (uint32_t x = 0; x < (1u << 20); ++x) ASSERT_EQ(sorv::icbrt(x), cbrt_ref(x)) << x;
    // The fixed seed draws the same million values on every run, so a failure can be repeated.
    std::mt19937 rng(7);
    for (int i = 0; i < 1000000; ++i) {
        const uint32_t x = rng();
        ASSERT_EQ(sorv::icbrt(x), cbrt_ref(x)) << x;
    }
}

class CubicWindow : public ::testing::Test {
protected:
    void SetUp() override { sorv::g_channels_created = 1; }
    void TearDown() override { sorv::g_channels_created = 0; }

    // The window cwnd_update gives `since_us` after the epoch start.
    uint16_t window_at(uint16_t w_max, uint64_t since_us, uint32_t in_flight) {
        // The clock is set back to the epoch after the update, so successive calls in one test all
        // start from the same time.
        const uint64_t epoch = clock.now();
        ch.cc.epoch_us = epoch;
        ch.cc.w_max = w_max;
        ch.send.in_flight = in_flight;
        clock.advance_us(since_us);
        sorv::cwnd_update(ch.cc, ch.send.in_flight, clock.now(), sorv::g_channels_created);
        clock.set(epoch);
        return ch.cc.cwnd;
    }
    fake::ManualClock clock{fake::us_of(1700000000u, 300000u)};
    ChannelRecord ch{};
};

TEST_F(CubicWindow, WindowFunctionFigures) {
    struct Case {
        uint16_t w_max;
        int64_t t_us;
        int64_t w;
    } const cases[] = {
        {1000, 0, 827},        {1000, 7900000, 1000},  {1000, 9000000, 1000}, {1000, 17900000, 1400},
        {1000, 30000000, 5296}, {1000, 33000000, 7294}, {10, 0, 10},          {15, 0, 15},
        {16, 0, 13},           {1, 0, 1},              {0, 0, 0},             {0, 1999999, 0},
    };
    // Traced with the steps of cwnd_ref32 for w_max 1000 at t = 0: K is 79 tenths, so d = -7900
    // and a = -7, then b = 55, c = -434 and e = -173, which gives 827.
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.w_max << " at " << c.t_us);
        EXPECT_EQ(sorv::cubic_window(c.w_max, c.t_us), c.w);
    }
    // Up to 15 the reduction truncates to nothing: 15 has K = 19, so c = -1 and -400 / 1000 is 0.
    // At 16, K = 20 gives c = -8 and a reduction of 3.
    for (uint16_t w = 0; w <= 15; ++w) EXPECT_EQ(sorv::cubic_window(w, 0), w) << w;
}

TEST_F(CubicWindow, KIsTheCubeRootOfHalfTheWindowInTenths) {
    // W returns to w_max exactly at t = K.
    struct Case {
        uint16_t w_max;
        uint32_t k;
    } const cases[] = {{1000, 79}, {10, 17}, {1, 0}, {0, 0}, {65535, 319}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.w_max);
        // The division comes before the scaling by 1000, so w_max 1 gives 200 / 400 = 0 and K = 0,
        // while 10 gives icbrt(5000) = 17.
        EXPECT_EQ(sorv::icbrt(((uint32_t(c.w_max) * 200) / 400) * 1000), c.k);
        EXPECT_EQ(sorv::cubic_window(c.w_max, int64_t(c.k) * 100000), c.w_max);
    }
}

TEST_F(CubicWindow, ClampToSendListAndCeilingAndFloor) {
    struct Case {
        uint16_t w_max;
        uint64_t t_us;
        uint32_t in_flight;
        uint32_t created;
        uint16_t cwnd;
    } const cases[] = {
        {1000, 0, 49, 1, 50},           // W 827 above in_flight + 1
        {1000, 0, 9999, 1, 827},
        {1000, 33000000, 9999, 1, 6500},  // W 7294
        {1000, 30000000, 9999, 1, 5296},
        {1000, 0, 0, 1, 1},             // W above 1, nothing in flight
        {1, 0, 0, 1, 10},               // W 1: the floor
        {0, 0, 100, 12, 0},             // W 0, no floor left
    };
    // The limit beats the floor when W exceeds it: 827 with nothing in flight gives 1, not 10. A W
    // within the limit is raised to the floor even past that limit, so W 1 gives 10.
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.w_max << " " << c.t_us << " " << c.in_flight << " " << c.created);
        sorv::g_channels_created = c.created;
        EXPECT_EQ(window_at(c.w_max, c.t_us, c.in_flight), c.cwnd);
    }
}

TEST_F(CubicWindow, FloorShrinksAsChannelsAreCreated) {
    // These are 10 / created in integer division, reaching 0 from the eleventh channel on.
    const uint16_t floors[] = {10, 5, 3, 2, 2, 1, 1, 1, 1, 1, 0, 0};
    for (uint32_t created = 1; created <= 12; ++created) {
        SCOPED_TRACE(created);
        sorv::g_channels_created = created;
        EXPECT_EQ(window_at(0, 0, 100), floors[created - 1]);
    }
}

TEST_F(CubicWindow, InitStartsAnEpochAtAThousand) {
    sorv::cwnd_init(ch.cc, clock.now());
    EXPECT_EQ(ch.cc.cwnd, 1000);
    EXPECT_EQ(ch.cc.w_max, 1000);
    EXPECT_EQ(ch.cc.epoch_us, clock.now());
}

TEST_F(CubicWindow, ClockBeforeTheEpochStartsANewEpochAndKeepsTheWindow) {
    ch.cc.cwnd = 321;
    ch.cc.w_max = 1000;
    ch.send.in_flight = 9999;
    // One microsecond ahead is the smallest step that puts the clock before the epoch.
    ch.cc.epoch_us = clock.now() + 1;
    sorv::cwnd_update(ch.cc, ch.send.in_flight, clock.now(), sorv::g_channels_created);
    EXPECT_EQ(ch.cc.cwnd, 321);
    EXPECT_EQ(ch.cc.epoch_us, clock.now());
}

// The steps as written, in wrapping 32-bit arithmetic.
uint16_t cwnd_ref32(uint16_t w_max, uint32_t dsec, uint32_t epoch_usec, uint32_t now_usec, uint32_t in_flight,
                    uint32_t created) {
    // Multiplying as unsigned makes overflow wrap; overflow in a signed product would be
    // undefined.
    const auto mul = [](int32_t a, int32_t b) { return int32_t(uint32_t(a) * uint32_t(b)); };
    const uint32_t k = sorv::icbrt(((uint32_t(w_max) * 200) / 400) * 1000);
    // K is in tenths of a second, hence 10 * dsec and the factor 100000 to reach microseconds.
    const int32_t t = int32_t((10 * dsec - k) * 100000 - epoch_usec + now_usec);
    const int32_t d = t / 1000, a = d / 1000;
    const int32_t b = mul(a, d) / 1000, c = mul(b, d) / 1000, e = mul(c, 400) / 1000;
    // A negative sum would become a huge unsigned value here and take the limit below.
    const uint32_t w = uint32_t(e + w_max);
    const uint32_t limit = std::min(in_flight + 1, 6500u), floor = 10 / created;
    return uint16_t(w <= limit ? std::max(w, floor) : limit);
}

// Within an epoch younger than ~2147 s and |t - K| below ~129 s the window
// is exactly that of the 32-bit steps.
TEST_F(CubicWindow, EqualsTheThirtyTwoBitStepsWhereTheyDoNotWrap) {
    const uint16_t windows[] = {0, 1, 2, 10, 15, 16, 17, 100, 827, 1000, 4000, 6500, 65535};
    const uint32_t epoch_usecs[] = {0, 1, 300000, 999999};
    for (uint16_t w_max : windows) {
        for (uint32_t eu : epoch_usecs) {
            for (uint32_t dsec = 0; dsec <= 128; ++dsec) {
                for (uint32_t nu : {0u, 456789u, 999999u}) {
                    if (dsec == 0 && nu < eu) continue;  // before the epoch
                    for (uint32_t in_flight : {0u, 49u, 9999u}) {
                        // The monotonic readings the 32-bit steps took as
                        // seconds and microseconds.
                        ch.cc.epoch_us = fake::us_of(1700000000u, eu);
                        ch.cc.w_max = w_max;
                        ch.send.in_flight = in_flight;
                        clock.set(fake::us_of(1700000000u + dsec, nu));
                        sorv::cwnd_update(ch.cc, ch.send.in_flight, clock.now(), sorv::g_channels_created);
                        ASSERT_EQ(ch.cc.cwnd, cwnd_ref32(w_max, dsec, eu, nu, in_flight, 1))
                            << w_max << " " << dsec << "." << nu << " epoch ." << eu << " in_flight " << in_flight;
                    }
                }
            }
        }
    }
}

// A loss-free channel renews no epoch: however old it grows, the window
// stays at its clamp instead of wrapping to an arbitrary value.
TEST_F(CubicWindow, OldEpochsKeepTheClampedWindow) {
    // At 130 s the cubic term is already far above 6500 for these w_max values, so only the
    // ceiling or in_flight + 1 can decide.
    for (uint64_t since_s = 130; since_s <= 5000; ++since_s) {
        for (uint16_t w_max : {1000, 10, 0}) {
            ASSERT_EQ(window_at(w_max, since_s * 1000000, 9999), 6500) << since_s << " " << w_max;
            ASSERT_EQ(window_at(w_max, since_s * 1000000, 49), 50) << since_s << " " << w_max;
        }
    }
    for (uint64_t since_s : {86400ull, 100000000ull}) EXPECT_EQ(window_at(1000, since_s * 1000000, 9999), 6500);
    // What the wide evaluation avoids: the 32-bit steps collapse the window
    // at such times (b * d wraps past 129 s, the span itself past 2147 s).
    EXPECT_EQ(cwnd_ref32(1000, 266, 0, 0, 9999, 1), 3700);
    // The span of 2837100000 us reads as -1457867296 in 32 bits; the later product wraps as well,
    // leaving e = -547 and 1000 - 547 = 453.
    EXPECT_EQ(cwnd_ref32(1000, 2845, 0, 0, 9999, 1), 453);
}

}  // namespace
