// The congestion window: the cubic growth function W(t) = 0.4 (t - K)^3 +
// w_max, K = cbrt(w_max / 2), evaluated in fixed point and clamped.
//
// Units: K in tenths of a second (the cube root of w_max / 2 * 1000); the
// time since the epoch start in microseconds, then milliseconds (d) and
// whole seconds (a). The cube is built as ((a * d) / 1000 * d) / 1000, so
// the function is flat (W = w_max) while t is within 2 s of K, and it is
// truncated toward zero at every step. The window is then at most 6500, at
// most one more than the packets in the send list, and at least
// 10 / g_channels_created. No TCP-friendly region, no fast convergence: the
// retransmission pass decides epochs and w_max, this module evaluates.
//
// Times are the monotonic clock's microseconds, so a step of the date moves
// no epoch. Overflow budget: 64-bit throughout. The results equal the 32-bit
// steps wherever those do not wrap: the epoch younger than ~2147 s (the
// microsecond span) and |t - K| below ~129 s (the product b * d). Beyond
// that a 32-bit evaluation would wrap to an arbitrary, possibly tiny window
// on a long loss-free channel; here W keeps growing, and with the span held
// to at most kSpanMaxMs no product exceeds ~4e14. W at that span is many
// orders above the 6500 clamp, so holding the span changes no result.
#include "control/cubic_window.h"

#include <algorithm>


namespace sorv {
namespace {

inline constexpr int64_t kSpanMaxMs = 10000000;  // ~2.8 h
inline constexpr uint32_t kWindowMax = 6500;
inline constexpr uint16_t kWindowInitial = 1000;
inline constexpr uint32_t kFloorDividend = 10;
// The cubic constant C = 0.4 as a fraction, and beta's w_max / 2 in K, as
// the fixed-point steps compute them (w_max * 200 / 400, then * 1000).
inline constexpr int64_t kCubicCNum = 400, kCubicCDen = 1000;
inline constexpr uint32_t kKHalfNum = 200, kKHalfDen = 400, kKCubeScale = 1000;
inline constexpr int64_t kUsPerTenthSecond = 100000;
inline constexpr int64_t kUsPerMs = 1000, kMsPerSecond = 1000;

// K in tenths of a second for a window w_max.
uint32_t cubic_k(uint16_t w_max) noexcept {
    return icbrt(((uint32_t(w_max) * kKHalfNum) / kKHalfDen) * kKCubeScale);
}

}  // namespace

uint32_t icbrt(uint32_t x) noexcept {
    // One result bit per step, three bits of x per step, as in restoring
    // square root. y2 is y * y; b is ((y + 1)^3 - y^3) * 8^s for the doubled
    // y. Exact for every 32-bit x (checked exhaustively against a 64-bit
    // evaluation of the same steps and against y^3 <= x < (y + 1)^3).
    uint32_t y = 0;
    uint32_t y2 = 0;
    for (int s = 30; s >= 0; s -= 3) {
        y2 = 4 * y2;
        y = 2 * y;
        const uint32_t b = (3 * (y2 + y) + 1) << s;
        if (x >= b) {
            x = x - b;
            y2 = y2 + 2 * y + 1;
            y = y + 1;
        }
    }
    return y;
}

int64_t cubic_window(uint16_t w_max, int64_t since_epoch_us) noexcept {
    const int64_t t_us = since_epoch_us - int64_t(cubic_k(w_max)) * kUsPerTenthSecond;  // t - K
    const int64_t d = std::clamp<int64_t>(t_us / kUsPerMs, -kSpanMaxMs, kSpanMaxMs);
    const int64_t a = d / kMsPerSecond;
    const int64_t b = (a * d) / kMsPerSecond;
    const int64_t c = (b * d) / kMsPerSecond;
    const int64_t e = (c * kCubicCNum) / kCubicCDen;
    return e + w_max;
}

void cwnd_init(CongestionState &cc, uint64_t now_us) noexcept {
    cc.cwnd = kWindowInitial;
    cc.epoch_us = now_us;
    cc.w_max = kWindowInitial;
}

void cwnd_update(CongestionState &cc, uint32_t in_flight, uint64_t now_us, uint32_t channels_created) noexcept {
    if (now_us < cc.epoch_us) {  // not from the monotonic clock: a new epoch, same window
        cc.epoch_us = now_us;
        return;
    }
    const int64_t w = cubic_window(cc.w_max, int64_t(std::min<uint64_t>(now_us - cc.epoch_us, INT64_MAX)));
    const uint64_t ceiling = std::min<uint64_t>(uint64_t(in_flight) + 1, kWindowMax);
    // The floor shrinks as channels are created; at least one channel exists
    // whenever a window is updated, the guard only keeps the division sound.
    const uint32_t floor = kFloorDividend / std::max<uint32_t>(channels_created, 1);
    // A negative W counts as above every bound, as an unsigned comparison has it.
    if (w >= 0 && uint64_t(w) <= ceiling) {
        cc.cwnd = uint16_t(std::max<uint64_t>(uint64_t(w), floor));
    } else {
        cc.cwnd = uint16_t(ceiling);
    }
}

void cwnd_reduce(CongestionState &cc, uint16_t w_max, uint32_t in_flight, uint64_t now_us,
                 uint32_t channels_created) noexcept {
    cc.w_max = w_max;
    cc.epoch_us = now_us;
    cwnd_update(cc, in_flight, now_us, channels_created);
}

}  // namespace sorv
