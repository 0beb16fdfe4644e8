// Soak: 32 channels over one in-process pair, one per session channel, each
// a lane that creates its channel on both sides, moves data both ways and
// ends it, again and again until the soak's time is up. The link changes
// every few seconds, each direction on its own: up to 20% loss, 5%
// duplication, 10% reordering, 5 ms delay and 5 ms jitter, all replayed
// from the printed seed.
//
// Each round of a lane ends its channel one way, chosen from the lane's
// seed: a graceful close by either side (after the exchange, the closing
// side writes a last stretch and destroys; the peer must read exactly that,
// by hash, then the graceful end), both sides destroying at once, or an
// abort by either side or both in the middle of the exchange (the peer must
// be told of an abort as an abort). An abort whose ABORT and RESET were both
// lost cannot be told at all: the peer then only sees silence, which the
// lane counts and ends with an abort of its own after a bound.
//
// At the end no slot is in use, no sender thread is left and (under the
// address sanitizer) no byte is leaked. SORV_SOAK_SECONDS sets the length
// (default 10 s; hours are fine); SORV_SOAK_SEED replays a run.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <future>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "e2e_peers.h"
#include "e2e_waiting.h"
#include "sorv_errors.h"

namespace {

using Clock = std::chrono::steady_clock;
using e2e::StreamResult;

constexpr int kLanes = 32;
constexpr uint32_t kCreateTimeoutMs = 15000;
constexpr int kCreateAttempts = 8;
constexpr uint64_t kMaxExchangeBytes = 96 * 1024;
constexpr uint64_t kMaxTailBytes = 24 * 1024;
// How long the peer of an abort waits to be told before it counts the
// abort as unheard (its ABORT and RESET both lost) and aborts itself.
constexpr auto kAbortHeardBound = std::chrono::seconds(20);
constexpr auto kWeatherPeriod = std::chrono::seconds(3);

uint64_t env_u64(const char *name, uint64_t fallback) {
    const char *v = std::getenv(name);
    return v && *v ? std::strtoull(v, nullptr, 10) : fallback;
}

enum Fate { kCloseByA, kCloseByB, kCloseBoth, kAbortByA, kAbortByB, kAbortBoth, kFates };
const char *const kFateNames[kFates] = {"graceful close by a", "graceful close by b", "simultaneous close",
                                        "abort by a", "abort by b", "abort by both"};

struct Tally {
    std::atomic<uint64_t> bytes{0};         // delivered and checked by hash
    std::atomic<uint64_t> channels{0};      // created on both sides
    std::atomic<uint64_t> create_retries{0};
    std::atomic<uint64_t> fates[kFates]{};
    std::atomic<uint64_t> aborts_heard{0};
    std::atomic<uint64_t> aborts_unheard{0};
    std::atomic<uint64_t> aborts_as_closes{0};  // a fault: told as a graceful close
    std::mutex m;
    std::vector<std::string> failures;  // the first few, in full
    uint64_t failure_count = 0;

    // Lanes go on after a failure, so one run shows every kind it meets.
    void fail(const std::string &what) {
        std::lock_guard l(m);
        if (++failure_count <= 20) failures.push_back(what);
    }
};

// One lane's round: the channel pair, the round's seed and what it saw.
struct Round {
    Tally &tally;
    e2e::Channels ch;
    uint64_t seed;
    std::string where;  // "lane 5 round 12 (seed ...)"

    void expect(bool ok, const std::string &what) {
        if (!ok) tally.fail(where + ": " + what);
    }
    void expect_code(int32_t got, int32_t want, const std::string &what) {
        expect(got == want, what + " returned " + sorv_error_name(got) + ", not " + sorv_error_name(want));
    }
};

// Reads until `want` bytes (0: until an ending code), an ending code, or
// the bound; error is SORV_ERR_TIMEOUT when the bound ended it. Each read
// waits at most 200 ms, so a channel that ends while a read waits is seen
// by the next read's entry checks, as an application polling would.
StreamResult read_bounded(int32_t id, uint64_t want, Clock::duration bound) {
    StreamResult r;
    e2e::Fnv64 hash;
    std::vector<uint8_t> buf(32 * 1024);
    const auto deadline = Clock::now() + bound;
    using std::chrono::milliseconds;
    for (int32_t rc = 0; (want == 0 || r.bytes < want) && r.error == 0;) {
        const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
        rc = Sorv_Read(id, buf.data(), int32_t(buf.size()), int32_t(std::clamp<int64_t>(left.count(), 1, 200)));
        if (rc > 0) hash.add(buf.data(), size_t(rc));
        r.bytes += uint64_t(std::max(rc, 0));
        r.error = rc == SORV_ERR_TIMEOUT && Clock::now() < deadline ? 0 : std::min(rc, 0);
    }
    r.hash = hash.value;
    return r;
}

// Both sides write `each` bytes and read the other's, all at once.
struct Flows {
    std::future<StreamResult> a_wrote, b_wrote, a_read, b_read;
};

Flows start_flows(const e2e::Channels &ch, uint64_t seed, uint64_t each, Clock::duration bound) {
    auto writer = [](int32_t id, uint64_t s, uint64_t n) { return e2e::write_stream(id, s, n, 16 * 1024); };
    return Flows{std::async(std::launch::async, writer, ch.a, seed, each),
                 std::async(std::launch::async, writer, ch.b, seed + 1, each),
                 std::async(std::launch::async, read_bounded, ch.a, each, bound),
                 std::async(std::launch::async, read_bounded, ch.b, each, bound)};
}

bool delivered(Round &r, const StreamResult &wrote, const StreamResult &read, const char *dir) {
    const bool ok = wrote.error == 0 && read.error == 0 && read.bytes == wrote.bytes && read.hash == wrote.hash;
    r.expect(ok, std::string(dir) + ": wrote " + std::to_string(wrote.bytes) + " (" + sorv_error_name(wrote.error) +
                     "), read " + std::to_string(read.bytes) + " (" + sorv_error_name(read.error) + ")" +
                     (read.hash == wrote.hash ? "" : ", hashes differ"));
    if (ok) r.tally.bytes += read.bytes;
    return ok;
}

// Waits until the peer has acknowledged every byte the side wrote: a
// destroy reports success only then, and a peer's FIN ends the channel
// for this side, so acknowledgements still on the way would be lost.
bool all_acknowledged(Round &r, int32_t id, const char *side) {
    const bool ok = e2e::status_when(id, [](const SorvStatus &s) { return s.unacked_bytes == 0; }).unacked_bytes == 0;
    r.expect(ok, std::string(side) + "'s bytes not all acknowledged within the bound");
    return ok;
}

// The exchange of a round that ends gracefully: every byte both ways,
// read and acknowledged.
bool exchange(Round &r, uint64_t each) {
    Flows f = start_flows(r.ch, r.seed, each, e2e::stream_guard());
    const StreamResult aw = f.a_wrote.get(), bw = f.b_wrote.get(), ar = f.a_read.get(), br = f.b_read.get();
    const bool ab = delivered(r, aw, br, "a to b");
    const bool ba = delivered(r, bw, ar, "b to a");
    return ab && ba && all_acknowledged(r, r.ch.a, "a") && all_acknowledged(r, r.ch.b, "b");
}

// The closing side writes its last stretch and destroys; the peer reads
// exactly that stretch, then the graceful end, and destroys in turn.
void graceful_close(Round &r, int32_t closer, int32_t peer, uint64_t tail) {
    auto close = std::async(std::launch::async, [&] {
        StreamResult w = e2e::write_stream(closer, r.seed + 7, tail, 4096);
        return std::pair{w, Sorv_Destroy(closer)};
    });
    const StreamResult read = read_bounded(peer, 0, e2e::stream_guard());
    const auto [wrote, destroyed] = close.get();
    r.expect_code(destroyed, 0, "Sorv_Destroy of the closing side");
    r.expect(read.error == SORV_ERR_NOT_CONNECTED || read.error == SORV_ERR_REMOTE_CLOSED,
             std::string("the peer's read ended with ") + sorv_error_name(read.error) + ", not a graceful end");
    StreamResult got = read;
    got.error = 0;
    delivered(r, wrote, got, "last stretch");
    r.expect_code(Sorv_Destroy(peer), 0, "Sorv_Destroy of the peer after the graceful end");
}

void simultaneous_close(Round &r) {
    auto a = std::async(std::launch::async, [&] { return Sorv_Destroy(r.ch.a); });
    const int32_t b = Sorv_Destroy(r.ch.b);
    r.expect_code(a.get(), 0, "simultaneous Sorv_Destroy of a");
    r.expect_code(b, 0, "simultaneous Sorv_Destroy of b");
}

// The peer of an abort: its read (code, 0 when it ended with all it was
// sent) must end with the abort's code, never with a graceful end. An
// unheard abort is counted and ended by an abort here.
void judge_remote_abort(Round &r, int32_t peer, int32_t code) {
    if (code == 0) code = read_bounded(peer, 0, kAbortHeardBound).error;
    if (code == SORV_ERR_TIMEOUT) {
        r.tally.aborts_unheard++;
        r.expect_code(Sorv_Abort(peer), 0, "Sorv_Abort of the peer of an unheard abort");
        return;
    }
    if (code == SORV_ERR_NOT_CONNECTED || code == SORV_ERR_REMOTE_CLOSED) {
        r.tally.aborts_as_closes++;
        r.expect(false, std::string("abort seen by the peer as a graceful close (") + sorv_error_name(code) +
                            "): the ABORT was lost and the RESET ended the channel");
        Sorv_Destroy(peer);
        return;
    }
    r.expect_code(code, SORV_ERR_REMOTE_ABORTED, "the read of the peer of an abort");
    r.tally.aborts_heard++;
    const int32_t destroyed = Sorv_Destroy(peer);
    r.expect_code(destroyed, SORV_ERR_REMOTE_ABORTED, "Sorv_Destroy of the peer of an abort");
}

// An abort in the middle of the exchange, by one side or both.
void abort_midway(Round &r, Fate fate, uint64_t each, uint32_t delay_ms) {
    Flows f = start_flows(r.ch, r.seed, each, kAbortHeardBound);
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    if (fate != kAbortByB) r.expect_code(Sorv_Abort(r.ch.a), 0, "Sorv_Abort of a");
    if (fate != kAbortByA) r.expect_code(Sorv_Abort(r.ch.b), 0, "Sorv_Abort of b");
    // The aborted side's own calls end with errors; the peer's reader with
    // the abort, or with all it was sent before the abort.
    f.a_wrote.get();
    f.b_wrote.get();
    const StreamResult ar = f.a_read.get(), br = f.b_read.get();
    if (fate == kAbortBoth) return;
    if (fate == kAbortByA) return judge_remote_abort(r, r.ch.b, br.error);
    judge_remote_abort(r, r.ch.a, ar.error);
}

// Both sides of the lane's channel, retrying a creation that the link
// defeated (a side that did get its channel aborts it first).
bool create(Round &r, int32_t sid_a, int32_t sid_b, uint8_t sc) {
    for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
        const e2e::CreateResults c = e2e::create_both(sid_a, sid_b, sc, kCreateTimeoutMs);
        if (c.a >= 0 && c.b >= 0) {
            r.ch = {c.a, c.b};
            r.tally.channels++;
            return true;
        }
        r.tally.create_retries++;
        if (c.a >= 0) Sorv_Abort(c.a);
        if (c.b >= 0) Sorv_Abort(c.b);
    }
    r.expect(false, "no channel after " + std::to_string(kCreateAttempts) + " creations");
    return false;
}

void run_round(Round &r, std::mt19937_64 &rng) {
    const Fate fate = Fate(rng() % kFates);
    const uint64_t each = rng() % kMaxExchangeBytes;
    r.where += std::string(" ") + kFateNames[fate];
    r.tally.fates[fate]++;
    if (fate >= kAbortByA) return abort_midway(r, fate, each, uint32_t(rng() % 300));
    if (!exchange(r, each)) {
        Sorv_Abort(r.ch.a);
        Sorv_Abort(r.ch.b);
        return;
    }
    if (fate == kCloseBoth) return simultaneous_close(r);
    const uint64_t tail = rng() % kMaxTailBytes;
    if (fate == kCloseByA) return graceful_close(r, r.ch.a, r.ch.b, tail);
    graceful_close(r, r.ch.b, r.ch.a, tail);
}

void lane(Tally &tally, int32_t sid_a, int32_t sid_b, uint8_t sc, uint64_t seed, Clock::time_point end) {
    std::mt19937_64 rng(seed);
    for (uint64_t n = 0; Clock::now() < end; ++n) {
        Round r{tally, {}, rng(), "lane " + std::to_string(sc) + " round " + std::to_string(n) + " (lane seed " +
                                      std::to_string(seed) + ")"};
        if (!create(r, sid_a, sid_b, sc)) return;
        run_round(r, rng);
    }
}

MeskImpairment weather_of(std::mt19937_64 &rng) {
    MeskImpairment imp{};
    imp.loss_ppm = uint32_t(rng() % 200001);
    imp.duplicate_ppm = uint32_t(rng() % 50001);
    imp.reorder_ppm = uint32_t(rng() % 100001);
    imp.delay_us = uint32_t(rng() % 5001);
    imp.jitter_us = uint32_t(rng() % 5001);
    imp.seed = rng();
    return imp;
}

// Changes the link every few seconds until told to stop.
void weather(int32_t sid_a, int32_t sid_b, uint64_t seed, std::atomic<bool> &stop) {
    std::mt19937_64 rng(seed);
    while (!stop) {
        const MeskImpairment ab = weather_of(rng), ba = weather_of(rng);
        Mesk_Session_Set_Impairment(sid_a, &ab);
        Mesk_Session_Set_Impairment(sid_b, &ba);
        for (auto until = Clock::now() + kWeatherPeriod; !stop && Clock::now() < until;)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    Mesk_Session_Set_Impairment(sid_a, nullptr);
    Mesk_Session_Set_Impairment(sid_b, nullptr);
}

// Threads of this process, and those among them named as sender threads.
std::pair<int, int> thread_census() {
    int all = 0, senders = 0;
    if (DIR *d = opendir("/proc/self/task")) {
        while (const dirent *e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            ++all;
            std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
            std::string name;
            std::getline(comm, name);
            if (name == "sorv_send") ++senders;
        }
        closedir(d);
    }
    return {all, senders};
}

uint64_t faults_injected(int32_t sid, MeskCounters &sum) {
    MeskCounters c{};
    if (Mesk_Session_Get_Counters(sid, &c) != 0) return 0;
    sum.written += c.written;
    sum.dropped_loss += c.dropped_loss;
    sum.duplicated += c.duplicated;
    sum.reordered += c.reordered;
    return c.dropped_loss + c.duplicated + c.reordered;
}

class SoakTest : public e2e::PeerTest {};

TEST_F(SoakTest, ManyChannelsUnderImpairmentDeliverExactlyAndLeaveNothingBehind) {
    const uint64_t seconds = env_u64("SORV_SOAK_SECONDS", 10);
    const uint64_t seed = env_u64("SORV_SOAK_SEED", uint64_t(std::random_device{}()));
    std::printf("soak: %d channels for %llu s, SORV_SOAK_SEED=%llu\n", kLanes, (unsigned long long)seconds,
                (unsigned long long)seed);
    const int threads_before = thread_census().first;
    Tally tally;
    std::atomic<bool> stop{false};
    std::thread link(weather, sid_a, sid_b, seed, std::ref(stop));
    const auto end = Clock::now() + std::chrono::seconds(seconds);
    std::vector<std::thread> lanes;
    for (int i = 0; i < kLanes; ++i)
        lanes.emplace_back(lane, std::ref(tally), sid_a, sid_b, uint8_t(i), seed * 1000 + uint64_t(i), end);
    for (std::thread &t : lanes) t.join();
    stop = true;
    link.join();

    MeskCounters sum{};
    const uint64_t faults = faults_injected(sid_a, sum) + faults_injected(sid_b, sum);
    std::printf("soak: %llu channels (%llu creations retried), %llu bytes delivered and checked, "
                "%llu datagrams: %llu lost, %llu duplicated, %llu reordered (%llu faults)\n",
                (unsigned long long)tally.channels, (unsigned long long)tally.create_retries,
                (unsigned long long)tally.bytes, (unsigned long long)sum.written,
                (unsigned long long)sum.dropped_loss, (unsigned long long)sum.duplicated,
                (unsigned long long)sum.reordered, (unsigned long long)faults);
    for (int f = 0; f < kFates; ++f)
        std::printf("soak:   %-20s %llu\n", kFateNames[f], (unsigned long long)tally.fates[f]);
    std::printf("soak:   aborts told as aborts %llu, unheard (ABORT and RESET lost) %llu, told as closes %llu\n",
                (unsigned long long)tally.aborts_heard, (unsigned long long)tally.aborts_unheard,
                (unsigned long long)tally.aborts_as_closes);
    for (const std::string &f : tally.failures) ADD_FAILURE() << f;
    EXPECT_EQ(tally.failure_count, 0u) << "failures in all (the first " << tally.failures.size() << " above)";

    // Nothing left behind: every slot free, every sender thread gone.
    SorvStatus s{};
    for (int32_t id = 0; id < 128; ++id)
        EXPECT_EQ(Sorv_Status_Check(id, &s), SORV_ERR_INVALID_ID) << "slot " << id << " still in use";
    const auto [threads_after, senders] = thread_census();
    EXPECT_EQ(senders, 0);
    EXPECT_EQ(threads_after, threads_before);
    EXPECT_GT(tally.channels, uint64_t(kLanes));
}

}  // namespace
