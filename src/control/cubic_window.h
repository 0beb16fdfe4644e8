// The default mode's window: the cubic growth function, its epochs and its
// clamps. The retransmission pass decides when to reduce; this evaluates.
#pragma once

#include <cstdint>

#include "control/congestion_state.h"

namespace sorv {

// Largest y with y*y*y <= x (bitwise method, exact for every 32-bit x).
uint32_t icbrt(uint32_t x) noexcept;

// The cubic window function for w_max and a time since the epoch start in us.
int64_t cubic_window(uint16_t w_max, int64_t since_epoch_us) noexcept;

// cwnd = 1000, w_max = 1000, epoch = now. At handshake completion.
void cwnd_init(CongestionState &cc, uint64_t now_us) noexcept;
// Evaluates the window at now and clamps it (<= 6500, <= in_flight + 1,
// >= 10 / channels_created, the slot allocations since the library was
// loaded). Times are monotonic us; a time before the epoch (never given by
// the library's clock) restarts the epoch.
void cwnd_update(CongestionState &cc, uint32_t in_flight, uint64_t now_us, uint32_t channels_created) noexcept;
// A reduction: a new epoch starting now with this w_max, then an update.
void cwnd_reduce(CongestionState &cc, uint16_t w_max, uint32_t in_flight, uint64_t now_us,
                 uint32_t channels_created) noexcept;

}  // namespace sorv
