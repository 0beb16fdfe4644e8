// The round-trip estimator: rto from per-packet samples.
#pragma once

#include "control/congestion_state.h"
#include "core/platform.h"

namespace sorv {

// Feeds one round-trip sample, from a packet's latest transmission (sent;
// 0.0 = never sent) to now, into srtt, rttvar and rto. A sent time in the
// future is ignored.
void rtt_sample(CongestionState &cc, WallTime sent, WallTime now) noexcept;

}  // namespace sorv
