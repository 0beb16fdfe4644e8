// Both ends of a channel destroyed at the same moment, the race a tool hits
// when both of its inputs end together. Each destroy must return on its own
// (the peer's FIN, FIN_ACK or RESET stops its sender thread), with nothing
// pending or with bytes still on their way in either direction, on a clean
// and on a lossy link, and with the answers of one side to the close lost.
//
// There is no half-close: the first FIN to arrive ends the channel for its
// receiver, so bytes still pending may be cut short. What a reader gets must
// still be a prefix of what was written. The link has a fixed one-way delay,
// so each case prints its destroy times in round trips of it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <future>
#include <mutex>
#include <ostream>
#include <vector>

#include "e2e_peers.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kOneWayDelayUs = 2000;
constexpr double kRoundTripMs = 2.0 * kOneWayDelayUs / 1000.0;

struct CloseCase {
    const char *name;
    uint64_t a_pending;     // bytes a writes just before the destroys
    uint64_t b_pending;
    bool lossy;
    uint64_t a_drops;       // drop mask of a's datagrams from the destroys on
    int rounds;
};

// a's share of a simultaneous close is its FIN, then on b's FIN a FIN_ACK
// and two RESETs; only when all four are lost does b wait for its credit.
const CloseCase kCases[] = {
    {"NothingPending", 0, 0, false, 0, 12},
    {"OneSideSending", 200000, 0, false, 0, 12},
    {"BothSending", 200000, 200000, false, 0, 12},
    {"NothingPendingLossy", 0, 0, true, 0, 12},
    {"BothSendingLossy", 100000, 100000, true, 0, 12},
    {"FirstCloseDatagramLost", 0, 0, false, 0x1, 6},
    {"ThreeCloseDatagramsLost", 0, 0, false, 0x7, 6},
    {"EveryCloseDatagramLost", 0, 0, false, 0xF, 1},
};

void PrintTo(const CloseCase &c, std::ostream *os) {
    *os << c.name << ", " << c.rounds << " rounds";
}

// What one side's destroy returned and how long it took.
struct Destroyed {
    int32_t rc = 0;
    double ms = 0;
};

// Releases its threads together once `count` have arrived: a std::latch,
// which GCC 12's runtime on Windows (no futex) can leave waiting forever.
struct StartGate {
    std::mutex mu;
    std::condition_variable all_here;
    int count;
    explicit StartGate(int n) : count(n) {}
    void arrive_and_wait() {
        std::unique_lock lock(mu);
        if (--count == 0) all_here.notify_all();
        all_here.wait(lock, [this] { return count == 0; });
    }
};

Destroyed destroy_at(StartGate &start, int32_t id) {
    start.arrive_and_wait();
    const auto t0 = Clock::now();
    const int32_t rc = Sorv_Destroy(id);
    return {rc, std::chrono::duration<double, std::milli>(Clock::now() - t0).count()};
}

template <class T>
T get_within_guard(std::future<T> &f) {
    EXPECT_EQ(f.wait_for(e2e::kHangGuard), std::future_status::ready) << "a destroy hangs";
    return f.get();
}

// The hash of the first n bytes of stream seed.
uint64_t prefix_hash(uint64_t seed, uint64_t n) {
    e2e::Fnv64 hash;
    std::vector<uint8_t> buf(64 * 1024);
    for (uint64_t done = 0; done < n;) {
        const size_t take = size_t(std::min<uint64_t>(buf.size(), n - done));
        e2e::fill_stream(seed, done, buf.data(), take);
        hash.add(buf.data(), take);
        done += take;
    }
    return hash.value;
}

void expect_prefix(const e2e::StreamResult &read, uint64_t seed, uint64_t written) {
    EXPECT_LT(read.error, 0);  // the stream ended
    EXPECT_LE(read.bytes, written);
    EXPECT_EQ(read.hash, prefix_hash(seed, read.bytes));
}

class SimultaneousClose : public e2e::PeerTest, public ::testing::WithParamInterface<CloseCase> {
protected:
    void link(bool lossy, uint64_t seed) {
        MeskImpairment ab = lossy ? e2e::lossy_link(seed) : MeskImpairment{};
        MeskImpairment ba = lossy ? e2e::lossy_link(seed + 1000) : MeskImpairment{};
        ab.delay_us = ba.delay_us = kOneWayDelayUs;
        ASSERT_EQ(Mesk_Session_Set_Impairment(sid_a, &ab), 0);
        ASSERT_EQ(Mesk_Session_Set_Impairment(sid_b, &ba), 0);
    }

    // One round: open, write what the case leaves pending, destroy both
    // ends at once while a reader drains each. Returns the slower destroy.
    double round(const CloseCase &c, uint64_t seed) {
        const e2e::Channels ch = open(1);
        if (ch.a < 0 || ch.b < 0) return 0;
        EXPECT_EQ(e2e::write_stream(ch.a, seed, c.a_pending).error, 0);
        EXPECT_EQ(e2e::write_stream(ch.b, seed + 1, c.b_pending).error, 0);
        auto a_read = std::async(std::launch::async, [&] { return e2e::read_to_end(ch.a); });
        auto b_read = std::async(std::launch::async, [&] { return e2e::read_to_end(ch.b); });
        EXPECT_EQ(Mesk_Session_Set_Drop_Mask(sid_a, c.a_drops), 0);
        StartGate start(2);
        auto b = std::async(std::launch::async, [&] { return destroy_at(start, ch.b); });
        const Destroyed a = destroy_at(start, ch.a);
        const Destroyed bd = get_within_guard(b);
        if (!c.a_pending && !c.b_pending) {  // nothing could be cut short
            EXPECT_EQ(a.rc, 0) << sorv_error_name(a.rc);
            EXPECT_EQ(bd.rc, 0) << sorv_error_name(bd.rc);
        }
        expect_prefix(get_within_guard(a_read), seed + 1, c.b_pending);
        expect_prefix(get_within_guard(b_read), seed, c.a_pending);
        EXPECT_EQ(Sorv_Status_Check(ch.a, nullptr), SORV_ERR_INVALID_ID);  // both slots released
        EXPECT_EQ(Sorv_Status_Check(ch.b, nullptr), SORV_ERR_INVALID_ID);
        return std::max(a.ms, bd.ms);
    }
};

TEST_P(SimultaneousClose, BothDestroysReturn) {
    const CloseCase &c = GetParam();
    link(c.lossy, 77);
    double worst_ms = 0, total_ms = 0;
    for (int n = 0; n < c.rounds && !HasFailure(); ++n) {
        SCOPED_TRACE(n);
        const double ms = round(c, 2 * uint64_t(n));
        worst_ms = std::max(worst_ms, ms);
        total_ms += ms;
    }
    std::printf("%s: destroy mean %.0f ms, worst %.0f ms = %.0f round trips\n", c.name,
                total_ms / c.rounds, worst_ms, worst_ms / kRoundTripMs);
}

INSTANTIATE_TEST_SUITE_P(Cases, SimultaneousClose, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<CloseCase> &info) { return info.param.name; });

}  // namespace
