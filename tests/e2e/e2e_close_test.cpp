// Closing channels between two peers: graceful destroy, abort on either
// side, de-initialisation, and the slots afterwards.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "e2e_peers.h"
#include "e2e_waiting.h"

namespace {

using e2e::PeerTest;

template <class T>
T get_within_guard(std::future<T> &f) {
    EXPECT_EQ(f.wait_for(e2e::kHangGuard), std::future_status::ready);
    return f.get();
}

TEST_F(PeerTest, DestroyDeliversBufferedBytesThenTheFin) {
    const e2e::Channels ch = open(1);
    // 1000 bytes: one full packet and ten bytes still in the write buffer.
    const e2e::StreamResult wrote = e2e::write_stream(ch.a, 7, 1000, 1000);
    ASSERT_EQ(wrote.error, 0);
    EXPECT_EQ(Sorv_Destroy(ch.a), 0);

    const e2e::StreamResult read = e2e::read_to_end(ch.b);
    EXPECT_EQ(read.bytes, 1000u);
    EXPECT_EQ(read.hash, wrote.hash);
    EXPECT_EQ(read.error, SORV_ERR_NOT_CONNECTED);
    EXPECT_EQ(Sorv_Destroy(ch.b), 0);
}

TEST_F(PeerTest, ReadWaitingWhenTheFinArrivesGetsRemoteClosed) {
    const e2e::Channels ch = open(1);
    auto reader = e2e::start_waiting_read(ch.b);
    EXPECT_EQ(Sorv_Destroy(ch.a), 0);
    EXPECT_EQ(get_within_guard(reader), SORV_ERR_REMOTE_CLOSED);
    EXPECT_EQ(Sorv_Destroy(ch.b), 0);
}

TEST_F(PeerTest, AbortOnEitherSide) {
    for (bool a_aborts : {true, false}) {
        SCOPED_TRACE(a_aborts ? "a aborts" : "b aborts");
        const e2e::Channels ch = open(a_aborts ? 1 : 2);
        const int32_t aborting = a_aborts ? ch.a : ch.b;
        const int32_t peer = a_aborts ? ch.b : ch.a;
        ASSERT_EQ(e2e::write_stream(peer, 1, 5000).error, 0);
        EXPECT_EQ(Sorv_Abort(aborting), 0);
        // The aborting side's slot is gone at once.
        uint8_t buf[16];
        EXPECT_EQ(Sorv_Read(aborting, buf, sizeof buf, 0), SORV_ERR_INVALID_ID);
        EXPECT_EQ(Sorv_Abort(aborting), SORV_ERR_INVALID_ID);
        // The peer learns of it from the ABORT.
        EXPECT_EQ(Sorv_Read(peer, buf, sizeof buf, 5000), SORV_ERR_REMOTE_ABORTED);
        EXPECT_EQ(Sorv_Write(peer, buf, 1), SORV_ERR_INVALID_ID);
        EXPECT_EQ(Sorv_Destroy(peer), SORV_ERR_REMOTE_ABORTED);
        EXPECT_EQ(Sorv_Status_Check(peer, nullptr), SORV_ERR_INVALID_ID);  // released
    }
}

// The peer aborts and its ABORT is lost; its RESET arrives. The stream may
// be cut short, so the reader is told of an abort at once, with bytes still
// unread, never the graceful end.
TEST_F(PeerTest, AbortWhoseAbortIsLostStillReachesTheReaderAsAnAbort) {
    const e2e::Channels ch = open(1);
    ASSERT_EQ(e2e::write_stream(ch.a, 2, 5000).error, 0);
    EXPECT_EQ(e2e::status_when(ch.b, [](const SorvStatus &s) { return s.unread_bytes == 5000; }).unread_bytes, 5000u);
    EXPECT_EQ(e2e::status_when(ch.a, [](const SorvStatus &s) { return s.unacked_bytes == 0; }).unacked_bytes, 0u);
    ASSERT_EQ(Mesk_Session_Set_Drop_Mask(sid_a, 0b1), 0);  // a's next datagram: the ABORT
    ASSERT_EQ(Sorv_Abort(ch.a), 0);
    // Read once the RESET is in: before it, unread bytes are simply read.
    ASSERT_TRUE(e2e::all_written_arrived(sid_a));
    uint8_t buf[16];
    EXPECT_EQ(Sorv_Read(ch.b, buf, sizeof buf, 5000), SORV_ERR_REMOTE_ABORTED);
    EXPECT_EQ(Sorv_Read(ch.b, buf, sizeof buf, 0), SORV_ERR_REMOTE_ABORTED);
    EXPECT_EQ(Sorv_Destroy(ch.b), SORV_ERR_REMOTE_ABORTED);
}

// A close that could not deliver says so on both sides: the session broke
// with bytes unacknowledged each way.
TEST_F(PeerTest, DestroyOverABrokenSessionReportsTheSessionsCode) {
    const e2e::Channels ch = open(1);
    const MeskImpairment dead = e2e::dead_link();
    ASSERT_EQ(Mesk_Session_Set_Impairment(sid_a, &dead), 0);
    ASSERT_EQ(Mesk_Session_Set_Impairment(sid_b, &dead), 0);
    ASSERT_EQ(e2e::write_stream(ch.a, 1, 5000).error, 0);
    ASSERT_EQ(e2e::write_stream(ch.b, 2, 5000).error, 0);
    ASSERT_EQ(Mesk_Session_Break(sid_a), 0);
    auto destroy_b = std::async(std::launch::async, [&] { return Sorv_Destroy(ch.b); });
    EXPECT_EQ(Sorv_Destroy(ch.a), MESK_ERR_BROKEN);
    EXPECT_EQ(get_within_guard(destroy_b), MESK_ERR_BROKEN);
}

// Every byte acknowledged, then the peer falls silent and leaves the FIN
// unanswered: nothing was lost, so the destroy succeeds.
TEST_F(PeerTest, DestroyWhoseFinGoesUnansweredStillSucceeds) {
    const e2e::Channels ch = open(1);
    ASSERT_EQ(e2e::write_stream(ch.a, 3, 5000).error, 0);
    EXPECT_EQ(e2e::status_when(ch.a, [](const SorvStatus &s) { return s.unacked_bytes == 0; }).unacked_bytes, 0u);
    const MeskImpairment dead = e2e::dead_link();
    ASSERT_EQ(Mesk_Session_Set_Impairment(sid_b, &dead), 0);
    auto destroy = std::async(std::launch::async, [&] { return Sorv_Destroy(ch.a); });
    EXPECT_EQ(get_within_guard(destroy), 0);
}

TEST_F(PeerTest, AbortOfAChannelThePeerAlreadyAborted) {
    const e2e::Channels ch = open(1);
    EXPECT_EQ(Sorv_Abort(ch.a), 0);
    uint8_t buf[4];
    EXPECT_EQ(Sorv_Read(ch.b, buf, sizeof buf, 5000), SORV_ERR_REMOTE_ABORTED);
    EXPECT_EQ(Sorv_Abort(ch.b), 0);
}

TEST_F(PeerTest, DestroyReleasesAWriterBlockedAtTheThreshold) {
    const e2e::Channels ch = open(1);
    // No acknowledgement comes back, so the send list fills past 1 MiB.
    const MeskImpairment dead = e2e::dead_link();
    ASSERT_EQ(Mesk_Session_Set_Impairment(sid_b, &dead), 0);
    auto writer = std::async(std::launch::async, [&] { return e2e::write_stream(ch.a, 5, 64 * 1024 * 1024); });
    SorvStatus s{};
    const auto deadline = std::chrono::steady_clock::now() + e2e::kHangGuard;
    while (Sorv_Status_Check(ch.a, &s) == 0 && s.unacked_bytes <= 1048576 &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_GT(s.unacked_bytes, 1048576u);

    auto destroy = std::async(std::launch::async, [&] { return Sorv_Destroy(ch.a); });
    const e2e::StreamResult wrote = get_within_guard(writer);
    EXPECT_EQ(wrote.error, SORV_ERR_NOT_CONNECTED);
    // Acknowledgements flow again: everything accepted is delivered, then the FIN.
    ASSERT_EQ(Mesk_Session_Set_Impairment(sid_b, nullptr), 0);
    const e2e::StreamResult read = e2e::read_to_end(ch.b);
    EXPECT_EQ(get_within_guard(destroy), 0);
    EXPECT_EQ(read.bytes, wrote.bytes);
    EXPECT_EQ(read.hash, wrote.hash);
    // The end of the stream: the FIN met the reader waiting, or came first.
    EXPECT_TRUE(read.error == SORV_ERR_REMOTE_CLOSED || read.error == SORV_ERR_NOT_CONNECTED)
        << sorv_error_name(read.error);
}

TEST_F(PeerTest, DeInitializeClosesOpenChannelsAndTheSlotsAreReused) {
    for (uint8_t sc : {1, 2, 3}) open(sc);
    EXPECT_EQ(Sorv_DeInitialize(), 0);
    uint8_t buf[4];
    EXPECT_EQ(Sorv_Read(0, buf, sizeof buf, 0), SORV_ERR_NOT_INITIALIZED);

    ASSERT_GT(Sorv_Initialize(), 0);
    for (uint8_t sc : {1, 2, 3}) {
        const e2e::Channels ch = open(sc);
        const e2e::StreamResult wrote = e2e::write_stream(ch.a, sc, 10000);
        e2e::expect_delivered(wrote, e2e::read_stream(ch.b, 10000), 10000);
    }
}

TEST_F(PeerTest, DeInitializeWaitsForADestroyOnAnotherThread) {
    const e2e::Channels ch = open(1);
    // Nothing of b's reaches a any more, before a writes: no byte can be
    // acknowledged, so the destroy cannot finish on its own before
    // de-initialisation begins.
    const MeskImpairment dead = e2e::dead_link();
    ASSERT_EQ(Mesk_Session_Set_Impairment(sid_b, &dead), 0);
    ASSERT_EQ(e2e::write_stream(ch.a, 3, 64 * 1024).error, 0);
    auto destroy = std::async(std::launch::async, [&] { return Sorv_Destroy(ch.a); });
    // The destroy has queued its FIN (the channel refuses flushes from then
    // on) and waits for its sender thread.
    const auto deadline = std::chrono::steady_clock::now() + e2e::kHangGuard;
    while (Sorv_Flush(ch.a) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(Sorv_Flush(ch.a), SORV_ERR_NOT_CONNECTED);
    auto deinit = std::async(std::launch::async, [] { return Sorv_DeInitialize(); });
    // De-initialisation leaves a destroy under way to end on its own: with
    // the peer silent, its keep-alive credit runs out and it reports the
    // bytes it never saw acknowledged.
    const int32_t destroyed = get_within_guard(destroy);
    EXPECT_EQ(destroyed, SORV_ERR_TIMEOUT) << sorv_error_name(destroyed);
    EXPECT_EQ(get_within_guard(deinit), 0);
    ASSERT_EQ(Mesk_Session_Set_Impairment(sid_b, nullptr), 0);

    ASSERT_GT(Sorv_Initialize(), 0);
    const e2e::Channels again = open(1);
    const e2e::StreamResult wrote = e2e::write_stream(again.b, 4, 5000);
    e2e::expect_delivered(wrote, e2e::read_stream(again.a, 5000), 5000);
}

}  // namespace
