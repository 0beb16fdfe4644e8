// The library's monotonic clock moved by hand: the scripted session's clock,
// set for the life of the object, with a hook through the platform seam that
// makes sleeps advance it by their length (and yield), so code that sleeps
// while it waits sees time pass without the test waiting.
#pragma once

#include <cstdint>

#include "core/platform.h"

namespace fake {

// Microseconds of a clock reading given as seconds and microseconds.
constexpr uint64_t us_of(uint64_t sec, uint64_t usec = 0) { return sec * 1000000u + usec; }

class ManualClock {
public:
    explicit ManualClock(uint64_t start_us = us_of(1700000000u));
    ~ManualClock();
    ManualClock(const ManualClock &) = delete;
    ManualClock &operator=(const ManualClock &) = delete;

    void set(uint64_t now_us);
    void advance_us(uint64_t us);
    uint64_t now() const;
    // When false, sleeps yield but do not move the clock.
    void set_sleep_advances(bool on);
};

}  // namespace fake
