#pragma once

#include "core/channel_table.h"

namespace sorv {

// Feeds one round-trip sample, from the node's latest transmission to now,
// into srtt, rttvar and rto. A sent time in the future is ignored.
void rtt_sample(ChannelRecord &ch, const PacketNode &node) noexcept;

}  // namespace sorv
