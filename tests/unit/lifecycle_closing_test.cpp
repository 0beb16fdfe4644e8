// Sorv_Destroy, Sorv_Abort, Sorv_Create_Exit and Sorv_DeInitialize on open
// channels of the fixture, byte for byte against the scripted session. A
// scripted sender task stands in for the sender thread: it ends when the
// channel asks it to, and then records what the send list held, so the
// tests see exactly what a destroy queued behind the data.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "channel_fixture.h"
#include "channel/channel_table.h"
#include "core/globals.h"
#include "fake_clock.h"
#include "fake_session.h"
#include "wire/packet_header.h"
#include "sorv.h"

namespace {

using sorv::ChannelRecord;
using sorv::HeaderBytes;
using sorv::PktType;

// Limit for waits on other threads; a wait that runs into it fails the assertion that follows.
constexpr auto kHangGuard = std::chrono::seconds(20);

// A 20-byte header with no payload, in which only the type and the connection id vary. Tests
// compare whole datagrams with it, so a change to any other byte fails them too.
std::vector<uint8_t> wire(uint8_t type, uint8_t conn_id) {
    return {0x5A, 0x97, 0xC2, 0xF1, type, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, conn_id, 0, 0};
}

// What the peer had acknowledged when the scripted sender ends.
enum class Acked { All, AllButTheFin, Nothing };

// Stands in for a channel's sender thread: runs until the channel is
// stopped or a destroy has cleared is_connected (and, while held, not even
// then), then notes the headers of the send list, takes out what the peer
// acknowledged, and ends as the real thread does, with sender_state 3.
struct ScriptedSender {
    explicit ScriptedSender(ChannelRecord &c, Acked a = Acked::All) : ch(c), acked(a) {
        // The state is set before the task exists; set afterwards, it could overwrite the
        // kSenderEnded of a thread that had already finished. The other members are initialised by
        // then, so the thread can use them at once.
        ch.sender.state = sorv::kSenderRunning;
        int32_t status = 0;
        ch.sender.task = orbo_platform_CreateTask(&status, &ScriptedSender::main, this, 0, 0);
    }
    static void *main(void *arg) {
        auto *self = static_cast<ScriptedSender *>(arg);
        for (;;) {
            {
                // The lock covers one poll only and is released before the sleep, so a destroy on
                // another thread can change the flags and the list in between.
                sorv::SessionLock lock;
                const bool asked = self->ch.life.stop_flag || !self->ch.life.is_connected;
                if (asked && !self->hold) {
                    // The headers are copied before take_acknowledged frees nodes, so send_list
                    // shows the whole queue whatever the peer acknowledged.
                    for (sorv::PacketNode *n = self->ch.send.list; n; n = n->next)
                        self->send_list.push_back(n->header);
                    self->take_acknowledged();
                    self->credit = self->ch.life.alive_credit;
                    // The ended state is set last and under the lock, so code that sees it under
                    // the lock also finds the list, the counters and the credit final.
                    self->ch.sender.state = sorv::kSenderEnded;
                    return nullptr;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    // Removes the nodes the peer acknowledged, as acknowledgements would.
    void take_acknowledged() {
        // With nothing acknowledged, the list and its counters stay as they are, which is how a
        // destroy can tell that bytes are outstanding.
        if (acked == Acked::Nothing) return;
        sorv::PacketNode *kept = nullptr;
        for (sorv::PacketNode *n = ch.send.list; n;) {
            // The successor is read first because the node may be freed or relinked below.
            sorv::PacketNode *next = n->next;
            if (acked == Acked::AllButTheFin && sorv::node_type(*n) == uint8_t(PktType::Fin)) {
                // Kept nodes are pushed at the front, which would reverse several of them; a
                // destroy queues a single FIN, so the order does not matter here.
                n->next = kept;
                kept = n;
            } else {
                ch.send.in_flight -= 1;
                ch.send.buffered_bytes -= sorv::node_payload_len(*n);
                sorv::node_free(n);
            }
            n = next;
        }
        ch.send.list = kept;
        // Both pointers may still refer to nodes freed above.
        ch.send.tail = ch.send.cursor = nullptr;
    }
    ChannelRecord &ch;
    const Acked acked;
    // Atomic because a test changes it without taking the session lock while the thread polls it.
    std::atomic<bool> hold{false};
    std::vector<HeaderBytes> send_list;  // at the thread's end
    uint8_t credit = 0;                  // alive_credit at the thread's end
};

class ClosingTest : public test::ChannelTest {
protected:
    void TearDown() override {
        // After a successful Sorv_DeInitialize the table is gone and id no longer names a slot, so
        // it is cleared before the base teardown runs.
        if (sorv::g_channels.load() == nullptr) id = -1;
        ChannelTest::TearDown();
    }
    // An open channel on session channel sc.
    int32_t open_on(uint8_t sc) {
        open_channel();
        ch().session_channel = sc;
        return id;
    }
    // Leaves bytes in the write buffer as if written but not yet sent, which a destroy has to
    // flush. The channel must be open, and the bytes must fit both the buffer and the 16-bit
    // lengths.
    void pend_bytes(const std::vector<uint8_t> &bytes) {
        std::memcpy(ch().send.write_buf, bytes.data(), bytes.size());
        ch().send.write_len = ch().send.write_pos = uint16_t(bytes.size());
    }
    static std::vector<std::vector<uint8_t>> sent_bytes() {
        std::vector<std::vector<uint8_t>> out;
        for (const fake::Datagram &d : fake::take_sent()) out.push_back(d.bytes);
        return out;
    }
    // Reads the slot itself, so it can only be used while the channel table exists.
    bool released(int32_t i) { return sorv::channel_at(i)->in_use == 0 && sorv::channel_at(i)->sid == -1; }
};

// The channel as the receive side leaves it after a closing packet that set flag.
void closed_by(ChannelRecord &c, sorv::Shared<uint8_t> &flag) {
    // The flag is remote_abort or fin_received and tells later code why the channel closed.
    // Callers hold the session lock; stop_flag also makes a scripted sender end without waiting
    // for a destroy.
    flag = 1;
    c.life.stop_flag = 1;
    c.life.state = sorv::kStateClosed;
}

TEST_F(ClosingTest, DestroyQueuesPendingBytesThenTheFinThenResets) {
    open_channel();
    const std::vector<uint8_t> pending = test::bytes_of(10);
    pend_bytes(pending);
    ScriptedSender sender(ch());
    // Drops whatever opening the channel sent, so the comparison below covers the destroy alone.
    fake::take_sent();

    EXPECT_EQ(Sorv_Destroy(id), 0);

    // The list can be read without the lock here, since the sender has ended by the time the
    // destroy returns. It holds the ten pending bytes as one data node, with the FIN behind it.
    ASSERT_EQ(sender.send_list.size(), 2u);
    EXPECT_EQ(sorv::hdr_type(sender.send_list[0].data()), uint8_t(PktType::Data));
    EXPECT_EQ(sorv::hdr_length(sender.send_list[0].data()), 10);
    EXPECT_EQ(sender.send_list[1], sorv::header_make(PktType::Fin, test::kPeerId, sorv::kFinSeq));
    // A peer silent from now on is given five keep-alive rounds, not 120.
    EXPECT_EQ(sender.credit, 5);
    // The data left at once; the FIN is the pass's to send; the RESET ends it.
    std::vector<uint8_t> data = {0x5A, 0x97, 0xC2, 0xF1, 2, 5, 10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, test::kPeerId, 0, 0};
    data.insert(data.end(), pending.begin(), pending.end());
    EXPECT_EQ(sent_bytes(), (std::vector<std::vector<uint8_t>>{data, wire(4, test::kPeerId)}));
    // Comparing the whole list fixes the order of the session calls as well as their presence.
    EXPECT_EQ(fake::calls(), (std::vector<std::string>{"OFF 7 3", "RCV 7 3 clear", "IDLE 7 3 clear"}));
    EXPECT_TRUE(released(id));
}

TEST_F(ClosingTest, DestroyOfAChannelThePeerAbortedReportsItAndFreesTheSlot) {
    open_channel();
    pend_bytes(test::bytes_of(10));
    {
        sorv::SessionLock lock;
        // Closing the channel before the sender starts makes the sender end at its first poll. The
        // pending bytes are then neither queued nor sent, and the RESET is the only datagram.
        closed_by(ch(), ch().life.remote_abort);
    }
    ScriptedSender sender(ch());
    fake::take_sent();
    EXPECT_EQ(Sorv_Destroy(id), SORV_ERR_REMOTE_ABORTED);
    EXPECT_TRUE(sender.send_list.empty());
    EXPECT_EQ(sent_bytes(), std::vector<std::vector<uint8_t>>{wire(4, test::kPeerId)});
    EXPECT_TRUE(released(id));
}

// A destroy succeeds only when the peer acknowledged every byte written;
// otherwise it says why some were not. The slot is released either way.
TEST_F(ClosingTest, DestroyReportsSuccessOnlyWhenEveryByteWasAcknowledged) {
    struct Row {
        const char *name;
        Acked acked;
        void (*set)(ChannelRecord &);
        int32_t session_status;
        int32_t expected;
    };
    const Row rows[] = {
        {"everything acknowledged", Acked::All, [](ChannelRecord &) {}, 0, 0},
        {"the FIN left unanswered by a peer fallen silent", Acked::AllButTheFin, [](ChannelRecord &) {}, 0, 0},
        {"the session's notice of its failure", Acked::Nothing, [](ChannelRecord &c) { c.life.last_error = -1002; }, 0,
         -1002},
        {"a transmission failed", Acked::Nothing, [](ChannelRecord &c) { c.life.last_error = -1005; }, 0, -1005},
        {"the session failed without a notice", Acked::Nothing, [](ChannelRecord &) {}, -1001, -1001},
        {"the peer's FIN ended the channel first", Acked::Nothing, [](ChannelRecord &c) { closed_by(c, c.life.fin_received); },
         0, SORV_ERR_REMOTE_CLOSED},
        {"the peer fell silent", Acked::Nothing, [](ChannelRecord &) {}, 0, SORV_ERR_TIMEOUT},
        {"the peer aborted", Acked::Nothing, [](ChannelRecord &c) { closed_by(c, c.life.remote_abort); }, 0,
         SORV_ERR_REMOTE_ABORTED},
    };
    // Each row opens a new channel, because the destroy of the row before released its slot. The
    // FIN carries no data, so leaving it alone unanswered still counts as success, while
    // unacknowledged data with no recorded cause is reported as a timeout.
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        open_channel();
        pend_bytes(test::bytes_of(10));
        {
            sorv::SessionLock lock;
            row.set(ch());
        }
        // Set only after the channel is open and cleared at the end of the row, so that a failed
        // session affects the destroy but not the next open.
        fake::set_session_status(row.session_status);
        ScriptedSender sender(ch(), row.acked);
        EXPECT_EQ(Sorv_Destroy(id), row.expected);
        EXPECT_TRUE(released(id));
        fake::set_session_status(0);
    }
}

TEST_F(ClosingTest, AbortSendsAbortAndResetAndDropsBothLists) {
    for (bool peer_aborted : {false, true}) {
        SCOPED_TRACE(peer_aborted ? "peer aborted first" : "");
        open_channel();
        // Counted after opening, so it includes the channel's two buffers. The three nodes added
        // below are freed again by the abort, which leaves the count two lower.
        const long live = fake::live_allocations();
        ChannelRecord &c = ch();
        for (uint32_t s = 0; s < 2; ++s) {
            const HeaderBytes h = sorv::header_make(PktType::Data, test::kPeerId, {s, 0}, 4);
            sorv::PacketNode *n = sorv::node_create(h.data(), test::bytes_of(4).data());
            n->next = c.send.list;
            c.send.list = n;
        }
        // A single node is both head and tail of the receive list, so the abort has to free it
        // exactly once.
        c.recv.list = c.recv.tail = sorv::node_create(sorv::header_make(PktType::Data, 0).data(), nullptr);
        c.life.remote_abort = peer_aborted;
        fake::take_sent();

        EXPECT_EQ(Sorv_Abort(id), 0);

        const std::vector<std::vector<uint8_t>> abort_and_reset = {wire(32, test::kPeerId), wire(4, test::kPeerId)};
        // A peer that aborted first is sent neither packet, yet the abort still succeeds and frees
        // the slot.
        EXPECT_EQ(sent_bytes(), peer_aborted ? std::vector<std::vector<uint8_t>>{} : abort_and_reset);
        EXPECT_TRUE(released(id));
        EXPECT_EQ(fake::live_allocations(), live - 2);  // nodes and payloads, and both buffers
        // The slot is free by now, so a second abort finds no channel under the id.
        EXPECT_EQ(Sorv_Abort(id), SORV_ERR_INVALID_ID);
    }
}

TEST_F(ClosingTest, DestroyAndAbortRefusals) {
    open_channel();
    struct Row {
        const char *name;
        void (*set)(ChannelRecord &);
        int32_t expected;
    };
    const Row rows[] = {
        {"creation still waiting", [](ChannelRecord &c) { c.is_created = 0; }, SORV_ERR_INVALID_ID},
        {"abort under way", [](ChannelRecord &c) { c.life.local_abort = 1; c.life.destroying = 1; }, SORV_ERR_LOCAL_ABORTED},
        {"destroy under way", [](ChannelRecord &c) { c.life.destroying = 1; }, SORV_ERR_NOT_CONNECTED},
    };
    // Both functions must refuse alike. The abort row sets destroying as well, which shows that
    // local_abort is reported ahead of it.
    for (auto *fn : {&Sorv_Destroy, &Sorv_Abort}) {
        for (const Row &row : rows) {
            SCOPED_TRACE(std::string(fn == &Sorv_Destroy ? "destroy: " : "abort: ") + row.name);
            ChannelRecord &c = ch();
            // The flags set by the previous row are undone first, so each refusal has one cause.
            c.is_created = 1;
            c.life.local_abort = c.life.destroying = 0;
            row.set(c);
            EXPECT_EQ(fn(id), row.expected);
            // A refused call must leave no trace: nothing is sent and the slot stays in use.
            EXPECT_TRUE(fake::take_sent().empty());
            EXPECT_EQ(c.in_use, 1);
        }
        ch().life.local_abort = ch().life.destroying = 0;
        EXPECT_EQ(fn(-1), SORV_ERR_INVALID_ID);
        // The slot count is the first index past the end of the table.
        EXPECT_EQ(fn(sorv::g_table_slots), SORV_ERR_INVALID_ID);
        EXPECT_EQ(fn(id + 1), SORV_ERR_INVALID_ID);  // a free slot
        // The id is valid here, so only the library state can cause the refusal. It is restored
        // for the next function and for the teardown.
        sorv::g_init_state = sorv::kInitNone;
        EXPECT_EQ(fn(id), SORV_ERR_NOT_INITIALIZED);
        sorv::g_init_state = sorv::kInitDone;
    }
}

TEST_F(ClosingTest, DestroyGivesUpOnABusyWriterAfterFiftyRounds) {
    fake::ManualClock clock;
    open_channel();
    // Nothing clears this flag, so the destroy has to run out its wait. Time is read from the
    // manual clock: 50 rounds of 100 ms add up to 5000 ms, after which the destroy still returns
    // 0.
    ch().send.write_busy = 1;
    const uint64_t start = clock.now();
    EXPECT_EQ(Sorv_Destroy(id), 0);
    EXPECT_EQ(sorv::elapsed_ms_between(start, clock.now()), 50u * 100u);
}

TEST_F(ClosingTest, CreateExitMarksTheSlotAndTellsThePeer) {
    EXPECT_EQ(Sorv_Create_Exit(test::kSid, test::kChan), SORV_ERR_INVALID_ID);  // no slot has the pair
    open_channel();
    fake::take_sent();
    EXPECT_EQ(Sorv_Create_Exit(-1, test::kChan), SORV_ERR_INVALID_ARG);
    // Channel 32 is refused as an argument, whereas kChan + 1 is acceptable and merely matches no
    // slot, hence the different error on the next line.
    EXPECT_EQ(Sorv_Create_Exit(test::kSid, 32), SORV_ERR_INVALID_ARG);
    EXPECT_EQ(Sorv_Create_Exit(test::kSid, test::kChan + 1), SORV_ERR_INVALID_ID);
    EXPECT_EQ(ch().life.exit_requested, 0);
    EXPECT_TRUE(fake::take_sent().empty());

    EXPECT_EQ(Sorv_Create_Exit(test::kSid, test::kChan), 0);
    EXPECT_EQ(ch().life.exit_requested, 1);
    EXPECT_EQ(sent_bytes(), (std::vector<std::vector<uint8_t>>{wire(112, test::kPeerId), wire(4, test::kPeerId)}));

    sorv::g_init_state = sorv::kInitNone;
    // Without initialisation this call reports an invalid id, unlike destroy and abort, which
    // report SORV_ERR_NOT_INITIALIZED.
    EXPECT_EQ(Sorv_Create_Exit(test::kSid, test::kChan), SORV_ERR_INVALID_ID);
    sorv::g_init_state = sorv::kInitDone;
}

TEST_F(ClosingTest, DeInitializeAbortsEveryChannelAndFreesTheTable) {
    // Counted before any channel is opened, so freeing the channels alone could not bring the
    // count below it.
    const long before = fake::live_allocations();
    std::vector<int32_t> ids;
    // Distinct session channels let the datagrams below be matched to the channel they belong to.
    for (uint8_t sc : {20, 21, 22}) ids.push_back(open_on(sc));
    fake::take_sent();

    // Stands for a shutdown already running on another thread: a second call is refused and leaves
    // the channels alone.
    sorv::g_init_state = sorv::kInitDeinitializing;
    EXPECT_EQ(Sorv_DeInitialize(), SORV_ERR_DEINITIALIZING);
    sorv::g_init_state = sorv::kInitDone;

    EXPECT_EQ(Sorv_DeInitialize(), 0);
    // Each channel sends its ABORT and then its RESET before the next one starts, in the order
    // they were opened.
    std::vector<fake::Datagram> expected;
    for (uint8_t sc : {20, 21, 22})
        for (uint8_t type : {32, 4}) expected.push_back({test::kSid, sc, wire(type, test::kPeerId)});
    const std::vector<fake::Datagram> sent = fake::take_sent();
    ASSERT_EQ(sent.size(), expected.size());
    for (size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(sent[i].channel, expected[i].channel) << i;
        EXPECT_EQ(sent[i].bytes, expected[i].bytes) << i;
    }
    EXPECT_EQ(sorv::g_channels.load(), nullptr);
    EXPECT_EQ(sorv::g_init_state, sorv::kInitNone);
    EXPECT_LT(fake::live_allocations(), before);  // the table too
    EXPECT_EQ(Sorv_DeInitialize(), SORV_ERR_NOT_INITIALIZED);

    EXPECT_GT(Sorv_Initialize(), 0);
    // The old id belonged to the freed table and must not be carried over to the new one.
    id = -1;
    open_channel();  // slots are handed out again
    EXPECT_GE(id, 0);
}

TEST_F(ClosingTest, DeInitializeWaitsForADestroyInProgressOnAnotherThread) {
    open_channel();
    ScriptedSender sender(ch());
    // While held, the sender ignores the destroy's request to end, which keeps that destroy in
    // progress for as long as the test needs.
    sender.hold = true;
    auto destroy = std::async(std::launch::async, [this] { return Sorv_Destroy(id); });
    const auto deadline = std::chrono::steady_clock::now() + kHangGuard;
    while (!ch().life.destroying && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    // The shutdown must start only after the destroy has claimed the channel; otherwise it could
    // abort the channel itself.
    ASSERT_EQ(ch().life.destroying, 1);

    auto deinit = std::async(std::launch::async, [] { return Sorv_DeInitialize(); });
    // A timeout is the expected result: the shutdown is still waiting after 150 ms, with the state
    // already changed to deinitializing.
    EXPECT_EQ(deinit.wait_for(std::chrono::milliseconds(150)), std::future_status::timeout);
    EXPECT_EQ(sorv::g_init_state, sorv::kInitDeinitializing);
    // Letting the sender end completes the destroy, and that in turn lets the shutdown finish.
    sender.hold = false;
    ASSERT_EQ(destroy.wait_for(kHangGuard), std::future_status::ready);
    EXPECT_EQ(destroy.get(), 0);
    ASSERT_EQ(deinit.wait_for(kHangGuard), std::future_status::ready);
    EXPECT_EQ(deinit.get(), 0);
    // The destroy did the work: its FIN was queued, its RESET sent, no ABORT.
    EXPECT_EQ(sender.send_list.size(), 1u);
    for (const fake::Datagram &d : fake::sent()) EXPECT_NE(sorv::hdr_type(d.bytes.data()), uint8_t(PktType::Abort));
}

}  // namespace
