// The drop mask: chosen datagrams dropped by position, alone and on top of
// the seeded loss, whose pattern it must not shift.
#include <gtest/gtest.h>

#include <bit>
#include <set>
#include <vector>

#include "mesk_test_support.h"

using namespace mesk_test;

namespace {

// 66 datagrams: bit 63 and the two after the mask's end are all visible.
constexpr uint32_t kCount = 66;

// Writes kCount numbered datagrams from a to a recorder on b and returns the
// indexes delivered, in order.
std::vector<uint32_t> run(uint64_t mask, const MeskImpairment *imp, MeskCounters *sent) {
    Recorder rec;
    ScopedPair p;
    register_recorder(p.b, 0);
    if (imp) {
        EXPECT_EQ(Mesk_Session_Set_Impairment(p.a, imp), 0);
    }
    EXPECT_EQ(Mesk_Session_Set_Drop_Mask(p.a, mask), 0);
    for (uint32_t i = 0; i < kCount; ++i) EXPECT_GT(write(p.a, numbered(i), 0), 0);
    EXPECT_TRUE(wait_settled(p.a));
    *sent = counters(p.a);
    std::vector<uint32_t> out;
    for (const Received &r : rec.snapshot()) out.push_back(index_of(r.bytes));
    return out;
}

std::vector<uint32_t> without(const std::vector<uint32_t> &all, uint64_t mask) {
    std::vector<uint32_t> kept;
    for (uint32_t i : all)
        if (i >= 64 || ((mask >> i) & 1) == 0) kept.push_back(i);
    return kept;
}

std::vector<uint32_t> all_indexes() {
    std::vector<uint32_t> v(kCount);
    for (uint32_t i = 0; i < kCount; ++i) v[i] = i;
    return v;
}

TEST(DropMask, DropsExactlyTheMaskedPositions) {
    for (uint64_t mask : {uint64_t{0}, uint64_t{1}, uint64_t{0b101}, uint64_t{1} << 63}) {
        SCOPED_TRACE(testing::Message() << "mask 0x" << std::hex << mask);
        MeskCounters sent{};
        EXPECT_EQ(run(mask, nullptr, &sent), without(all_indexes(), mask));
        EXPECT_EQ(sent.written, kCount);
        EXPECT_EQ(sent.dropped_loss, uint64_t(std::popcount(mask)));
        EXPECT_EQ(sent.delivered, kCount - sent.dropped_loss);
    }
}

TEST(DropMask, LeavesTheSeededLossPatternInPlace) {
    MeskImpairment imp{};
    imp.loss_ppm = 300000;
    imp.seed = 42;
    MeskCounters plain{}, masked{};
    const std::vector<uint32_t> seeded = run(0, &imp, &plain);
    constexpr uint64_t kMask = 0xF0F0;
    const std::vector<uint32_t> both = run(kMask, &imp, &masked);
    EXPECT_EQ(both, without(seeded, kMask));
    EXPECT_EQ(masked.dropped_loss, kCount - both.size());
    EXPECT_LT(seeded.size(), size_t{kCount});  // the seed does drop some
}

TEST(DropMask, CountsFromTheCallAndANewCallReplacesTheRest) {
    Recorder rec;
    ScopedPair p;
    register_recorder(p.b, 0);
    ASSERT_GT(write(p.a, numbered(0), 0), 0);       // before any mask: passes
    ASSERT_EQ(Mesk_Session_Set_Drop_Mask(p.a, 0b110), 0);
    ASSERT_GT(write(p.a, numbered(1), 0), 0);       // bit 0: passes
    ASSERT_GT(write(p.a, numbered(2), 0), 0);       // bit 1: dropped
    ASSERT_EQ(Mesk_Session_Set_Drop_Mask(p.a, 0b10), 0);  // bit 2 of the old mask is gone
    ASSERT_GT(write(p.a, numbered(3), 0), 0);       // bit 0: passes
    ASSERT_GT(write(p.a, numbered(4), 0), 0);       // bit 1: dropped
    ASSERT_GT(write(p.a, numbered(5), 0), 0);
    ASSERT_TRUE(wait_settled(p.a));
    std::vector<uint32_t> got;
    for (const Received &r : rec.snapshot()) got.push_back(index_of(r.bytes));
    EXPECT_EQ(got, (std::vector<uint32_t>{0, 1, 3, 5}));
    EXPECT_EQ(Mesk_Session_Set_Drop_Mask(-5, 1), MESK_ERR_UNKNOWN_SESSION);
}

// UDP writes skip the lane unless impaired; a mask alone must still apply.
TEST(DropMask, AppliesToUdpSessions) {
    Recorder rec;
    int32_t listener = 0, client = 0, server = 0;
    ASSERT_EQ(Mesk_Udp_Listen_Ex(nullptr, 0, unprotected(), &listener), 0);
    const uint16_t port = static_cast<uint16_t>(Mesk_Udp_Listener_Port(listener));
    ASSERT_EQ(Mesk_Udp_Connect_Ex("127.0.0.1", port, 5000, unprotected(), &client), 0);
    ASSERT_EQ(Mesk_Udp_Accept(listener, 5000, &server), 0);
    register_recorder(server, 0);
    ASSERT_EQ(Mesk_Session_Set_Drop_Mask(client, 0b101), 0);
    for (uint32_t i = 0; i < 5; ++i) ASSERT_GT(write(client, numbered(i), 0), 0);
    ASSERT_TRUE(rec.wait_receipts(3));
    std::set<uint32_t> got;
    for (const Received &r : rec.snapshot()) got.insert(index_of(r.bytes));
    EXPECT_EQ(got, (std::set<uint32_t>{1, 3, 4}));
    EXPECT_EQ(counters(client).dropped_loss, 2u);
    Mesk_Session_Close(client);
    Mesk_Udp_Close_Listener(listener);
}

}  // namespace
