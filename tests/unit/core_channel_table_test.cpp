/*
 * Checks the life of a channel slot: allocation for a session and channel pair, reset with start
 * values and buffers, then release back to the free state, along with the packet nodes a channel
 * owns. Tests set up a table with init_with, which must come before a slot is used, and many end
 * by freeing it and expecting no allocation left over. Slots, connection ids and counters are
 * library globals, so expected numbers depend on the order of calls within a test. One test runs a
 * real thread to check the release that waits for a sender.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "channel_fixture.h"
#include "channel/channel_table.h"
#include "core/globals.h"
#include "core_fresh_library.h"
#include "fake_session.h"
#include "channel/reply_queue.h"
#include "sorv.h"

namespace {

using sorv::ChannelRecord;

// Release tests fill a record with dirty, release it and compare it with expect_released, so a
// field added to the record needs a line in both to be covered.
class ChannelTable : public test::FreshLibrary {
protected:
    // channel_at gives null outside the table, so the index must be below the count passed to
    // init_with.
    ChannelRecord &rec(int32_t i) { return *sorv::channel_at(i); }

    // A node that owns an n-byte payload.
    static sorv::PacketNode *node_with(uint16_t n, sorv::SeqNo seq = {}) {
        // This vector dies on return; the node stays valid because node_create gives it a payload
        // of its own.
        const std::vector<uint8_t> payload = test::bytes_of(n);
        const sorv::HeaderBytes h = sorv::header_make(sorv::PktType::Data, 9, seq, n);
        return sorv::node_create(h.data(), payload.data());
    }
    static sorv::ReplyNode *reply_node() {
        void *p = nullptr;
        orbo_mem_alloc(sizeof(sorv::ReplyNode), &p);
        std::memset(p, 0, sizeof(sorv::ReplyNode));
        return static_cast<sorv::ReplyNode *>(p);
    }

    // Everything a live channel can own, and non-zero values everywhere.
    void dirty(ChannelRecord &c) {
        // The one value that outlives a release: it turns up afterwards as prev_peer_conn_id.
        c.peer_conn_id = 77;
        c.life.state = sorv::kStateClosed;
        c.is_created = 1;
        c.cc.srtt = 1234;
        c.cc.cwnd = 55;
        c.life.last_error = -3;
        c.send.next_seq = {5, 6};
        c.acks.sack_template = sorv::header_make(sorv::PktType::Data, 1);
        // Two nodes, one of them with an empty payload, so that a release has to walk the list
        // rather than free just its head. The tail and the in-flight count are set to agree with
        // it.
        c.send.list = node_with(10);
        c.send.list->next = node_with(0);
        c.send.tail = c.send.list->next;
        c.recv.list = node_with(20);
        c.recv.tail = c.recv.list;
        c.send.in_flight = 2;
        // The queue must be initialised before the pushes. Its two nodes are left in place for the
        // release to free.
        sorv::reply_queue_init(c.reply_queue, "ack_que");
        sorv::reply_queue_push(&c.reply_queue, reply_node());
        sorv::reply_queue_push(&c.reply_queue, reply_node());
    }

    // A free slot is all zero and null but for two fields: sid is -1, and prev_peer_conn_id keeps
    // the peer id of the connection that was there, or 0 if there was none.
    void expect_released(ChannelRecord &c, uint8_t prev_peer) {
        EXPECT_EQ(c.sid, -1);
        EXPECT_EQ(c.prev_peer_conn_id, prev_peer);
        EXPECT_EQ(c.in_use, 0);
        EXPECT_EQ(c.session_channel, 0);
        EXPECT_EQ(c.local_conn_id, 0);
        EXPECT_EQ(c.peer_conn_id, 0);
        EXPECT_EQ(c.life.state, 0);
        EXPECT_EQ(c.is_created, 0);
        EXPECT_EQ(c.life.last_error, 0);
        EXPECT_EQ(c.cc.rto, 0u);
        EXPECT_EQ(c.sender.next_wait_ms, 0);
        EXPECT_EQ(c.send.max_buffer, 0);
        EXPECT_EQ(c.cc.srtt, 0u);
        EXPECT_EQ(c.cc.cwnd, 0);
        EXPECT_EQ(c.send.in_flight, 0u);
        EXPECT_EQ(c.send.write_cap, 0);
        EXPECT_EQ(c.send.next_seq, sorv::SeqNo{});
        EXPECT_EQ(c.acks.sack_template, sorv::HeaderBytes{});
        EXPECT_EQ(c.send.list, nullptr);
        EXPECT_EQ(c.send.tail, nullptr);
        EXPECT_EQ(c.recv.list, nullptr);
        EXPECT_EQ(c.recv.tail, nullptr);
        EXPECT_EQ(c.recv.read_buf, nullptr);
        EXPECT_EQ(c.send.write_buf, nullptr);
        EXPECT_EQ(c.reply_queue.head, nullptr);
        EXPECT_EQ(c.reply_queue.inited, 0);
    }
};

TEST_F(ChannelTable, FreshTableHasEverySlotFreeWithNoSession) {
    init_with(4);
    for (int32_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        expect_released(rec(i), 0);
    }
    // Both ends of the range are checked: with 4 slots the valid indexes are 0 to 3. Once the
    // table is freed, even index 0 gives null.
    EXPECT_EQ(sorv::channel_at(-1), nullptr);
    EXPECT_EQ(sorv::channel_at(4), nullptr);
    sorv::table_free();
    EXPECT_EQ(sorv::channel_at(0), nullptr);
    EXPECT_EQ(leaked(), 0);
}

// On a new table the connection id is the slot index plus one, so the four slots get 1 to 4.
TEST_F(ChannelTable, AllocationsFillSlotsInOrderThenRefuse) {
    init_with(4);
    for (int32_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(sorv::slot_alloc(100 + i, 3), i);
        EXPECT_EQ(rec(i).local_conn_id, i + 1);
        EXPECT_EQ(rec(i).in_use, 1);
        EXPECT_EQ(rec(i).sid, 100 + i);  // the pair is stored at once
        EXPECT_EQ(rec(i).session_channel, 3);
    }
    // A full table gives -1 and uses up nothing: the count stays at 4 and the next id at 5.
    EXPECT_EQ(sorv::slot_alloc(200, 3), -1);
    EXPECT_EQ(sorv::g_channels_created, 4u);
    EXPECT_EQ(sorv::g_next_conn_id, 5);
    EXPECT_EQ(sorv::g_last_slot, 3);
}

// The search starts behind the slot given out last, not at the lowest free one. With 0 and 1 given
// out and 0 freed again, the next two go to 2 and 3 before 0 is reused.
TEST_F(ChannelTable, AllocationRotatesPastTheLatestSlot) {
    init_with(4);
    ASSERT_EQ(sorv::slot_alloc(1, 0), 0);
    ASSERT_EQ(sorv::slot_alloc(2, 0), 1);
    sorv::slot_release(0);
    EXPECT_EQ(sorv::slot_alloc(3, 0), 2);
    EXPECT_EQ(sorv::slot_alloc(4, 0), 3);
    EXPECT_EQ(sorv::slot_alloc(5, 0), 0);  // wraps to the freed slot
    EXPECT_EQ(sorv::slot_alloc(6, 0), -1);
}

// A pair already in the table gives -2, distinct from the -1 of a full table. Both halves of the
// pair count, so (7, 4) and (8, 3) are accepted next to (7, 3).
TEST_F(ChannelTable, DuplicatePairIsRefusedWhileSlotsAreFree) {
    init_with(4);
    ASSERT_EQ(sorv::slot_alloc(7, 3), 0);
    EXPECT_EQ(sorv::slot_alloc(7, 3), -2);
    EXPECT_EQ(sorv::g_channels_created, 1u);  // a refusal consumes no id
    EXPECT_EQ(sorv::g_next_conn_id, 2);
    // Same session on another channel, or another session, is a new pair.
    EXPECT_EQ(sorv::slot_alloc(7, 4), 1);
    EXPECT_EQ(sorv::slot_alloc(8, 3), 2);
    EXPECT_EQ(sorv::find_slot_by_pair(7, 4), 1);
    EXPECT_EQ(sorv::find_slot_by_pair(9, 9), -1);
}

// Ids 0 and 255 are skipped: allocation 254 gets id 254, allocation 255 gets (255 - 1) % 254 + 1 =
// 1, and allocation 600 gets 92.
TEST_F(ChannelTable, ConnectionIdsCycleThrough1To254) {
    init_with(2);
    for (int n = 1; n <= 600; ++n) {
        const int32_t i = sorv::slot_alloc(1, 0);
        ASSERT_GE(i, 0);
        const int expected = (n - 1) % 254 + 1;
        ASSERT_EQ(rec(i).local_conn_id, expected) << "allocation " << n;
        // Without this release the next round would be refused, as the pair (1, 0) would still be
        // in the table.
        sorv::slot_release(i);
    }
    EXPECT_EQ(sorv::g_channels_created, 600u);
}

TEST_F(ChannelTable, ReleaseFreesEverythingAndKeepsOnlyThePeerId) {
    init_with(4);
    const int32_t i = sorv::slot_alloc(7, 3);
    // The reset allocates the read and write buffers, so the release below has those to free as
    // well as the lists and the queue.
    ASSERT_EQ(sorv::slot_reset_for_create(i), 0);
    dirty(rec(i));
    sorv::slot_release(i);
    expect_released(rec(i), 77);
    sorv::table_free();
    EXPECT_EQ(leaked(), 0);
}

TEST_F(ChannelTable, ResetKeepsIdsAndPairAndSetsStartValues) {
    // With a single slot the second allocation must land in the one just released, which is how
    // the old peer id gets there.
    init_with(1);
    // Has to precede the reset, which takes the size of the write buffer from this setting.
    ASSERT_EQ(Sorv_Set_MaxPacketDataSize(100), 0);
    ASSERT_EQ(sorv::slot_alloc(7, 3), 0);
    dirty(rec(0));  // a previous connection in this slot, peer id 77
    sorv::slot_release(0);
    ASSERT_EQ(sorv::slot_alloc(9, 5), 0);
    ASSERT_EQ(sorv::slot_reset_for_create(0), 0);
    ChannelRecord &c = rec(0);
    // The second allocation of this table, hence 2, although the slot is the same.
    EXPECT_EQ(c.local_conn_id, 2);
    EXPECT_EQ(c.prev_peer_conn_id, 77);
    EXPECT_EQ(c.sid, 9);
    EXPECT_EQ(c.session_channel, 5);
    EXPECT_EQ(c.in_use, 1);
    EXPECT_EQ(c.cc.rto, 500000u);
    EXPECT_EQ(c.sender.next_wait_ms, 100000);
    EXPECT_EQ(c.send.max_buffer, -1);
    EXPECT_EQ(c.peer_conn_id, 0);
    EXPECT_EQ(c.life.state, 0);
    EXPECT_EQ(c.sender.state, 0);
    EXPECT_EQ(c.send.list, nullptr);
    EXPECT_EQ(c.reply_queue.inited, 0);
    EXPECT_NE(c.recv.read_buf, nullptr);
    EXPECT_NE(c.send.write_buf, nullptr);
    EXPECT_EQ(c.send.write_cap, 100);
    // A later change of the setting does not resize an existing buffer.
    ASSERT_EQ(Sorv_Set_MaxPacketDataSize(1280), 0);
    EXPECT_EQ(c.send.write_cap, 100);
}

// A reset that fails halfway does not undo itself: with fail_at 1 the read buffer stays in the
// record. The caller must release the slot to free it.
TEST_F(ChannelTable, ResetFailureIsOutOfMemoryAndReleaseFreesWhatWasAllocated) {
    init_with(4);
    for (int fail_at : {0, 1}) {  // the read buffer, then the write buffer
        SCOPED_TRACE(fail_at);
        // Taken after init_with, so the table's own memory is part of the baseline.
        const long before = fake::live_allocations();
        const int32_t i = sorv::slot_alloc(7, 3);
        ASSERT_GE(i, 0);
        fake::fail_allocation_after(fail_at);
        EXPECT_EQ(sorv::slot_reset_for_create(i), SORV_ERR_OUT_OF_MEMORY);
        EXPECT_EQ(rec(i).recv.read_buf != nullptr, fail_at == 1);
        EXPECT_EQ(rec(i).send.write_buf, nullptr);
        EXPECT_EQ(rec(i).send.write_cap, 0);
        sorv::slot_release(i);  // the reply queue was never initialised
        EXPECT_EQ(fake::live_allocations(), before);
        EXPECT_EQ(rec(i).in_use, 0);
    }
}

// The length in the header decides how much of the payload is taken, here 3 of 4 bytes. A new node
// is unlinked, unsent and unmarked.
TEST_F(ChannelTable, NodeCreateCopiesHeaderAndExactPayload) {
    init_with(1);
    sorv::HeaderBytes h = sorv::header_make(sorv::PktType::Data, 0xF4, {0xF1F2F3F4u, 0xE1E2E3E4u}, 3);
    const uint8_t payload[] = {0xA1, 0xA2, 0xA3, 0xFF};  // one byte more than length
    sorv::PacketNode *n = sorv::node_create(h.data(), payload);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->header, h);
    ASSERT_NE(n->payload, nullptr);
    EXPECT_EQ(0, std::memcmp(n->payload, payload, 3));
    EXPECT_EQ(n->next, nullptr);
    EXPECT_EQ(n->sent_us, 0u);
    EXPECT_EQ(n->window_stamp, 0);
    EXPECT_EQ(n->loss_mark, sorv::LossMark::None);
    sorv::node_free(n);

    // With length 0 a null payload is accepted, and the node then holds none.
    h = sorv::header_make(sorv::PktType::Fin, 1, sorv::kFinSeq, 0);
    n = sorv::node_create(h.data(), nullptr);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->payload, nullptr);
    sorv::node_free(n);
    sorv::table_free();
    EXPECT_EQ(leaked(), 0);
}

// When the payload allocation fails, the node allocated before it must be freed again; the check
// of fail_at 1 would otherwise find it left over. No table is needed to create nodes.
TEST_F(ChannelTable, NodeCreateAllocationFailureGivesNoNodeAndLeaksNothing) {
    const sorv::HeaderBytes h = sorv::header_make(sorv::PktType::Data, 1, {}, 8);
    const std::vector<uint8_t> payload = test::bytes_of(8);
    for (int fail_at : {0, 1}) {  // the node, then its payload
        SCOPED_TRACE(fail_at);
        fake::fail_allocation_after(fail_at);
        EXPECT_EQ(sorv::node_create(h.data(), payload.data()), nullptr);
        EXPECT_EQ(leaked(), 0);
    }
}

// Each node is put in front, so the list runs 1, 1280, 5, 0 and ends with an empty payload. The
// head is passed by reference and set to null, and an empty list is accepted.
TEST_F(ChannelTable, FreeNodeListFreesEveryNodeAndPayload) {
    sorv::PacketNode *head = nullptr;
    for (uint16_t len : {0, 5, 1280, 1}) {
        sorv::PacketNode *n = node_with(len);
        ASSERT_NE(n, nullptr);
        n->next = head;
        head = n;
    }
    sorv::free_node_list(head);
    EXPECT_EQ(head, nullptr);  // no dangling head left to the caller
    sorv::PacketNode *empty = nullptr;
    sorv::free_node_list(empty);
    EXPECT_EQ(leaked(), 0);
}

// The stopping release must wait for the sender thread without holding the
// SessionLock: the thread needs the lock to finish its round.
TEST_F(ChannelTable, ReleaseAfterStopWaitsForTheThreadThenFrees) {
    init_with(2);
    const int32_t i = sorv::slot_alloc(7, 3);
    ASSERT_EQ(sorv::slot_reset_for_create(i), 0);
    // Static, so that the lambda can use it without a capture. It therefore keeps its value
    // between runs and is set to false explicitly.
    static std::atomic<bool> running;
    running = false;
    auto entry = [](void *arg) -> void * {
        auto &c = *static_cast<ChannelRecord *>(arg);
        running = true;
        // Nothing in the test sets stop_flag, so the loop ends only if the release does so. Each
        // round needs the lock; a release that held it while waiting would block this thread and
        // then wait for it without end.
        while (!c.life.stop_flag) {
            sorv::SessionLock lock;
            c.sender.keepalive_elapsed_ms += 1;
        }
        sorv::SessionLock lock;
        // The last access to the record, made under the lock. The release must not clear the slot
        // before this point, or the thread would write into a freed channel.
        c.sender.state = sorv::kSenderEnded;
        return nullptr;
    };
    int32_t status = -1;
    void *task = orbo_platform_CreateTask(&status, entry, &rec(i), 0, 0);
    ASSERT_GE(status, 0);
    {
        // The thread may already be running, so the fields are set under the lock it also takes.
        sorv::SessionLock lock;
        rec(i).sender.task = task;
        rec(i).life.state = sorv::kStateOpen;
    }
    while (!running) std::this_thread::yield();
    sorv::slot_release_after_stop(i);
    expect_released(rec(i), 0);
    sorv::table_free();
    EXPECT_EQ(leaked(), 0);
}

// The unit-test fixture allocates, resets and releases through these
// operations; a channel opened with it must leave nothing behind.
class FixtureChannel : public test::ChannelTest {};

TEST_F(FixtureChannel, OpenChannelIsUsableAndReleasesCleanly) {
    // Counted before the channel is opened, so that what open_channel allocates must be gone again
    // after the release.
    const long before = fake::live_allocations();
    ChannelRecord &c = open_channel();
    EXPECT_EQ(c.in_use, 1);
    EXPECT_EQ(c.sid, test::kSid);
    EXPECT_NE(c.send.write_buf, nullptr);
    EXPECT_EQ(sorv::find_slot_by_pair(test::kSid, test::kChan), id);
    sorv::slot_release(id);
    // The slot has been released here, so id must no longer name it.
    id = -1;
    EXPECT_EQ(fake::live_allocations(), before);
}

}  // namespace
