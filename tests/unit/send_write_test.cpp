// The write path through the exported functions, against the scripted
// session: how bytes are cut into packets, the checks and their order, the
// three send-buffer limit modes and the writer wait, and urgent data.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "channel_fixture.h"
#include "core/globals.h"
#include "fake_clock.h"
#include "fake_session.h"
#include "sorv.h"

namespace {

using sorv::ChannelRecord;
using sorv::PktType;
using sorv::SeqNo;

// Access code that urgent writes must carry; the refusal table further down flips its lowest bit
// to get a code that is turned away.
constexpr uint32_t kPrivate = sorv::kPrivateAccessValue;

// Builds the exact datagram expected on the session: second sequence field 0, addressed with the
// peer's id, and a transmission count of 1. A packet that had been resent would therefore not
// compare equal.
std::vector<uint8_t> wire(PktType type, uint32_t seq, const std::vector<uint8_t> &payload) {
    return test::packet(type, SeqNo{seq, 0}, payload, test::kPeerId, 1);
}

// Copies bytes [from, from + n). Nothing is clamped, so from + n must not exceed v.size().
std::vector<uint8_t> slice(const std::vector<uint8_t> &v, size_t from, size_t n) {
    return std::vector<uint8_t>(v.begin() + long(from), v.begin() + long(from + n));
}

// Snapshot of the bytes accepted by a write but not yet cut into a packet. It takes no lock, so
// call it only when no other thread is inside a write on this channel.
std::vector<uint8_t> pending(const ChannelRecord &c) { return std::vector<uint8_t>(c.send.write_buf, c.send.write_buf + c.send.write_len); }

// Every test starts from an opened channel whose write buffer holds 990 bytes, which is where the
// packet sizes in the expectations come from. The hand-moved clock is a member, so it exists
// before SetUp opens the channel and lasts until after TearDown.
class WriteTest : public test::ChannelTest {
protected:
    void SetUp() override {
        test::ChannelTest::SetUp();
        open_channel();
    }
    fake::ManualClock clock_;
};

// --- Copy rules -----------------------------------------------------------

struct CopyCase {
    // In each row prefill + length equals the sum of packets plus left. For example, 500 + 3000 =
    // 3 x 990 + 530.
    const char *name;
    // At most 990, because the test requires that the earlier write sends nothing by itself.
    size_t prefill;                 // bytes written before, by an earlier write
    size_t length;
    std::vector<size_t> packets;    // payload sizes built by the write
    // Must be above zero: the test ends with a flush that has to produce exactly one packet.
    size_t left;                    // bytes left waiting
};

void PrintTo(const CopyCase &c, std::ostream *os) { *os << c.name; }

class WriteCopyTest : public WriteTest, public ::testing::WithParamInterface<CopyCase> {};

TEST_P(WriteCopyTest, CutsIntoPacketsOfTheWriteBufferSize) {
    const CopyCase &cc = GetParam();
    // One continuous pattern spans both writes, so a byte lost, repeated or reordered where the
    // second write tops up the first shows in the comparison.
    const std::vector<uint8_t> data = test::bytes_of(cc.prefill + cc.length, 3);
    if (cc.prefill) {
        ASSERT_EQ(Sorv_Write(id, data.data(), int32_t(cc.prefill)), int32_t(cc.prefill));
    }
    ASSERT_EQ(fake::sent_count(), 0u);
    ASSERT_EQ(Sorv_Write(id, data.data() + cc.prefill, int32_t(cc.length)), int32_t(cc.length));

    const std::vector<fake::Datagram> out = fake::take_sent();
    ASSERT_EQ(out.size(), cc.packets.size());
    // Offset of the first byte not yet seen in a packet. After the loop it is both the number of
    // bytes sent and the start of what still waits.
    size_t at = 0;
    for (size_t k = 0; k < out.size(); ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(out[k].bytes, wire(PktType::Data, uint32_t(k), slice(data, at, cc.packets[k])));
        at += cc.packets[k];
    }
    EXPECT_EQ(pending(ch()), slice(data, at, cc.left));
    EXPECT_EQ(ch().send.write_pos, cc.left);
    // Only bytes already cut into packets count as buffered; those waiting in the write buffer do
    // not. With 1000 bytes written this is 990, not 1000.
    EXPECT_EQ(ch().send.buffered_bytes, at);

    // A flush sends what waits as one more packet.
    ASSERT_EQ(Sorv_Flush(id), 0);
    const std::vector<fake::Datagram> rest = fake::take_sent();
    ASSERT_EQ(rest.size(), 1u);
    EXPECT_EQ(rest[0].bytes, wire(PktType::Data, uint32_t(out.size()), slice(data, at, cc.left)));
    EXPECT_EQ(ch().send.write_len, 0);
    // With nothing waiting, a flush succeeds but builds no empty packet.
    ASSERT_EQ(Sorv_Flush(id), 0);
    EXPECT_EQ(fake::sent_count(), 0u);
}

// A full buffer is not sent until another byte arrives: 990 bytes wait, and one more byte pushes
// them out and waits alone. In TopsUpThenWholePackets the first 490 new bytes complete the waiting
// 500, the remaining 2510 give two whole packets, and 530 are left.
INSTANTIATE_TEST_SUITE_P(
    Sizes, WriteCopyTest,
    ::testing::Values(CopyCase{"OnePacketAndTen", 0, 1000, {990}, 10},
                      CopyCase{"ExactlyOnePacketWaits", 0, 990, {}, 990},
                      CopyCase{"ThreePacketsAndTen", 0, 2980, {990, 990, 990}, 10},
                      CopyCase{"TopsUpWhatWaits", 500, 600, {990}, 110},
                      CopyCase{"TopsUpThenWholePackets", 500, 3000, {990, 990, 990}, 530},
                      CopyCase{"FullBufferGoesFirst", 990, 1, {990}, 1}),
    [](const ::testing::TestParamInfo<CopyCase> &info) { return info.param.name; });

// A zero length is accepted even with a null buffer, so the null check matters only when there are
// bytes to copy. No sequence number is used up and the busy mark is not left set.
TEST_F(WriteTest, ZeroBytesChangeNothing) {
    const uint8_t byte = 1;
    EXPECT_EQ(Sorv_Write(id, &byte, 0), 0);
    EXPECT_EQ(Sorv_Write(id, nullptr, 0), 0);
    EXPECT_EQ(ch().send.write_len, 0);
    EXPECT_EQ(ch().send.write_busy, 0);
    EXPECT_EQ(ch().send.next_seq, (SeqNo{0, 0}));
    EXPECT_EQ(fake::sent_count(), 0u);
}

// The size is raised to 1280 after the channel was opened, yet the channel goes on cutting at 990:
// 1280 bytes give one packet and leave 290 waiting. Urgent data is measured against the same 990,
// so 991 bytes are refused, and the refusal does not push out the waiting 290 either.
TEST_F(WriteTest, LaterPacketSizeSettingNeverOverrunsTheChannelsBuffer) {
    ASSERT_EQ(Sorv_Set_MaxPacketDataSize(1280), 0);
    const std::vector<uint8_t> data = test::bytes_of(1280);
    ASSERT_EQ(Sorv_Write(id, data.data(), 1280), 1280);
    const std::vector<fake::Datagram> out = fake::take_sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].bytes, wire(PktType::Data, 0, slice(data, 0, 990)));
    EXPECT_EQ(pending(ch()), slice(data, 990, 290));
    Sorv_Write_UrgentData(kPrivate, id, data.data(), 991);
    EXPECT_EQ(fake::sent_count(), 0u);
    // The setting takes no channel id, so it is put back to keep later tests at the default size.
    ASSERT_EQ(Sorv_Set_MaxPacketDataSize(sorv::kDefaultMaxPacketData), 0);
}

// --- Checks and their order -----------------------------------------------

// The refusals in the order they are tested. Each row of the table below
// sets its own fault and every later one, so that it shows which wins.
enum Fault { kNotInitialised, kIdOutOfRange, kPendingError, kNotInUse, kClosed, kNotConnected, kBadLength,
             kNoBuffer, kLimitExceeded, kFaultCount };

struct Call {
    int32_t id;
    const void *buf;
    int32_t length;
};

class WriteOrderTest : public WriteTest {
protected:
    // Sets one fault, either in the call's arguments or in global or channel state. Several faults
    // write the same field of the call, so the order of application decides which value stays.
    void apply(Fault f, Call &call) {
        ChannelRecord &c = ch();
        switch (f) {
        case kNotInitialised: sorv::g_init_state = sorv::kInitNone; break;
        // Valid ids run below the slot count, so this is the first one out of range.
        case kIdOutOfRange: call.id = sorv::g_table_slots; break;
        case kPendingError: c.life.last_error = -77; break;
        case kNotInUse: c.in_use = 0; break;
        case kClosed: c.life.state = sorv::kStateClosed; break;
        case kNotConnected: c.life.is_connected = 0; break;
        case kBadLength: call.length = -1; break;
        case kNoBuffer: call.buf = nullptr; break;
        // 4500 buffered plus 600 new is 5100, over the limit of 5000. The length of 600 is larger
        // than the 10-byte array behind buf, so the write has to refuse before it reads any data.
        case kLimitExceeded:
            c.send.max_buffer = 5000;
            c.send.buffered_bytes = 4500;
            call.length = 600;
            break;
        default: break;
        }
    }
    // Undoes every fault that lives outside the call's arguments, so a fault added to apply that
    // changes global or channel state needs its reset here too.
    void heal() {
        ChannelRecord &c = ch();
        sorv::g_init_state = sorv::kInitDone;
        c.life.last_error = 0;
        c.in_use = 1;
        c.life.state = sorv::kStateOpen;
        c.life.is_connected = 1;
        c.send.max_buffer = -1;
        c.send.buffered_bytes = 0;
    }
    // Runs fn for each first fault from `first` on; expected[k] is the code
    // when fault k is the first one set.
    void check_order(Fault last, const std::vector<int32_t> &expected, const std::function<int32_t(const Call &)> &fn) {
        // expected needs last + 1 entries, since it is indexed by fault number without a bounds
        // check.
        const uint8_t data[10] = {};
        for (int first = 0; first <= int(last); ++first) {
            SCOPED_TRACE(first);
            Call call{id, data, 10};
            // Goes from the last fault down to the first, so where two faults set the same field
            // the earlier one has the final word. With kBadLength first, the limit fault's length
            // of 600 is overwritten by -1.
            for (int f = int(last); f >= first; --f) apply(Fault(f), call);
            const int32_t r = fn(call);
            // Heals before the checks, so the next row starts from a working channel whatever this
            // one reported.
            heal();
            EXPECT_EQ(r, expected[size_t(first)]);
            EXPECT_EQ(ch().send.write_len, 0);
            EXPECT_EQ(ch().send.write_busy, 0);
            EXPECT_EQ(fake::sent_count(), 0u);
        }
        // With a channel id below zero as well.
        EXPECT_EQ(fn(Call{-1, data, 10}), SORV_ERR_INVALID_ID);
    }
};

TEST_F(WriteOrderTest, WriteRefusesInOrderWithoutStoring) {
    // A pending error is returned as the channel's own code, here -77, and comes before the tests
    // of the slot and its state. A slot not in use and a closed channel both give the invalid id
    // code.
    check_order(kLimitExceeded,
                {SORV_ERR_NOT_INITIALIZED, SORV_ERR_INVALID_ID, -77, SORV_ERR_INVALID_ID, SORV_ERR_INVALID_ID,
                 SORV_ERR_NOT_CONNECTED, SORV_ERR_INVALID_ARG, SORV_ERR_INVALID_ARG, SORV_ERR_SEND_BUFFER_FULL},
                [](const Call &c) { return Sorv_Write(c.id, c.buf, c.length); });
}

TEST_F(WriteOrderTest, FlushRefusesInOrder) {
    // Flush shares the first six checks with a write. It takes neither buffer nor length, so the
    // table stops at kNotConnected.
    check_order(kNotConnected,
                {SORV_ERR_NOT_INITIALIZED, SORV_ERR_INVALID_ID, -77, SORV_ERR_INVALID_ID, SORV_ERR_INVALID_ID,
                 SORV_ERR_NOT_CONNECTED},
                [](const Call &c) { return Sorv_Flush(c.id); });
}

// --- Send-buffer limits ---------------------------------------------------

TEST_F(WriteTest, PositiveLimitRefusesAfterAPauseAndStoresNothing) {
    ChannelRecord &c = ch();
    c.send.max_buffer = 5000;
    c.send.buffered_bytes = 4500;
    const std::vector<uint8_t> data = test::bytes_of(600);
    const uint64_t before = clock_.now();
    EXPECT_EQ(Sorv_Write(id, data.data(), 600), SORV_ERR_SEND_BUFFER_FULL);
    // The refusal comes after one 5 ms sleep (the hand-moved clock counts it).
    EXPECT_EQ(clock_.now() - before, 5000u);
    EXPECT_EQ(c.send.write_len, 0);
    EXPECT_EQ(c.send.write_busy, 0);

    // 4500 + 500 reaches the limit of 5000 exactly and is accepted; only going past it is refused.
    EXPECT_EQ(Sorv_Write(id, data.data(), 500), 500);
    EXPECT_EQ(pending(c), slice(data, 0, 500));
}

TEST_F(WriteTest, ZeroAndOtherNegativeLimitsNeverWait) {
    // -1 is left out because it alone selects the built-in threshold and its wait. The three
    // writes of 10 bytes stay in the write buffer, so no packet is cut along the way.
    for (int32_t limit : {0, -2, -1000}) {
        SCOPED_TRACE(limit);
        ch().send.max_buffer = limit;
        ch().send.buffered_bytes = 5000000;
        const uint64_t before = clock_.now();
        const uint8_t data[10] = {};
        EXPECT_EQ(Sorv_Write(id, data, 10), 10);
        EXPECT_EQ(clock_.now() - before, 0u);
    }
}

// The writer wait at the built-in threshold: a writer blocked behind more
// than 1048576 unacknowledged bytes and what lets it go.
struct Release {
    const char *name;
    std::function<void(ChannelRecord &)> act;  // run under the SessionLock
    // What the blocked write must return: 10 when it gets room for its bytes, otherwise the code
    // of whatever ended the wait.
    int32_t result;
};

void PrintTo(const Release &r, std::ostream *os) { *os << r.name; }

class WriterWaitTest : public WriteTest, public ::testing::WithParamInterface<Release> {};

TEST_P(WriterWaitTest, BlockedWriterIsReleased) {
    ChannelRecord &c = ch();
    fake::set_capture(false);
    // Limit 0 never waits, so the fill can pass the threshold on this thread without blocking it;
    // -1 is set only afterwards, for the writer under test.
    c.send.max_buffer = 0;
    // 1061 packets of 990 bytes are 1050390 bytes, so the buffered count is above 1048576 even
    // while the fill's last 990 bytes still wait to be cut.
    const std::vector<uint8_t> fill = test::bytes_of(1062 * 990);
    ASSERT_EQ(Sorv_Write(id, fill.data(), int32_t(fill.size())), int32_t(fill.size()));
    ASSERT_GT(c.send.buffered_bytes, 1048576u);
    c.send.max_buffer = -1;
    fake::set_capture(true);

    const uint8_t data[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    std::atomic<bool> done{false};
    std::atomic<int32_t> result{0};
    std::thread writer([&] {
        result = Sorv_Write(id, data, 10);
        done = true;
    });
    // Bounds the wait for the writer to mark itself busy, so a writer that never gets that far
    // fails the test instead of hanging it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!c.send.write_busy && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    ASSERT_TRUE(c.send.write_busy);
    EXPECT_FALSE(done);
    {
        // The lock is released at the end of this block, before the join; holding it any longer
        // could keep the writer from seeing the change and finishing.
        sorv::SessionLock lock;
        GetParam().act(c);
    }
    writer.join();
    EXPECT_EQ(result, GetParam().result);
    EXPECT_EQ(c.send.write_busy, 0);
    const std::vector<uint8_t> stored = GetParam().result > 0 ? std::vector<uint8_t>(data, data + 10) : std::vector<uint8_t>{};
    EXPECT_EQ(pending(c), stored);
}

// Stands in for an acknowledgement of everything sent. Freeing the nodes leaves tail and cursor
// dangling, so all three pointers are cleared together, under the SessionLock held by the caller.
// The writer is let go by the drop in buffered_bytes.
void acknowledge_all(ChannelRecord &c) {
    sorv::free_node_list(c.send.list);
    c.send.list = c.send.tail = c.send.cursor = nullptr;
    c.send.in_flight = 0;
    c.send.buffered_bytes = 0;
}

// Exactly 1048576 bytes is enough to let the writer go, as only more than that blocks it. Some
// codes differ from those given on entry: a channel found closed at the start gives the invalid id
// code, while one that closes during the wait gives not connected. A channel error or a failed
// session status comes back unchanged.
INSTANTIATE_TEST_SUITE_P(
    Releases, WriterWaitTest,
    ::testing::Values(
        Release{"Acknowledged", acknowledge_all, 10},
        Release{"DownToTheThreshold", [](ChannelRecord &c) { c.send.buffered_bytes = 1048576; }, 10},
        Release{"ClosedByPeer", [](ChannelRecord &c) { c.life.state = sorv::kStateClosed; }, SORV_ERR_NOT_CONNECTED},
        Release{"Destroying", [](ChannelRecord &c) { c.life.destroying = 1; }, SORV_ERR_NOT_CONNECTED},
        Release{"Aborted", [](ChannelRecord &c) { c.life.is_connected = 0; }, SORV_ERR_NOT_CONNECTED},
        Release{"PendingError", [](ChannelRecord &c) { c.life.last_error = -9; }, -9},
        Release{"SessionFailed", [](ChannelRecord &) { fake::set_session_status(-5); }, -5},
        Release{"DeInitialising", [](ChannelRecord &) { sorv::g_init_state = sorv::kInitDeinitializing; },
                SORV_ERR_NOT_CONNECTED}),
    [](const ::testing::TestParamInfo<Release> &info) { return info.param.name; });

// --- Memory exhaustion ----------------------------------------------------

TEST_F(WriteTest, NoMemoryForTheFirstPacketTakesNothing) {
    const std::vector<uint8_t> data = test::bytes_of(1000);
    // Zero makes the very next allocation fail; -1 turns the failure off again.
    fake::fail_allocation_after(0);
    EXPECT_EQ(Sorv_Write(id, data.data(), 1000), SORV_ERR_OUT_OF_MEMORY);
    fake::fail_allocation_after(-1);
    // The write is all or nothing up to its first packet: no byte stays in the buffer and number 0
    // is not used, so the caller can repeat the whole call, as done below.
    EXPECT_EQ(ch().send.write_len, 0);
    EXPECT_EQ(ch().send.next_seq, (SeqNo{0, 0}));
    EXPECT_EQ(ch().send.write_busy, 0);

    ASSERT_EQ(Sorv_Write(id, data.data(), 1000), 1000);
    const std::vector<fake::Datagram> out = fake::take_sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].bytes, wire(PktType::Data, 0, slice(data, 0, 990)));
}

TEST_F(WriteTest, NoMemoryLaterInAWriteReportsWhatWasTakenAndKeepsIt) {
    const std::vector<uint8_t> data = test::bytes_of(2980);
    fake::fail_allocation_after(2);  // the first packet's node and payload succeed
    // 1980 is 990 bytes sent plus 990 held in the write buffer for the packet that could not be
    // built. The last 1000 were not taken, so a caller would go on from offset 1980.
    EXPECT_EQ(Sorv_Write(id, data.data(), 2980), 1980);
    fake::fail_allocation_after(-1);
    EXPECT_EQ(fake::take_sent().size(), 1u);
    EXPECT_EQ(pending(ch()), slice(data, 990, 990));
    EXPECT_EQ(ch().send.next_seq, (SeqNo{1, 0}));

    // A flush that cannot get memory reports it and keeps the bytes, so a later flush sends them,
    // with the number 1 that the failed attempts left unused.
    fake::fail_allocation_after(0);
    EXPECT_EQ(Sorv_Flush(id), SORV_ERR_OUT_OF_MEMORY);
    fake::fail_allocation_after(-1);
    EXPECT_EQ(pending(ch()), slice(data, 990, 990));

    ASSERT_EQ(Sorv_Flush(id), 0);
    const std::vector<fake::Datagram> out = fake::take_sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].bytes, wire(PktType::Data, 1, slice(data, 990, 990)));
}

// --- Urgent data ----------------------------------------------------------

TEST_F(WriteTest, UrgentFollowsThePendingBytesWithTheNextNumber) {
    ChannelRecord &c = ch();
    c.life.is_connected = 0;  // still creating: urgent data may already go out
    const std::vector<uint8_t> pend = {'h', 'e', 'l', 'l', 'o'};
    // An ordinary write is refused in this state, so the pending bytes are put into the buffer by
    // hand, with write_len and write_pos moved together.
    ASSERT_EQ(Sorv_Write(id, pend.data(), 5), SORV_ERR_NOT_CONNECTED);
    std::memcpy(c.send.write_buf, pend.data(), 5);
    c.send.write_len = c.send.write_pos = 5;
    // 990 bytes fill the write buffer's size exactly, the longest urgent payload accepted.
    const std::vector<uint8_t> urgent = test::bytes_of(990, 0x40);
    Sorv_Write_UrgentData(kPrivate, id, urgent.data(), 990);
    const std::vector<fake::Datagram> out = fake::take_sent();
    ASSERT_EQ(out.size(), 2u);
    // Pending bytes leave first as DATA number 0 and the urgent packet takes number 1: both kinds
    // draw on one sequence, which keeps them in the order written.
    EXPECT_EQ(out[0].bytes, wire(PktType::Data, 0, pend));
    EXPECT_EQ(out[1].bytes, wire(PktType::Urgent, 1, urgent));
    EXPECT_EQ(c.send.write_len, 0);

    // No urgent bytes: only what was pending leaves.
    std::memcpy(c.send.write_buf, pend.data(), 2);
    c.send.write_len = c.send.write_pos = 2;
    Sorv_Write_UrgentData(kPrivate, id, urgent.data(), 0);
    const std::vector<fake::Datagram> rest = fake::take_sent();
    ASSERT_EQ(rest.size(), 1u);
    EXPECT_EQ(rest[0].bytes, wire(PktType::Data, 2, slice(pend, 0, 2)));
}

TEST_F(WriteTest, UrgentRefusalsDoNothingAtAll) {
    struct Row {
        const char *name;
        uint32_t code;
        int32_t length;
        bool no_buffer;
        std::function<void(ChannelRecord &)> fault;
    };
    // For rows whose fault is in the arguments, so the channel itself stays healthy.
    const auto none = [](ChannelRecord &) {};
    const Row rows[] = {
        {"wrong access code", kPrivate ^ 1u, 4, false, none},
        {"longer than the write buffer", kPrivate, 991, false, none},
        {"negative length", kPrivate, -1, false, none},
        {"no buffer", kPrivate, 4, true, none},
        {"closed", kPrivate, 4, false, [](ChannelRecord &c) { c.life.state = sorv::kStateClosed; }},
        {"pending error", kPrivate, 4, false, [](ChannelRecord &c) { c.life.last_error = -3; }},
    };
    // As long as the longest length in the table, so the row with 991 bytes has a real buffer
    // behind it and is refused for its length alone.
    const std::vector<uint8_t> urgent = test::bytes_of(991);
    ChannelRecord &c = ch();
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // Bytes are left waiting on purpose: an accepted call sends them first, so a refusal that
        // came too late would show as a sent packet, an emptied buffer or a used number.
        std::memcpy(c.send.write_buf, "abc", 3);
        c.send.write_len = c.send.write_pos = 3;
        row.fault(c);
        Sorv_Write_UrgentData(row.code, id, row.no_buffer ? nullptr : urgent.data(), row.length);
        EXPECT_EQ(fake::sent_count(), 0u);
        EXPECT_EQ(c.send.write_len, 3);
        EXPECT_EQ(c.send.next_seq, (SeqNo{0, 0}));
        // Clears both channel faults after each row; otherwise the closed state would also cause
        // the refusal in the pending error row.
        c.life.state = sorv::kStateOpen;
        c.life.last_error = 0;
    }
}

}  // namespace
