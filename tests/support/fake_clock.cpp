#include "fake_clock.h"

#include <atomic>
#include <thread>

namespace {

std::atomic<uint64_t> g_now_us{0};
std::atomic<bool> g_sleep_advances{true};

sorv::WallTime hook_now() {
    uint64_t t = g_now_us.load();
    return sorv::WallTime{uint32_t(t / 1000000u), uint32_t(t % 1000000u)};
}
void hook_sleep(uint32_t ms) {
    if (g_sleep_advances.load()) g_now_us.fetch_add(uint64_t(ms) * 1000u);
    std::this_thread::yield();
}
const sorv::PlatformHooks kHooks{hook_now, hook_sleep};

}  // namespace

namespace fake {

ManualClock::ManualClock(sorv::WallTime start) {
    set(start);
    g_sleep_advances = true;
    sorv::platform_set_hooks(&kHooks);
}
ManualClock::~ManualClock() { sorv::platform_set_hooks(nullptr); }
void ManualClock::set(sorv::WallTime t) { g_now_us = uint64_t(t.sec) * 1000000u + t.usec; }
void ManualClock::advance_us(uint64_t us) { g_now_us.fetch_add(us); }
sorv::WallTime ManualClock::now() const { return hook_now(); }
void ManualClock::set_sleep_advances(bool on) { g_sleep_advances = on; }

}  // namespace fake
