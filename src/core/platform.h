// Platform services: the wall clock, sleeps, the sender thread's 5 ms timer
// step and the event counts that blocking waits sleep on, behind one seam. Tests install hooks to move the clock by hand
// and to make sleeps advance it, so timing rules are tested without waiting.
// platform.cpp adds the hooks; platform_linux.cpp or platform_windows.cpp,
// one per system, supplies the services.
#pragma once

#include <atomic>
#include <cstdint>

namespace sorv {

// Unix time as unsigned 32-bit seconds and microseconds. It may go backwards;
// every user tolerates that.
struct WallTime {
    uint32_t sec = 0;
    uint32_t usec = 0;
};

constexpr bool wall_before(WallTime a, WallTime b) noexcept {
    return a.sec < b.sec || (a.sec == b.sec && a.usec < b.usec);
}
// (later.sec - earlier.sec) * 1000000 - earlier.usec + later.usec, in 32 bits
// read as signed, the difference the protocol's timers use.
constexpr int32_t wall_diff_us(WallTime later, WallTime earlier) noexcept {
    return int32_t((later.sec - earlier.sec) * 1000000u - earlier.usec + later.usec);
}
// The same difference computed wide, for spans that may exceed 2147 s.
constexpr int64_t wall_diff_us_wide(WallTime later, WallTime earlier) noexcept {
    return (int64_t(later.sec) - int64_t(earlier.sec)) * 1000000 - int64_t(earlier.usec) + int64_t(later.usec);
}
// Milliseconds between two instants as the creation and read waits count
// them: seconds * 1000 + signed microseconds difference / 1000 (truncated).
constexpr uint32_t wall_elapsed_ms(WallTime later, WallTime earlier) noexcept {
    return (later.sec - earlier.sec) * 1000u + uint32_t((int32_t(later.usec) - int32_t(earlier.usec)) / 1000);
}

WallTime wall_now() noexcept;
void sleep_ms(uint32_t ms) noexcept;
// One step of the sender thread's wait: a one-shot relative 5 ms timer.
void timer_step_5ms() noexcept;
// The session library's monotonic clock, microseconds.
uint64_t mono_now_us() noexcept;

// An event count: a 32-bit counter that a waiter notes (under the lock that
// guards what it tests), then sleeps on while it still holds that value.
// Every signal bumps it, so a signal given between the note and the sleep
// ends the sleep at once: no wake-up is lost. A signal with no sleeper costs
// one atomic increment and one load.
struct EventCount;
void event_signal(EventCount &e) noexcept;
struct EventCount {
    std::atomic<uint32_t> value{0};
    std::atomic<uint32_t> sleepers{0};

    EventCount() noexcept = default;
    EventCount(const EventCount &) noexcept {}
    // A record assigned afresh keeps its count and signals it: a sleeper
    // may still be on it, and resetting what it waits on is an event.
    EventCount &operator=(const EventCount &) noexcept {
        event_signal(*this);
        return *this;
    }
};
inline uint32_t event_note(const EventCount &e) noexcept { return e.value.load(std::memory_order_seq_cst); }
// Sleeps until the count differs from `seen` or ms have passed, whichever
// comes first (it may also return early, as any wait may). Under the test
// hooks it is the hooked sleep of ms, so virtual time moves as before.
void event_wait(EventCount &e, uint32_t seen, uint32_t ms) noexcept;
// True while test hooks replace the sleeps (virtual time).
bool platform_virtual_time() noexcept;

// The fallback bound of the event-driven waits (read 10 ms, writer 100 ms,
// sender thread 20 to 100 ms): 0 keeps each wait's own bound; any other
// value replaces them all, so a test shows that a wake-up came from its
// event and not from the bound. For tests only.
void platform_set_wait_bound_ms(uint32_t ms) noexcept;
// The bound a wait of `own_ms` uses.
uint32_t wait_bound_ms(uint32_t own_ms) noexcept;

struct PlatformHooks {
    WallTime (*wall_now)();        // null: the system clock
    void (*sleep_ms)(uint32_t ms); // null: a real sleep (also used for the 5 ms step)
};
// Installs hooks (null restores the real services). For tests only.
void platform_set_hooks(const PlatformHooks *hooks) noexcept;

}  // namespace sorv
