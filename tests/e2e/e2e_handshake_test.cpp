// Opening channels between two peers over the in-process pair.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <thread>

#include "e2e_peers.h"

namespace {

using e2e::PeerTest;

// One byte each way proves the two ids belong to one channel.
void expect_connected(const e2e::Channels &ch) {
    for (const auto &[from, to] : {std::pair{ch.a, ch.b}, std::pair{ch.b, ch.a}}) {
        const uint8_t out = uint8_t(0x40 + from);
        ASSERT_EQ(Sorv_Write(from, &out, 1), 1);
        ASSERT_EQ(Sorv_Flush(from), 0);
        uint8_t in = 0;
        EXPECT_EQ(Sorv_Read(to, &in, 1, 5000), 1);
        EXPECT_EQ(in, out);
    }
}

TEST_F(PeerTest, BothPeersCreateTheChannel) {
    for (uint8_t session_version : {6, 5}) {
        SCOPED_TRACE(int(session_version));
        ASSERT_EQ(Mesk_Session_Set_Remote_ProtocolVersion(sid_a, session_version), 0);
        ASSERT_EQ(Mesk_Session_Set_Remote_ProtocolVersion(sid_b, session_version), 0);
        const uint8_t sc = session_version;
        const auto start = std::chrono::steady_clock::now();
        const e2e::Channels ch = open(sc);
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        std::printf("[ e2e ] handshake, session version %d: %lld ms\n", session_version, (long long)ms.count());
        ASSERT_GE(ch.a, 0);
        ASSERT_GE(ch.b, 0);
        EXPECT_NE(ch.a, ch.b);
        expect_connected(ch);
        SorvStatus s{};
        ASSERT_EQ(Sorv_Status_Check(ch.a, &s), 0);
        EXPECT_EQ(s.silent_limit, 120);
    }
}

TEST_F(PeerTest, SilentPeerTimesOutAndLeavesTheSlotFree) {
    for (int round = 0; round < 2; ++round) {  // the second finds the pair free again
        SCOPED_TRACE(round);
        EXPECT_EQ(Sorv_Create(sid_a, 300, 1), SORV_ERR_TIMEOUT);
    }
    expect_connected(open(1));
}

TEST_F(PeerTest, CreateExitEndsBothWaitingCreations) {
    // b's packets never reach a: a hears nothing, b never gets a HELLO_ACK,
    // so both wait until a abandons; a's EXIT still reaches b.
    const MeskImpairment dead = e2e::dead_link();
    ASSERT_EQ(Mesk_Session_Set_Impairment(sid_b, &dead), 0);
    auto a = std::async(std::launch::async, [this] { return Sorv_Create(sid_a, 0, 2); });
    auto b = std::async(std::launch::async, [this] { return Sorv_Create(sid_b, 0, 2); });
    // b's is the only slot that has heard a peer: a's HELLOs. From then on
    // b is waiting for sure.
    const auto deadline = std::chrono::steady_clock::now() + e2e::kHangGuard;
    auto b_hears_a = [] {
        for (int32_t id = 0; id < Sorv_Set_Max_Channel_Number(0); ++id) {
            SorvStatus s{};
            if (Sorv_Status_Check(id, &s) == 0 && s.silent_rounds == 0) return true;
        }
        return false;
    };
    while (!b_hears_a() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(Sorv_Create_Exit(sid_a, 2), 0);
    ASSERT_EQ(a.wait_for(e2e::kHangGuard), std::future_status::ready);
    ASSERT_EQ(b.wait_for(e2e::kHangGuard), std::future_status::ready);
    EXPECT_EQ(a.get(), SORV_ERR_CREATE_EXITED);
    EXPECT_EQ(b.get(), SORV_ERR_REMOTE_EXITED);

    ASSERT_EQ(Mesk_Session_Set_Impairment(sid_b, nullptr), 0);
    expect_connected(open(2));  // both slots were released
}

TEST_F(PeerTest, SecondCreationOnAPairIsRefused) {
    const e2e::Channels ch = open(3);
    EXPECT_EQ(Sorv_Create(sid_a, 100, 3), SORV_ERR_CHANNEL_EXISTS);
    EXPECT_EQ(Sorv_Create(sid_b, 100, 3), SORV_ERR_CHANNEL_EXISTS);
    expect_connected(ch);
}

class FourSlots : public PeerTest {
    int32_t slots() const override { return 4; }
};

TEST_F(FourSlots, CreationBeyondTheSlotCountIsRefused) {
    open(1);
    open(2);
    EXPECT_EQ(Sorv_Create(sid_a, 100, 3), SORV_ERR_NO_FREE_CHANNEL);
}

}  // namespace
