#pragma once

#include <cstdint>

#include "core/channel_table.h"

namespace sorv {

// Largest y with y*y*y <= x (bitwise method, exact for every 32-bit x).
uint32_t icbrt(uint32_t x) noexcept;

// The cubic window function for w_max and a time since the epoch start in us.
int64_t cubic_window(uint16_t w_max, int64_t since_epoch_us) noexcept;

// cwnd = 1000, w_max = 1000, epoch = now. At handshake completion.
void cwnd_init(ChannelRecord &ch) noexcept;
// Evaluates the window at now and clamps it (<= 6500, <= in_flight + 1,
// >= 10 / g_channels_created). A clock earlier than the epoch restarts it.
void cwnd_update(ChannelRecord &ch) noexcept;

}  // namespace sorv
