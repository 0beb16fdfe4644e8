// The status queries and the two per-channel limits, on the fixture's
// channel with its fields set to the state each case needs.
#include <gtest/gtest.h>

#include <cstring>

#include "channel_fixture.h"
#include "channel/channel_table.h"
#include "core/globals.h"
#include "sorv.h"

namespace {

using sorv::ChannelRecord;
using sorv::kPrivateAccessValue;

class StatusTest : public test::ChannelTest {
protected:
    void SetUp() override {
        ChannelTest::SetUp();
        open_channel();
    }
    // Fills the record with a nonzero pattern, so a field that was not written still reads 0xAB in
    // each byte, or 0xABAB for 16 bits.
    static SorvPrivateStatus poisoned() {
        SorvPrivateStatus s;
        std::memset(&s, 0xAB, sizeof s);
        return s;
    }
};

TEST_F(StatusTest, FieldsReflectTheChannel) {
    struct Row {
        uint8_t credit;
        uint16_t silent_rounds;
    };
    ChannelRecord &c = ch();
    // The values all differ, so a query that mixed up two fields would fail.
    c.send.buffered_bytes = 5000;
    c.recv.unread_bytes = 777;
    c.cc.cwnd = 321;
    // Larger than 16 bits on purpose: the private record reports only the low half, 0x2345.
    sorv::g_channels_created = 0x12345;
    // silent_rounds is the limit of 120 minus the remaining credit: 120 gives 0, 90 gives 30 and 0
    // gives 120.
    for (const Row row : {Row{120, 0}, Row{90, 30}, Row{0, 120}}) {
        SCOPED_TRACE(row.credit);
        c.life.alive_credit = row.credit;
        SorvStatus s{};
        ASSERT_EQ(Sorv_Status_Check(id, &s), 0);
        EXPECT_EQ(s.silent_rounds, row.silent_rounds);
        EXPECT_EQ(s.silent_limit, 120);
        EXPECT_EQ(s.unacked_bytes, 5000u);
        EXPECT_EQ(s.unread_bytes, 777u);

        SorvPrivateStatus p{};
        ASSERT_EQ(Sorv_Private_Status_Check(kPrivateAccessValue, id, &p), 0);
        EXPECT_EQ(p.silent_rounds, row.silent_rounds);
        EXPECT_EQ(p.unacked_bytes, 5000u);
        EXPECT_EQ(p.unread_bytes, 777u);
        EXPECT_EQ(p.window, 321);
        EXPECT_EQ(p.created_count, 0x2345);
    }
}

TEST_F(StatusTest, PublicQueryWritesNothingBeyondItsRecord) {
    // The larger private record stands behind the public pointer, so a write past the end of
    // SorvStatus would land in window or created_count and break the pattern.
    SorvPrivateStatus s = poisoned();
    ASSERT_EQ(Sorv_Status_Check(id, reinterpret_cast<SorvStatus *>(&s)), 0);
    EXPECT_EQ(s.window, 0xABAB);
    EXPECT_EQ(s.created_count, 0xABAB);
}

TEST_F(StatusTest, WrongAccessValueAnswersZeroAndTouchesNothing) {
    // The invalid id -1 also answers 0, which shows that the access value is checked before the
    // id.
    for (int32_t target : {id, -1}) {
        SorvPrivateStatus s = poisoned();
        EXPECT_EQ(Sorv_Private_Status_Check(kPrivateAccessValue ^ 1u, target, &s), 0);
        const SorvPrivateStatus untouched = poisoned();
        EXPECT_EQ(std::memcmp(&s, &untouched, sizeof s), 0);
    }
}

// Sorv_Status_Check, the private query and the pending-ack limit share their
// checks; each row says what all three answer.
TEST_F(StatusTest, QueriesAnswerEveryAllocatedSlotUntilItsSenderThreadEnded) {
    struct Row {
        const char *name;
        void (*set)(ChannelRecord &);
        // Aims the calls at id + 1, a slot that was never allocated, instead of the fixture's
        // channel.
        bool other_slot;
        int32_t expected;
    };
    // Only the combination of closed state and ended sender thread gives SORV_ERR_NOT_CONNECTED;
    // either one alone still answers 0.
    const Row rows[] = {
        {"open", [](ChannelRecord &) {}, false, 0},
        {"creation still waiting", [](ChannelRecord &c) {
             // Mimics a creation whose peer has not answered: the slot is allocated, but not
             // connected and without any credit.
             c.is_created = c.life.is_connected = 0;
             c.life.alive_credit = 0;
             c.life.state = sorv::kStateSetup;
         }, false, 0},
        {"closed, sender thread running", [](ChannelRecord &c) { c.life.state = sorv::kStateClosed; }, false, 0},
        {"closed, sender thread ended", [](ChannelRecord &c) {
             c.life.state = sorv::kStateClosed;
             c.sender.state = sorv::kSenderEnded;
         }, false, SORV_ERR_NOT_CONNECTED},
        {"sender thread ended, still open", [](ChannelRecord &c) { c.sender.state = sorv::kSenderEnded; }, false, 0},
        {"free slot", [](ChannelRecord &) {}, true, SORV_ERR_INVALID_ID},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        ChannelRecord &c = ch();
        // The rows share one channel, so the state fields they vary are put back first.
        // max_pending is cleared so that a 3 found afterwards must come from this row's call.
        c.life.state = sorv::kStateOpen;
        c.sender.state = sorv::kSenderRunning;
        c.acks.max_pending = 0;
        row.set(c);
        const int32_t target = row.other_slot ? id + 1 : id;
        SorvStatus s{};
        SorvPrivateStatus p{};
        EXPECT_EQ(Sorv_Status_Check(target, &s), row.expected);
        EXPECT_EQ(Sorv_Private_Status_Check(kPrivateAccessValue, target, &p), row.expected);
        EXPECT_EQ(Sorv_Set_Max_Pending_ACK_Number(target, 3), row.expected);
        if (row.expected == 0) {
            EXPECT_EQ(c.acks.max_pending, 3u);
        }
    }
    ChannelRecord &c = ch();
    c.life.alive_credit = 0;
    SorvStatus waiting{};
    ASSERT_EQ(Sorv_Status_Check(id, &waiting), 0);
    EXPECT_EQ(waiting.silent_rounds, 120);  // nothing heard yet
}

TEST_F(StatusTest, ArgumentAndIdErrors) {
    EXPECT_EQ(Sorv_Status_Check(id, nullptr), SORV_ERR_INVALID_ARG);
    EXPECT_EQ(Sorv_Private_Status_Check(kPrivateAccessValue, id, nullptr), SORV_ERR_INVALID_ARG);
    SorvStatus s{};
    SorvPrivateStatus p{};
    // These are the nearest ids outside the table, whose valid indexes run from 0 to g_table_slots
    // - 1.
    for (int32_t bad : {-1, int32_t(sorv::g_table_slots)}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(Sorv_Status_Check(bad, &s), SORV_ERR_INVALID_ID);
        EXPECT_EQ(Sorv_Private_Status_Check(kPrivateAccessValue, bad, &p), SORV_ERR_INVALID_ID);
        EXPECT_EQ(Sorv_Set_Max_Pending_ACK_Number(bad, 1), SORV_ERR_INVALID_ID);
        EXPECT_EQ(Sorv_Set_Max_SendBuffer_Size(bad, 1), SORV_ERR_INVALID_ID);
    }
    // The id and records passed below are valid, so only the initialization check can refuse these
    // calls.
    sorv::g_init_state = sorv::kInitNone;
    EXPECT_EQ(Sorv_Status_Check(id, &s), SORV_ERR_NOT_INITIALIZED);
    EXPECT_EQ(Sorv_Private_Status_Check(kPrivateAccessValue, id, &p), SORV_ERR_NOT_INITIALIZED);
    EXPECT_EQ(Sorv_Set_Max_Pending_ACK_Number(id, 1), SORV_ERR_NOT_INITIALIZED);
    EXPECT_EQ(Sorv_Set_Max_SendBuffer_Size(id, 1), SORV_ERR_NOT_INITIALIZED);
    sorv::g_init_state = sorv::kInitDone;
}

// Stricter than the status queries: a closed channel is refused here even while its sender thread
// still runs.
TEST_F(StatusTest, SendBufferLimitOnlyOnAnOpenChannelWithoutPendingError) {
    ChannelRecord &c = ch();
    // The limit is stored as given, zero and negative values included. The loop ends on -1, which
    // the check near the end relies on.
    for (int32_t bytes : {5000, 0, -1}) {
        EXPECT_EQ(Sorv_Set_Max_SendBuffer_Size(id, bytes), 0);
        EXPECT_EQ(c.send.max_buffer, bytes);
    }
    c.life.state = sorv::kStateClosed;  // reset or aborted by the peer
    EXPECT_EQ(Sorv_Set_Max_SendBuffer_Size(id, 7), SORV_ERR_INVALID_ID);
    c.life.last_error = -1002;          // a pending session error comes first
    EXPECT_EQ(Sorv_Set_Max_SendBuffer_Size(id, 7), -1002);
    // Reopening the channel does not help while last_error is set: the error is returned in either
    // state, so it is tested ahead of the state.
    c.life.state = sorv::kStateOpen;
    EXPECT_EQ(Sorv_Set_Max_SendBuffer_Size(id, 7), -1002);
    // Still the -1 from the loop, so none of the refused calls stored its 7.
    EXPECT_EQ(c.send.max_buffer, -1);
    EXPECT_EQ(Sorv_Set_Max_SendBuffer_Size(id + 1, 7), SORV_ERR_INVALID_ID);  // a free slot
}

}  // namespace
