// Windows services behind platform_os.h.
//
// Plain sleeps are Sleep. The sender thread's 5 ms step is a
// one-shot relative waitable timer of 50000 units of 100 ns, created, set,
// waited for and closed on every step.
//
// Timer resolution: by default Windows ends sleeps and timers on its clock
// tick of about 15.6 ms, which would stretch every 5 ms step threefold. A
// high-resolution waitable timer (Windows 10 1803 and later) is exact to
// about half a millisecond whatever the tick; where the system cannot make
// one, the step falls back to a plain manual-reset timer and the library
// asks once, for the rest of the process, for a 1 ms tick (timeBeginPeriod),
// which Sleep then also follows.
//
// Event counts sleep with WaitOnAddress, which compares the 32-bit value
// and sleeps in one step, as a futex does.
#include "core/platform_os.h"

#include <windows.h>
#include <mmsystem.h>
#include <synchapi.h>

namespace sorv {
namespace {

// Relative due times are negative, in 100 ns units.
constexpr LONGLONG kStep5msIn100ns = -50000;

#ifndef CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
#define CREATE_WAITABLE_TIMER_HIGH_RESOLUTION 0x00000002
#endif

// A 1 ms system tick, asked for once and kept until the process ends.
void ask_fine_tick() noexcept {
    static const bool asked = [] { return timeBeginPeriod(1) == TIMERR_NOERROR; }();
    (void)asked;
}

HANDLE make_step_timer() noexcept {
    static std::atomic<bool> high_resolution{true};
    if (high_resolution.load(std::memory_order_relaxed)) {
        HANDLE t = CreateWaitableTimerExW(nullptr, nullptr,
                                          CREATE_WAITABLE_TIMER_MANUAL_RESET | CREATE_WAITABLE_TIMER_HIGH_RESOLUTION,
                                          TIMER_ALL_ACCESS);
        if (t) return t;
        high_resolution.store(false, std::memory_order_relaxed);
    }
    ask_fine_tick();
    return CreateWaitableTimerW(nullptr, TRUE, nullptr);
}

}  // namespace

void os_sleep_ms(uint32_t ms) noexcept { Sleep(ms); }

// Without a timer (out of handles) the step is a plain sleep.
void os_timer_step_5ms() noexcept {
    HANDLE timer = make_step_timer();
    if (!timer) return Sleep(5);
    LARGE_INTEGER due;
    due.QuadPart = kStep5msIn100ns;
    if (SetWaitableTimer(timer, &due, 0, nullptr, nullptr, FALSE))
        WaitForSingleObject(timer, INFINITE);
    else
        Sleep(5);
    CloseHandle(timer);
}

void os_address_wait(std::atomic<uint32_t> &word, uint32_t seen, uint32_t ms) noexcept {
    static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));
    WaitOnAddress(reinterpret_cast<volatile VOID *>(&word), &seen, sizeof seen, ms);
}

void os_address_wake_all(std::atomic<uint32_t> &word) noexcept {
    WakeByAddressAll(reinterpret_cast<PVOID>(&word));
}

void os_cpu_relax() noexcept { YieldProcessor(); }

}  // namespace sorv
