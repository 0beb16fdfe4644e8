#pragma once

#include <cstdint>

namespace sorv {

// Refills the channel's read buffer with the next in-order packet of the
// receive list, if it is there. Caller holds the SessionLock.
void pop_next(int32_t id) noexcept;

}  // namespace sorv
