// Every byte arrives, once and in order, over a link that loses,
// duplicates, reorders and delays datagrams: what each side read hashes to
// what the other side wrote.
//
// At 5% loss the congestion window settles near a dozen packets after the
// first seconds (every pass that retransmits starts a new epoch from the
// resent node's window stamp), and a channel then moves well under 1 MiB/s
// each way. The full amounts (64 MiB each way on one channel, 4 MiB each way
// on each of 16) therefore take minutes; they run with SORV_E2E_FULL=1,
// while the default run moves 8 MiB and 1 MiB, which still covers the
// collapse of the window and the recovery from thousands of losses.
#include <gtest/gtest.h>

#include <cstdio>
#include <future>
#include <vector>

#include "e2e_peers.h"
#include "e2e_waiting.h"

namespace {

using e2e::PeerTest;

constexpr uint64_t kMiB = 1024 * 1024;

uint64_t amount(uint64_t full, uint64_t quick) { return e2e::full_run() ? full : quick; }

void report(const char *what, uint64_t bytes, double seconds) {
    std::printf("[ e2e ] %s: %.1f MiB in %.2f s, %.1f MiB/s\n", what, double(bytes) / double(kMiB), seconds,
                double(bytes) / double(kMiB) / seconds);
}

// A destroy succeeds only when the peer acknowledged every byte, and the
// first FIN ends the channel for both sides: so both wait until their last
// acknowledgements are in (one may still be on its way, or lost and due
// again) before the first closes.
void close_both(const e2e::Channels &ch) {
    for (int32_t id : {ch.a, ch.b})
        EXPECT_EQ(e2e::status_when(id, [](const SorvStatus &s) { return s.unacked_bytes == 0; }).unacked_bytes, 0u);
    EXPECT_EQ(Sorv_Destroy(ch.a), 0);
    EXPECT_EQ(Sorv_Destroy(ch.b), 0);
}

// Both directions of one channel at once; max_pending_acks as given.
void transfer_both_ways(const e2e::Channels &ch, uint32_t pending_acks, uint64_t seed, const char *what) {
    ASSERT_EQ(Sorv_Set_Max_Pending_ACK_Number(ch.a, pending_acks), 0);
    ASSERT_EQ(Sorv_Set_Max_Pending_ACK_Number(ch.b, pending_acks), 0);
    const uint64_t bytes = amount(64 * kMiB, 8 * kMiB);
    const e2e::Exchange x = e2e::exchange(ch, seed, bytes);
    e2e::expect_delivered(x.a_wrote, x.b_read, bytes);
    e2e::expect_delivered(x.b_wrote, x.a_read, bytes);
    report(what, 2 * bytes, x.seconds);
}

TEST_F(PeerTest, BothWaysAtOnceOverALossyLink) {
    impair_both(11);
    const e2e::Channels ch = open(1);
    transfer_both_ways(ch, 0, 100, "one channel both ways, lossy link");
    close_both(ch);
}

TEST_F(PeerTest, BothWaysAtOnceWithDelayedAcknowledgements) {
    impair_both(12);
    const e2e::Channels ch = open(1);
    transfer_both_ways(ch, 3, 200, "one channel both ways, max_pending_acks 3");
    close_both(ch);
}

TEST_F(PeerTest, SixteenChannelsAtOnceOverOnePair) {
    impair_both(13);
    constexpr int kChannels = 16;
    const uint64_t kBytes = amount(4 * kMiB, kMiB);
    std::vector<std::future<e2e::Channels>> opening;
    for (int i = 0; i < kChannels; ++i)
        opening.push_back(std::async(std::launch::async, [this, i] { return open(uint8_t(i)); }));
    std::vector<e2e::Channels> channels;
    for (auto &f : opening) channels.push_back(f.get());

    const auto start = std::chrono::steady_clock::now();
    std::vector<std::future<e2e::Exchange>> running;
    for (int i = 0; i < kChannels; ++i)
        running.push_back(
            std::async(std::launch::async, [&, i] { return e2e::exchange(channels[i], 300 + 2 * i, kBytes); }));
    for (int i = 0; i < kChannels; ++i) {
        SCOPED_TRACE(i);
        const e2e::Exchange x = running[i].get();
        e2e::expect_delivered(x.a_wrote, x.b_read, kBytes);
        e2e::expect_delivered(x.b_wrote, x.a_read, kBytes);
    }
    report("16 channels both ways, lossy link", 2 * kChannels * kBytes,
           std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    // Closed at once too: a FIN whose answers are lost costs its channel a
    // few keep-alive rounds, which then overlap.
    std::vector<std::future<void>> closing;
    for (const e2e::Channels &ch : channels) closing.push_back(std::async(std::launch::async, [ch] { close_both(ch); }));
    for (auto &f : closing) f.get();
}

}  // namespace
