// The path model of the loss-tolerant mode.
//
// Delivery-rate samples: each packet remembers, when it leaves, how much had
// been delivered and when; its acknowledgement divides what was delivered
// since by the longer of the send and the acknowledgement intervals. Samples
// of packets sent while the application left the pipe unfilled only count
// when they raise the estimate. The rate filter keeps the max sample of each
// of the last ten round trips, a round trip being the delivery of what was
// in flight when it began.
//
// Phases: Startup paces at 2.885 x the model, with a window of 2 x BDP (the
// pipe and a drop-tail buffer of one product, so that its last round does
// not overflow such a buffer), until the rate has not grown by a quarter for
// three round trips (rounds the writer left short aside), or for one that
// ended with a queue standing (a round trip a quarter above the minimum). Drain paces at 1 / 2.885 until the pipe
// holds one bandwidth-delay product, then ProbeBw cycles the pacing gain
// 5/4, 3/4, 1 x 6, one minimum round trip each, from a phase drawn from the
// clock, with a window of one BDP (1.25 in the probe up) plus three packets
// and 5 ms at the modelled rate (for acknowledgements that the peer's
// scheduling holds up), never below 64 packets of 1300 bytes: the standing
// queue stays within those 5 ms and the probe's quarter. A queue that
// another flow keeps standing through a whole cycle, drain and all, is
// added to the window (foreign_queue_us), so a loss-based flow that fills
// the buffer, or the other direction's data ahead of our acknowledgements,
// does not squeeze the rate down round by round. When that queue is long
// (10 ms, and a quarter of the minimum, at the least: a flow that fills the
// buffer is there), the window holds two products for three cycles, as a
// loss-based flow would otherwise take the buffer and most of the rate;
// then one cycle at the plain window measures the queue again, so the
// window comes back to one product once that flow has gone. So
// channels that share a bottleneck are held by their pacing, which the
// probes shift, and their shares converge. A probe up that loses more than
// 2% in its round while a queue stands ends early; loss with no queue is the
// path's own (radio, a noisy link) and does not slow it: its smoothed share
// is made up for, the pacer and the product running at the delivery rate
// over one less that share (carried_bw), so the lost share of the
// bottleneck is not left unused. When no sample has come within 1/64 of
// the minimum round trip for ten seconds, ProbeRtt holds the window
// at half the product (four packets at the least) for 200 ms and a round
// trip, so that the queue drains and the minimum is measured afresh; the
// rate filter keeps what it had meanwhile, and the window comes back as it was.
//
// Units: bytes, bytes per second, monotonic microseconds, gains in 1/1000.
// Overflow budget: bytes x 1000000 stays below 2^64 for any amount under
// 1.8e13 bytes delivered per sample interval; the rate x round trip product
// is computed as rate / 1000 x rtt / 1000, well inside 64 bits.
#include "control/path_model.h"

#include <algorithm>

#include "wire/packet_header.h"

namespace sorv {
namespace {

constexpr uint64_t kPacketBytes = kMaxDatagram;  // the largest datagram, 1300 bytes
constexpr uint64_t kInitialWindowBytes = 32 * kPacketBytes;
constexpr uint64_t kMinWindowBytes = 4 * kPacketBytes;
constexpr uint64_t kWindowFloorBytes = 64 * kPacketBytes;  // absorbs acknowledgement batching
constexpr uint64_t kQuantumBytes = 3 * kPacketBytes;
constexpr uint64_t kStartupGain = 2885;
constexpr uint64_t kStartupWindowGain = 2000;
constexpr uint64_t kDrainGain = 347;
constexpr uint64_t kProbeWindowGain = 1250;
constexpr uint64_t kUnity = 1000;
constexpr uint64_t kCycleGains[] = {1250, 750, 1000, 1000, 1000, 1000, 1000, 1000};
constexpr uint64_t kFullBwGrowth = 1250;
constexpr uint8_t kFullBwRounds = 3;
constexpr uint64_t kMinRttWindowUs = 10000000;
constexpr uint64_t kProbeRttUs = 200000;
constexpr uint32_t kMinRttConfirmShare = 64;     // a sample this close above the minimum confirms it
constexpr uint64_t kAssumedRttUs = 1000;         // before any sample
constexpr uint64_t kPacerBurstUs = 1000;         // credit an idle pacer may save up
constexpr uint64_t kLossPerThousand = 20;        // 2% of a round's delivery
constexpr uint64_t kUsPerSecond = 1000000;
constexpr uint64_t kMinPacingPacketsPerSecond = 100;
constexpr uint64_t kRandomLossMaxPerMille = 200;  // random loss the rate makes up for, at the most
constexpr uint64_t kRandomLossKeep = 4;          // the estimate moves 1/4 of the way each round
constexpr uint64_t kRoundLostMin = 2;            // losses a round needs beyond the share to count as lossy
// ProbeBw's phases are numbered 0 (probe up), 1 (drain) and 2..7 (cruise).
// Entering it picks one of the six phases from 2 on, from the clock's
// microseconds divided by a small prime, so that channels sharing a
// bottleneck do not probe in step.
constexpr uint8_t kCycleLength = 8;
constexpr uint8_t kCycleFirstDrawn = 2;
constexpr uint8_t kCycleDrawnPhases = 6;
constexpr uint64_t kCycleDrawDivisorUs = 7;
static_assert(sizeof kCycleGains / sizeof kCycleGains[0] == kCycleLength);
constexpr uint64_t kQueuedRttGain = 1250;        // a round trip this far above the minimum: a queue
constexpr uint64_t kJitterUs = 5000;             // acknowledgement delay the window absorbs
constexpr uint64_t kForeignQueueMaxUs = 10000;   // another flow's queue the window covers, at the least
// A foreign queue this long (and a quarter of the minimum at the least) is a
// flow that fills the buffer: the window competes with twice the product for
// three cycles, then one cycle at the cruising window measures it again.
constexpr uint64_t kCompetingQueueMinUs = 10000;
constexpr uint64_t kCompetingQueueShare = 4;     // of the minimum round trip
constexpr uint64_t kCompetingWindowGain = 2000;
constexpr uint8_t kCompetingCycles = 3;

uint64_t pacing_gain(const PathModel &m) noexcept {
    switch (m.phase) {
    case ModelPhase::Startup: return kStartupGain;
    case ModelPhase::Drain: return kDrainGain;
    case ModelPhase::ProbeBw: return kCycleGains[m.cycle_index % kCycleLength];
    case ModelPhase::ProbeRtt: return kUnity;
    }
    return kUnity;
}

// Start-up's window holds two products: the pipe and a buffer of one
// product in front of the bottleneck, no more; the probe up a quarter over
// one product, room for its gain; otherwise one product, so that a rate
// estimate a few percent high builds no standing queue at the bottleneck
// beyond what the jitter allowance (set_window) lets through.
uint64_t window_gain(const PathModel &m) noexcept {
    if (m.phase == ModelPhase::Startup) return kStartupWindowGain;
    if (m.phase == ModelPhase::ProbeBw && m.competing_cycles > 0) return kCompetingWindowGain;
    if (m.phase == ModelPhase::ProbeBw && kCycleGains[m.cycle_index % kCycleLength] > kUnity) return kProbeWindowGain;
    return kUnity;
}

uint64_t rtt_or_assumed(const PathModel &m) noexcept { return m.min_rtt_us ? m.min_rtt_us : kAssumedRttUs; }

// The rate at which the path takes our bytes, bytes/s: the delivery rate
// and what it loses at random on top. Pacing at the delivery rate alone
// would leave the random loss's share of the bottleneck unused, and as the
// next samples only see what that rate delivers, give up that share again
// round after round.
uint64_t carried_bw(const PathModel &m) noexcept {
    return m.bw / (kUnity - m.random_loss_per_mille) * kUnity;
}

// The bandwidth-delay product, bytes.
uint64_t bdp_bytes(const PathModel &m) noexcept {
    if (m.bw == 0) return kInitialWindowBytes;
    return std::max<uint64_t>((carried_bw(m) / 1000) * rtt_or_assumed(m) / 1000, kPacketBytes);
}

void set_pacing_rate(PathModel &m) noexcept {
    const uint64_t bw = m.bw ? carried_bw(m) : kInitialWindowBytes * kUsPerSecond / kAssumedRttUs;
    const uint64_t rate = bw / kUnity * pacing_gain(m);
    // Startup never paces below what it has already reached.
    if (m.phase == ModelPhase::Startup && rate < m.pacing_rate) return;
    m.pacing_rate = std::max<uint64_t>(rate, kPacketBytes * kMinPacingPacketsPerSecond);
}

// What the modelled rate carries in kJitterUs: room for acknowledgements
// held up by the peer's scheduling, which no multiple of a short round
// trip covers.
uint64_t jitter_bytes(const PathModel &m) noexcept { return m.bw / 1000 * kJitterUs / 1000; }

// ProbeRtt's window: half the product, which the bottleneck drains a queue
// below within a round trip, at the cost of half the rate for the probe's
// 200 ms (four packets would cost all of it).
uint64_t probe_rtt_window_bytes(const PathModel &m) noexcept {
    return std::max(bdp_bytes(m) / 2, kMinWindowBytes);
}

// The part of the last whole cycle's least round trip that neither the
// minimum nor the queue our own window allows (5 ms and three packets at
// the rate) explains: a queue that other traffic keeps standing (a
// loss-based flow filling the bottleneck's buffer, the other direction's
// data ahead of our acknowledgements). The cycle's drain takes a quarter
// of the minimum off our own queue, so this cannot grow by itself. At most
// the larger of the minimum and kForeignQueueMaxUs.
uint64_t foreign_queue_us(const PathModel &m) noexcept {
    if (m.floor_rtt_us == 0 || m.min_rtt_us == 0 || m.bw == 0) return 0;
    const uint64_t explained = m.min_rtt_us + kJitterUs + kQuantumBytes * kUsPerSecond / m.bw;
    if (m.floor_rtt_us <= explained) return 0;
    return std::min<uint64_t>(m.floor_rtt_us - explained, std::max<uint64_t>(m.min_rtt_us, kForeignQueueMaxUs));
}

// What the modelled rate carries through that queue.
uint64_t foreign_queue_bytes(const PathModel &m) noexcept { return m.bw / 1000 * foreign_queue_us(m) / 1000; }

// A whole cycle is over. Cruising, its least round trip is the floor, and a
// foreign queue long enough starts the competing cycles. Those keep the
// floor and measure nothing (our own window of two products may keep a
// queue standing); after the last one the floor is unknown again, so the
// cruising cycle that follows measures with the plain window.
// The part of a cycle that ProbeBw began with (after start-up, drain or the
// minimum-round-trip probe) sets the floor but starts no competing: what
// stood then may be our own start-up's queue, or another channel's.
void end_cycle(PathModel &m) noexcept {
    if (m.competing_cycles > 0) {
        m.competing_cycles -= 1;
        if (m.competing_cycles == 0) m.floor_rtt_us = 0;
    } else {
        m.floor_rtt_us = m.cycle_min_rtt_us;
        const uint64_t fills = std::max(kCompetingQueueMinUs, uint64_t(m.min_rtt_us) / kCompetingQueueShare);
        if (m.cycle_whole && foreign_queue_us(m) >= fills) m.competing_cycles = kCompetingCycles;
    }
    m.cycle_min_rtt_us = 0;
    m.cycle_whole = true;
}

void set_window(PathModel &m, uint64_t acked_bytes) noexcept {
    if (m.phase == ModelPhase::ProbeRtt) {
        m.cwnd_bytes = probe_rtt_window_bytes(m);
        return;
    }
    const uint64_t target = std::max(bdp_bytes(m) * window_gain(m) / kUnity + jitter_bytes(m) +
                                         foreign_queue_bytes(m) + kQuantumBytes,
                                     kWindowFloorBytes);
    if (m.filled_pipe) m.cwnd_bytes = std::min(m.cwnd_bytes + acked_bytes, target);
    else if (m.cwnd_bytes < target || m.delivered < kInitialWindowBytes) m.cwnd_bytes += acked_bytes;
    m.cwnd_bytes = std::max(m.cwnd_bytes, kMinWindowBytes);
}

// The ack's newest packet gives a delivery rate, bytes/s; 0 = no valid sample.
uint64_t rate_sample(const PathModel &m) noexcept {
    const RateStamp &p = m.ack_newest;
    if (p.sent_us == 0 || p.delivered_us == 0) return 0;
    const uint64_t delivered = m.delivered - p.delivered;
    const uint64_t send_elapsed = p.sent_us - std::min(p.first_sent_us, p.sent_us);
    const uint64_t ack_elapsed = m.delivered_us - std::min(p.delivered_us, m.delivered_us);
    const uint64_t interval = std::max(send_elapsed, ack_elapsed);
    // An interval shorter than the round trip is a compressed burst of acks.
    if (interval == 0 || (m.min_rtt_us && interval < m.min_rtt_us)) return 0;
    return delivered * kUsPerSecond / interval;
}

void filter_bw(PathModel &m, uint64_t sample, bool app_limited) noexcept {
    if (sample == 0 || (app_limited && sample < m.bw)) return;
    uint64_t &slot = m.bw_by_round[m.round_count % kBwFilterRounds];
    slot = std::max(slot, sample);
    m.bw = *std::max_element(m.bw_by_round.begin(), m.bw_by_round.end());
}

// Round trips are counted by delivery; a new one starts once everything in
// flight at the start of the last one has been delivered.
void advance_round(PathModel &m) noexcept {
    m.round_start = false;
    if (m.ack_newest.delivered < m.next_round_delivered) return;
    m.next_round_delivered = m.delivered;
    m.round_count += 1;
    m.round_start = true;
    // The minimum round trip's probe holds the window at half the product:
    // its rounds (twenty of them on a 10 ms path) say nothing of the path's
    // rate, and must not push the rate out of the filter.
    if (m.phase != ModelPhase::ProbeRtt) m.bw_by_round[m.round_count % kBwFilterRounds] = 0;
}

// The round trip stands a quarter above its minimum: a queue has built.
bool queued(const PathModel &m, uint32_t rtt_us) noexcept {
    return m.min_rtt_us && uint64_t(rtt_us) * kUnity > uint64_t(m.min_rtt_us) * kQueuedRttGain;
}

// A round that lost more than 2% while a queue stood: a queue that
// overflowed. Loss without a queue is the path's own and says nothing
// about the rate.
bool round_lossy(const PathModel &m, uint32_t rtt_us) noexcept {
    const uint64_t delivered = m.delivered - m.round_delivered_start;
    const uint64_t lost_bytes = m.round_lost_bytes;
    const bool lost = lost_bytes * kUnity > kLossPerThousand * (delivered + lost_bytes) && m.round_lost > kRoundLostMin;
    return lost && queued(m, rtt_us);
}

void enter_probe_bw(PathModel &m, uint64_t now_us) noexcept {
    m.phase = ModelPhase::ProbeBw;
    // A phase of the cycle other than the two probes, drawn from the clock.
    m.cycle_index = uint8_t(kCycleFirstDrawn + (now_us / kCycleDrawDivisorUs) % kCycleDrawnPhases);
    m.cycle_stamp_us = now_us;
    m.cycle_whole = false;
}

// Start-up ends after three rounds in which the rate grew by less than a
// quarter, or after one such round that ended with a queue standing: the
// bottleneck is full, and two more rounds at start-up's gain would overflow
// its buffer. A round the application left short says nothing of the path
// (a writer that paces its backlog by what was acknowledged holds the first
// rounds of a long, fast path back): it counts only when a queue stood at
// its end, as a pipe that is full.
void check_full_pipe(PathModel &m, bool app_limited, bool queue_standing) noexcept {
    if (m.filled_pipe || !m.round_start) return;
    if (m.bw * kUnity >= m.full_bw * kFullBwGrowth) {
        m.full_bw = m.bw;
        m.full_bw_rounds = 0;
        return;
    }
    if (app_limited && !queue_standing) return;
    m.full_bw_rounds += 1;
    m.filled_pipe = m.full_bw_rounds >= kFullBwRounds || queue_standing;
}

void check_drain(PathModel &m, uint64_t now_us) noexcept {
    if (m.phase == ModelPhase::Startup && m.filled_pipe) m.phase = ModelPhase::Drain;
    if (m.phase == ModelPhase::Drain && m.pipe_bytes <= bdp_bytes(m)) enter_probe_bw(m, now_us);
}

void advance_cycle(PathModel &m, uint64_t now_us, bool lossy) noexcept {
    if (m.phase != ModelPhase::ProbeBw) return;
    const uint64_t gain = kCycleGains[m.cycle_index % kCycleLength];
    bool next = now_us > m.cycle_stamp_us + rtt_or_assumed(m);
    if (gain > kUnity) next = (next && m.pipe_bytes >= bdp_bytes(m) * gain / kUnity) || lossy;
    if (gain < kUnity) next = next || m.pipe_bytes <= bdp_bytes(m);
    if (!next) return;
    m.cycle_index = uint8_t((m.cycle_index + 1) % kCycleLength);
    m.cycle_stamp_us = now_us;
    if (m.cycle_index == 0) end_cycle(m);
}

void note_cycle_rtt(PathModel &m, uint32_t rtt_us) noexcept {
    if (m.phase != ModelPhase::ProbeBw || rtt_us == 0) return;
    if (m.cycle_min_rtt_us == 0 || rtt_us < m.cycle_min_rtt_us) m.cycle_min_rtt_us = rtt_us;
}

// No sample has confirmed the minimum for ten seconds. The callers' clocks
// are read at different moments (an acknowledgement's, a round's start), so
// a time before the stamp is no expiry, not a wrapped one.
bool min_rtt_expired(const PathModel &m, uint64_t now_us) noexcept {
    return now_us > m.min_rtt_stamp_us + kMinRttWindowUs;
}

bool min_rtt_due(const PathModel &m, uint64_t now_us) noexcept { return m.min_rtt_us && min_rtt_expired(m, now_us); }

// Takes a sample. Returns whether the minimum is ten seconds old and the
// probe must measure it afresh. A sample that finds it so takes its place,
// but a queue may stand in that sample, so the probe still runs. A sample
// within 1/64 above the minimum has no queue in it and confirms the
// minimum: on a path whose queue the probe cycle's drain empties, the probe
// is not needed.
bool update_min_rtt(PathModel &m, uint32_t rtt_us, uint64_t now_us) noexcept {
    const bool due = min_rtt_due(m, now_us);
    if (rtt_us == 0) return due;
    const bool lower = m.min_rtt_us == 0 || rtt_us <= m.min_rtt_us;
    if (lower || rtt_us - m.min_rtt_us <= m.min_rtt_us / kMinRttConfirmShare) {
        if (lower) m.min_rtt_us = rtt_us;
        m.min_rtt_stamp_us = now_us;
        return false;
    }
    if (due) {
        m.min_rtt_us = rtt_us;
        m.min_rtt_stamp_us = now_us;
    }
    return due;
}

void check_probe_rtt(PathModel &m, bool due, uint64_t now_us) noexcept {
    if (m.phase != ModelPhase::ProbeRtt && due) {
        m.phase_before_probe_rtt = m.filled_pipe ? ModelPhase::ProbeBw : ModelPhase::Startup;
        m.cwnd_before_probe_rtt_bytes = m.cwnd_bytes;
        m.phase = ModelPhase::ProbeRtt;
        m.probe_rtt_done_us = 0;
    }
    if (m.phase != ModelPhase::ProbeRtt) return;
    if (m.probe_rtt_done_us == 0 && m.pipe_bytes <= probe_rtt_window_bytes(m)) {
        m.probe_rtt_done_us = now_us + kProbeRttUs;
        m.probe_rtt_round = m.round_count;
        return;
    }
    if (m.probe_rtt_done_us == 0 || now_us < m.probe_rtt_done_us || m.round_count <= m.probe_rtt_round) return;
    m.min_rtt_stamp_us = now_us;
    // The window the probe found: growing it again from the initial one
    // would cost a round trip for each doubling (eight at 1 Gbit/s and
    // 50 ms); the pacer spreads what it lets go.
    m.cwnd_bytes = std::max({m.cwnd_bytes, m.cwnd_before_probe_rtt_bytes, kInitialWindowBytes});
    if (m.phase_before_probe_rtt == ModelPhase::ProbeBw) enter_probe_bw(m, now_us);
    else m.phase = ModelPhase::Startup;
}

// A round is over: its share of bytes found lost, if no queue stood at its
// end (a queue's loss may be our own overflow, which must not raise the
// rate), moves the random-loss estimate a quarter of the way.
void update_random_loss(PathModel &m, uint32_t rtt_us) noexcept {
    if (!m.round_start || queued(m, rtt_us)) return;
    const uint64_t sent = m.delivered - m.round_delivered_start + m.round_lost_bytes;
    if (sent == 0) return;
    const uint64_t share = std::min(m.round_lost_bytes * kUnity / sent, kRandomLossMaxPerMille);
    // Rounded towards the share, so that it reaches a steady one and zero.
    const uint64_t kept = m.random_loss_per_mille * (kRandomLossKeep - 1);
    const uint64_t up = share > m.random_loss_per_mille ? kRandomLossKeep - 1 : 0;
    m.random_loss_per_mille = uint32_t((kept + share + up) / kRandomLossKeep);
}

void end_round_losses(PathModel &m) noexcept {
    if (!m.round_start) return;
    m.round_lost = 0;
    m.round_lost_bytes = 0;
    m.round_delivered_start = m.delivered;
}

}  // namespace

void model_start(PathModel &m, uint64_t now_us) noexcept {
    const PathModel old = m;
    m = PathModel{};
    m.generation = old.generation + 1;
    m.delivered = m.ack_delivered_before = old.delivered;
    m.transmissions = old.transmissions;
    m.delivered_us = now_us;
    m.first_sent_us = now_us;
    m.cwnd_bytes = kInitialWindowBytes;
    m.next_send_us = now_us > kPacerBurstUs ? now_us - kPacerBurstUs : 0;  // a burst's credit to start with
    set_pacing_rate(m);
}

void model_on_sent(PathModel &m, RateStamp &r, uint32_t bytes, uint64_t now_us) noexcept {
    if (m.pipe_bytes == 0) {  // a fresh start of the pipe: intervals begin now
        m.first_sent_us = now_us;
        m.delivered_us = now_us;
    }
    if (r.generation != m.generation) r = RateStamp{};  // stamped in an earlier stay in the mode
    r.generation = m.generation;
    r.sent_us = now_us;
    r.order = ++m.transmissions;
    m.last_sent_us = now_us;
    r.delivered = m.delivered;
    r.delivered_us = m.delivered_us;
    r.first_sent_us = m.first_sent_us;
    r.app_limited = m.app_limited_until != 0;
    if (!r.in_pipe) {
        r.in_pipe = 1;
        m.pipe_bytes += bytes;
    }
    const uint64_t start = std::max(m.next_send_us, now_us > kPacerBurstUs ? now_us - kPacerBurstUs : 0);
    m.next_send_us = start + uint64_t(bytes) * kUsPerSecond / std::max<uint64_t>(m.pacing_rate, 1);
}

void model_on_delivered(PathModel &m, const RateStamp &r, uint32_t bytes, uint64_t now_us) noexcept {
    if (r.generation != m.generation) return;  // sent before the mode began: no stamp
    if (r.in_pipe) m.pipe_bytes -= std::min<uint64_t>(bytes, m.pipe_bytes);
    m.delivered += bytes;
    m.delivered_us = now_us;
    if (r.order > m.ack_newest.order) {
        m.ack_newest = r;
        m.first_sent_us = r.sent_us;
    }
}

void model_on_ack(PathModel &m, uint32_t rtt_us, uint64_t now_us) noexcept {
    const uint64_t acked = m.delivered - m.ack_delivered_before;
    if (m.app_limited_until && m.delivered > m.app_limited_until) m.app_limited_until = 0;
    advance_round(m);
    filter_bw(m, rate_sample(m), m.ack_newest.app_limited || m.phase == ModelPhase::ProbeRtt);
    const bool min_rtt_was_due = update_min_rtt(m, rtt_us, now_us);
    note_cycle_rtt(m, rtt_us);
    const bool lossy = round_lossy(m, rtt_us);
    check_full_pipe(m, m.ack_newest.app_limited, queued(m, rtt_us));
    check_drain(m, now_us);
    advance_cycle(m, now_us, lossy);
    check_probe_rtt(m, min_rtt_was_due, now_us);
    update_random_loss(m, rtt_us);
    end_round_losses(m);
    set_pacing_rate(m);
    set_window(m, acked);
    m.ack_ref_order = m.ack_newest.order;
    m.ack_newest = RateStamp{};
    m.ack_delivered_before = m.delivered;
}

void model_on_loss(PathModel &m, RateStamp &r, uint32_t bytes) noexcept {
    m.round_lost += 1;
    m.round_lost_bytes += bytes;
    if (!r.in_pipe || r.generation != m.generation) return;
    r.in_pipe = 0;
    m.pipe_bytes -= std::min<uint64_t>(bytes, m.pipe_bytes);
}

void model_tick(PathModel &m, uint64_t now_us) noexcept {
    check_probe_rtt(m, min_rtt_due(m, now_us), now_us);
    advance_cycle(m, now_us, false);
    set_pacing_rate(m);
}

void model_app_limited(PathModel &m) noexcept {
    if (m.pipe_bytes < m.cwnd_bytes) m.app_limited_until = std::max<uint64_t>(m.delivered + m.pipe_bytes, 1);
}

bool model_window_open(const PathModel &m, uint32_t bytes) noexcept {
    return m.pipe_bytes == 0 || m.pipe_bytes + bytes <= m.cwnd_bytes;
}

bool model_pacer_open(const PathModel &m, uint64_t now_us) noexcept { return m.next_send_us <= now_us; }

uint64_t model_writer_wait_bytes(const PathModel &m, uint64_t floor_bytes) noexcept {
    if (m.bw == 0 || m.min_rtt_us == 0) return floor_bytes;
    return std::max(floor_bytes, 2 * std::max(bdp_bytes(m), m.cwnd_bytes));
}

uint64_t model_tail_probe_at_us(const PathModel &m, uint32_t srtt_us) noexcept {
    if (m.pipe_bytes == 0 || m.transmissions == m.probed_transmissions) return 0;
    const uint64_t rtt = std::max<uint64_t>(srtt_us, rtt_or_assumed(m));
    return m.last_sent_us + rtt + rtt / 4 + kJitterUs;
}

void model_on_tail_probe(PathModel &m) noexcept { m.probed_transmissions = m.transmissions; }

uint16_t model_window_packets(const PathModel &m, uint32_t packet_bytes) noexcept {
    return uint16_t(std::min<uint64_t>(m.cwnd_bytes / std::max<uint32_t>(packet_bytes, 1), 65535));
}

}  // namespace sorv
