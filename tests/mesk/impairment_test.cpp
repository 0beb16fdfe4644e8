// Impairments of the in-process pair: rates, replay from the seed, delay and
// jitter, reordering, the rate limit and the bounded queue.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "mesk_test_support.h"

using namespace mesk_test;

// Impairments are written with designated initializers; the fields left out
// are meant to be zero.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

MeskImpairment lossy(uint32_t loss_ppm, uint64_t seed) {
    MeskImpairment imp{};
    imp.loss_ppm = loss_ppm;
    imp.seed = seed;
    return imp;
}

// Writes `count` numbered datagrams in batches the delivery thread keeps up
// with, so that no queue overflow blurs the rates.
void write_settled(int32_t sid, uint32_t count, size_t size = 20) {
    for (uint32_t i = 0; i < count; ++i) {
        ASSERT_GT(write(sid, numbered(i, size), 0), 0);
        if (i % 1000 == 999) {
            ASSERT_TRUE(wait_settled(sid));
        }
    }
    ASSERT_TRUE(wait_settled(sid));
}

// A pair whose session a sends with `imp` to a recorder on channel 0 of b.
struct ImpairedPair {
    Recorder rec;
    ScopedPair p;
    explicit ImpairedPair(const MeskImpairment &imp) {
        register_recorder(p.b, 0);
        EXPECT_EQ(Mesk_Session_Set_Impairment(p.a, &imp), 0);
    }
};

// Indexes that arrived, in arrival order, for one seeded run on a fresh pair.
std::vector<uint32_t> arrivals(const MeskImpairment &imp, uint32_t count) {
    ImpairedPair ip(imp);
    write_settled(ip.p.a, count);
    std::vector<uint32_t> out;
    for (const Received &r : ip.rec.snapshot()) out.push_back(index_of(r.bytes));
    return out;
}

TEST(Impairment, RatesOverManyDatagramsMatchTheSettings) {
    constexpr uint32_t kCount = 20000;
    constexpr uint32_t kPpm = 50000;      // 5%
    constexpr uint64_t kTolerance = 200;  // +-1% of 20000
    const struct { const char *name; MeskImpairment imp; uint64_t MeskCounters::*counter; } cases[] = {
        {"loss", {kPpm, 0, 0, 0, 0, 0, 11}, &MeskCounters::dropped_loss},
        {"duplicate", {0, kPpm, 0, 0, 0, 0, 12}, &MeskCounters::duplicated},
        {"reorder", {0, 0, kPpm, 0, 0, 0, 13}, &MeskCounters::reordered},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ScopedPair p;
        ASSERT_EQ(Mesk_Session_Set_Channel_RcvCb(p.b, 0, [](int32_t, uint8_t, char *, int32_t, int32_t) {}, kAccess), 0);
        ASSERT_EQ(Mesk_Session_Set_Impairment(p.a, &c.imp), 0);
        write_settled(p.a, kCount);
        const MeskCounters got = counters(p.a);
        EXPECT_EQ(got.written, kCount);
        EXPECT_NEAR(double(got.*c.counter), kCount * 0.05, double(kTolerance));
        EXPECT_EQ(got.delivered, got.written + got.duplicated - got.dropped_loss);
        EXPECT_EQ(got.dropped_queue_full, 0u);
    }
}

TEST(Impairment, TheSeedReplaysTheDropPattern) {
    const auto first = arrivals(lossy(300000, 42), 300);
    const auto again = arrivals(lossy(300000, 42), 300);
    const auto other = arrivals(lossy(300000, 43), 300);
    EXPECT_EQ(first, again);
    EXPECT_NE(first, other);
    EXPECT_TRUE(std::is_sorted(first.begin(), first.end()));
    EXPECT_NEAR(double(first.size()), 210.0, 30.0);
}

TEST(Impairment, SettingTheImpairmentAgainRestartsFromTheSeed) {
    Recorder rec;
    ScopedPair p;
    register_recorder(p.b, 0);
    const MeskImpairment imp = lossy(500000, 7);
    std::vector<uint32_t> runs[2];
    for (auto &run : runs) {
        const size_t before = rec.snapshot().size();
        ASSERT_EQ(Mesk_Session_Set_Impairment(p.a, &imp), 0);
        write_settled(p.a, 100);
        const auto got = rec.snapshot();
        for (size_t i = before; i < got.size(); ++i) run.push_back(index_of(got[i].bytes));
    }
    EXPECT_EQ(runs[0], runs[1]);
}

TEST(Impairment, DelayAndJitterDelayWithoutReordering) {
    const MeskImpairment imp{.delay_us = 5000, .jitter_us = 3000, .seed = 5};
    ImpairedPair ip(imp);
    auto &[rec, p] = ip;
    constexpr uint32_t kCount = 40;
    std::vector<uint64_t> sent_at(kCount);
    for (uint32_t i = 0; i < kCount; ++i) {
        sent_at[i] = now_us();
        ASSERT_GT(write(p.a, numbered(i), 0), 0);
        if (i % 8 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(rec.wait_receipts(kCount));
    const auto got = rec.snapshot();
    for (uint32_t i = 0; i < kCount; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(index_of(got[i].bytes), i);
        EXPECT_GE(got[i].at_us - sent_at[i], imp.delay_us);
    }
}

TEST(Impairment, ReorderHoldsDatagramsBehindLaterOnes) {
    const MeskImpairment imp{.reorder_ppm = 100000, .seed = 99};
    ImpairedPair ip(imp);
    auto &[rec, p] = ip;
    constexpr uint32_t kCount = 200;
    // All queued before the first delivery, so the order depends on the seed
    // only; three unimpaired datagrams at the end release the last held ones.
    Mesk_Session_Lock();
    for (uint32_t i = 0; i < kCount; ++i) ASSERT_GT(write(p.a, numbered(i), 0), 0);
    ASSERT_EQ(Mesk_Session_Set_Impairment(p.a, nullptr), 0);
    for (uint32_t i = kCount; i < kCount + 3; ++i) ASSERT_GT(write(p.a, numbered(i), 0), 0);
    Mesk_Session_unLock();
    ASSERT_TRUE(rec.wait_receipts(kCount + 3));
    std::set<uint32_t> seen;
    uint64_t late = 0;
    for (const Received &r : rec.snapshot()) {
        const uint32_t i = index_of(r.bytes);
        late += !seen.empty() && *seen.rbegin() > i;
        EXPECT_TRUE(seen.insert(i).second);
    }
    EXPECT_EQ(seen.size(), size_t{kCount + 3});
    const uint64_t reordered = counters(p.a).reordered;
    EXPECT_GT(reordered, 5u);
    EXPECT_EQ(late, reordered);
}

TEST(Impairment, DuplicatesArriveTwice) {
    const MeskImpairment imp{.duplicate_ppm = 200000, .seed = 3};
    ImpairedPair ip(imp);
    auto &[rec, p] = ip;
    write_settled(p.a, 200);
    std::map<uint32_t, int> copies;
    for (const Received &r : rec.snapshot()) {
        ++copies[index_of(r.bytes)];
        EXPECT_EQ(r.bytes, numbered(index_of(r.bytes), 20));
    }
    const uint64_t twice = std::count_if(copies.begin(), copies.end(), [](auto &kv) { return kv.second == 2; });
    EXPECT_EQ(copies.size(), 200u);
    EXPECT_EQ(twice, counters(p.a).duplicated);
    EXPECT_GT(twice, 10u);
}

TEST(Impairment, RateLimitSpacesDatagramsAndBoundsTheBacklog) {
    const MeskImpairment imp{.rate_bytes_per_sec = 1000000};
    ImpairedPair ip(imp);
    auto &[rec, p] = ip;
    const uint64_t start = now_us();
    for (uint32_t i = 0; i < 100; ++i) ASSERT_GT(write(p.a, numbered(i, 1000), 0), 0);
    ASSERT_TRUE(rec.wait_receipts(100));
    EXPECT_GE(rec.snapshot().back().at_us - start, 100000u);
    EXPECT_EQ(counters(p.a).dropped_queue_full, 0u);

    // 400 ms of traffic at once: the backlog keeps about 250 ms of it.
    for (uint32_t i = 0; i < 400; ++i) ASSERT_GT(write(p.a, numbered(i, 1000), 0), 0);
    ASSERT_TRUE(wait_settled(p.a));
    const uint64_t dropped = counters(p.a).dropped_queue_full;
    EXPECT_GE(dropped, 80u);
    EXPECT_LE(dropped, 151u);
}

TEST(Impairment, AFullQueueDropsAndCounts) {
    ScopedPair p;
    ASSERT_EQ(Mesk_Session_Set_Channel_RcvCb(p.b, 0, [](int32_t, uint8_t, char *, int32_t, int32_t) {}, kAccess), 0);
    constexpr uint32_t kCapacity = 16384;
    // The delivery thread waits for the SessionLock, so the queue fills; it
    // may hold one datagram it popped before it blocked.
    Mesk_Session_Lock();
    const std::string d = numbered(1, 20);
    for (uint32_t i = 0; i < kCapacity + 100; ++i) ASSERT_GT(write(p.a, d, 0), 0);
    Mesk_Session_unLock();
    ASSERT_TRUE(wait_settled(p.a));
    const MeskCounters c = counters(p.a);
    EXPECT_GE(c.dropped_queue_full, 99u);
    EXPECT_LE(c.dropped_queue_full, 100u);
    EXPECT_EQ(c.delivered + c.dropped_queue_full, kCapacity + 100);
}

TEST(Impairment, RejectsImpossibleProbabilities) {
    ScopedPair p;
    MeskImpairment imp{};
    imp.loss_ppm = 1000001;
    EXPECT_EQ(Mesk_Session_Set_Impairment(p.a, &imp), MESK_ERR_BAD_ARG);
    imp.loss_ppm = 1000000;
    EXPECT_EQ(Mesk_Session_Set_Impairment(p.a, &imp), 0);
    EXPECT_EQ(Mesk_Session_Set_Impairment(-1, nullptr), MESK_ERR_UNKNOWN_SESSION);
}

} // namespace
