/*
 * Drives the reply queue of an opened channel and judges it by two things: the datagrams the fake
 * session records and the number of live heap allocations. Replies enter by push and leave either
 * by pop, which hands the node to the caller, or by flush, which writes them and keeps the nodes
 * as spares for later takes. Destroy releases queued and spare nodes alike and leaves a zeroed
 * queue that accepts nothing more. Ownership is therefore the thread through the tests: a node
 * given to push or recycle must end up sent, spare or freed.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "channel_fixture.h"
#include "channel/reply_queue.h"

namespace {

using sorv::ReplyNode;
using sorv::ReplyQueue;

// A queued reply told apart by its seq low word.
ReplyNode *reply(uint32_t tag, sorv::PktType type = sorv::PktType::DataAck) {
    // The node comes from the library's own allocator because the queue, once it owns the node,
    // frees it the same way and the live count follows it. Zeroing makes both links null before
    // the push sets them.
    void *p = nullptr;
    if (orbo_mem_alloc(sizeof(ReplyNode), &p) < 0) return nullptr;
    std::memset(p, 0, sizeof(ReplyNode));
    auto *n = static_cast<ReplyNode *>(p);
    n->reply = sorv::header_make(type, test::kPeerId, {tag, 0});
    return n;
}

// Looks at the raw bytes of the whole struct, so a field that destroy forgets to clear is caught
// even if no test names it.
bool all_zero(const ReplyQueue &q) {
    const auto *b = reinterpret_cast<const unsigned char *>(&q);
    for (size_t i = 0; i < sizeof q; ++i)
        if (b[i]) return false;
    return true;
}

// Taking the datagrams empties the fake's record, so each call reports only what was written since
// the last one. A reply is a bare header, hence the size check.
std::vector<uint32_t> sent_tags() {
    std::vector<uint32_t> tags;
    for (const fake::Datagram &d : fake::take_sent()) {
        EXPECT_EQ(d.sid, test::kSid);
        EXPECT_EQ(d.channel, test::kChan);
        EXPECT_EQ(d.bytes.size(), sorv::kHeaderSize);
        tags.push_back(sorv::hdr_seq(d.bytes.data()).lo);
    }
    return tags;
}

class ReplyQueueTest : public test::ChannelTest {
protected:
    void SetUp() override {
        test::ChannelTest::SetUp();
        open_channel();
        q = &ch().reply_queue;
        // Counted after the channel is open, so its own allocations are in the base and the tests
        // see only reply nodes as a difference.
        base = fake::live_allocations();
    }
    ReplyQueue *q = nullptr;
    long base = 0;
};

TEST_F(ReplyQueueTest, FlushWritesInQueuedOrderAndKeepsEveryNodeForTheNextReplies) {
    ReplyNode *hello_ack = reply(1, sorv::PktType::HelloAck);
    sorv::reply_queue_push(q, hello_ack);
    for (uint32_t tag : {2u, 3u, 4u}) sorv::reply_queue_push(q, reply(tag));
    sorv::reply_queue_flush(ch());
    EXPECT_EQ(sent_tags(), (std::vector<uint32_t>{1, 2, 3, 4}));
    EXPECT_EQ(q->head, nullptr);
    // Flushing frees nothing: the four nodes move to the spare list, which is why the live count
    // stays at base + 4 until destroy.
    EXPECT_EQ(q->spare_nodes, 4u);
    EXPECT_EQ(fake::live_allocations(), base + 4);
    sorv::reply_queue_destroy(q);
    EXPECT_EQ(fake::live_allocations(), base);
}

// Taken nodes come from the spare list while it lasts, zeroed, and only
// then from the heap; a heap that refuses gives none.
TEST_F(ReplyQueueTest, TakeReusesSpareNodesBeforeTheHeap) {
    sorv::reply_queue_push(q, reply(1));
    sorv::reply_queue_push(q, reply(2));
    sorv::reply_queue_flush(ch());
    (void)fake::take_sent();
    // From here the heap refuses at once, so the two takes can succeed only from the two spares,
    // and the third has nowhere left to go.
    fake::fail_allocation_after(0);
    ReplyNode *a = sorv::reply_queue_take(q);
    ReplyNode *b = sorv::reply_queue_take(q);
    ASSERT_TRUE(a && b);
    EXPECT_NE(a, b);
    EXPECT_EQ(q->spare_nodes, 0u);
    // Both spares still carried the headers of replies 1 and 2 when they were flushed, so take has
    // to clear them.
    EXPECT_EQ(a->reply, sorv::HeaderBytes{});
    EXPECT_EQ(a->next, nullptr);
    EXPECT_EQ(sorv::reply_queue_take(q), nullptr);
    fake::fail_allocation_after(-1);
    a->reply = sorv::header_make(sorv::PktType::DataAck, test::kPeerId, {7, 0});
    sorv::reply_queue_push(q, a);
    // Recycling returns an unused node without sending it: the flush writes only 7, and the spares
    // are b plus the node just flushed.
    sorv::reply_queue_recycle(q, b);
    sorv::reply_queue_flush(ch());
    EXPECT_EQ(sent_tags(), (std::vector<uint32_t>{7}));
    EXPECT_EQ(q->spare_nodes, 2u);
    EXPECT_EQ(fake::live_allocations(), base + 2);
}

TEST_F(ReplyQueueTest, PopIsFirstInFirstOutWithPushesInBetween) {
    sorv::reply_queue_push(q, reply(1));
    sorv::reply_queue_push(q, reply(2));
    ReplyNode *a = sorv::reply_queue_pop(q);
    // Pushed while 2 is still queued, so a push that went in at the head would make the next pop
    // return 3.
    sorv::reply_queue_push(q, reply(3));
    ReplyNode *b = sorv::reply_queue_pop(q);
    ReplyNode *c = sorv::reply_queue_pop(q);
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(sorv::hdr_seq(a->reply.data()).lo, 1u);
    EXPECT_EQ(sorv::hdr_seq(b->reply.data()).lo, 2u);
    EXPECT_EQ(sorv::hdr_seq(c->reply.data()).lo, 3u);
    EXPECT_EQ(sorv::reply_queue_pop(q), nullptr);
    // A popped node belongs to the caller, who has to free it.
    for (ReplyNode *n : {a, b, c}) {
        void *p = n;
        orbo_mem_free(&p);
    }
}

TEST_F(ReplyQueueTest, PoppingTheOnlyNodeEmptiesAndTheNextPushStartsAFreshCircle) {
    ReplyNode *only = reply(1);
    sorv::reply_queue_push(q, only);
    // The queue is a circle: a lone node is its own neighbour on both sides.
    EXPECT_EQ(only->next, only);
    EXPECT_EQ(only->prev, only);
    EXPECT_EQ(sorv::reply_queue_pop(q), only);
    // The head must be cleared here, or the next push would link to a node the queue no longer
    // owns.
    EXPECT_EQ(q->head, nullptr);
    ReplyNode *fresh = reply(2);
    sorv::reply_queue_push(q, fresh);
    EXPECT_EQ(q->head, fresh);
    EXPECT_EQ(fresh->next, fresh);
    EXPECT_EQ(fresh->prev, fresh);
    void *p = only;
    orbo_mem_free(&p);
}

TEST_F(ReplyQueueTest, FlushOfAnEmptyQueueWritesNothing) {
    sorv::reply_queue_flush(ch());
    EXPECT_EQ(fake::sent_count(), 0u);
}

TEST_F(ReplyQueueTest, FailedWriteIsNotRequeued) {
    sorv::reply_queue_push(q, reply(1));
    sorv::reply_queue_push(q, reply(2));
    // Only the first write fails. Reply 1 is lost, reply 2 still goes out, and both nodes become
    // spares, since a failed write does not change who owns the node.
    fake::push_write_results({-5});
    sorv::reply_queue_flush(ch());
    EXPECT_EQ(sent_tags(), (std::vector<uint32_t>{2}));
    EXPECT_EQ(q->head, nullptr);
    EXPECT_EQ(q->spare_nodes, 2u);
    EXPECT_EQ(fake::live_allocations(), base + 2);
}

TEST_F(ReplyQueueTest, DestroyFreesQueuedRepliesUnsentAndIsIdempotent) {
    sorv::reply_queue_push(q, reply(1));
    sorv::reply_queue_flush(ch());
    (void)fake::take_sent();  // one spare node
    for (uint32_t tag : {1u, 2u, 3u}) sorv::reply_queue_push(q, reply(tag));
    // One spare from the flush plus three queued nodes; reply() allocates from the heap and leaves
    // the spare alone.
    EXPECT_EQ(fake::live_allocations(), base + 4);
    sorv::reply_queue_destroy(q);
    EXPECT_EQ(fake::live_allocations(), base);
    EXPECT_EQ(fake::sent_count(), 0u);
    EXPECT_TRUE(all_zero(*q));
    sorv::reply_queue_destroy(q);
    EXPECT_TRUE(all_zero(*q));
    sorv::reply_queue_destroy(nullptr);
}

// The receive callback may still push after the release destroyed the
// queue; the node is dropped, not linked into a dead queue.
TEST_F(ReplyQueueTest, PushToADestroyedQueueDropsTheNode) {
    sorv::reply_queue_destroy(q);
    sorv::reply_queue_push(q, reply(1));
    sorv::reply_queue_recycle(q, reply(2));
    EXPECT_TRUE(all_zero(*q));
    // Push and recycle each received a heap node, and both must free it for the count to return to
    // base.
    EXPECT_EQ(fake::live_allocations(), base);
    EXPECT_EQ(sorv::reply_queue_pop(q), nullptr);
    // Allocation would work here, yet take gives nothing, because a destroyed queue hands out no
    // nodes.
    EXPECT_EQ(sorv::reply_queue_take(q), nullptr);
    sorv::reply_queue_flush(ch());
    EXPECT_EQ(fake::sent_count(), 0u);
}

TEST_F(ReplyQueueTest, NullArgumentsDoNothing) {
    sorv::reply_queue_push(q, nullptr);
    EXPECT_EQ(q->head, nullptr);
    EXPECT_EQ(sorv::reply_queue_pop(nullptr), nullptr);
    ReplyNode *n = reply(1);
    sorv::reply_queue_push(nullptr, n);  // dropped, freed
    EXPECT_EQ(fake::live_allocations(), base);
}

}  // namespace
