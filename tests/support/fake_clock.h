// A wall clock moved by hand, installed through the platform seam for the
// life of the object. Sleeps advance it by their length (and yield), so code
// that sleeps while it waits sees time pass without the test waiting.
#pragma once

#include <cstdint>

#include "core/platform.h"

namespace fake {

class ManualClock {
public:
    explicit ManualClock(sorv::WallTime start = {1700000000u, 0u});
    ~ManualClock();
    ManualClock(const ManualClock &) = delete;
    ManualClock &operator=(const ManualClock &) = delete;

    void set(sorv::WallTime t);
    void advance_us(uint64_t us);
    sorv::WallTime now() const;
    // When false, sleeps yield but do not move the clock.
    void set_sleep_advances(bool on);
};

}  // namespace fake
