// Linux platform services behind the seam of platform.h.
//
// The wall clock is CLOCK_REALTIME (it may jump, and callers tolerate that);
// plain sleeps are nanosleep; the sender thread's 5 ms step is a relative
// clock_nanosleep on CLOCK_MONOTONIC, the nearest equivalent of a one-shot
// relative timer. Interrupted sleeps resume with the time left. Event counts
// sleep on a futex, which compares the count and sleeps in one step. Test hooks
// replace the wall clock and all sleeps (the 5 ms step becomes sleep_ms(5)),
// so a hand-moved clock sees every wait.
#include "core/platform.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <ctime>
#include <atomic>

#include "session/session_api.h"

namespace sorv {
namespace {

std::atomic<WallTime (*)()> g_wall_hook{nullptr};
std::atomic<void (*)(uint32_t)> g_sleep_hook{nullptr};
std::atomic<uint32_t> g_wait_bound_ms{0};

// The futex word is the count itself: std::atomic<uint32_t> is a plain
// 32-bit word on every target we build for.
static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));
uint32_t *futex_word(std::atomic<uint32_t> &a) noexcept { return reinterpret_cast<uint32_t *>(&a); }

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

void event_signal(EventCount &e) noexcept {
    e.value.fetch_add(1, std::memory_order_seq_cst);
    // Paired with the sleeper's increment before its futex call: either the
    // sleeper sees the new value or this load sees the sleeper.
    if (e.sleepers.load(std::memory_order_seq_cst) != 0)
        syscall(SYS_futex, futex_word(e.value), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

void event_wait(EventCount &e, uint32_t seen, uint32_t ms) noexcept {
    if (auto hook = g_sleep_hook.load(std::memory_order_acquire)) return hook(ms);
    timespec left{time_t(ms / 1000u), long(ms % 1000u) * 1000000L};
    e.sleepers.fetch_add(1, std::memory_order_seq_cst);
    // FUTEX_WAIT's timeout is relative; an interrupted wait returns early,
    // which callers treat as any early return.
    if (e.value.load(std::memory_order_seq_cst) == seen)
        syscall(SYS_futex, futex_word(e.value), FUTEX_WAIT_PRIVATE, seen, &left, nullptr, 0);
    e.sleepers.fetch_sub(1, std::memory_order_seq_cst);
}

bool platform_virtual_time() noexcept { return g_sleep_hook.load(std::memory_order_acquire) != nullptr; }

void platform_set_wait_bound_ms(uint32_t ms) noexcept { g_wait_bound_ms.store(ms, std::memory_order_relaxed); }

uint32_t wait_bound_ms(uint32_t own_ms) noexcept {
    const uint32_t bound = g_wait_bound_ms.load(std::memory_order_relaxed);
    return bound ? bound : own_ms;
}

void platform_set_hooks(const PlatformHooks *hooks) noexcept {
    g_wall_hook.store(hooks ? hooks->wall_now : nullptr, std::memory_order_release);
    g_sleep_hook.store(hooks ? hooks->sleep_ms : nullptr, std::memory_order_release);
}

}  // namespace sorv
