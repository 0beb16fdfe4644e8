// Sorv_Read and pop_next on one open channel without a sender thread. The
// receive list is filled as the receive side files in-order packets; the
// hand-moved clock lets timeouts and the once-a-second session check pass
// without waiting.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <random>
#include <thread>
#include <vector>

#include "channel_fixture.h"
#include "channel/channel_table.h"
#include "core/globals.h"
#include "fake_clock.h"
#include "fake_session.h"
#include "recv/read_queue.h"
#include "sorv.h"

namespace {

using sorv::ChannelRecord;
using sorv::PacketNode;
using sorv::SeqNo;

// Real time, since the hand-moved clock cannot bound a wait on the reader thread: the reader's own
// sleeps are what move that clock.
constexpr auto kHangGuard = std::chrono::seconds(20);

// The helpers write the receive state directly, so each must leave list, tail, read buffer and
// unread_bytes agreeing with one another, as Sorv_Read works on that state. Tests with one thread
// change the record freely; once start_waiting_read has a reader running, they change it under a
// SessionLock.
class ReadTest : public test::ChannelTest {
protected:
    void SetUp() override {
        ChannelTest::SetUp();
        open_channel();
    }

    // Files a packet at the end of the receive list, as the receive side
    // does for in-order arrivals.
    void queue(uint32_t seq_lo, const std::vector<uint8_t> &payload) {
        // Neither sorts nor looks at next_seq, so the caller passes ascending numbers and makes a
        // gap simply by skipping one. The high word is always 0.
        ChannelRecord &c = ch();
        const sorv::HeaderBytes h =
            sorv::header_make(sorv::PktType::Data, 0, SeqNo{seq_lo, 0}, uint16_t(payload.size()));
        PacketNode *n = sorv::node_create(h.data(), payload.data());
        ASSERT_NE(n, nullptr);
        // Relies on tail being null whenever the list is empty. With a stale tail the new node
        // would hang off a packet that has left the list and could not be reached from its head,
        // which is why so many tests check tail after the last packet is taken.
        if (c.recv.tail) c.recv.tail->next = n;
        else c.recv.list = n;
        c.recv.tail = n;
        // unread_bytes counts the payloads in the list and the unread part of the read buffer
        // together. Moving bytes from a node to the buffer therefore leaves it unchanged; only
        // delivery to the caller lowers it.
        c.recv.unread_bytes += uint32_t(payload.size());
    }
    // Puts bytes into the read buffer as the unread rest of a packet.
    void fill_read_buf(const std::vector<uint8_t> &bytes) {
        // Expects the buffer to be used up: it overwrites what is there but adds to unread_bytes,
        // so an old unread rest would stay counted after its bytes were gone. The caller must also
        // keep the size within read_buf.
        ChannelRecord &c = ch();
        std::memcpy(c.recv.read_buf, bytes.data(), bytes.size());
        c.recv.read_len = uint16_t(bytes.size());
        c.recv.read_pos = 0;
        c.recv.unread_bytes += uint32_t(bytes.size());
    }
    // One Sorv_Read; the bytes delivered, the result in *rc.
    std::vector<uint8_t> read(int32_t size, int32_t timeout_ms, int32_t *rc) {
        // A negative size still reaches Sorv_Read but allocates nothing. Error codes are negative,
        // so a failed read gives an empty vector and only *rc tells why.
        std::vector<uint8_t> out(size_t(size > 0 ? size : 0));
        *rc = Sorv_Read(id, out.data(), size, timeout_ms);
        out.resize(size_t(*rc > 0 ? *rc : 0));
        return out;
    }
    uint32_t unread() { return uint32_t(ch().recv.read_len - ch().recv.read_pos); }
    size_t list_length() {
        size_t n = 0;
        for (PacketNode *p = ch().recv.list; p; p = p->next) ++n;
        return n;
    }
    uint64_t clock_us() const {
        return clock.now();
    }
    // Waits until a reader on another thread has run a few passes: its
    // sleeps are the only ones that move the clock.
    void wait_for_passes(uint64_t since_us) {
        // Three polls of 10 ms make up the 30000 microseconds. If the real-time deadline passes
        // first, the loop just ends without reporting it.
        const auto deadline = std::chrono::steady_clock::now() + kHangGuard;
        while (clock_us() < since_us + 30000 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
    }

    // Starts a read of up to 64 bytes with a very long timeout on another
    // thread and returns once it has run a few passes of its wait.
    std::future<int32_t> start_waiting_read() {
        // Taken before the thread starts. Read afterwards, it could already include some of the
        // reader's sleeps, and the wait would ask for more passes than needed.
        const uint64_t start = clock_us();
        auto reader = std::async(std::launch::async, [this] {
            std::vector<uint8_t> buf(64);
            // 100,000 seconds on the hand-moved clock, or ten million polls of 10 ms, so that the
            // event set up by the test ends the read and not the timeout.
            return Sorv_Read(id, buf.data(), 64, 100000000);
        });
        wait_for_passes(start);
        return reader;
    }

    // As a member of the fixture it is built before SetUp runs and destroyed after TearDown, so it
    // covers the whole life of the channel opened there.
    fake::ManualClock clock;
};

// Takes its first argument by value, so a caller can extend a copy and keep its own vector, or
// assign the result back to it.
std::vector<uint8_t> concat(std::vector<uint8_t> a, const std::vector<uint8_t> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Reading 40 of the 100 buffered bytes leaves 60. The second read asks for 100: with nothing
// queued it returns those 60 at once, and with the packet queued it adds 40 of its 990 bytes and
// leaves 950 in the buffer. The empty case runs first and does not move next_seq, so packet 0 is
// still the expected one in the second pass.
TEST_F(ReadTest, ReadsTheRestOfTheBufferThenRefillsFromTheNextPacket) {
    const std::vector<uint8_t> old_bytes = test::bytes_of(100, 1);
    const std::vector<uint8_t> packet = test::bytes_of(990, 50);
    for (bool next_queued : {false, true}) {
        SCOPED_TRACE(next_queued ? "990-byte packet queued" : "nothing queued");
        fill_read_buf(old_bytes);
        if (next_queued) queue(0, packet);
        int32_t rc = 0;
        EXPECT_EQ(read(40, 0, &rc), std::vector<uint8_t>(old_bytes.begin(), old_bytes.begin() + 40));
        const std::vector<uint8_t> second = read(100, 0, &rc);
        if (next_queued) {
            EXPECT_EQ(second, concat({old_bytes.begin() + 40, old_bytes.end()},
                                     {packet.begin(), packet.begin() + 40}));
            EXPECT_EQ(unread(), 950u);
            EXPECT_EQ(ch().recv.unread_bytes, 950u);
            EXPECT_EQ(ch().recv.next_seq, (SeqNo{1, 0}));
            EXPECT_EQ(ch().recv.list, nullptr);
            EXPECT_EQ(ch().recv.tail, nullptr);
        } else {
            EXPECT_EQ(second, std::vector<uint8_t>(old_bytes.begin() + 40, old_bytes.end()));
            EXPECT_EQ(ch().recv.unread_bytes, 0u);
        }
        ch().recv.read_len = ch().recv.read_pos = 0;
        ch().recv.unread_bytes = 0;
    }
}

// The three packets hold 2970 bytes, less than the 5000 asked for, so the call ends because the
// list is empty. A timeout of 0 rules out waiting, not taking several packets.
TEST_F(ReadTest, OneCallTakesEveryInOrderPacketItNeeds) {
    std::vector<uint8_t> all;
    for (uint32_t s = 0; s < 3; ++s) {
        const std::vector<uint8_t> p = test::bytes_of(990, uint8_t(10 * s + 3));
        queue(s, p);
        all = concat(all, p);
    }
    int32_t rc = 0;
    EXPECT_EQ(read(5000, 0, &rc), all);
    EXPECT_EQ(rc, 3 * 990);
    EXPECT_EQ(ch().recv.unread_bytes, 0u);
    EXPECT_EQ(ch().recv.next_seq, (SeqNo{3, 0}));
    EXPECT_EQ(ch().recv.tail, nullptr);
}

// Packet 4 is missing, so 5 and 6 stay in the list and their 20 bytes stay counted although
// nothing can be delivered.
TEST_F(ReadTest, APacketBeyondAGapIsNotDelivered) {
    ch().recv.next_seq = SeqNo{4, 0};
    queue(5, test::bytes_of(10));
    queue(6, test::bytes_of(10));
    for (int32_t timeout : {0, 500}) {
        SCOPED_TRACE(timeout);
        const uint64_t start = clock_us();
        int32_t rc = 0;
        read(100, timeout, &rc);
        EXPECT_EQ(rc, SORV_ERR_TIMEOUT);
        EXPECT_GE(clock_us() - start, uint64_t(timeout) * 1000);
        // Allows less than two polls of overshoot: a timeout of 500 ms must end between 500000 and
        // 520000 microseconds, and a timeout of 0 must not wait out a poll or two either.
        EXPECT_LT(clock_us() - start, uint64_t(timeout) * 1000 + 20000);
        EXPECT_EQ(list_length(), 2u);
        EXPECT_EQ(ch().recv.unread_bytes, 20u);
    }
}

// A null buffer is accepted here because no byte is asked for. The result is a timeout and not 0,
// even with 30 bytes ready, and those bytes stay unread.
TEST_F(ReadTest, ReadOfSizeZeroNeverDelivers) {
    fill_read_buf(test::bytes_of(30));
    for (int32_t timeout : {0, 50}) {
        SCOPED_TRACE(timeout);
        EXPECT_EQ(Sorv_Read(id, nullptr, 0, timeout), SORV_ERR_TIMEOUT);
        EXPECT_EQ(unread(), 30u);
    }
}

// Packet 0 is in order but adds no bytes, so the first pass has nothing to return and sleeps once.
// The second pass finds packet 1. The empty packet must still use up its sequence number, or
// packet 1 would look like one beyond a gap.
TEST_F(ReadTest, PacketWithoutPayloadEndsOnePassAndTheNextGoesOn) {
    queue(0, {});
    const std::vector<uint8_t> p = test::bytes_of(10);
    queue(1, p);
    const uint64_t start = clock_us();
    int32_t rc = 0;
    EXPECT_EQ(read(100, 1000, &rc), p);
    EXPECT_EQ(clock_us() - start, 10000u);  // exactly one poll between the passes
}

// Closing does not discard data that is in order: the first read returns 10 + 20 = 30 bytes. Only
// when nothing is left does the closed state show.
TEST_F(ReadTest, ClosedChannelDeliversTheRestThenReportsNotConnected) {
    const std::vector<uint8_t> rest = test::bytes_of(10, 1);
    const std::vector<uint8_t> last = test::bytes_of(20, 2);
    fill_read_buf(rest);
    queue(0, last);
    ch().life.fin_received = 1;
    ch().life.state = sorv::kStateClosed;
    int32_t rc = 0;
    EXPECT_EQ(read(1000, 0, &rc), concat(rest, last));
    EXPECT_EQ(read(1000, 0, &rc), std::vector<uint8_t>{});
    EXPECT_EQ(rc, SORV_ERR_NOT_CONNECTED);
}

// Packet 0 is expected and only 2 is queued, so on a closed channel the stream can no longer be
// completed. The error then wins over the 50 buffered bytes, which stay where they are.
TEST_F(ReadTest, ClosedChannelWithAGapFailsEvenWithBytesInTheBuffer) {
    fill_read_buf(test::bytes_of(50));
    queue(2, test::bytes_of(10));
    ch().life.fin_received = 1;
    ch().life.state = sorv::kStateClosed;
    // The temporary vector lives until the end of the full expression, so the pointer is valid
    // throughout the call.
    EXPECT_EQ(Sorv_Read(id, std::vector<uint8_t>(100).data(), 100, 0), SORV_ERR_NOT_CONNECTED);
    EXPECT_EQ(unread(), 50u);
}

TEST_F(ReadTest, EntryChecksInTheirOrder) {
    struct Row {
        const char *name;
        void (*set)(ChannelRecord &);
        int32_t size, timeout, expected;
    };
    // Rows that set several conditions fix the order of the checks, as the expected code shows
    // which one wins. Remote abort beats a pending error and a bad size, the pending error beats
    // bad arguments, and bad arguments beat a local abort, which in turn beats the closed state.
    // Reordering the checks in Sorv_Read changes what callers see.
    const Row rows[] = {
        {"remote abort first", [](ChannelRecord &c) { c.life.remote_abort = 1; c.life.last_error = -77; }, -1, 0,
         SORV_ERR_REMOTE_ABORTED},
        {"pending error before bad arguments", [](ChannelRecord &c) { c.life.last_error = -77; }, -1, -1, -77},
        {"negative size", [](ChannelRecord &c) { c.life.local_abort = 1; }, -1, 0, SORV_ERR_INVALID_ARG},
        {"negative timeout", [](ChannelRecord &) {}, 10, -1, SORV_ERR_INVALID_ARG},
        {"local abort", [](ChannelRecord &c) { c.life.local_abort = 1; c.life.state = sorv::kStateClosed; }, 10, 0,
         SORV_ERR_LOCAL_ABORTED},
        {"closed by the FIN and empty", [](ChannelRecord &c) { c.life.state = sorv::kStateClosed; c.life.fin_received = 1; },
         10, 0, SORV_ERR_NOT_CONNECTED},
        {"closed by our own destroy", [](ChannelRecord &c) { c.life.state = sorv::kStateClosed; c.life.destroying = 1; }, 10,
         0, SORV_ERR_NOT_CONNECTED},
        {"closed without a FIN", [](ChannelRecord &c) { c.life.state = sorv::kStateClosed; }, 10, 0,
         SORV_ERR_REMOTE_ABORTED},
        {"halted: the peer fell silent", [](ChannelRecord &c) { c.life.halted = 1; }, 10, 0, SORV_ERR_REMOTE_ABORTED},
        {"peer exited", [](ChannelRecord &c) { c.life.peer_exited = 1; c.life.state = sorv::kStateClosed; }, 10, 0,
         SORV_ERR_REMOTE_EXITED},
        {"not yet open and empty", [](ChannelRecord &c) { c.life.state = sorv::kStateSetup; }, 10, 0,
         SORV_ERR_NOT_CONNECTED},
        {"FIN and nothing left", [](ChannelRecord &c) { c.life.fin_received = 1; }, 10, 0, SORV_ERR_REMOTE_CLOSED},
        {"open and empty", [](ChannelRecord &) {}, 10, 0, SORV_ERR_TIMEOUT},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        ChannelRecord &c = ch();
        // All rows share one channel, so flags left by an earlier row would decide the later ones;
        // a leftover remote_abort, checked first, would hide every other result.
        c.life.remote_abort = c.life.local_abort = c.life.fin_received = c.life.destroying = c.life.halted = c.life.peer_exited = 0;
        c.life.last_error = 0;
        c.life.state = sorv::kStateOpen;
        row.set(c);
        std::vector<uint8_t> buf(16);
        EXPECT_EQ(Sorv_Read(id, buf.data(), row.size, row.timeout), row.expected);
    }
}

// A missing buffer is refused before anything is taken, whatever waits.
TEST_F(ReadTest, NullBufferIsRefusedBeforeAnythingIsConsumed) {
    fill_read_buf(test::bytes_of(30));
    queue(0, test::bytes_of(40, 9));
    for (int32_t timeout : {0, 1000}) {
        SCOPED_TRACE(timeout);
        // The size of 10 is what makes the null pointer an error. Both the 30 buffered bytes and
        // the queued 40 must stay, hence 70 below.
        EXPECT_EQ(Sorv_Read(id, nullptr, 10, timeout), SORV_ERR_INVALID_ARG);
        EXPECT_EQ(unread(), 30u);
        EXPECT_EQ(list_length(), 1u);
        EXPECT_EQ(ch().recv.unread_bytes, 70u);
    }
}

TEST_F(ReadTest, IdsThatNameNoChannel) {
    std::vector<uint8_t> buf(16);
    EXPECT_EQ(Sorv_Read(-1, buf.data(), 16, 0), SORV_ERR_INVALID_ID);
    // The first index past the table, as valid ids run from 0 to g_table_slots - 1.
    EXPECT_EQ(Sorv_Read(sorv::g_table_slots, buf.data(), 16, 0), SORV_ERR_INVALID_ID);
    EXPECT_EQ(Sorv_Read(id + 1, buf.data(), 16, 0), SORV_ERR_INVALID_ID);  // a free slot
    // The id is still good, so the code returned can only come from the init state. It is put back
    // below because this is a global that outlives the test; EXPECT rather than ASSERT lets that
    // line run even after a failure.
    sorv::g_init_state = sorv::kInitNone;
    EXPECT_EQ(Sorv_Read(id, buf.data(), 16, 0), SORV_ERR_NOT_INITIALIZED);
    sorv::g_init_state = sorv::kInitDone;
}

// A read waiting on an empty channel, and what ends it.
TEST_F(ReadTest, WaitingReadEndsOnWhatHappensToTheChannel) {
    struct Row {
        const char *name;
        void (*apply)(ChannelRecord &);
        int32_t expected;
    };
    // The outcome can differ from a read that starts after the same event. A FIN with the closed
    // state gives REMOTE_CLOSED to a read already waiting, but NOT_CONNECTED to one that begins on
    // the closed, empty channel, as in EntryChecksInTheirOrder. A close without a FIN counts as an
    // abort in both.
    const Row rows[] = {
        {"FIN arrives", [](ChannelRecord &c) { c.life.fin_received = 1; c.life.state = sorv::kStateClosed; },
         SORV_ERR_REMOTE_CLOSED},
        {"aborted here", [](ChannelRecord &c) { c.life.local_abort = 1; }, SORV_ERR_LOCAL_ABORTED},
        {"aborted by the peer", [](ChannelRecord &c) { c.life.remote_abort = 1; }, SORV_ERR_REMOTE_ABORTED},
        {"peer exited", [](ChannelRecord &c) { c.life.peer_exited = 1; }, SORV_ERR_REMOTE_EXITED},
        {"session error", [](ChannelRecord &c) { c.life.last_error = -1002; }, -1002},
        {"RESET before any FIN", [](ChannelRecord &c) { c.life.state = sorv::kStateClosed; }, SORV_ERR_REMOTE_ABORTED},
        {"credit ran out", [](ChannelRecord &c) { c.life.halted = 1; }, SORV_ERR_REMOTE_ABORTED},
        {"a packet arrives", [](ChannelRecord &c) {
             // Goes straight to the read buffer, with read_pos already 0 from the reset below, so
             // the waiting read returns these 3 bytes without touching the list.
             std::memcpy(c.recv.read_buf, "abc", 3);
             c.recv.read_len = 3;
             c.recv.unread_bytes = 3;
         }, 3},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        ChannelRecord &c = ch();
        // No lock is needed yet: the previous reader has finished and the next one is not started.
        c.life.remote_abort = c.life.local_abort = c.life.fin_received = c.life.peer_exited = c.life.halted = 0;
        c.life.last_error = 0;
        c.recv.read_len = c.recv.read_pos = 0;
        c.life.state = sorv::kStateOpen;
        auto reader = start_waiting_read();
        {
            // Some rows change several fields, and the lock makes them one step for the reader.
            // The block ends before the wait below, so the test does not hold the lock while it
            // waits for the reader.
            sorv::SessionLock lock;
            row.apply(c);
        }
        ASSERT_EQ(reader.wait_for(kHangGuard), std::future_status::ready);
        EXPECT_EQ(reader.get(), row.expected);
    }
}

TEST_F(ReadTest, WaitingReadOfAReleasedOrReusedSlotGetsInvalidId) {
    for (bool reused : {false, true}) {
        SCOPED_TRACE(reused ? "released and reused" : "released");
        auto reader = start_waiting_read();
        {
            // Release and reuse happen under one hold of the lock, so the reader does not see the
            // free slot in between. It then finds an open channel with the same id, session and
            // channel number, and must still notice that it is not the one it began on.
            sorv::SessionLock lock;
            sorv::slot_release(id);
            if (reused) {
                // The rotation hands out the same slot to the same pair again.
                sorv::g_last_slot = id - 1;
                ASSERT_EQ(sorv::slot_alloc(test::kSid, test::kChan), id);
                ASSERT_EQ(sorv::slot_reset_for_create(id), 0);
                ch().life.state = sorv::kStateOpen;
            }
        }
        ASSERT_EQ(reader.wait_for(kHangGuard), std::future_status::ready);
        EXPECT_EQ(reader.get(), SORV_ERR_INVALID_ID);
        // The released slot has no channel for the next pass. The reused one is already open
        // again, and it is the last pass.
        if (!reused) open_channel();
    }
}

// The session's code, not the graceful end of a stream; later calls see it.
TEST_F(ReadTest, SessionGoneWhileWaitingEndsTheReadWithinASecond) {
    fake::set_check_ex_result(-1002);
    const uint64_t start = clock_us();
    // The timeout of 60 seconds is far off, so only the once-a-second session check can end this
    // read.
    EXPECT_EQ(Sorv_Read(id, std::vector<uint8_t>(8).data(), 8, 60000), -1002);
    EXPECT_EQ(ch().life.state, sorv::kStateClosed);
    // The read itself records the code and closes the channel. A later call finds last_error in
    // its entry checks and returns the same code.
    EXPECT_EQ(ch().life.last_error, -1002);
    EXPECT_GT(clock_us() - start, 1000000u);
    // Two polls of 10 ms are allowed on top of the second between session checks.
    EXPECT_LE(clock_us() - start, 1020000u);
}

TEST_F(ReadTest, PopNextKeepsTheTailAndTheAbsorbCursorRight) {
    queue(0, test::bytes_of(5));
    queue(1, test::bytes_of(6));
    ChannelRecord &c = ch();
    // Saved now because the first pop takes the head, and with it the link to this node, out of
    // the list.
    PacketNode *second = c.recv.list->next;
    // pop_next is called directly here, so the test holds the session lock itself.
    sorv::SessionLock lock;

    // Points the cursor at the node about to be taken. Unless pop_next clears it, it would refer
    // to a node that is no longer in the list.
    c.acks.cursor = c.recv.list;
    sorv::pop_next(id);
    EXPECT_EQ(c.recv.read_len, 5);
    EXPECT_EQ(c.acks.cursor, nullptr);
    EXPECT_EQ(c.recv.list, second);
    EXPECT_EQ(c.recv.tail, second);

    sorv::pop_next(id);
    EXPECT_EQ(c.recv.read_len, 6);
    EXPECT_EQ(c.recv.list, nullptr);
    EXPECT_EQ(c.recv.tail, nullptr);

    // Number 3 while next_seq is 2 makes the gap. Since the second pop left tail null, queue
    // starts a new list here.
    queue(3, test::bytes_of(7));
    c.acks.cursor = c.recv.list;
    sorv::pop_next(id);  // packet 2 is missing: nothing moves
    // Without a packet to take, the buffer becomes empty rather than keeping the length 6 of the
    // last one, so old bytes cannot be read twice.
    EXPECT_EQ(c.recv.read_len, 0);
    EXPECT_EQ(c.recv.next_seq, (SeqNo{2, 0}));
    EXPECT_EQ(c.acks.cursor, c.recv.list);
    EXPECT_EQ(c.recv.tail, c.recv.list);
}

// After the last low word comes 0 with the high word raised by one, so {kSeqLoLast, 0} is followed
// by {0, 1}. A plain increment of the low word would wait for a number that is never sent.
TEST_F(ReadTest, PopNextFollowsTheSequenceRuleAcrossTheLowWordLimit) {
    ch().recv.next_seq = SeqNo{sorv::kSeqLoLast, 0};
    const sorv::HeaderBytes h = sorv::header_make(sorv::PktType::Data, 0, SeqNo{sorv::kSeqLoLast, 0}, 4);
    const std::vector<uint8_t> p = test::bytes_of(4);
    ch().recv.list = ch().recv.tail = sorv::node_create(h.data(), p.data());
    ch().recv.unread_bytes = 4;
    int32_t rc = 0;
    EXPECT_EQ(read(10, 0, &rc), p);
    EXPECT_EQ(ch().recv.next_seq, (SeqNo{0, 1}));
}

// A read takes the packets that fit whole straight from their nodes and
// only the one it splits through the read buffer: at each boundary the
// bytes, what waits in the buffer and the packets left are exact.
TEST_F(ReadTest, WholePacketsLeaveTheListAndOnlyASplitOneWaitsInTheBuffer) {
    struct Case {
        int32_t size;
        uint32_t buffered;   // rest of a split packet in read_buf
        size_t packets_left;
        // Counted from the channel's next_seq at the start of the case, not from zero.
        uint32_t next_seq;
    };
    // Each packet holds 990 bytes. Reading 989 splits the first and leaves 1 byte; 990 takes it
    // whole and leaves the buffer empty; 991 takes one whole and 1 byte of the second, so 989 wait
    // and one packet remains. 1980 and 1981 repeat this one packet later, and 5000 exceeds the
    // 2970 available.
    const Case cases[] = {{989, 1, 2, 1}, {990, 0, 2, 1}, {991, 989, 1, 2},
                          {1980, 0, 1, 2}, {1981, 989, 0, 3}, {5000, 0, 0, 3}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.size);
        // The cases share one channel and each consumes three packets, so the numbers must
        // continue from where the last case ended.
        const uint32_t base = ch().recv.next_seq.lo;
        std::vector<uint8_t> all;
        for (uint32_t s = 0; s < 3; ++s) {
            const std::vector<uint8_t> p = test::bytes_of(990, uint8_t(7 * s + 1));
            queue(base + s, p);
            all = concat(all, p);
        }
        int32_t rc = 0;
        const std::vector<uint8_t> got = read(k.size, 0, &rc);
        const size_t want = std::min<size_t>(size_t(k.size), all.size());
        EXPECT_EQ(got, std::vector<uint8_t>(all.begin(), all.begin() + long(want)));
        EXPECT_EQ(unread(), k.buffered);
        EXPECT_EQ(list_length(), k.packets_left);
        EXPECT_EQ(ch().recv.next_seq.lo, base + k.next_seq);
        // The waiting rest of a split packet still counts: after 991 bytes, 2970 - 991 = 1979,
        // which is 989 in the buffer and 990 in the list.
        EXPECT_EQ(ch().recv.unread_bytes, all.size() - want);
        // The rest, in one read, completes the stream.
        const std::vector<uint8_t> rest = read(5000, 0, &rc);
        // After the case of 5000 nothing is left, so rest is empty and got must already be the
        // whole stream.
        EXPECT_EQ(concat(got, rest), all);
        EXPECT_EQ(ch().recv.tail, nullptr);
    }
}

// Any sequence of read sizes delivers exactly the bytes of the packets, in
// order, and recv.unread_bytes always counts what is left.
TEST_F(ReadTest, AnyReadSizesDeliverTheSameBytes) {
    for (uint32_t seed = 1; seed <= 20; ++seed) {
        SCOPED_TRACE(seed);
        std::mt19937 rng(seed);
        std::vector<uint8_t> sent;
        const uint32_t packets = 40;
        for (uint32_t s = 0; s < packets; ++s) {
            // Length 0 is included on purpose of coverage: such a packet ends a pass without bytes
            // and must not stop the stream.
            const auto len = std::uniform_int_distribution<int>(0, 990)(rng);
            const std::vector<uint8_t> p = test::bytes_of(size_t(len), uint8_t(rng()));
            // Queueing does not move next_seq, so it serves as a fixed base for all 40 packets,
            // continuing from the previous seed.
            queue(ch().recv.next_seq.lo + s, p);
            sent = concat(sent, p);
        }
        std::vector<uint8_t> got;
        // The guard bounds the loop, since a read of size 0 makes no progress and a stuck stream
        // would otherwise never end it.
        for (int guard = 0; got.size() < sent.size() && guard < 10000; ++guard) {
            int32_t rc = 0;
            got = concat(got, read(std::uniform_int_distribution<int>(0, 3000)(rng), 20, &rc));
            // A timeout is a fair result for a read of size 0, or when empty packets use up the
            // passes that fit in 20 ms. Any other code is a failure.
            ASSERT_TRUE(rc > 0 || rc == SORV_ERR_TIMEOUT) << rc;
            EXPECT_EQ(ch().recv.unread_bytes, sent.size() - got.size());
        }
        EXPECT_EQ(got, sent);
        EXPECT_EQ(ch().recv.list, nullptr);
        EXPECT_EQ(ch().recv.tail, nullptr);
    }
}

}  // namespace
