// The congestion and round-trip state of one channel, owned by src/control/:
// the round-trip estimator (srtt, rttvar, rto), the cubic window of the
// default mode (cwnd, w_max, epoch) and the path model of the loss-tolerant
// mode. A plain record embedded in the channel record; only the functions of
// src/control/ change it, always with the time they decide by passed in.
//
// Threads: written under the SessionLock only (the receive callback's
// acknowledgements, the sender thread's pass, appends). cwnd, rto and mode
// are also read without the lock (status queries, the sender thread's
// linger bound and wait), so they are Shared<> atomics.
#pragma once

#include <array>
#include <cstdint>

#include "core/shared_field.h"

namespace sorv {

// The sender's congestion mode; the values are the ones the export takes.
enum class CongestionMode : uint8_t {
    Design = 0,  // the cubic window, reduced by the retransmission pass
    Model = 1,   // paced at a model of the path's bottleneck rate and round trip
};

// What the model mode remembers of a packet's latest transmission: the
// delivery state then, from which its acknowledgement computes a delivery
// rate sample. Zero for a node never sent in model mode.
struct RateStamp {
    uint64_t sent_us = 0;        // monotonic time of the latest transmission; 0 = none
    uint64_t order = 0;          // transmissions in the mode before this one, plus one; 0 = none
    uint64_t delivered = 0;      // bytes delivered when it was sent
    uint64_t delivered_us = 0;   // monotonic time of that delivery count
    uint64_t first_sent_us = 0;  // send time of the packet whose delivery started the interval
    uint32_t generation = 0;     // PathModel::generation when stamped; another one is no stamp
    uint8_t app_limited = 0;     // sent while the application left the pipe unfilled
    uint8_t in_pipe = 0;         // its bytes count in PathModel::pipe_bytes
};

// Phases of the path model (the published BBR design).
enum class ModelPhase : uint8_t { Startup, Drain, ProbeBw, ProbeRtt };

inline constexpr uint32_t kBwFilterRounds = 10;

// The path model: bottleneck delivery rate (a max over ten round trips) and
// minimum round trip (over ten seconds), and what follows from them.
// Rates in bytes per second, sizes in bytes, times in monotonic us.
struct PathModel {
    uint32_t generation = 0;      // counts the times the mode was entered
    // Delivery accounting; delivered and transmissions only grow, across
    // every time the mode is entered.
    uint64_t delivered = 0;       // payload bytes acknowledged since the mode began
    uint64_t delivered_us = 0;    // when delivered last grew
    uint64_t first_sent_us = 0;   // send time of the packet most recently delivered
    uint64_t app_limited_until = 0;  // delivered mark; 0 = not application-limited
    uint64_t pipe_bytes = 0;      // bytes sent and neither acknowledged nor written off
    uint64_t transmissions = 0;   // since the mode began; orders the transmissions
    // Round trips, counted by delivery.
    uint64_t round_count = 0;
    uint64_t next_round_delivered = 0;
    bool round_start = false;
    // Filters.
    std::array<uint64_t, kBwFilterRounds> bw_by_round{};  // max sample of each of the last rounds
    uint64_t bw = 0;              // the filter's max, bytes/s; 0 = no sample yet
    uint32_t min_rtt_us = 0;      // 0 = no sample yet
    uint64_t min_rtt_stamp_us = 0;
    // Phase.
    ModelPhase phase = ModelPhase::Startup;
    uint8_t cycle_index = 0;      // ProbeBw gain cycle position
    uint64_t cycle_stamp_us = 0;
    uint64_t full_bw = 0;         // Startup: the rate that stopped growing
    uint8_t full_bw_rounds = 0;
    bool filled_pipe = false;
    uint64_t probe_rtt_done_us = 0;  // 0 = ProbeRtt's 200 ms not started
    uint64_t probe_rtt_round = 0;
    ModelPhase phase_before_probe_rtt = ModelPhase::Startup;
    uint64_t cwnd_before_probe_rtt_bytes = 0;  // the window ProbeRtt gives back
    // Losses seen in the current round, for ending a probe that overflows a queue.
    uint64_t round_lost = 0;        // packets
    uint64_t round_lost_bytes = 0;  // their datagram bytes
    uint64_t round_delivered_start = 0;
    // The share of the bytes sent that the path loses at random (rounds with
    // no queue standing, smoothed), 1/1000, at most 200.
    uint32_t random_loss_per_mille = 0;
    // The least round trip of the probe cycle under way and of the last
    // whole one (0 = none yet): a queue that even the cycle's drain left
    // standing is another flow's.
    uint32_t cycle_min_rtt_us = 0;
    uint32_t floor_rtt_us = 0;
    // Cycles left at the competing window (two products: a flow that fills
    // the buffer shares the bottleneck); 0 = cruising.
    uint8_t competing_cycles = 0;
    bool cycle_whole = false;     // the cycle under way began at its first phase
    // Outputs.
    uint64_t pacing_rate = 0;     // bytes/s
    uint64_t cwnd_bytes = 0;
    uint64_t next_send_us = 0;    // the pacer's next departure time
    // The acknowledgement being processed: the latest transmission among the
    // packets it delivered, whose stamp gives the rate sample.
    RateStamp ack_newest{};
    uint32_t ack_newest_len = 0;
    uint64_t ack_delivered_before = 0;
    uint64_t ack_ref_order = 0;   // the latest acknowledgement's newest transmission, for loss detection
    uint64_t next_walk_us = 0;    // the pass's next timeout walk
    // The tail probe: the latest transmission's time, and the transmissions
    // counted when the tail was last probed (none since: no second probe).
    uint64_t last_sent_us = 0;
    uint64_t probed_transmissions = 0;
};

struct CongestionState {
    // Round-trip estimator (both modes).
    uint32_t srtt = 0;            // smoothed round trip, us; 0 = no sample yet
    uint32_t rttvar = 0;          // round-trip variation, us
    Shared<uint32_t> rto;         // retransmission timeout, us (<= 8000000)
    // The cubic window (default mode); the model mode keeps cwnd at its own
    // window in packets, so the status shows it in both.
    Shared<uint16_t> cwnd;        // packets
    uint16_t w_max = 0;           // window at the latest reduction, packets
    uint64_t epoch_us = 0;        // monotonic time of the epoch's start
    Shared<uint8_t> mode;         // CongestionMode
    PathModel model;
};

inline bool model_mode(const CongestionState &cc) noexcept {
    return CongestionMode(cc.mode.load()) == CongestionMode::Model;
}

}  // namespace sorv
