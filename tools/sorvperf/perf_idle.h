// The cost of channels that exist and carry nothing: pairs of channels in
// this process over in-process pairs (up to 31 pairs a session pair, session
// channel 0 left free), left idle for a time while the process's CPU time
// (getrusage: every thread, user and system) is measured.
#ifndef SORV_PERF_IDLE_H
#define SORV_PERF_IDLE_H

#include <cstdint>
#include <string>

namespace perf {

struct IdleResult {
    int32_t error = 0;         // 0, or the code that stopped the set-up
    std::string stage;
    uint32_t channels = 0;     // created, both ends counted
    uint64_t elapsed_us = 0;
    uint64_t cpu_us = 0;
};

// Creates channels (rounded up to an even count) and measures for duration_ms.
// The library must not be initialised yet: the slot count is set first.
IdleResult measure_idle(uint32_t channels, uint32_t duration_ms);

std::string idle_text(const IdleResult &r);
std::string idle_json(const IdleResult &r);

} // namespace perf

#endif
