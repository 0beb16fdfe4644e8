// The channel's node pool: a steady transfer both ways (writes acknowledged
// by CUM_ACK, DATA received and read) allocates nothing once the pool has
// grown, and releasing the slot frees every node it grew. The fake's heap
// counts: with "the next allocation fails" armed before the transfer, a
// single allocation anywhere in it would fail a write or drop a packet, and
// the probe afterwards finds the failure still armed. The replies the
// sender thread writes (DATA_ACK to a peer below version 5, URGENT_ACK)
// reuse their nodes the same way.
#include <gtest/gtest.h>

#include "recv_test_support.h"
#include "sorv.h"

namespace test {
namespace {

constexpr uint32_t kPacketsPerRound = 8;

class NodePoolTest : public RecvTest {
protected:
    uint32_t next_out = 0;  // our next DATA's sequence number
    uint32_t next_in = 0;   // the peer's

    // Writes a round of full packets and has the peer acknowledge them all.
    void send_round(uint8_t seed) {
        const uint32_t cap = ch().send.write_cap;
        const Bytes data = bytes_of(size_t(cap) * kPacketsPerRound, seed);
        ASSERT_EQ(Sorv_Write(id, data.data(), int32_t(data.size())), int32_t(data.size()));
        const std::vector<Bytes> out = sent();
        ASSERT_EQ(out.size(), kPacketsPerRound);
        for (uint32_t k = 0; k < kPacketsPerRound; ++k) {
            const Bytes payload(data.begin() + long(k * cap), data.begin() + long((k + 1) * cap));
            EXPECT_EQ(out[k], packet(sorv::PktType::Data, seq(next_out + k), payload, kPeerId)) << k;
        }
        next_out += kPacketsPerRound;
        deliver(ack(sorv::PktType::CumAck, seq(next_out - 1)));
        EXPECT_EQ(ch().send.list, nullptr);
    }

    // The peer sends a round of DATA, which is read back in order.
    void receive_round(uint8_t seed) {
        const Bytes data = bytes_of(size_t(sorv::kMaxPayload) * kPacketsPerRound, seed);
        for (uint32_t k = 0; k < kPacketsPerRound; ++k) {
            const Bytes payload(data.begin() + long(k * sorv::kMaxPayload),
                                data.begin() + long((k + 1) * sorv::kMaxPayload));
            deliver_data(next_in + k, payload);
        }
        next_in += kPacketsPerRound;
        EXPECT_EQ(sent().size(), kPacketsPerRound);  // one CUM_ACK each
        Bytes got(data.size());
        size_t at = 0;
        while (at < got.size()) {
            const int32_t rc = Sorv_Read(id, got.data() + at, int32_t(got.size() - at), 1000);
            ASSERT_GT(rc, 0);
            at += size_t(rc);
        }
        EXPECT_EQ(got, data);
        EXPECT_EQ(ch().recv.list, nullptr);
    }

    void round(uint32_t r) {
        send_round(uint8_t(r));
        receive_round(uint8_t(r + 100));
    }

    // A peer below version 5 sends a round of DATA and one URGENT: each is
    // answered through the reply queue, which the sender thread would
    // flush; the exact replies leave, in order, and the data is read back.
    void old_peer_round(uint8_t seed) {
        const Bytes data = bytes_of(size_t(sorv::kMaxPayload) * kPacketsPerRound, seed);
        for (uint32_t k = 0; k < kPacketsPerRound; ++k) {
            const Bytes payload(data.begin() + long(k * sorv::kMaxPayload),
                                data.begin() + long((k + 1) * sorv::kMaxPayload));
            const auto type = k + 1 == kPacketsPerRound ? sorv::PktType::Urgent : sorv::PktType::Data;
            deliver_data(next_in + k, payload, 1, type);
        }
        EXPECT_TRUE(sent().empty());  // nothing from the receive callback itself
        sorv::reply_queue_flush(ch());
        const std::vector<Bytes> out = sent();
        ASSERT_EQ(out.size(), kPacketsPerRound);
        for (uint32_t k = 0; k < kPacketsPerRound; ++k) {
            const auto type = k + 1 == kPacketsPerRound ? sorv::PktType::UrgentAck : sorv::PktType::DataAck;
            sorv::HeaderBytes h = sorv::header_make(type, kPeerId, seq(next_in + k));
            sorv::hdr_set_transmissions(h.data(), 1);
            EXPECT_EQ(out[k], Bytes(h.begin(), h.end())) << k;
        }
        next_in += kPacketsPerRound;
        Bytes got(data.size());
        for (size_t at = 0; at < got.size();) {
            const int32_t rc = Sorv_Read(id, got.data() + at, int32_t(got.size() - at), 1000);
            ASSERT_GT(rc, 0);
            at += size_t(rc);
        }
        EXPECT_EQ(got, data);
    }
};

TEST_F(NodePoolTest, SteadyTransferAllocatesNothingPerPacketOnceThePoolHasGrown) {
    const long before_open = fake::live_allocations();
    open();
    for (uint32_t r = 0; r < 2; ++r) round(r);  // the pool grows to one round's nodes
    const sorv::NodePool &pool = ch().node_pool;
    const uint32_t grown = pool.nodes;
    EXPECT_EQ(grown, kPacketsPerRound);  // sends and receipts take turns with the same nodes
    EXPECT_EQ(pool.idle_nodes, grown);

    fake::fail_allocation_after(0);
    for (uint32_t r = 2; r < 202; ++r) round(r);
    void *probe = nullptr;
    EXPECT_LT(orbo_mem_alloc(16, &probe), 0) << "an allocation ran during the transfer";
    fake::fail_allocation_after(-1);
    EXPECT_EQ(pool.nodes, grown);
    EXPECT_EQ(pool.idle_nodes, grown);

    channel_release(id);
    id = -1;
    EXPECT_EQ(fake::live_allocations(), before_open);  // buffers, queue and every pooled node
}

TEST_F(NodePoolTest, StreamOfRepliesAllocatesNothingOnceTheSpareNodesHaveGrown) {
    const long before_open = fake::live_allocations();
    open(4);
    for (uint32_t r = 0; r < 2; ++r) old_peer_round(uint8_t(r));
    const uint32_t spare = ch().reply_queue.spare_nodes;
    EXPECT_EQ(spare, kPacketsPerRound);  // as many as were queued at once

    fake::fail_allocation_after(0);
    for (uint32_t r = 2; r < 202; ++r) old_peer_round(uint8_t(r));
    void *probe = nullptr;
    EXPECT_LT(orbo_mem_alloc(16, &probe), 0) << "an allocation ran during the exchange";
    fake::fail_allocation_after(-1);
    EXPECT_EQ(ch().reply_queue.spare_nodes, spare);

    channel_release(id);
    id = -1;
    EXPECT_EQ(fake::live_allocations(), before_open);  // the spare replies too
}

TEST_F(NodePoolTest, ReleaseFreesPooledNodesStillInTheLists) {
    const long before_open = fake::live_allocations();
    open();
    round(0);
    // Left behind: unacknowledged sends, and a received packet beyond a gap.
    const Bytes data = bytes_of(size_t(ch().send.write_cap) * 3);
    ASSERT_EQ(Sorv_Write(id, data.data(), int32_t(data.size())), int32_t(data.size()));
    deliver_data(next_in + 1, bytes_of(100));
    EXPECT_GT(ch().node_pool.nodes, ch().node_pool.idle_nodes);
    channel_release(id);
    id = -1;
    EXPECT_EQ(fake::live_allocations(), before_open);
}

}  // namespace
}  // namespace test
