// The default mode's window: the cubic growth function, its epochs and its
// clamps. The retransmission pass decides when to reduce; this evaluates.
#pragma once

#include <cstdint>

#include "control/congestion_state.h"
#include "core/platform.h"

namespace sorv {

// Largest y with y*y*y <= x (bitwise method, exact for every 32-bit x).
uint32_t icbrt(uint32_t x) noexcept;

// The cubic window function for w_max and a time since the epoch start in us.
int64_t cubic_window(uint16_t w_max, int64_t since_epoch_us) noexcept;

// cwnd = 1000, w_max = 1000, epoch = now. At handshake completion.
void cwnd_init(CongestionState &cc, WallTime now) noexcept;
// Evaluates the window at now and clamps it (<= 6500, <= in_flight + 1,
// >= 10 / channels_created, the slot allocations since the library was
// loaded). A clock earlier than the epoch restarts it.
void cwnd_update(CongestionState &cc, uint32_t in_flight, WallTime now, uint32_t channels_created) noexcept;
// A reduction: a new epoch starting now with this w_max, then an update.
void cwnd_reduce(CongestionState &cc, uint16_t w_max, uint32_t in_flight, WallTime now,
                 uint32_t channels_created) noexcept;

}  // namespace sorv
