// The loss-tolerant mode's model of the path (the published BBR design):
// the bottleneck delivery rate as the max of delivery-rate samples over ten
// round trips, the minimum round trip over ten seconds, and from them the
// pacing rate and a window of a small multiple of their product. Random loss
// does not shrink the model; only a measured rate does, and the share that
// random loss takes is made up for. Pure functions of the state and the
// monotonic time passed in.
#pragma once

#include <cstdint>

#include "control/congestion_state.h"

namespace sorv {

// Starts the model afresh (the mode was just selected).
void model_start(PathModel &m, uint64_t now_us) noexcept;

// A packet of `bytes` left at now: stamps its delivery state, counts it in
// the pipe (once) and moves the pacer on.
void model_on_sent(PathModel &m, RateStamp &r, uint32_t bytes, uint64_t now_us) noexcept;
// A packet of `bytes` was acknowledged (inside one acknowledgement).
void model_on_delivered(PathModel &m, const RateStamp &r, uint32_t bytes, uint64_t now_us) noexcept;
// The acknowledgement's end: the rate sample, the round trip (rtt_us; 0 =
// no sample) and the phase and outputs that follow.
void model_on_ack(PathModel &m, uint32_t rtt_us, uint64_t now_us) noexcept;
// A packet was found lost: its bytes leave the pipe until it is sent again.
void model_on_loss(PathModel &m, RateStamp &r, uint32_t bytes) noexcept;
// Time-driven phase changes (the pass).
void model_tick(PathModel &m, uint64_t now_us) noexcept;
// Nothing waits to be sent while the window has room.
void model_app_limited(PathModel &m) noexcept;

// May a packet of `bytes` leave now (window and pacer)?
bool model_window_open(const PathModel &m, uint32_t bytes) noexcept;
bool model_pacer_open(const PathModel &m, uint64_t now_us) noexcept;

// Unacknowledged bytes above which a writer waits in this mode: twice the
// modelled bandwidth-delay product or twice the window, whichever is more,
// never less than `floor_bytes` (the design's threshold), so a long, fast
// path is not held to one threshold per round trip, and a window that
// start-up doubles or that competes with two products always has a
// window's worth queued behind the flight.
uint64_t model_writer_wait_bytes(const PathModel &m, uint64_t floor_bytes) noexcept;

// When the tail of the flight is to be probed (0 = not at all): bytes are in
// the pipe, nothing has left for the longer of the smoothed (srtt_us) and
// the least round trip, a quarter of the least more and 5 ms, and nothing
// was probed since the latest transmission. Losses among the last packets
// of a flight have no later packet whose acknowledgement finds them; a
// probe's acknowledgement does, well before the retransmission timeout.
uint64_t model_tail_probe_at_us(const PathModel &m, uint32_t srtt_us) noexcept;
// The probe (a transmission) has left.
void model_on_tail_probe(PathModel &m) noexcept;

// The window in packets of `packet_bytes`, for the status (at most 65535).
uint16_t model_window_packets(const PathModel &m, uint32_t packet_bytes) noexcept;

}  // namespace sorv
