// Batched UDP sending and receiving: what one burst writes arrives complete
// and in order whatever its sizes, a datagram written with nothing after it
// still leaves, a peer that does not read loses datagrams without holding
// up the writer, and a batch the system refuses part-way counts the rest as
// lost.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "udp_test_support.h"

#if !defined(_WIN32)
#include <sys/uio.h>
#endif

using namespace mesk_test;

namespace {

// What the server's callback writes back, on channel 1, when a trigger
// reaches it on channel 0: written on the receive thread, so the whole
// burst waits for the end of that receive batch.
struct Burst {
    int32_t sid = 0;
    std::vector<size_t> sizes;
    uint32_t first_index = 0;
};
Burst g_burst;

void burst_back(int32_t sid, uint8_t, char *buf, int32_t, int32_t status) {
    if (!buf || status != 0 || sid != g_burst.sid) return;
    for (size_t i = 0; i < g_burst.sizes.size(); ++i) {
        const std::string d = numbered(g_burst.first_index + static_cast<uint32_t>(i), g_burst.sizes[i]);
        ASSERT_EQ(write(sid, d, 1), static_cast<int32_t>(d.size()));
    }
}

MeskUdpBatches session_batches(int32_t sid) {
    MeskUdpBatches b{};
    EXPECT_EQ(Mesk_Udp_Session_Batches(sid, &b), 0);
    return b;
}

// A connected pair whose server answers triggers with g_burst, and whose
// client records channel 1.
struct BurstFixture {
    Recorder rec;
    Listener l;
    Connected c{l};
    BurstFixture() {
        g_burst = Burst{c.server, {}, 0};
        EXPECT_EQ(Mesk_Session_Set_Channel_RcvCb(c.server, 0, burst_back, kAccess), 0);
        register_recorder(c.client, 1);
    }
    // Triggers one burst and waits until `total` datagrams have arrived.
    bool fire(std::vector<size_t> sizes, uint32_t first_index, size_t total) {
        g_burst.sizes = std::move(sizes);
        g_burst.first_index = first_index;
        if (write(c.client, numbered(0, 20), 0) != 20) return false;
        return rec.wait_receipts(total);
    }
};

// The session's counters once every datagram it wrote has been handed to
// the system or counted lost (counted when the send call has returned,
// which may be after the peer has it).
MeskCounters settled_counters(int32_t sid) {
    EXPECT_TRUE(eventually([&] {
        const MeskCounters c = counters(sid);
        return c.delivered + c.dropped_queue_full == c.written;
    }));
    return counters(sid);
}

std::vector<size_t> repeated(size_t count, size_t size) { return std::vector<size_t>(count, size); }

TEST(UdpBatch, OneBurstArrivesCompleteAndInOrder) {
    std::vector<size_t> mixed;
    for (size_t i = 0; i < 100; ++i) mixed.push_back(std::vector<size_t>{20, 1300, 500, 500, 1299, 64}[i % 6]);
    const struct {
        const char *name;
        std::vector<size_t> sizes;
    } cases[] = {
        {"one datagram", {990}},
        {"two equal", repeated(2, 990)},
        {"a full queue of the largest", repeated(MESK_UDP_SEND_BATCH, 1300)},
        {"one beyond a full queue", repeated(MESK_UDP_SEND_BATCH + 1, 990)},
        {"several queues of the smallest", repeated(200, 20)},
        {"more than one segmented send holds", repeated(130, 1300)},
        {"a shorter one ends a run", {1300, 1300, 1300, 700, 1300, 1300}},
        {"mixed sizes", mixed},
    };
    BurstFixture f;
    uint32_t next = 1;
    size_t total = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const MeskUdpBatches before = session_batches(f.c.server);
        const uint64_t handed_before = settled_counters(f.c.server).delivered;
        total += c.sizes.size();
        ASSERT_TRUE(f.fire(c.sizes, next, total));
        const std::vector<Received> got = f.rec.snapshot();
        ASSERT_EQ(got.size(), total);
        for (size_t i = 0; i < c.sizes.size(); ++i) {
            const Received &r = got[total - c.sizes.size() + i];
            ASSERT_EQ(r.bytes, numbered(next + static_cast<uint32_t>(i), c.sizes[i])) << "datagram " << i;
        }
        // Counted when the send call has returned, which may be after the
        // arrival; small ones may have left bundled, several to a datagram.
        EXPECT_TRUE(eventually([&] { return counters(f.c.server).delivered - handed_before >= c.sizes.size(); }));
        const MeskUdpBatches after = session_batches(f.c.server);
        EXPECT_EQ(after.send_lost, before.send_lost);
#if !defined(_WIN32)
        // Linux sends a batch with one sendmmsg.
        if (c.sizes.size() > 1) {
            EXPECT_LT(after.send_calls - before.send_calls, c.sizes.size());
        }
#endif
        next += static_cast<uint32_t>(c.sizes.size());
    }
}

TEST(UdpBatch, DatagramsWrittenWithNothingAfterThemLeave) {
    Recorder rec;
    Listener l;
    Connected c(l);
    register_recorder(c.server, 2);
    // Back to back from one thread: all but the first may wait in the queue
    // for the receive thread; none waits for a later write.
    constexpr uint32_t kCount = 40;
    for (uint32_t i = 0; i < kCount; ++i) ASSERT_EQ(write(c.client, numbered(i, 990), 2), 990);
    ASSERT_TRUE(rec.wait_receipts(kCount));
    const std::vector<Received> got = rec.snapshot();
    for (uint32_t i = 0; i < kCount; ++i) EXPECT_EQ(index_of(got[i].bytes), i);
    // And one alone, after the others have all been delivered.
    ASSERT_EQ(write(c.client, numbered(kCount, 990), 2), 990);
    ASSERT_TRUE(rec.wait_receipts(kCount + 1));
}

// Writers on several threads at once, so that writes land while another
// thread's flush is sending and are handed over to it: every datagram
// arrives, each writer's in the order written, with no later write to push
// the last ones out.
TEST(UdpBatch, WritesDuringAnotherThreadsFlushAllLeaveInOrder) {
    Recorder rec;
    Listener l;
    Connected c(l);
    constexpr uint8_t kWriters = 4;
    constexpr uint32_t kEach = 400;
    for (uint8_t w = 0; w < kWriters; ++w) register_recorder(c.server, w);
    std::vector<std::thread> writers;
    for (uint8_t w = 0; w < kWriters; ++w) {
        writers.emplace_back([&, w] {
            for (uint32_t i = 0; i < kEach; ++i) EXPECT_EQ(write(c.client, numbered(i, 200 + 100 * w), w), 200 + 100 * w);
        });
    }
    for (std::thread &t : writers) t.join();
    ASSERT_TRUE(rec.wait_receipts(kWriters * kEach));
    uint32_t next[kWriters] = {};
    for (const Received &r : rec.snapshot()) {
        ASSERT_LT(r.channel, kWriters);
        EXPECT_EQ(index_of(r.bytes), next[r.channel]) << "writer " << int(r.channel);
        ++next[r.channel];
    }
    const MeskCounters sent = settled_counters(c.client);
    EXPECT_EQ(sent.dropped_queue_full, 0u);
}

TEST(UdpBatch, APartlyRefusedBatchCountsTheRestAsLost) {
    BurstFixture f;
    ASSERT_TRUE(f.fire({990}, 1, 1)); // the pair is up
    const MeskCounters sent_before = settled_counters(f.c.server);
    const MeskUdpBatches before = session_batches(f.c.server);
    MeskUdpDrops drops_before{};
    ASSERT_EQ(Mesk_Udp_Session_Drops(f.c.server, &drops_before), 0);

    ASSERT_EQ(Mesk_Udp_Fail_Next_Send(f.c.server, 3), 0);
    ASSERT_TRUE(f.fire(repeated(10, 990), 100, 1 + 3));
    // A marker burst behind it: once it is here, nothing else of the first
    // burst is on its way.
    ASSERT_TRUE(f.fire({990}, 200, 1 + 3 + 1));
    const std::vector<Received> got = f.rec.snapshot();
    ASSERT_EQ(got.size(), 5u);
    for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(index_of(got[1 + i].bytes), 100 + i);
    EXPECT_EQ(index_of(got[4].bytes), 200u);

    const MeskCounters sent = settled_counters(f.c.server);
    EXPECT_EQ(sent.written - sent_before.written, 11u);
    EXPECT_EQ(sent.delivered - sent_before.delivered, 4u);
    EXPECT_EQ(sent.dropped_queue_full - sent_before.dropped_queue_full, 7u);
    const MeskUdpBatches after = session_batches(f.c.server);
    EXPECT_EQ(after.send_lost - before.send_lost, 7u);
    MeskUdpDrops drops{};
    ASSERT_EQ(Mesk_Udp_Session_Drops(f.c.server, &drops), 0);
    EXPECT_EQ(drops.send_errors - drops_before.send_errors, 7u);
    EXPECT_EQ(Mesk_Udp_Fail_Next_Send(-1, 0), MESK_ERR_UNKNOWN_SESSION);
}

// A batch leaves in several calls (none longer than a few datagrams); a
// refusal in any of them, or right at the boundary between two, stops the
// batch there and counts the rest as lost, and the next burst still leaves.
TEST(UdpBatch, ARefusalInAnyCallOfABatchCountsTheRestAsLost) {
    const struct {
        uint32_t pass, burst;
    } cases[] = {{11, 20}, {8, 20}, {16, 16}, {7, 9}, {1, MESK_UDP_SEND_BATCH}};
    BurstFixture f;
    ASSERT_TRUE(f.fire({990}, 1, 1));
    size_t total = 1;
    uint32_t next = 100;
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.pass << " of " << c.burst);
        const MeskCounters before = settled_counters(f.c.server);
        ASSERT_EQ(Mesk_Udp_Fail_Next_Send(f.c.server, c.pass), 0);
        ASSERT_TRUE(f.fire(repeated(c.burst, 990), next, total + c.pass));
        ASSERT_TRUE(f.fire({990}, next + 1000, total + c.pass + 1)); // a marker: nothing else is on its way
        const std::vector<Received> got = f.rec.snapshot();
        ASSERT_EQ(got.size(), total + c.pass + 1);
        for (uint32_t i = 0; i < c.pass; ++i) EXPECT_EQ(index_of(got[total + i].bytes), next + i);
        EXPECT_EQ(index_of(got.back().bytes), next + 1000);
        const MeskCounters after = settled_counters(f.c.server);
        EXPECT_EQ(after.delivered - before.delivered, c.pass + 1u);
        EXPECT_EQ(after.dropped_queue_full - before.dropped_queue_full, c.burst - c.pass);
        total += c.pass + 1;
        next += 2000;
    }
}

#if !defined(_WIN32)
// Data datagrams taken from the raw peer, and the kernel's count of those
// its full buffer dropped (carried by each datagram queued after a drop).
struct Drained {
    uint64_t data = 0;
    uint32_t dropped_by_kernel = 0;
};

// Waits up to wait_ms for each datagram, and stops after `data_max`.
Drained drain(const RawPeer &raw, int wait_ms, uint64_t data_max) {
    Drained d;
    while (d.data < data_max) {
        pollfd p{raw.fd, POLLIN, 0};
        if (poll(&p, 1, wait_ms) != 1) return d;
        char buf[2048];
        alignas(cmsghdr) char ctrl[CMSG_SPACE(sizeof(uint32_t))];
        iovec iov{buf, sizeof buf};
        msghdr m{};
        m.msg_iov = &iov;
        m.msg_iovlen = 1;
        m.msg_control = ctrl;
        m.msg_controllen = sizeof ctrl;
        const ssize_t n = recvmsg(raw.fd, &m, MSG_DONTWAIT);
        if (n < 0) break;
        if (n > ssize_t(kHeader) && (uint8_t(buf[8]) >> 5) == kData) ++d.data;
        for (cmsghdr *c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL)
                std::memcpy(&d.dropped_by_kernel, CMSG_DATA(c), sizeof d.dropped_by_kernel);
        }
    }
    return d;
}

TEST(UdpBatch, APeerThatDoesNotReadLosesDatagramsWithoutBlockingTheWriter) {
    Listener l;
    HandshakenRaw peer(l);
    const int small = 16 * 1024, on = 1;
    ASSERT_EQ(setsockopt(peer.raw.fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
    ASSERT_EQ(setsockopt(peer.raw.fd, SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on), 0);
    constexpr uint64_t kCount = 3000; // about 4 MB against a 16 KiB buffer
    const std::string d = numbered(1, 1300);
    for (uint64_t i = 0; i < kCount; ++i) ASSERT_EQ(write(peer.sid, d, 0), 1300);
    EXPECT_EQ(settled_counters(peer.sid).written, kCount);
    const Drained got = drain(peer.raw, 0, kCount);
    EXPECT_LT(got.data, kCount);
    // One more, to an empty buffer: it arrives with the count of the drops.
    ASSERT_EQ(write(peer.sid, d, 0), 1300);
    const Drained last = drain(peer.raw, kTimeoutMs, 1);
    EXPECT_EQ(last.data, 1u);
    EXPECT_GT(last.dropped_by_kernel, 0u);
    EXPECT_GE(got.data + last.dropped_by_kernel + counters(peer.sid).dropped_queue_full, kCount);
}
#endif

} // namespace
