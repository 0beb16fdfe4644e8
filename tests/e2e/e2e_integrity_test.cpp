// Every byte arrives, once and in order, over a link that loses,
// duplicates, reorders and delays datagrams: what each side read hashes to
// what the other side wrote.
#include <gtest/gtest.h>

#include <cstdio>
#include <future>
#include <vector>

#include "e2e_peers.h"

namespace {

using e2e::PeerTest;

constexpr uint64_t kMiB = 1024 * 1024;

void report(const char *what, uint64_t bytes, double seconds) {
    std::printf("[ e2e ] %s: %.1f MiB in %.2f s, %.1f MiB/s\n", what, double(bytes) / double(kMiB), seconds,
                double(bytes) / double(kMiB) / seconds);
}

void close_both(const e2e::Channels &ch) {
    EXPECT_EQ(Sorv_Destroy(ch.a), 0);
    EXPECT_EQ(Sorv_Destroy(ch.b), 0);
}

TEST_F(PeerTest, SixtyFourMiBEachWayOverALossyLink) {
    impair_both(11);
    const e2e::Channels ch = open(1);
    const e2e::Exchange x = e2e::exchange(ch, 100, 64 * kMiB);
    e2e::expect_delivered(x.a_wrote, x.b_read, 64 * kMiB);
    e2e::expect_delivered(x.b_wrote, x.a_read, 64 * kMiB);
    report("64 MiB each way, lossy link", 128 * kMiB, x.seconds);
    close_both(ch);
}

TEST_F(PeerTest, SixtyFourMiBEachWayWithDelayedAcknowledgements) {
    impair_both(12);
    const e2e::Channels ch = open(1);
    ASSERT_EQ(Sorv_Set_Max_Pending_ACK_Number(ch.a, 3), 0);
    ASSERT_EQ(Sorv_Set_Max_Pending_ACK_Number(ch.b, 3), 0);
    const e2e::Exchange x = e2e::exchange(ch, 200, 64 * kMiB);
    e2e::expect_delivered(x.a_wrote, x.b_read, 64 * kMiB);
    e2e::expect_delivered(x.b_wrote, x.a_read, 64 * kMiB);
    report("64 MiB each way, max_pending_acks 3", 128 * kMiB, x.seconds);
    close_both(ch);
}

TEST_F(PeerTest, SixteenChannelsAtOnceOverOnePair) {
    impair_both(13);
    constexpr int kChannels = 16;
    constexpr uint64_t kBytes = 4 * kMiB;
    std::vector<std::future<e2e::Channels>> opening;
    for (int i = 0; i < kChannels; ++i)
        opening.push_back(std::async(std::launch::async, [this, i] { return open(uint8_t(i)); }));
    std::vector<e2e::Channels> channels;
    for (auto &f : opening) channels.push_back(f.get());

    const auto start = std::chrono::steady_clock::now();
    std::vector<std::future<e2e::Exchange>> running;
    for (int i = 0; i < kChannels; ++i)
        running.push_back(std::async(std::launch::async, [&, i] { return e2e::exchange(channels[i], 300 + 2 * i, kBytes); }));
    for (int i = 0; i < kChannels; ++i) {
        SCOPED_TRACE(i);
        const e2e::Exchange x = running[i].get();
        e2e::expect_delivered(x.a_wrote, x.b_read, kBytes);
        e2e::expect_delivered(x.b_wrote, x.a_read, kBytes);
    }
    report("16 channels x 4 MiB each way, lossy link", 2 * kChannels * kBytes,
           std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    for (const e2e::Channels &ch : channels) close_both(ch);
}

}  // namespace
