// The path model as pure functions: a scripted path with a bottleneck (a
// flight of packets a round, each acknowledged when the bottleneck has
// passed it, one base round trip at the least) fed to the model's calls
// with the time passed in, and the phases, gains, windows and pacer it
// arrives at.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "control/path_model.h"

namespace {

using sorv::ModelPhase;
using sorv::PathModel;
using sorv::RateStamp;

constexpr uint32_t kBytes = 1000;
constexpr uint64_t kT0us = 5000000;
constexpr uint64_t kBaseRttUs = 20000;
constexpr uint64_t kRateBps = 2000000;  // bottleneck: 40 packets per base round trip
constexpr uint32_t kBdpPackets = 40;
constexpr uint64_t kUnity = 1000;
constexpr uint64_t kMinPacingBps = 1300 * 100;

// Packet i of a round leaves as packet i of the round before is
// acknowledged. A flight above the bottleneck's product queues: the round
// trip grows and the delivery rate stays the bottleneck's.
struct ScriptedPath {
    PathModel m;
    uint64_t now_us = kT0us;
    std::vector<RateStamp> in_flight;
    std::vector<uint8_t> cycle;  // ProbeBw's phases, each as it began

    ScriptedPath() { sorv::model_start(m, now_us); }

    // The round trip of a round: the base one, or the queue's.
    static uint64_t rtt_us(uint32_t flight, uint64_t rate_bps) {
        return std::max<uint64_t>(kBaseRttUs, uint64_t(flight) * kBytes * 1000000 / rate_bps);
    }
    // lose_every: every that many of the last round's packets is found
    // lost instead of acknowledged (0: none).
    void round(uint32_t flight, uint64_t rate_bps = kRateBps, uint64_t base_rtt_us = kBaseRttUs,
               uint32_t lose_every = 0) {
        const uint64_t rtt = std::max(rtt_us(flight, rate_bps), base_rtt_us);
        const uint64_t gap_us = rtt / flight;
        std::vector<RateStamp> next(flight);
        for (uint32_t i = 0; i < flight; ++i) {
            if (i < in_flight.size()) settle(in_flight[i], rtt, lose_every && i % lose_every == 0);
            sorv::model_on_sent(m, next[i], kBytes, now_us);
            now_us += gap_us;
        }
        for (size_t i = flight; i < in_flight.size(); ++i)
            settle(in_flight[i], rtt, lose_every && i % lose_every == 0);
        in_flight = next;
    }
    // A round in which the sender fills the window, at a bottleneck of
    // rate_bps where other traffic keeps the round trip at queued_rtt_us at
    // the least: the round trip is that, or the window's own at the rate,
    // whichever is longer; the delivery rate is the window over it.
    void window_round(uint64_t rate_bps, uint64_t queued_rtt_us) {
        const uint32_t flight = uint32_t(m.cwnd_bytes / kBytes);
        const uint64_t rtt = std::max(queued_rtt_us, uint64_t(flight) * kBytes * 1000000 / rate_bps);
        round(flight, uint64_t(flight) * kBytes * 1000000 / rtt, queued_rtt_us);
    }
    void settle(RateStamp &r, uint64_t rtt, bool lost) {
        if (lost) sorv::model_on_loss(m, r, kBytes);
        else acknowledge(r, rtt);
    }
    void acknowledge(RateStamp &r, uint64_t rtt) {
        sorv::model_on_delivered(m, r, kBytes, now_us);
        sorv::model_on_ack(m, uint32_t(rtt), now_us);
        if (m.phase == ModelPhase::ProbeBw && (cycle.empty() || cycle.back() != m.cycle_index))
            cycle.push_back(m.cycle_index);
    }
    uint64_t bdp_bytes() const { return m.bw / 1000 * m.min_rtt_us / 1000; }
};

// Start-up from ten packets, doubling to twice the product, until it ends.
ScriptedPath after_startup() {
    ScriptedPath p;
    uint32_t flight = 10;
    for (int k = 0; k < 20 && p.m.phase == ModelPhase::Startup; ++k) {
        p.round(flight);
        flight = std::min(2 * flight, 2 * kBdpPackets);
    }
    return p;
}

// On to ProbeBw at the bottleneck's product.
ScriptedPath probing() {
    ScriptedPath p = after_startup();
    for (int k = 0; k < 5 && p.m.phase != ModelPhase::ProbeBw; ++k) p.round(kBdpPackets);
    return p;
}

// The same on a faster path, whose window is above the floor: 400
// packets a base round trip.
constexpr uint64_t kFastBps = 20000000;
constexpr uint32_t kFastBdpPackets = 400;
ScriptedPath probing_at(uint64_t rate_bps, uint32_t bdp_packets) {
    ScriptedPath p;
    uint32_t flight = 10;
    for (int k = 0; k < 30 && p.m.phase == ModelPhase::Startup; ++k) {
        p.round(flight, rate_bps);
        flight = std::min(2 * flight, 2 * bdp_packets);
    }
    for (int k = 0; k < 10 && p.m.phase != ModelPhase::ProbeBw; ++k) p.round(bdp_packets, rate_bps);
    return p;
}

TEST(PathModel, StartupEndsAfterThreeRoundsWithoutAQuarterOfGrowth) {
    // The bottleneck's rate from round to round: doubling, then flat, or
    // growing by a fifth, which is not enough to go on.
    struct Row {
        const char *name;
        std::vector<uint64_t> rates_bps;
    } const rows[] = {
        {"doubling, then flat", {250000, 500000, 1000000, 2000000, 2000000, 2000000, 2000000, 2000000, 2000000}},
        {"doubling, then 5% a round", {250000, 500000, 1000000, 2000000, 2100000, 2205000, 2315250, 2431012, 2552563}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        ScriptedPath p;
        uint64_t full_bw = 0;
        int rounds_flat = 0;
        for (uint64_t rate : row.rates_bps) {
            ASSERT_EQ(p.m.phase, ModelPhase::Startup);
            p.round(2 * uint32_t(rate * kBaseRttUs / 1000000 / kBytes), rate);
            rounds_flat = p.m.full_bw == full_bw ? rounds_flat + 1 : 0;
            full_bw = p.m.full_bw;
            if (p.m.filled_pipe) break;
        }
        EXPECT_TRUE(p.m.filled_pipe);
        EXPECT_EQ(rounds_flat, 3);
        EXPECT_NE(p.m.phase, ModelPhase::Startup);
    }
}

TEST(PathModel, StartupGoesOnThroughRoundsTheApplicationLeavesShort) {
    // Doubling to a quarter of the product, then four rounds in which the
    // writer holds the flight there (as one that paces its backlog by what
    // was acknowledged does early on): they say nothing of the path, so
    // start-up goes on and doubles to the bottleneck once the writer lets
    // it. With a queue standing at the end of such a round the pipe is full
    // whatever the writer does: start-up ends.
    struct Row {
        const char *name;
        uint64_t held_rtt_us;
        bool ends_while_held;
    } const rows[] = {
        {"held, no queue", kBaseRttUs, false},
        {"held, a queue standing", kBaseRttUs * 3 / 2, true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        ScriptedPath p;
        for (uint32_t flight = 5; flight <= kBdpPackets / 4; flight *= 2) p.round(flight);
        ASSERT_EQ(p.m.phase, ModelPhase::Startup);
        for (int k = 0; k < 4 && p.m.phase == ModelPhase::Startup; ++k) {
            sorv::model_app_limited(p.m);
            p.round(kBdpPackets / 4, kRateBps, row.held_rtt_us);
        }
        EXPECT_EQ(p.m.filled_pipe, row.ends_while_held);
        if (row.ends_while_held) continue;
        EXPECT_EQ(p.m.phase, ModelPhase::Startup);
        uint32_t flight = kBdpPackets / 2;
        for (int k = 0; k < 10 && p.m.phase == ModelPhase::Startup; ++k) {
            p.round(flight);
            flight = std::min(2 * flight, 2 * kBdpPackets);
        }
        EXPECT_TRUE(p.m.filled_pipe);
        EXPECT_GE(p.m.full_bw, kRateBps * 9 / 10);
    }
}

TEST(PathModel, WriterWaitsAboveTwiceTheLargerOfTheProductAndTheWindow) {
    // Twice the modelled product, or twice the window when that is more
    // (start-up's two products, the competing window), never below the
    // design's threshold; nothing measured yet: the design's threshold.
    constexpr uint64_t kFloor = 1 << 20;
    struct Row {
        const char *name;
        uint64_t bw_bps;
        uint32_t min_rtt_us;
        uint64_t cwnd_bytes;
        uint64_t wait_bytes;
    } const rows[] = {
        {"nothing measured yet", 0, 0, 32 * 1300, kFloor},
        {"a short path", 12500000, 10000, 150000, kFloor},
        {"the product above the window", 12500000, 200000, 2000000, 5000000},
        {"the window above the product", 125000000, 50000, 12500000, 25000000},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        PathModel m;
        sorv::model_start(m, kT0us);
        m.bw = row.bw_bps;
        m.min_rtt_us = row.min_rtt_us;
        m.cwnd_bytes = row.cwnd_bytes;
        EXPECT_EQ(sorv::model_writer_wait_bytes(m, kFloor), row.wait_bytes);
    }
}

TEST(PathModel, DrainPacesBelowTheRateUntilThePipeHoldsOneProduct) {
    ScriptedPath p = after_startup();
    // Start-up left twice the product in flight: drain.
    ASSERT_EQ(p.m.phase, ModelPhase::Drain);
    EXPECT_GT(p.m.pipe_bytes, p.bdp_bytes());
    EXPECT_EQ(p.m.pacing_rate, std::max(p.m.bw / kUnity * 347, kMinPacingBps));
    p.round(kBdpPackets);
    EXPECT_EQ(p.m.phase, ModelPhase::ProbeBw);
    EXPECT_LE(p.m.pipe_bytes, p.bdp_bytes());
}

TEST(PathModel, ProbeBwPacesTheEightGainsInTurn) {
    ScriptedPath p = probing();
    ASSERT_EQ(p.m.phase, ModelPhase::ProbeBw);
    // Entered at one of the six cruising phases, drawn from the clock.
    EXPECT_GE(p.m.cycle_index, 2);
    const uint64_t gains[8] = {1250, 750, 1000, 1000, 1000, 1000, 1000, 1000};
    p.cycle.clear();
    for (int k = 0; k < 24; ++k) {
        const uint8_t phase = p.m.cycle_index;
        SCOPED_TRACE(int(phase));
        ASSERT_LT(phase, 8);
        EXPECT_EQ(p.m.pacing_rate, std::max(p.m.bw / kUnity * gains[phase], kMinPacingBps));
        // The probe up ends once the pipe holds 5/4 of the product, the
        // drain below it once the pipe is back at one product.
        p.round(phase == 0 ? kBdpPackets * 5 / 4 + 1 : kBdpPackets);
    }
    const std::vector<uint8_t> &seen = p.cycle;
    for (size_t i = 1; i < seen.size(); ++i) EXPECT_EQ(seen[i], uint8_t((seen[i - 1] + 1) % 8)) << i;
    for (uint8_t phase = 0; phase < 8; ++phase)
        EXPECT_NE(std::find(seen.begin(), seen.end(), phase), seen.end()) << int(phase);
}

TEST(PathModel, WindowLeavesAtMostFiveMillisecondsOfQueueWhileCruising) {
    // A path of 400 packets a round trip, whose window is above the floor:
    // cruising, the window may hold the product, 5 ms at the rate and
    // three packets, no more; the probe up a quarter of a product more.
    ScriptedPath p = probing_at(kFastBps, kFastBdpPackets);
    ASSERT_EQ(p.m.phase, ModelPhase::ProbeBw);
    const uint64_t bdp = uint64_t(kFastBdpPackets) * kBytes;
    const uint64_t five_ms = kFastBps * 5 / 1000, packets3 = 3 * 1300;
    bool probed = false, cruised = false;
    for (int k = 0; k < 24; ++k) {
        const bool probe = p.m.cycle_index == 0;
        p.round(probe ? kFastBdpPackets * 5 / 4 + 1 : kFastBdpPackets, kFastBps);
        if (p.m.cycle_index == 0) {
            probed = true;
            EXPECT_LE(p.m.cwnd_bytes, bdp * 5 / 4 + five_ms + packets3);
        } else {
            cruised = true;
            EXPECT_LE(p.m.cwnd_bytes, bdp + five_ms + packets3) << int(p.m.cycle_index);
            EXPECT_GE(p.m.cwnd_bytes, bdp) << int(p.m.cycle_index);
        }
    }
    EXPECT_TRUE(probed);
    EXPECT_TRUE(cruised);
}

TEST(PathModel, WindowCoversAQueueThatAnotherFlowKeepsStanding) {
    // The same path, then another flow keeps 30 ms of queue at the
    // bottleneck, which no phase of ours drains. The sender fills the
    // window; the delivery rate is the window over the round trip. The
    // window must grow past the product to keep the rate, or the rate
    // estimate, and the window with it, shrinks round by round.
    constexpr uint64_t kQueuedRttUs = kBaseRttUs + 30000;
    ScriptedPath p = probing_at(kFastBps, kFastBdpPackets);
    ASSERT_EQ(p.m.phase, ModelPhase::ProbeBw);
    for (int k = 0; k < 60; ++k) p.window_round(kFastBps, kQueuedRttUs);
    EXPECT_EQ(p.m.min_rtt_us, kBaseRttUs);
    EXPECT_GE(p.m.bw, kFastBps * 8 / 10);
    EXPECT_GE(p.m.cwnd_bytes, uint64_t(kFastBdpPackets) * kBytes * 3 / 2);
}

TEST(PathModel, WindowCompetesWithTwoProductsWhileAnotherFlowFillsTheBuffer) {
    // The same path; another flow keeps a queue standing. A long one (a
    // loss-based flow filling the buffer) has the window hold twice the
    // product most of the time, a cycle at the plain window now and then
    // measuring it again, and once the flow has gone the window comes back
    // to the product, 5 ms and three packets (a quarter more in the probe
    // up) and stays there, though this sender fills whatever window it
    // has. A short one (under 10 ms beyond the 5 ms our own window allows)
    // never has the window compete.
    struct Row {
        const char *name;
        uint64_t queue_us;
        bool competes;
    } const rows[] = {
        {"a buffer kept full: 30 ms", 30000, true},
        {"12 ms, 7 beyond our own", 12000, false},
    };
    const uint64_t bdp = uint64_t(kFastBdpPackets) * kBytes;
    const uint64_t cruising_max = bdp + kFastBps * 5 / 1000 + 3 * 1300;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        ScriptedPath p = probing_at(kFastBps, kFastBdpPackets);
        ASSERT_EQ(p.m.phase, ModelPhase::ProbeBw);
        int competing = 0;
        for (int k = 0; k < 80; ++k) {
            p.window_round(kFastBps, kBaseRttUs + row.queue_us);
            if (p.m.cwnd_bytes >= 2 * bdp) competing += 1;
        }
        EXPECT_GE(p.m.bw, kFastBps * 8 / 10);
        if (!row.competes) {
            EXPECT_EQ(competing, 0);
            continue;
        }
        EXPECT_GE(competing, 40);
        for (int k = 0; k < 60; ++k) p.window_round(kFastBps, kBaseRttUs);
        for (int k = 0; k < 40; ++k) {
            p.window_round(kFastBps, kBaseRttUs);
            const uint64_t limit = p.m.cycle_index == 0 ? cruising_max + bdp / 4 : cruising_max;
            EXPECT_LE(p.m.cwnd_bytes, limit) << k << " phase " << int(p.m.cycle_index);
        }
    }
}

TEST(PathModel, ProbeUpThatLosesOverTwoPercentWhileAQueueStandsEndsEarly) {
    // The probe up holds one product in flight, short of the 5/4 that would
    // end it: only a lossy round can. Losses are counted in bytes, against
    // the bytes the round delivered.
    struct Row {
        const char *name;
        uint32_t lose_every;
        uint64_t rtt_us;
        bool ends;
    } const rows[] = {
        {"a tenth lost, a queue standing", 10, kBaseRttUs * 3 / 2, true},
        {"a tenth lost, no queue: the path's own loss", 10, kBaseRttUs, false},
        {"one lost in a round, a queue standing", kBdpPackets, kBaseRttUs * 3 / 2, false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        ScriptedPath p = probing();
        for (int k = 0; k < 40 && p.m.cycle_index != 0; ++k) p.round(kBdpPackets);
        ASSERT_EQ(p.m.cycle_index, 0);
        p.round(kBdpPackets);  // a first round in the probe, no loss
        ASSERT_EQ(p.m.cycle_index, 0);
        for (int k = 0; k < 3 && p.m.cycle_index == 0; ++k)
            p.round(kBdpPackets, kRateBps, row.rtt_us, row.lose_every);
        EXPECT_EQ(p.m.cycle_index != 0, row.ends);
    }
}

TEST(PathModel, RandomLossIsMadeUpForAndAQueuesLossIsNot) {
    // The bottleneck passes 40 packets a round trip; one in twenty of them
    // is lost after it. With no queue the loss is the path's own: the pacer
    // goes back up to the rate the bottleneck takes our bytes at (the
    // delivery rate is 5% below it), the window with it. A round trip that
    // shows a queue leaves the loss to the queue, which may be our own
    // overflow: the rate stays the delivery rate.
    struct Row {
        const char *name;
        uint64_t rtt_us;
        bool made_up;
    } const rows[] = {
        {"no queue: the path's own loss", kBaseRttUs, true},
        {"a queue standing", kBaseRttUs * 3 / 2, false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        ScriptedPath p = probing();
        // The probe up ends once the pipe holds 5/4 of the product.
        auto lossy_round = [&] { p.round(p.m.cycle_index == 0 ? kBdpPackets * 5 / 4 + 1 : kBdpPackets, kRateBps, row.rtt_us, 20); };
        for (int k = 0; k < 40; ++k) lossy_round();
        for (int k = 0; k < 16 && p.m.cycle_index < 2; ++k) lossy_round();
        ASSERT_GE(p.m.cycle_index, 2);  // cruising: the pacing gain is one
        EXPECT_LE(p.m.bw, kRateBps * 96 / 100);
        if (row.made_up) {
            EXPECT_GE(p.m.pacing_rate, kRateBps * 98 / 100);
            EXPECT_LE(p.m.pacing_rate, kRateBps * 102 / 100);
        } else {
            EXPECT_EQ(p.m.random_loss_per_mille, 0u);
            EXPECT_EQ(p.m.pacing_rate, std::max(p.m.bw / kUnity * kUnity, kMinPacingBps));
        }
    }
    // Once the loss stops, the estimate decays and the pacer is back at
    // the delivery rate.
    ScriptedPath p = probing();
    for (int k = 0; k < 40; ++k) p.round(kBdpPackets, kRateBps, kBaseRttUs, 20);
    ASSERT_GE(p.m.random_loss_per_mille, 40u);
    for (int k = 0; k < 40; ++k) p.round(kBdpPackets);
    EXPECT_EQ(p.m.random_loss_per_mille, 0u);
}

// Found ten seconds old by the sender thread's pass, or by an
// acknowledgement whose own sample has the queue in it: that sample takes
// the minimum's place, and must not keep the probe from measuring it.
TEST(PathModel, MinimumRoundTripIsProbedAfterTenSecondsWithoutALowerSample) {
    for (const bool by_ack : {false, true}) {
        SCOPED_TRACE(by_ack ? "found by an acknowledgement" : "found by the pass");
        ScriptedPath p = probing();
        ASSERT_EQ(p.m.min_rtt_us, kBaseRttUs);
        // A queue keeps every round trip above the minimum for ten seconds.
        const uint64_t stamp = p.m.min_rtt_stamp_us;
        const uint64_t queued_rtt_us = kBaseRttUs * 5 / 4;
        while (p.now_us + 2 * queued_rtt_us - stamp < 10000000) {
            p.round(kBdpPackets, kRateBps, queued_rtt_us);
            sorv::model_tick(p.m, p.now_us);
            ASSERT_EQ(p.m.phase, ModelPhase::ProbeBw);
        }
        // What finds the minimum ten seconds old starts the probe: the
        // window goes down to half the product.
        const uint64_t bw = p.m.bw;
        const uint64_t cwnd = p.m.cwnd_bytes;
        p.now_us = stamp + 10000001;
        if (by_ack) {
            sorv::model_on_delivered(p.m, p.in_flight.front(), kBytes, p.now_us);
            sorv::model_on_ack(p.m, uint32_t(queued_rtt_us), p.now_us);
            p.in_flight.erase(p.in_flight.begin());
        } else {
            sorv::model_tick(p.m, p.now_us);
        }
        ASSERT_EQ(p.m.phase, ModelPhase::ProbeRtt);
        p.round(4);  // the sender holds to the window: the queue drains
        EXPECT_EQ(p.m.cwnd_bytes, p.bdp_bytes() / 2);
        EXPECT_EQ(p.m.phase, ModelPhase::ProbeRtt);
        // 200 ms and a round trip later the probe is over, the minimum
        // measured afresh, and the cycle goes on where the model was.
        const uint64_t probe_start = p.now_us;
        while (p.m.phase == ModelPhase::ProbeRtt && p.now_us - probe_start < 1000000) p.round(4);
        EXPECT_EQ(p.m.phase, ModelPhase::ProbeBw);
        EXPECT_GE(p.now_us - probe_start, 200000u - kBaseRttUs);
        EXPECT_LE(p.now_us - probe_start, 200000u + 2 * kBaseRttUs);
        EXPECT_EQ(p.m.min_rtt_us, kBaseRttUs);
        // Its ten rounds at four packets left the modelled rate as it was,
        // and the window is given back.
        EXPECT_EQ(p.m.bw, bw);
        EXPECT_GE(p.m.cwnd_bytes, cwnd);
    }
}

// Round trips within 1/64 above the minimum have no queue in them: they
// confirm it, and no probe is needed to measure it again.
TEST(PathModel, RoundTripsCloseToTheMinimumConfirmItWithoutAProbe) {
    ScriptedPath p = probing();
    const uint64_t stamp = p.m.min_rtt_stamp_us;
    const uint64_t close_rtt_us = kBaseRttUs + kBaseRttUs / 100;
    while (p.now_us - stamp < 12000000) {
        p.round(kBdpPackets, kRateBps, close_rtt_us);
        sorv::model_tick(p.m, p.now_us);
        ASSERT_EQ(p.m.phase, ModelPhase::ProbeBw);
    }
    EXPECT_EQ(p.m.min_rtt_us, kBaseRttUs);
}

TEST(PathModel, PacerSpacesPacketsAtTheModelledRate) {
    ScriptedPath p = probing();
    const uint64_t rate = p.m.pacing_rate;
    ASSERT_GT(rate, kMinPacingBps);
    // Sent when due, each packet moves the pacer on by its bytes at the rate.
    uint64_t now = std::max(p.m.next_send_us, p.now_us);
    for (int k = 0; k < 5; ++k) {
        RateStamp r{};
        const uint64_t due = p.m.next_send_us;
        sorv::model_on_sent(p.m, r, kBytes, now);
        EXPECT_EQ(p.m.next_send_us, std::max(due, now - 1000) + kBytes * 1000000 / rate);
        EXPECT_FALSE(sorv::model_pacer_open(p.m, p.m.next_send_us - 1));
        EXPECT_TRUE(sorv::model_pacer_open(p.m, p.m.next_send_us));
        now = p.m.next_send_us;
    }
}


// A short, fast path whose acknowledgements come in bursts, as a receive
// thread that answers a batch of datagrams at once sends them: 25 us each
// way, a bottleneck of 100 MB/s (a product of five packets), the receiver
// answering every 64 arrivals or 200 us after the first unanswered one,
// and one packet in a hundred lost at random. The sender sends whatever the
// window and the pacer allow; a loss is found by the acknowledgement of a
// later packet.
struct BurstyPath {
    static constexpr uint64_t kRateBps = 100000000;
    static constexpr uint64_t kOneWayUs = 25;
    static constexpr size_t kBatch = 64;
    static constexpr uint64_t kBatchWaitUs = 200;
    struct Packet {
        RateStamp r;
        uint64_t arrive_us;
        bool lost;
    };
    struct Ack {
        uint64_t at_us;
        std::vector<size_t> packets;
    };
    PathModel m;
    uint64_t now_us = kT0us;
    std::vector<Packet> sent;
    size_t arrived = 0;       // sent[] below this have reached the receiver (or were lost)
    size_t settled = 0;       // sent[] below this are acknowledged or found lost
    std::vector<size_t> unanswered;
    uint64_t first_unanswered_us = 0;
    std::vector<Ack> acks;    // in flight back, in order
    uint64_t link_free_us = kT0us;
    uint32_t rng = 1;
    uint64_t delivered_bytes = 0;

    BurstyPath() {
        sorv::model_start(m, now_us);
        sent.reserve(200000);
    }
    bool draw_loss() {
        rng = rng * 1103515245u + 12345u;
        return (rng >> 16) % 100 == 0;
    }
    void send() {
        for (int k = 0; k < 64 && sorv::model_window_open(m, kBytes) && sorv::model_pacer_open(m, now_us); ++k) {
            Packet p{};
            sorv::model_on_sent(m, p.r, kBytes, now_us);
            link_free_us = std::max(link_free_us, now_us) + kBytes * 1000000 / kRateBps;
            p.arrive_us = link_free_us + kOneWayUs;
            p.lost = draw_loss();
            sent.push_back(p);
        }
    }
    void receive() {
        for (; arrived < sent.size() && sent[arrived].arrive_us <= now_us; ++arrived) {
            if (sent[arrived].lost) continue;
            if (unanswered.empty()) first_unanswered_us = now_us;
            unanswered.push_back(arrived);
        }
        if (unanswered.size() >= kBatch || (!unanswered.empty() && now_us >= first_unanswered_us + kBatchWaitUs)) {
            acks.push_back({now_us + kOneWayUs, unanswered});
            unanswered.clear();
        }
    }
    void acknowledge(const Ack &a) {
        for (size_t i : a.packets) sorv::model_on_delivered(m, sent[i].r, kBytes, now_us);
        delivered_bytes += a.packets.size() * kBytes;
        const size_t newest = a.packets.back();
        sorv::model_on_ack(m, uint32_t(now_us - sent[newest].r.sent_us), now_us);
        for (; settled <= newest; ++settled)
            if (sent[settled].lost) sorv::model_on_loss(m, sent[settled].r, kBytes);
    }
    void run_us(uint64_t us) {
        for (const uint64_t end = now_us + us; now_us < end; ++now_us) {
            while (!acks.empty() && acks.front().at_us <= now_us) {
                acknowledge(acks.front());
                acks.erase(acks.begin());
            }
            if (now_us % 1000 == 0) sorv::model_tick(m, now_us);
            send();
            receive();
        }
    }
};

TEST(PathModel, BurstyAcknowledgementsOnAShortLossyPathKeepTheRate) {
    BurstyPath p;
    p.run_us(200000);
    const uint64_t before = p.delivered_bytes;
    p.run_us(200000);
    const uint64_t rate = (p.delivered_bytes - before) * 1000000 / 200000;
    // Bursts make the round trip look like a queue, and the loss is
    // random: neither shrinks the model below the bottleneck.
    EXPECT_GE(rate, BurstyPath::kRateBps * 9 / 10 * 99 / 100);
    EXPECT_GE(p.m.bw, BurstyPath::kRateBps * 9 / 10);
    EXPECT_GE(p.m.pacing_rate, BurstyPath::kRateBps * 3 / 4);
    EXPECT_NE(p.m.phase, ModelPhase::Startup);
}

}  // namespace
