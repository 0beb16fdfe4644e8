#include <gtest/gtest.h>

#include <ctime>

#include "core/platform.h"
#include "fake_clock.h"
#include "fake_session.h"

namespace {

TEST(Platform, HooksReplaceTheClockAndEverySleep) {
    fake::ManualClock clock({1700000000u, 999000u});
    EXPECT_EQ(sorv::wall_now().sec, 1700000000u);
    EXPECT_EQ(sorv::wall_now().usec, 999000u);
    sorv::timer_step_5ms();
    EXPECT_EQ(sorv::wall_now().sec, 1700000001u);
    EXPECT_EQ(sorv::wall_now().usec, 4000u);
    sorv::sleep_ms(1500);
    EXPECT_EQ(sorv::wall_now().sec, 1700000002u);
    EXPECT_EQ(sorv::wall_now().usec, 504000u);
}

TEST(Platform, WithoutHooksTheSystemClockAndRealSleepsServe) {
    sorv::platform_set_hooks(nullptr);
    const uint32_t t = uint32_t(std::time(nullptr));
    const sorv::WallTime a = sorv::wall_now();
    EXPECT_LE(a.usec, 999999u);
    EXPECT_LE(a.sec - t, 2u);
    sorv::timer_step_5ms();
    sorv::sleep_ms(1);
    const sorv::WallTime b = sorv::wall_now();
    // Only an order, no duration: the wall clock could be stepped meanwhile.
    EXPECT_GE(sorv::wall_diff_us_wide(b, a), 0);
}

TEST(Platform, MonotonicClockIsTheSessionLibrarys) {
    fake::reset();
    fake::set_mono_us(0xF1F2F3F4F5ull);
    EXPECT_EQ(sorv::mono_now_us(), 0xF1F2F3F4F5ull);
    fake::advance_mono_us(7);
    EXPECT_EQ(sorv::mono_now_us(), 0xF1F2F3F4FCull);
}

}  // namespace
