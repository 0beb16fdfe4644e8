// What the application sees of the session under a channel: its failure,
// and the channel's status figures.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <thread>

#include "e2e_peers.h"
#include "e2e_waiting.h"

namespace {

using e2e::PeerTest;

// The session's own code, not the graceful end of a stream: the reader
// must not take a broken session for a completed transfer.
TEST_F(PeerTest, BrokenSessionEndsAWaitingRead) {
    const e2e::Channels ch = open(1);
    auto reader = e2e::start_waiting_read(ch.b);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(Mesk_Session_Break(sid_a), 0);
    ASSERT_EQ(reader.wait_for(e2e::kHangGuard), std::future_status::ready);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    EXPECT_EQ(reader.get(), MESK_ERR_BROKEN);
    uint8_t buf[4];
    EXPECT_EQ(Sorv_Read(ch.b, buf, sizeof buf, 0), MESK_ERR_BROKEN);
    std::printf("[ e2e ] read ended %lld ms after the session broke\n", (long long)ms.count());
}

TEST_F(PeerTest, StatusFigures) {
    const e2e::Channels ch = open(1);
    SorvStatus s{};
    ASSERT_EQ(Sorv_Status_Check(ch.a, &s), 0);
    EXPECT_LE(s.silent_rounds, 1);  // the peer was heard a moment ago
    EXPECT_EQ(s.silent_limit, 120);
    EXPECT_EQ(s.unacked_bytes, 0u);
    EXPECT_EQ(s.unread_bytes, 0u);

    // With acknowledgements held back, what a has sent stays unacknowledged.
    const MeskImpairment dead = e2e::dead_link();
    ASSERT_EQ(Mesk_Session_Set_Impairment(sid_b, &dead), 0);
    std::vector<uint8_t> bytes(1000, 0x5A);
    ASSERT_EQ(Sorv_Write(ch.a, bytes.data(), 1000), 1000);
    ASSERT_EQ(Sorv_Status_Check(ch.a, &s), 0);
    // One packet of 990 is built; the last 10 bytes wait in the write buffer
    // and count only once the sender thread or a flush packetises them.
    EXPECT_TRUE(s.unacked_bytes == 990 || s.unacked_bytes == 1000) << s.unacked_bytes;
    ASSERT_EQ(Sorv_Flush(ch.a), 0);
    ASSERT_EQ(Sorv_Status_Check(ch.a, &s), 0);
    EXPECT_EQ(s.unacked_bytes, 1000u);

    EXPECT_EQ(e2e::status_when(ch.b, [](const SorvStatus &t) { return t.unread_bytes == 1000; }).unread_bytes, 1000u);
    std::vector<uint8_t> in(600);
    ASSERT_EQ(Sorv_Read(ch.b, in.data(), 600, 1000), 600);
    ASSERT_EQ(Sorv_Status_Check(ch.b, &s), 0);
    EXPECT_EQ(s.unread_bytes, 400u);

    ASSERT_EQ(Mesk_Session_Set_Impairment(sid_b, nullptr), 0);
    EXPECT_EQ(e2e::status_when(ch.a, [](const SorvStatus &t) { return t.unacked_bytes == 0; }).unacked_bytes, 0u);

    SorvPrivateStatus p{};
    ASSERT_EQ(Sorv_Private_Status_Check(SORV_PRIVATE_ACCESS_VALUE, ch.a, &p), 0);
    EXPECT_GE(p.window, 1);
    EXPECT_LE(p.window, 6500);
    EXPECT_LE(p.silent_rounds, 120);
    const e2e::Channels other = open(2);  // one more slot on each side
    SorvPrivateStatus p2{};
    ASSERT_EQ(Sorv_Private_Status_Check(SORV_PRIVATE_ACCESS_VALUE, other.b, &p2), 0);
    EXPECT_EQ(p2.created_count, uint16_t(p.created_count + 2));

    SorvPrivateStatus untouched;
    std::memset(&untouched, 0xAB, sizeof untouched);
    SorvPrivateStatus q = untouched;
    EXPECT_EQ(Sorv_Private_Status_Check(SORV_PRIVATE_ACCESS_VALUE ^ 1u, ch.a, &q), 0);
    EXPECT_EQ(std::memcmp(&q, &untouched, sizeof q), 0);
}

}  // namespace
