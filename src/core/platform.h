// Platform services: the monotonic clock, sleeps, the sender thread's 5 ms
// timer step and the event counts that blocking waits sleep on, behind one
// seam. Tests move the clock by hand (it is the session library's, which the
// scripted fake lets them set) and install a hook that makes sleeps advance
// it, so timing rules are tested without waiting.
// platform.cpp adds the hooks; platform_linux.cpp or platform_windows.cpp,
// one per system, supplies the services.
#pragma once

#include <atomic>
#include <cstdint>

namespace sorv {

void sleep_ms(uint32_t ms) noexcept;
// One step of the sender thread's wait: a one-shot relative 5 ms timer.
void timer_step_5ms() noexcept;
// The library's one clock: the session library's monotonic clock, in
// microseconds. It never goes back and no setting of the date moves it.
// Only the entries read it (the sender thread's round, the session
// callbacks, the exported calls that wait or transmit); everything below
// them is given the time it decides by.
uint64_t mono_now_us() noexcept;
// Whole milliseconds from one reading of the clock to a later one, as the
// waits with a timeout count them (saturated at 2^32 - 1).
constexpr uint32_t elapsed_ms_between(uint64_t earlier_us, uint64_t later_us) noexcept {
    const uint64_t ms = later_us > earlier_us ? (later_us - earlier_us) / 1000 : 0;
    return ms > UINT32_MAX ? UINT32_MAX : uint32_t(ms);
}
// A clock an entry hands down to code that must time what it does (the
// retransmission pass times each write); mono_now_us outside tests.
using ClockFn = uint64_t (*)() noexcept;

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
// The same, but it first watches the count for up to spin_us without
// sleeping: a signal in that time ends the wait with no system call on
// either side (the signaller finds no sleeper to wake). True when the
// count moved during the spin. Under the test hooks it is event_wait
// (false).
bool event_wait_spinning(EventCount &e, uint32_t seen, uint32_t spin_us, uint32_t ms) noexcept;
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
    void (*sleep_ms)(uint32_t ms); // null: a real sleep (also used for the 5 ms step)
};
// Installs hooks (null restores the real services). For tests only.
void platform_set_hooks(const PlatformHooks *hooks) noexcept;

}  // namespace sorv
