/*
 * Checks the time layer: sleeps move a manual clock when hooks are installed and take real time
 * without them, the monotonic clock follows the fake session's, and elapsed milliseconds are
 * rounded down and clamped.
 */
#include <gtest/gtest.h>

#include "core/platform.h"
#include "fake_clock.h"
#include "fake_session.h"

namespace {

TEST(Platform, HooksMakeEverySleepMoveTheClock) {
    fake::ManualClock clock(fake::us_of(1700000000u, 999000u));
    EXPECT_EQ(sorv::mono_now_us(), fake::us_of(1700000000u, 999000u));
    sorv::timer_step_5ms();
    // 999000 us plus 5 ms carries into the next second: 1004000 us is 1 s and 4000 us.
    EXPECT_EQ(sorv::mono_now_us(), fake::us_of(1700000001u, 4000u));
    sorv::sleep_ms(1500);
    EXPECT_EQ(sorv::mono_now_us(), fake::us_of(1700000002u, 504000u));
}

TEST(Platform, WithoutHooksRealSleepsPassOnTheClock) {
    sorv::platform_set_hooks(nullptr);
    fake::reset();
    const uint64_t a = sorv::mono_now_us();
    sorv::timer_step_5ms();
    sorv::sleep_ms(1);
    // 5 ms and 1 ms of sleep give the lower bound; a real sleep may last longer.
    EXPECT_GE(sorv::mono_now_us() - a, 6000u);
}

TEST(Platform, MonotonicClockIsTheSessionLibrarys) {
    fake::reset();
    fake::set_mono_us(0xF1F2F3F4F5ull);
    EXPECT_EQ(sorv::mono_now_us(), 0xF1F2F3F4F5ull);
    fake::advance_mono_us(7);
    EXPECT_EQ(sorv::mono_now_us(), 0xF1F2F3F4FCull);
}

TEST(Platform, ElapsedMillisecondsAreWholeAndNeverNegative) {
    EXPECT_EQ(sorv::elapsed_ms_between(1000, 1000), 0u);
    EXPECT_EQ(sorv::elapsed_ms_between(1000, 1999), 0u);
    EXPECT_EQ(sorv::elapsed_ms_between(1000, 2000), 1u);
    EXPECT_EQ(sorv::elapsed_ms_between(2000, 1000), 0u);
    // A difference too large for 32 bits saturates instead of wrapping.
    EXPECT_EQ(sorv::elapsed_ms_between(0, UINT64_MAX), UINT32_MAX);
}

}  // namespace
