/*
 * Turns the library's sleeps into steps of the scripted session's clock for as long as a
 * ManualClock lives.
 */
#include "fake_clock.h"

#include <atomic>
#include <thread>

#include "fake_session.h"
#include "mesk_session.h"

namespace {

std::atomic<bool> g_sleep_advances{true};

void hook_sleep(uint32_t ms) {
    if (g_sleep_advances.load()) fake::advance_mono_us(uint64_t(ms) * 1000u);
    std::this_thread::yield();
}
const sorv::PlatformHooks kHooks{hook_sleep};

}  // namespace

namespace fake {

ManualClock::ManualClock(uint64_t start_us) {
    set(start_us);
    // Keeps a later fake::reset() from dropping the manual time.
    fake::hold_mono(true);
    g_sleep_advances = true;
    sorv::platform_set_hooks(&kHooks);
}
ManualClock::~ManualClock() {
    sorv::platform_set_hooks(nullptr);
    // Gives up the hold but does not restart real time: the clock stays manual until the next
    // fake::reset().
    fake::hold_mono(false);
}
void ManualClock::set(uint64_t now_us) { fake::set_mono_us(now_us); }
void ManualClock::advance_us(uint64_t us) { fake::advance_mono_us(us); }
uint64_t ManualClock::now() const {
    uint64_t t = 0;
    orbo_get_current_time(&t);
    return t;
}
void ManualClock::set_sleep_advances(bool on) { g_sleep_advances = on; }

}  // namespace fake
