// Linux platform services behind the seam of platform.h.
//
// The wall clock is CLOCK_REALTIME (it may jump, and callers tolerate that);
// plain sleeps are nanosleep; the sender thread's 5 ms step is a relative
// clock_nanosleep on CLOCK_MONOTONIC, the nearest equivalent of a one-shot
// relative timer. Interrupted sleeps resume with the time left. Test hooks
// replace the wall clock and all sleeps (the 5 ms step becomes sleep_ms(5)),
// so a hand-moved clock sees every wait.
#include "core/platform.h"

#include <cerrno>
#include <ctime>
#include <atomic>

#include "session/session_api.h"

namespace sorv {
namespace {

std::atomic<WallTime (*)()> g_wall_hook{nullptr};
std::atomic<void (*)(uint32_t)> g_sleep_hook{nullptr};

void nanosleep_full(uint32_t ms) noexcept {
    timespec left{time_t(ms / 1000u), long(ms % 1000u) * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

}  // namespace

WallTime wall_now() noexcept {
    if (auto hook = g_wall_hook.load(std::memory_order_acquire)) return hook();
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return WallTime{uint32_t(ts.tv_sec), uint32_t(ts.tv_nsec / 1000)};
}

void sleep_ms(uint32_t ms) noexcept {
    if (auto hook = g_sleep_hook.load(std::memory_order_acquire)) return hook(ms);
    nanosleep_full(ms);
}

void timer_step_5ms() noexcept {
    if (auto hook = g_sleep_hook.load(std::memory_order_acquire)) return hook(5);
    timespec step{0, 5 * 1000000L};
    // clock_nanosleep returns the error instead of setting errno.
    while (clock_nanosleep(CLOCK_MONOTONIC, 0, &step, &step) == EINTR) {
    }
}

uint64_t mono_now_us() noexcept {
    uint64_t us = 0;
    orbo_get_current_time(&us);
    return us;
}

void platform_set_hooks(const PlatformHooks *hooks) noexcept {
    g_wall_hook.store(hooks ? hooks->wall_now : nullptr, std::memory_order_release);
    g_sleep_hook.store(hooks ? hooks->sleep_ms : nullptr, std::memory_order_release);
}

}  // namespace sorv
