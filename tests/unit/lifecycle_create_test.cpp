// Sorv_Create against the scripted session: the creation runs on its own
// thread with its real sender thread, the test plays the peer by delivering
// datagrams to the registered receive callback, and sees every datagram the
// channel writes.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "channel_fixture.h"
#include "channel/channel_table.h"
#include "core/globals.h"
#include "core_fresh_library.h"
#include "fake_clock.h"
#include "fake_session.h"
#include "wire/packet_header.h"
#include "sorv.h"

namespace {

using sorv::ChannelRecord;
using sorv::PktType;
using test::kChan;
using test::kSid;

// Upper bound in real time for the helpers that wait on another thread. A passing run leaves each
// wait as soon as its condition holds, so the length costs time only when something hangs.
constexpr auto kHangGuard = std::chrono::seconds(20);
constexpr uint8_t kPeerLocalId = 9;  // the peer's own connection id, in its HELLOs

// The 20 bytes of a control packet as it must appear on the wire.
std::vector<uint8_t> wire(uint8_t type, uint8_t conn_id) {
    // Spelled out byte by byte instead of built with header_make, so a mistake in the header code
    // cannot hide on both sides of a comparison. The type sits at offset 4 and the connection id
    // at offset 17.
    return {0x5A, 0x97, 0xC2, 0xF1, type, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, conn_id, 0, 0};
}

class CreateTest : public test::FreshLibrary {
protected:
    void SetUp() override {
        FreshLibrary::SetUp();
        // The "every slot taken" row further down allocates exactly eight slots to exhaust the
        // table, so the two numbers have to change together.
        init_with(8);
    }
    void TearDown() override {
        // A test may already have shut the library down itself, as the last one here does; a
        // second shutdown is then skipped.
        if (sorv::g_init_state != sorv::kInitNone) {
            EXPECT_EQ(Sorv_DeInitialize(), 0);
        }
        FreshLibrary::TearDown();
    }

    static std::future<int32_t> create_async(uint32_t timeout_ms, uint8_t sc = kChan) {
        // The lambda copies its arguments, so the new thread holds no reference to this frame. The
        // future's destructor blocks until the thread ends, so a test has to bring the creation to
        // an end before its future goes out of scope.
        return std::async(std::launch::async, [=] { return Sorv_Create(kSid, timeout_ms, sc); });
    }
    // The slot of a creation once its sender thread has started.
    static ChannelRecord *wait_for_slot(uint8_t sc = kChan) {
        const auto deadline = std::chrono::steady_clock::now() + kHangGuard;
        while (std::chrono::steady_clock::now() < deadline) {
            {
                // The lock covers one look only and is released before the sleep; held across the
                // sleep, it would keep the creation from taking it to make progress.
                sorv::SessionLock lock;
                const int32_t i = sorv::find_slot_by_pair(kSid, sc);
                // Finding the pair is not enough: the slot is already registered while the
                // creation is still setting it up, so the state is tested as well.
                if (i >= 0 && sorv::channel_at(i)->life.state == sorv::kStateOpen) return sorv::channel_at(i);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ADD_FAILURE() << "the creation never started its sender thread";
        return nullptr;
    }
    static void from_peer(PktType type, uint8_t conn_id, uint8_t sc = kChan) {
        // ASSERT_TRUE needs a function returning void, and its failure leaves only this helper,
        // not the calling test.
        ASSERT_TRUE(fake::deliver(kSid, sc, test::datagram(sorv::header_make(type, conn_id))));
    }
    static bool slot_free(uint8_t sc = kChan) {
        sorv::SessionLock lock;
        return sorv::find_slot_by_pair(kSid, sc) < 0;
    }
    // Waits until the channel has written exactly these bytes as a datagram.
    static bool wait_until_sent(const std::vector<uint8_t> &bytes) {
        const auto deadline = std::chrono::steady_clock::now() + kHangGuard;
        while (std::chrono::steady_clock::now() < deadline) {
            // Compares whole datagrams and scans them all, so repeated or unrelated packets in
            // between do not disturb the search.
            for (const fake::Datagram &d : fake::sent())
                if (d.bytes == bytes) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
    }
    static int32_t result(std::future<int32_t> &f) {
        // get() would block without limit, so it is called only once the future is ready. It also
        // invalidates the future, so each creation can be asked for its result once.
        if (f.wait_for(kHangGuard) != std::future_status::ready) {
            ADD_FAILURE() << "Sorv_Create did not return";
            return 0;
        }
        return f.get();
    }
};

// With session version 5 either HELLO or HELLO_ACK completes the creation; with version 6 both
// must arrive. The rows try each packet alone on both sides of that boundary.
TEST_F(CreateTest, CompletionRuleFollowsThePeersSessionVersion) {
    struct Row {
        const char *name;
        uint8_t session_version;
        bool hello, hello_ack;
        bool completes;
    };
    const Row rows[] = {
        {"old peer, HELLO", 5, true, false, true},
        {"old peer, HELLO_ACK", 5, false, true, true},
        {"new peer, HELLO only", 6, true, false, false},
        {"new peer, HELLO_ACK only", 6, false, true, false},
        {"new peer, both", 6, true, true, true},
    };
    // Each row takes the next session channel, 1 to 5. The three channels that complete stay open
    // until TearDown, so reusing one number would collide with an existing pair.
    uint8_t sc = 0;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // Set before the creation starts, so that it cannot see the version left by the previous
        // row.
        fake::set_remote_version(row.session_version);
        auto create = create_async(0, ++sc);
        ChannelRecord *ch = wait_for_slot(sc);
        ASSERT_NE(ch, nullptr);
        if (row.hello) from_peer(PktType::Hello, kPeerLocalId, sc);
        // A HELLO carries the sender's own id, but a HELLO_ACK carries the id of the side it
        // answers, hence our local id here.
        if (row.hello_ack) from_peer(PktType::HelloAck, ch->local_conn_id, sc);
        if (row.completes) {
            const int32_t id = result(create);
            ASSERT_GE(id, 0);
            // The returned id is the index of the very slot that was seen waiting.
            EXPECT_EQ(sorv::channel_at(id), ch);
            EXPECT_EQ(ch->is_created, 1);
            EXPECT_EQ(ch->life.is_connected, 1);
            EXPECT_EQ(ch->cc.cwnd, 1000);
        } else {
            // Not complete: a wrong rule would have returned within a round.
            EXPECT_EQ(create.wait_for(std::chrono::milliseconds(60)), std::future_status::timeout);
            // With timeout 0 the creation would go on waiting, so the row has to end it, which
            // also frees the slot.
            EXPECT_EQ(Sorv_Create_Exit(kSid, sc), 0);
            EXPECT_EQ(result(create), SORV_ERR_CREATE_EXITED);
            EXPECT_TRUE(slot_free(sc));
        }
    }
}

TEST_F(CreateTest, HandshakeLearnsThePeersIdAndAnswersItsHello) {
    auto create = create_async(0);
    ChannelRecord *ch = wait_for_slot();
    ASSERT_NE(ch, nullptr);
    const uint8_t local_id = ch->local_conn_id;
    EXPECT_TRUE(wait_until_sent(wire(1, local_id)));  // our HELLO carries our id
    from_peer(PktType::Hello, kPeerLocalId);
    from_peer(PktType::HelloAck, local_id);
    const int32_t id = result(create);
    ASSERT_GE(id, 0);
    EXPECT_EQ(ch->peer_conn_id, kPeerLocalId);
    // Polled rather than checked once, since the reply may be written by another thread after
    // Sorv_Create has returned.
    EXPECT_TRUE(wait_until_sent(wire(65, kPeerLocalId)));  // the HELLO_ACK returns the peer's own

    const std::vector<std::string> calls = fake::calls();
    const std::vector<std::string> expected = {"OFF 7 3", "ON 7 3", "RCV 7 3 set", "IDLE 7 3 set"};
    ASSERT_GE(calls.size(), expected.size());
    // Only the first four calls are compared, because more may follow; the size check above keeps
    // begin() + 4 inside the vector.
    EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + 4), expected);
}

TEST_F(CreateTest, SilentPeerTimesOutAndFreesTheSlot) {
    fake::ManualClock clock;
    const uint64_t start = clock.now();
    EXPECT_EQ(Sorv_Create(kSid, 2000, kChan), SORV_ERR_TIMEOUT);
    // The test never advances the clock itself, so the 2000 ms must have passed on it during the
    // call.
    EXPECT_GE(sorv::elapsed_ms_between(start, clock.now()), 2000u);
    EXPECT_TRUE(slot_free());
}

TEST_F(CreateTest, CreateExitEndsTheWaitAndTellsThePeer) {
    auto create = create_async(0);
    ASSERT_NE(wait_for_slot(), nullptr);
    // Drops what was written so far, so the search below covers only the packets around the exit.
    fake::take_sent();
    EXPECT_EQ(Sorv_Create_Exit(kSid, kChan), 0);
    EXPECT_EQ(result(create), SORV_ERR_CREATE_EXITED);
    EXPECT_TRUE(slot_free());
    // EXIT and RESET go out together, with the peer's id still unknown.
    const std::vector<fake::Datagram> sent = fake::sent();
    // Skips anything written before the EXIT, such as another HELLO. If there is no EXIT, i stops
    // at sent.size() and the assertion on i + 1 fails before anything is indexed.
    size_t i = 0;
    while (i < sent.size() && sent[i].bytes != wire(112, 0)) ++i;
    ASSERT_LT(i + 1, sent.size());
    EXPECT_EQ(sent[i + 1].bytes, wire(4, 0));
}

// A RESET alone is reported as a timeout, but a session error received earlier takes its place in
// the result: -1002 comes back unchanged.
TEST_F(CreateTest, EndOfTheHandshakeFromThePeerSide) {
    struct Row {
        const char *name;
        PktType type;
        int32_t session_error;  // delivered first as a negative status, when not 0
        int32_t expected;
    };
    const Row rows[] = {
        {"peer exited", PktType::Exit, 0, SORV_ERR_REMOTE_EXITED},
        {"peer reset", PktType::Reset, 0, SORV_ERR_TIMEOUT},
        {"peer reset after a session error", PktType::Reset, -1002, -1002},
    };
    uint8_t sc = 0;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        auto create = create_async(0, ++sc);
        ASSERT_NE(wait_for_slot(sc), nullptr);
        if (row.session_error) {
            // The packet matters only for the negative status delivered with it; the RESET that
            // follows is what ends the wait.
            ASSERT_TRUE(fake::deliver(kSid, sc, test::datagram(sorv::header_make(PktType::Data, 0)),
                                      row.session_error));
        }
        from_peer(row.type, 0, sc);
        EXPECT_EQ(result(create), row.expected);
        EXPECT_TRUE(slot_free(sc));
    }
}

// The calls run on the test's own thread with timeout 0, so only the session failure can end them.
// A bad status is returned as it is, while a failed extended check turns into SORV_ERR_TIMEOUT.
TEST_F(CreateTest, SessionFailureEndsTheWait) {
    struct Row {
        const char *name;
        int32_t status, check_ex, expected;
    };
    const Row rows[] = {
        {"session unusable", -1002, 0, -1002},
        {"session gone", 0, -1001, SORV_ERR_TIMEOUT},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // Both values are set in every row, which also clears the failure of the row before.
        fake::set_session_status(row.status);
        fake::set_check_ex_result(row.check_ex);
        EXPECT_EQ(Sorv_Create(kSid, 0, kChan), row.expected);
        EXPECT_TRUE(slot_free());
    }
}

TEST_F(CreateTest, SecondCreationForThePairIsRefusedAndTheFirstGoesOn) {
    auto create = create_async(0);
    ChannelRecord *ch = wait_for_slot();
    ASSERT_NE(ch, nullptr);
    const uint8_t local_id = ch->local_conn_id;
    EXPECT_EQ(Sorv_Create(kSid, 0, kChan), SORV_ERR_CHANNEL_EXISTS);
    // An unchanged id shows that the refused call did not set up the first creation's slot again.
    EXPECT_EQ(ch->local_conn_id, local_id);
    from_peer(PktType::Hello, kPeerLocalId);
    from_peer(PktType::HelloAck, local_id);
    EXPECT_EQ(sorv::channel_at(result(create)), ch);
}

// Each row stops the creation one stage later. The argument of fail_allocation_after is the number
// of allocations that still succeed, so 0, 1 and 2 hit the read buffer, the write buffer and the
// thread argument in turn.
TEST_F(CreateTest, FailuresBeforeTheWaitLeaveNothingBehind) {
    struct Row {
        const char *name;
        void (*arrange)();
        int32_t sid;
        int32_t expected;
    };
    const Row rows[] = {
        {"negative session id", [] {}, -3, SORV_ERR_BAD_SESSION_ID},
        {"read buffer", [] { fake::fail_allocation_after(0); }, kSid, SORV_ERR_OUT_OF_MEMORY},
        {"write buffer", [] { fake::fail_allocation_after(1); }, kSid, SORV_ERR_OUT_OF_MEMORY},
        {"thread argument", [] { fake::fail_allocation_after(2); }, kSid, SORV_ERR_THREAD_FAILED},
        {"thread start", [] { fake::fail_next_task(); }, kSid, SORV_ERR_THREAD_FAILED},
        {"every slot taken", [] {
             // Channels 10 to 17 fill all eight slots under other pairs, so slot_free() still
             // holds for kChan. The row stays last because nothing gives these slots back.
             for (uint8_t sc = 10; sc < 18; ++sc) sorv::slot_alloc(kSid, sc);
         }, kSid, SORV_ERR_NO_FREE_CHANNEL},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // Both counts are taken before arrange() runs, so whatever it does is included in the
        // comparison.
        const long live = fake::live_allocations();
        const uint32_t created = sorv::g_channels_created;
        row.arrange();
        EXPECT_EQ(Sorv_Create(row.sid, 0, kChan), row.expected);
        // Disarms the allocation failure, so it cannot leak into the next row.
        fake::fail_allocation_after(-1);
        EXPECT_TRUE(slot_free());
        EXPECT_EQ(fake::live_allocations(), live);
        // Only the negative session id is checked against the creation counter: it must be refused
        // before the creation is counted.
        if (row.sid < 0) {
            EXPECT_EQ(sorv::g_channels_created, created);
        }
    }
    sorv::g_init_state = sorv::kInitNone;
    EXPECT_EQ(Sorv_Create(kSid, 0, kChan), SORV_ERR_NOT_INITIALIZED);
    // Restored because TearDown shuts the library down only when it is marked as initialized.
    sorv::g_init_state = sorv::kInitDone;
}

// A session has channels 0..31 only: any other is refused at once, before a
// slot is taken or the session library is asked anything (timeout 0 would
// otherwise wait without end).
TEST_F(CreateTest, SessionChannelOutsideTheSessionIsRefusedAtOnce) {
    // 32 is the first number past the valid range and 255 the largest a uint8_t can hold.
    for (uint8_t sc : {uint8_t(32), uint8_t(33), uint8_t(255)}) {
        SCOPED_TRACE(int(sc));
        const uint32_t created = sorv::g_channels_created;
        auto create = create_async(0, sc);
        EXPECT_EQ(result(create), SORV_ERR_INVALID_ARG);
        EXPECT_EQ(sorv::g_channels_created, created);
        EXPECT_TRUE(fake::calls().empty());
    }
}

TEST_F(CreateTest, DeInitializeEndsAWaitingCreation) {
    auto create = create_async(0);
    ASSERT_NE(wait_for_slot(), nullptr);
    // Shutdown has to succeed while another thread is still inside Sorv_Create, and that call must
    // then return as exited instead of waiting on.
    EXPECT_EQ(Sorv_DeInitialize(), 0);
    EXPECT_EQ(result(create), SORV_ERR_CREATE_EXITED);
    EXPECT_EQ(sorv::g_channels.load(), nullptr);
}

}  // namespace
