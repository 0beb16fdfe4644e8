// The blocks a model-mode receiver repeats in each SACK.
#pragma once

#include <cstddef>
#include <span>

#include "channel/channel_table.h"

namespace sorv {

// Files the run a SACK is about to report among the blocks reported before
// (merging it with any it touches, forgetting those the in-order point has
// passed) and writes the SACK's ranges to out: the run's whole block and
// the three blocks reported most recently, in ascending order. Returns
// their number, 1 to 4.
size_t sack_blocks_report(AckState &acks, SackRange run, std::span<SackRange, kSackMaxRanges> out) noexcept;

}  // namespace sorv
