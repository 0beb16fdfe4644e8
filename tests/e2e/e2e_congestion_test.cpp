// The model congestion mode end to end: every byte arrives over the lossy
// link, also when only the sender or only the receiver uses the mode and
// when the mode changes mid-transfer; on a rate-limited link its window follows the path's
// bandwidth-delay product and its pacing keeps the bottleneck's queue short
// and loss-free. Figures come from the library's status and the stand-in's
// counters, never from elapsed time. The full amounts (64 MiB each way) run
// with SORV_E2E_FULL=1; the default run moves 8 MiB.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "e2e_peers.h"

namespace {

using e2e::PeerTest;

constexpr uint64_t kMiB = 1024 * 1024;

uint64_t amount() { return e2e::full_run() ? 64 * kMiB : 8 * kMiB; }

void set_modes(const e2e::Channels &ch, int32_t a, int32_t b) {
    ASSERT_EQ(Sorv_Set_Congestion_Mode(ch.a, a), 0);
    ASSERT_EQ(Sorv_Set_Congestion_Mode(ch.b, b), 0);
}

uint32_t unacked_bytes(int32_t id) {
    SorvStatus st{};
    return Sorv_Status_Check(id, &st) == 0 ? st.unacked_bytes : 0;
}

// Destroys a, then b, once each side's bytes are acknowledged. Over a lossy
// link the last acknowledgements of b's bytes may still be on their way when
// a's data has all arrived; a's FIN would then close b first, and b's destroy
// would rightly report SORV_ERR_REMOTE_CLOSED for bytes no one confirmed.
void close_both(const e2e::Channels &ch) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while ((unacked_bytes(ch.a) > 0 || unacked_bytes(ch.b) > 0) && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(Sorv_Destroy(ch.a), 0);
    EXPECT_EQ(Sorv_Destroy(ch.b), 0);
}

void expect_exchanged(const e2e::Exchange &x, uint64_t bytes) {
    e2e::expect_delivered(x.a_wrote, x.b_read, bytes);
    e2e::expect_delivered(x.b_wrote, x.a_read, bytes);
}

TEST_F(PeerTest, ModelModeBothWaysOverTheLossyLink) {
    impair_both(21);
    const e2e::Channels ch = open(1);
    set_modes(ch, SORV_CONGESTION_MODEL, SORV_CONGESTION_MODEL);
    expect_exchanged(e2e::exchange(ch, 500, amount()), amount());
    close_both(ch);
}

// One side only in the model mode: a writes to b over the lossy link.
class MixedModes : public PeerTest {
protected:
    void one_way(uint64_t seed, int32_t a_mode, int32_t b_mode) {
        impair_both(seed);
        const e2e::Channels ch = open(1);
        set_modes(ch, a_mode, b_mode);
        auto reading = std::async(std::launch::async, [&] { return e2e::read_stream(ch.b, amount()); });
        const e2e::StreamResult wrote = e2e::write_stream(ch.a, 600, amount());
        e2e::expect_delivered(wrote, reading.get(), amount());
        close_both(ch);
    }
};

// The model sender needs nothing of a default-mode peer.
TEST_F(MixedModes, ModelSenderToADefaultModeReceiver) { one_way(22, SORV_CONGESTION_MODEL, SORV_CONGESTION_DEFAULT); }

// A model-mode receiver's SACKs repeat the blocks it reported before, in
// several ranges, which a default-mode sender takes as any SACK.
TEST_F(MixedModes, DefaultSenderToAModelModeReceiver) { one_way(24, SORV_CONGESTION_DEFAULT, SORV_CONGESTION_MODEL); }

TEST_F(PeerTest, ChangingTheModeMidTransferLosesNothing) {
    impair_both(23);
    const e2e::Channels ch = open(1);
    const uint64_t bytes = 8 * kMiB;
    auto running = std::async(std::launch::async, [&] { return e2e::exchange(ch, 700, bytes); });
    int32_t mode = SORV_CONGESTION_MODEL;
    int changes = 0;
    while (running.wait_for(std::chrono::milliseconds(40)) != std::future_status::ready) {
        EXPECT_EQ(Sorv_Set_Congestion_Mode(ch.a, mode), 0);
        EXPECT_EQ(Sorv_Set_Congestion_Mode(ch.b, SORV_CONGESTION_MODEL - mode), 0);
        mode = SORV_CONGESTION_MODEL - mode;
        ++changes;
    }
    expect_exchanged(running.get(), bytes);
    EXPECT_GE(changes, 2);
    close_both(ch);
}

MeskSessionInfo session_info(int32_t sid) {
    MeskSessionInfo info{};
    info.size = MESK_SESSION_INFO_SIZE;
    Mesk_Session_Check_Ex(sid, &info);
    return info;
}

// The payload bytes the peer has acknowledged on the channel so far.
uint64_t acked_bytes(int32_t id) {
    SorvChannelStats stats{};
    stats.size = sizeof stats;
    return Sorv_Get_Channel_Stats(id, &stats) == 0 ? stats.bytes_acked : 0;
}

// A 10 MB/s bottleneck with 20 ms each way: the product is 400 kB, about
// 400 packets of 990 bytes. The stand-in queues up to 250 ms (2500 packets).
TEST_F(PeerTest, ModelWindowAndPacingFollowARateLimitedLink) {
    MeskImpairment link{};
    link.rate_bytes_per_sec = 10000000;
    link.delay_us = 20000;
    ASSERT_EQ(Mesk_Session_Set_Impairment(sid_a, &link), 0);
    link.rate_bytes_per_sec = 0;
    ASSERT_EQ(Mesk_Session_Set_Impairment(sid_b, &link), 0);
    const e2e::Channels ch = open(1);
    set_modes(ch, SORV_CONGESTION_MODEL, SORV_CONGESTION_DEFAULT);
    const uint64_t bytes = 16 * kMiB;
    std::atomic<bool> done{false};
    uint32_t max_queued = 0, samples = 0;
    uint16_t min_window = UINT16_MAX, max_window = 0;
    std::thread watcher([&] {
        // Past start-up and drain: from 32 packets, doubling each 40 ms round
        // trip up to the 400 kB product and three rounds at it, they move
        // under 2 MB; the samples begin once 6 MiB are acknowledged.
        while (!done && acked_bytes(ch.a) < 6 * kMiB) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        while (!done) {
            SorvPrivateStatus p{};
            if (Sorv_Private_Status_Check(SORV_PRIVATE_ACCESS_VALUE, ch.a, &p) == 0 && p.unacked_bytes > 0) {
                min_window = std::min(min_window, p.window);
                max_window = std::max(max_window, p.window);
                max_queued = std::max(max_queued, session_info(sid_a).queued_out);
                ++samples;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    auto reading = std::async(std::launch::async, [&] { return e2e::read_stream(ch.b, bytes); });
    const e2e::StreamResult wrote = e2e::write_stream(ch.a, 800, bytes);
    e2e::expect_delivered(wrote, reading.get(), bytes);
    done = true;
    watcher.join();
    const MeskCounters sent = session_info(sid_a).sent;
    std::printf("[ e2e ] rate-limited: window %u..%u packets, queue at most %u, %llu of %llu queue drops\n",
                unsigned(min_window), unsigned(max_window), max_queued,
                (unsigned long long)sent.dropped_queue_full, (unsigned long long)sent.written);
    ASSERT_GT(samples, 5u);
    EXPECT_GE(min_window, 200);  // half the product
    EXPECT_LE(max_window, 1600); // four times it
    EXPECT_LE(max_queued, 1250u);  // half the queue the stand-in allows
    EXPECT_LE(sent.dropped_queue_full * 50, sent.written);  // under 2%
    close_both(ch);
}

// A long path: 100 ms each way, nothing else in the way. With the default
// send-buffer limit the model mode's writer waits above twice the modelled
// product, so every byte still arrives in order while the window grows past
// the design's 1 MiB. Figures are printed, not asserted.
TEST_F(PeerTest, ModelModeDeliversEverythingOverALongPath) {
    MeskImpairment link{};
    link.delay_us = 100000;
    ASSERT_EQ(Mesk_Session_Set_Impairment(sid_a, &link), 0);
    ASSERT_EQ(Mesk_Session_Set_Impairment(sid_b, &link), 0);
    const e2e::Channels ch = open(1);
    set_modes(ch, SORV_CONGESTION_MODEL, SORV_CONGESTION_DEFAULT);
    const uint64_t bytes = e2e::full_run() ? 32 * kMiB : 8 * kMiB;
    auto reading = std::async(std::launch::async, [&] { return e2e::read_stream(ch.b, bytes); });
    const e2e::StreamResult wrote = e2e::write_stream(ch.a, 900, bytes);
    e2e::expect_delivered(wrote, reading.get(), bytes);
    SorvChannelStats st{};
    st.size = sizeof st;
    ASSERT_EQ(Sorv_Get_Channel_Stats(ch.a, &st), 0);
    std::printf("[ e2e ] long path: srtt %u us, window %u packets, %llu of %llu data packets resent\n",
                st.srtt_us, st.cwnd_packets, (unsigned long long)st.data_packets_retransmitted,
                (unsigned long long)st.data_packets_sent);
    close_both(ch);
}

}  // namespace
