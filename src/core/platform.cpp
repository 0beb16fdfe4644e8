// The test hooks and wait bounds of platform.h, in front of the system's own
// services (platform_os.h). An event count keeps a sleeper count beside its
// value so that a signal with nobody asleep makes no system call.
#include "core/platform.h"

#include <atomic>

#include "core/platform_os.h"
#include "mesk_session.h"

namespace sorv {
namespace {

std::atomic<void (*)(uint32_t)> g_sleep_hook{nullptr};
std::atomic<uint32_t> g_wait_bound_ms{0};

}  // namespace

void sleep_ms(uint32_t ms) noexcept {
    if (auto hook = g_sleep_hook.load(std::memory_order_acquire)) return hook(ms);
    os_sleep_ms(ms);
}

void timer_step_5ms() noexcept {
    if (auto hook = g_sleep_hook.load(std::memory_order_acquire)) return hook(5);
    os_timer_step_5ms();
}

uint64_t mono_now_us() noexcept {
    uint64_t us = 0;
    orbo_get_current_time(&us);
    return us;
}

void event_signal(EventCount &e) noexcept {
    e.value.fetch_add(1, std::memory_order_seq_cst);
    // Paired with the sleeper's increment before its sleep: either the
    // sleeper sees the new value or this load sees the sleeper.
    if (e.sleepers.load(std::memory_order_seq_cst) != 0) os_address_wake_all(e.value);
}

void event_wait(EventCount &e, uint32_t seen, uint32_t ms) noexcept {
    if (auto hook = g_sleep_hook.load(std::memory_order_acquire)) return hook(ms);
    e.sleepers.fetch_add(1, std::memory_order_seq_cst);
    if (e.value.load(std::memory_order_seq_cst) == seen) os_address_wait(e.value, seen, ms);
    e.sleepers.fetch_sub(1, std::memory_order_seq_cst);
}

bool event_wait_spinning(EventCount &e, uint32_t seen, uint32_t spin_us, uint32_t ms) noexcept {
    if (!g_sleep_hook.load(std::memory_order_acquire)) {
        const uint64_t until_us = mono_now_us() + spin_us;
        while (e.value.load(std::memory_order_acquire) == seen) {
            if (mono_now_us() >= until_us) {
                event_wait(e, seen, ms);
                return false;
            }
            os_cpu_relax();
        }
        return true;
    }
    event_wait(e, seen, ms);
    return false;
}

bool platform_virtual_time() noexcept { return g_sleep_hook.load(std::memory_order_acquire) != nullptr; }

void platform_set_wait_bound_ms(uint32_t ms) noexcept { g_wait_bound_ms.store(ms, std::memory_order_relaxed); }

uint32_t wait_bound_ms(uint32_t own_ms) noexcept {
    const uint32_t bound = g_wait_bound_ms.load(std::memory_order_relaxed);
    return bound ? bound : own_ms;
}

void platform_set_hooks(const PlatformHooks *hooks) noexcept {
    g_sleep_hook.store(hooks ? hooks->sleep_ms : nullptr, std::memory_order_release);
}

}  // namespace sorv
