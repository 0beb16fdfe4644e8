// The blocks a model-mode receiver repeats in each SACK.
//
// A SACK reports one run of packets beyond a gap, and with no threshold a
// run is one or two packets: no later SACK says again that they arrived.
// When such a SACK is lost, the packets after the run are acknowledged
// while the run is not, and the sender takes it for lost and sends it
// again. On a path that loses 3% each way that is about half the resends.
//
// So in the model mode each SACK carries the block of contiguous packets
// its run belongs to, from the first packet after the gap below it, and
// the three blocks reported most recently before it: one SACK that arrives
// tells what every lost one told. The ranges are what the plain SACKs said, joined,
// in the room for four ranges that every SACK has; a peer reads them as
// it reads any SACK. The blocks live until the in-order point passes them.
#include "recv/sack_blocks.h"

#include <algorithm>

#include "core/seqno.h"

namespace sorv {
namespace {

// Whether two ranges overlap or meet end to start.
bool touches(const SackRange &a, const SackRange &b) noexcept {
    return !(seqno_next(a.end) < b.start) && !(seqno_next(b.end) < a.start);
}

SackRange joined(const SackRange &a, const SackRange &b) noexcept {
    return SackRange{std::min(a.start, b.start), std::max(a.end, b.end)};
}

}  // namespace

size_t sack_blocks_report(AckState &acks, SackRange run, std::span<SackRange, kSackMaxRanges> out) noexcept {
    std::array<SackRange, kSackMaxRanges> others{};
    size_t kept = 0;
    const size_t count = std::min<size_t>(acks.sack_block_count, kSackMaxRanges);
    for (size_t i = 0; i < count; ++i) {
        const SackRange &b = acks.sack_blocks[i];
        if (!(acks.seq < b.end)) continue;  // the in-order point has passed it
        if (touches(b, run)) {
            run = joined(b, run);
        } else if (kept + 1 < kSackMaxRanges) {
            others[kept++] = b;
        }
    }
    acks.sack_blocks[0] = run;
    std::copy_n(others.begin(), kept, acks.sack_blocks.begin() + 1);
    acks.sack_block_count = uint32_t(kept + 1);
    // The wire lists them in ascending order: each range then marks lost
    // only the gap below it, which the ranges before it left.
    std::copy_n(acks.sack_blocks.begin(), kept + 1, out.begin());
    std::sort(out.begin(), out.begin() + ptrdiff_t(kept + 1),
              [](const SackRange &a, const SackRange &b) { return a.start < b.start; });
    return kept + 1;
}

}  // namespace sorv
