// The invariants of one channel record that must hold between any two
// steps, whatever the peer sent and however the channel was called: the
// lists and their counters, tails and cursors agree, sequence numbers order
// the receive list, the buffers' fill stays inside them, the reply queue's
// ring is whole, and a closed channel never reopens.
#pragma once

#include "channel/channel_table.h"

namespace fuzz {

// Null when every invariant holds; otherwise a line naming the one broken.
// Caller holds the SessionLock (or runs single-threaded).
const char *channel_invariant_broken(const sorv::ChannelRecord &ch) noexcept;

}  // namespace fuzz
