// Linux services behind platform_os.h.
//
// Plain sleeps are nanosleep; the sender thread's 5 ms step is a relative
// clock_nanosleep on CLOCK_MONOTONIC, the nearest equivalent of a one-shot
// relative timer. Interrupted sleeps resume with the time left. Event counts
// sleep on a futex, which compares the count and sleeps in one step.
#include "core/platform_os.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <ctime>

namespace sorv {
namespace {

// The futex word is the count itself: std::atomic<uint32_t> is a plain
// 32-bit word on every target we build for.
static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));
uint32_t *futex_word(std::atomic<uint32_t> &a) noexcept { return reinterpret_cast<uint32_t *>(&a); }

timespec span_of_ms(uint32_t ms) noexcept { return timespec{time_t(ms / 1000u), long(ms % 1000u) * 1000000L}; }

}  // namespace

void os_sleep_ms(uint32_t ms) noexcept {
    timespec left = span_of_ms(ms);
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

void os_timer_step_5ms() noexcept {
    timespec step{0, 5 * 1000000L};
    // clock_nanosleep returns the error instead of setting errno.
    while (clock_nanosleep(CLOCK_MONOTONIC, 0, &step, &step) == EINTR) {
    }
}

// FUTEX_WAIT's timeout is relative; an interrupted wait returns early, which
// callers treat as any early return.
void os_address_wait(std::atomic<uint32_t> &word, uint32_t seen, uint32_t ms) noexcept {
    timespec left = span_of_ms(ms);
    syscall(SYS_futex, futex_word(word), FUTEX_WAIT_PRIVATE, seen, &left, nullptr, 0);
}

void os_address_wake_all(std::atomic<uint32_t> &word) noexcept {
    syscall(SYS_futex, futex_word(word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

void os_cpu_relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

}  // namespace sorv
