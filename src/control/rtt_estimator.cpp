// Round-trip estimation: the retransmission timeout from per-packet samples.
//
// Smoothing as RFC 6298 (srtt gain 1/8, rttvar gain 1/4, rto = srtt +
// max(4 * rttvar, 100 ms), at most 8 s), in integer microseconds, each step
// truncating. There is no doubling on timeout and no sample skipping for
// retransmitted packets: a node's sent time is its latest transmission.
//
// Overflow budget: computed in 64 bits, so nothing wraps. The results equal
// the classic 32-bit arithmetic wherever that does not overflow, that is
// while 7 * srtt + sample stays below 2^32 / 125 (srtt up to ~4.3 s) and
// |srtt - sample| + 3 * rttvar below 2^32 / 250 (~17 s); beyond, a 32-bit
// product would wrap into a small, wrong timeout. Every stored value fits
// its 32-bit field: the gains only average values that fit, a sample is
// saturated at 2^32 - 1 us (~71 min), and rto is clamped.
#include "control/rtt_estimator.h"

#include <algorithm>


namespace sorv {
namespace {

inline constexpr uint64_t kRttvarFloorUs = 100000;
inline constexpr uint64_t kRtoMaxUs = 8000000;
inline constexpr uint64_t kSampleMaxUs = UINT32_MAX;
// The gains 1/8 and 1/4 as the fixed-point steps apply them, in 1/1000.
inline constexpr uint64_t kSrttGainPerMille = 125, kRttvarGainPerMille = 250, kPerMille = 1000;
inline constexpr uint64_t kSrttKeep = 7, kRttvarKeep = 3, kRttvarRtoFactor = 4;

uint32_t rto_from(uint64_t srtt_us, uint64_t rttvar_us) noexcept {
    return uint32_t(std::min(srtt_us + std::max(kRttvarRtoFactor * rttvar_us, kRttvarFloorUs), kRtoMaxUs));
}

}  // namespace

void rtt_sample(CongestionState &cc, uint64_t sent_us, uint64_t now_us) noexcept {
    // A node never transmitted has no send time to measure from.
    if (sent_us == 0) return;
    if (now_us < sent_us) return;  // not from the monotonic clock: no sample
    const uint64_t sample = std::min<uint64_t>(now_us - sent_us, kSampleMaxUs);

    if (cc.srtt == 0) {  // first sample (or every earlier one was 0)
        cc.srtt = uint32_t(sample);
        cc.rttvar = uint32_t(sample / 2);
        cc.rto = rto_from(cc.srtt, cc.rttvar);
        return;
    }
    const uint64_t old_srtt = cc.srtt;
    const uint64_t old_rttvar = cc.rttvar;
    const uint64_t deviation = old_srtt > sample ? old_srtt - sample : sample - old_srtt;
    cc.rttvar = uint32_t(((deviation + kRttvarKeep * old_rttvar) * kRttvarGainPerMille) / kPerMille);
    cc.srtt = uint32_t(((kSrttKeep * old_srtt + sample) * kSrttGainPerMille) / kPerMille);
    cc.rto = rto_from(cc.srtt, cc.rttvar);
}

}  // namespace sorv
