// What each system's platform file (platform_linux.cpp, platform_windows.cpp)
// supplies to platform.cpp, which adds the test hooks in front of them. The
// build compiles exactly one of the two.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/platform.h"

namespace sorv {

void os_sleep_ms(uint32_t ms) noexcept;
// One 5 ms step of the sender thread's wait.
void os_timer_step_5ms() noexcept;
// Sleeps while `word` holds `seen`, at most ms; may return early.
void os_address_wait(std::atomic<uint32_t> &word, uint32_t seen, uint32_t ms) noexcept;
// Wakes every thread sleeping on `word`.
void os_address_wake_all(std::atomic<uint32_t> &word) noexcept;
// Tells the processor the thread is spinning on a value.
void os_cpu_relax() noexcept;

}  // namespace sorv
