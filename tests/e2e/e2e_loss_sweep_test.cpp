// Replayable loss over the handshake and the close: one drop at each early
// position of one side's datagrams, and bursts of 2 and 3, set with the
// stand-in's drop mask. A fault that shows only when one particular datagram
// is lost shows here every run, with the mask in the failure message.
//
// Each case runs on a fresh pair, so the mask counts from the first datagram
// of the case. Cases are grouped per side and burst length, one test process
// each, to keep every process short (a lost HELLO costs up to ~100 ms).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "e2e_peers.h"

namespace {

using Clock = std::chrono::steady_clock;
using e2e::PeerTest;

// A lost close packet can leave a destroy waiting for its keep-alive credit,
// five rounds of about a second while destroying; this bound leaves room for
// that and still fails a hang quickly.
constexpr auto kCloseBound = std::chrono::seconds(20);
constexpr uint32_t kCreateTimeoutMs = 5000;
constexpr int32_t kReadTimeoutMs = 5000;

enum class Side { A, B };

struct Sweep {
    Side side;   // whose datagrams are dropped
    int burst;   // consecutive drops per case
    int first;   // positions of the first drop: first..last
    int last;
};

std::string sweep_name(const testing::TestParamInfo<Sweep> &info) {
    return std::string(info.param.side == Side::A ? "A" : "B") + "Burst" + std::to_string(info.param.burst);
}

void PrintTo(const Sweep &s, std::ostream *os) {
    *os << "side " << (s.side == Side::A ? 'a' : 'b') << ", burst " << s.burst << " from " << s.first << " to "
        << s.last;
}

uint64_t burst_mask(int start, int burst) { return ((uint64_t{1} << burst) - 1) << start; }

std::string mask_text(uint64_t mask) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "drop mask 0x%llx", static_cast<unsigned long long>(mask));
    return buf;
}

template <class T>
bool ready_within(std::future<T> &f, std::chrono::seconds bound) {
    return f.wait_for(bound) == std::future_status::ready;
}

// A fresh pair per case; the library instance is the fixture's.
struct Pair {
    int32_t a = -1, b = -1;
    Pair() { EXPECT_EQ(Mesk_Pair_Create(&a, &b), 0); }
    ~Pair() { Mesk_Pair_Destroy(a); }
    Pair(const Pair &) = delete;
    Pair &operator=(const Pair &) = delete;
    int32_t of(Side s) const { return s == Side::A ? a : b; }
};

// One byte each way proves the two ids belong to one working channel.
void expect_one_byte_each_way(const e2e::Channels &ch) {
    for (const auto &[from, to] : {std::pair{ch.a, ch.b}, std::pair{ch.b, ch.a}}) {
        const uint8_t out = uint8_t(0x5A ^ from);
        ASSERT_EQ(Sorv_Write(from, &out, 1), 1);
        ASSERT_EQ(Sorv_Flush(from), 0);
        uint8_t in = 0;
        EXPECT_EQ(Sorv_Read(to, &in, 1, kReadTimeoutMs), 1);
        EXPECT_EQ(in, out);
    }
}

e2e::Channels open_on(const Pair &p) {
    const e2e::CreateResults r = e2e::create_both(p.a, p.b, 1, kCreateTimeoutMs);
    EXPECT_GE(r.a, 0) << sorv_error_name(r.a);
    EXPECT_GE(r.b, 0) << sorv_error_name(r.b);
    return {r.a, r.b};
}

void abort_both(const e2e::Channels &ch) {
    if (ch.a >= 0) Sorv_Abort(ch.a);
    if (ch.b >= 0) Sorv_Abort(ch.b);
}

class SweepTest : public e2e::PeerTest, public testing::WithParamInterface<Sweep> {
protected:
    // Runs body(mask) for every burst start of the sweep under a trace of the mask.
    template <class Body>
    void for_each_mask(const char *what, Body body) {
        const Sweep s = GetParam();
        const auto start = Clock::now();
        for (int pos = s.first; pos <= s.last; ++pos) {
            const uint64_t mask = burst_mask(pos, s.burst);
            SCOPED_TRACE(mask_text(mask));
            body(mask);
            if (HasFatalFailure()) return;
        }
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
        std::printf("[ e2e ] %s sweep, side %c, burst %d: %lld ms\n", what, s.side == Side::A ? 'a' : 'b', s.burst,
                    static_cast<long long>(ms.count()));
    }
};

// Handshake: single drops at 0..11, bursts starting at 0..8.
class HandshakeSweep : public SweepTest {};

TEST_P(HandshakeSweep, BothSidesCreateAndCarryAByteEachWay) {
    for_each_mask("handshake", [&](uint64_t mask) {
        Pair p;
        ASSERT_EQ(Mesk_Session_Set_Drop_Mask(p.of(GetParam().side), mask), 0);
        const e2e::Channels ch = open_on(p);
        if (ch.a >= 0 && ch.b >= 0) expect_one_byte_each_way(ch);
        abort_both(ch);
    });
}

INSTANTIATE_TEST_SUITE_P(Drops, HandshakeSweep,
                         testing::Values(Sweep{Side::A, 1, 0, 11}, Sweep{Side::B, 1, 0, 11},
                                         Sweep{Side::A, 2, 0, 8}, Sweep{Side::B, 2, 0, 8},
                                         Sweep{Side::A, 3, 0, 8}, Sweep{Side::B, 3, 0, 8}),
                         sweep_name);

// Waits until everything id wrote is acknowledged, so that the next
// datagrams of both sides are the ones the case is about.
void wait_acknowledged(int32_t id) {
    SorvStatus s{};
    const auto deadline = Clock::now() + kCloseBound;
    while (Sorv_Status_Check(id, &s) == 0 && s.unacked_bytes > 0 && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_EQ(s.unacked_bytes, 0u);
}

// Close: a sends 10000 bytes; all but the last 10 are acknowledged before
// the mask is set, and the last 10 wait in the write buffer for Sorv_Destroy
// to send them. So a's next datagrams are that last DATA, the FIN and the
// final RESET; b's are its acknowledgement, the FIN_ACK and the RESET that
// answers the FIN.
class CloseSweep : public SweepTest {};

TEST_P(CloseSweep, DestroyEndsAndTheReaderGetsEveryByteThenTheEnd) {
    constexpr size_t kBytes = 10000, kTail = 10;
    for_each_mask("close", [&](uint64_t mask) {
        std::vector<uint8_t> stream(kBytes);
        e2e::fill_stream(mask, 0, stream.data(), kBytes);
        e2e::Fnv64 sent;
        sent.add(stream.data(), kBytes);
        Pair p;
        const e2e::Channels ch = open_on(p);
        ASSERT_TRUE(ch.a >= 0 && ch.b >= 0);
        ASSERT_EQ(e2e::write_stream(ch.a, mask, kBytes - kTail, 1000).error, 0);
        wait_acknowledged(ch.a);
        if (HasFatalFailure()) return;
        ASSERT_EQ(Sorv_Write(ch.a, stream.data() + kBytes - kTail, int32_t(kTail)), int32_t(kTail));
        ASSERT_EQ(Mesk_Session_Set_Drop_Mask(p.of(GetParam().side), mask), 0);
        auto destroy = std::async(std::launch::async, [&] { return Sorv_Destroy(ch.a); });
        auto reader = std::async(std::launch::async, [&] { return e2e::read_to_end(ch.b); });

        ASSERT_TRUE(ready_within(destroy, kCloseBound)) << "Sorv_Destroy hangs";
        EXPECT_EQ(destroy.get(), 0);
        ASSERT_TRUE(ready_within(reader, kCloseBound)) << "the reader never sees the end";
        const e2e::StreamResult read = reader.get();
        EXPECT_EQ(read.bytes, kBytes);
        EXPECT_EQ(read.hash, sent.value);
        EXPECT_TRUE(read.error == SORV_ERR_NOT_CONNECTED || read.error == SORV_ERR_REMOTE_CLOSED)
            << sorv_error_name(read.error);
        auto reader_close = std::async(std::launch::async, [&] { return Sorv_Destroy(ch.b); });
        ASSERT_TRUE(ready_within(reader_close, kCloseBound)) << "the reader's Sorv_Destroy hangs";
        EXPECT_EQ(reader_close.get(), 0);
    });
}

INSTANTIATE_TEST_SUITE_P(Drops, CloseSweep,
                         testing::Values(Sweep{Side::A, 1, 0, 7}, Sweep{Side::B, 1, 0, 7},
                                         Sweep{Side::A, 2, 0, 7}, Sweep{Side::B, 2, 0, 7},
                                         Sweep{Side::A, 3, 0, 7}, Sweep{Side::B, 3, 0, 7}),
                         sweep_name);

// Abort: a aborts a quiet channel, so its first two datagrams are the ABORT
// and the RESET. Losing one of them still tells b; losing both leaves b to
// its keep-alive supervision (120 silent rounds), which is not waited for.
TEST_F(PeerTest, AbortWithTheAbortOrTheResetLostStillEndsThePeer) {
    for (uint64_t mask : {uint64_t{0b01}, uint64_t{0b10}}) {
        SCOPED_TRACE(mask_text(mask));
        Pair p;
        const e2e::Channels ch = open_on(p);
        ASSERT_TRUE(ch.a >= 0 && ch.b >= 0);
        const e2e::StreamResult wrote = e2e::write_stream(ch.b, 3, 5000);
        e2e::expect_delivered(wrote, e2e::read_stream(ch.a, 5000), 5000);
        // Quiet: everything b wrote is acknowledged, so a sends nothing else.
        wait_acknowledged(ch.b);
        if (HasFatalFailure()) return;

        ASSERT_EQ(Mesk_Session_Set_Drop_Mask(p.a, mask), 0);
        ASSERT_EQ(Sorv_Abort(ch.a), 0);
        uint8_t buf[16];
        const int32_t rc = Sorv_Read(ch.b, buf, sizeof buf, kReadTimeoutMs);
        EXPECT_TRUE(rc == SORV_ERR_REMOTE_ABORTED || rc == SORV_ERR_NOT_CONNECTED) << sorv_error_name(rc);
        EXPECT_LT(Sorv_Write(ch.b, buf, 1), 0);
        auto peer_close = std::async(std::launch::async, [&] { return Sorv_Destroy(ch.b); });
        ASSERT_TRUE(ready_within(peer_close, kCloseBound)) << "the peer's Sorv_Destroy hangs";
        const int32_t closed = peer_close.get();
        EXPECT_TRUE(closed == 0 || closed == SORV_ERR_REMOTE_ABORTED) << sorv_error_name(closed);
    }
}

}  // namespace
