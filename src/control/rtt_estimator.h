// The round-trip estimator: rto from per-packet samples.
#pragma once

#include <cstdint>

#include "control/congestion_state.h"

namespace sorv {

// Feeds one round-trip sample, from a packet's latest transmission (sent_us;
// 0 = never sent) to now_us, both monotonic, into srtt, rttvar and rto. A
// sent time after now_us is ignored.
void rtt_sample(CongestionState &cc, uint64_t sent_us, uint64_t now_us) noexcept;

}  // namespace sorv
