// End-to-end test support: two peers of the shipped libsorv in one process,
// over a connected in-process pair of the session stand-in. Both peers share
// the one library instance, so each side's channel is a slot of its own.
//
// Data is a stream regenerated from a seed at any offset, so a reader needs
// no copy of what was written; each side hashes what passes through it and
// the hashes are compared.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "mesk_standin.h"
#include "sorv.h"

namespace e2e {

// Bounds every wait of a test so that a hang fails instead of stalling CI.
inline constexpr auto kHangGuard = std::chrono::seconds(100);

// SORV_E2E_FULL=1 asks for the full transfer amounts, which take minutes.
bool full_run() noexcept;
// The bound of one stream's reading: kHangGuard, or 20 minutes in a full run.
std::chrono::seconds stream_guard() noexcept;

// 64-bit FNV-1a, fed in pieces.
struct Fnv64 {
    uint64_t value = 0xCBF29CE484222325ull;
    void add(const uint8_t *p, size_t n) noexcept;
};

// Bytes [offset, offset + n) of the stream numbered seed.
void fill_stream(uint64_t seed, uint64_t offset, uint8_t *out, size_t n) noexcept;

// The link of the integrity tests: 5% loss, 1% duplication, 2% reordering,
// 2 ms delay with 2 ms of jitter; decisions replayed from seed.
MeskImpairment lossy_link(uint64_t seed) noexcept;
// Every datagram of a direction dropped (acknowledgements held back).
MeskImpairment dead_link() noexcept;

struct Channels {
    int32_t a = -1;  // ChannelId on session a
    int32_t b = -1;  // ChannelId on session b
};

// The results of both peers' Sorv_Create on session channel sc, run at once.
struct CreateResults {
    int32_t a, b;
};
CreateResults create_both(int32_t sid_a, int32_t sid_b, uint8_t sc, uint32_t timeout_ms);

// What one side of a stream saw.
struct StreamResult {
    uint64_t bytes = 0;   // written (accepted) or read
    uint64_t hash = Fnv64{}.value;
    int32_t error = 0;    // the call that ended it early, or 0
};

// Writes bytes of stream seed in chunks, then flushes.
StreamResult write_stream(int32_t id, uint64_t seed, uint64_t bytes, size_t chunk = 64 * 1024);
// Reads until bytes have arrived, an error other than SORV_ERR_TIMEOUT, or
// the hang guard.
StreamResult read_stream(int32_t id, uint64_t bytes);
// Reads until the stream ends (any error); error holds the ending code.
StreamResult read_to_end(int32_t id);

// Both directions of one channel pair at once: a->b with stream seed,
// b->a with seed + 1.
struct Exchange {
    StreamResult a_wrote, b_read, b_wrote, a_read;
    double seconds = 0;
};
Exchange exchange(const Channels &ch, uint64_t seed, uint64_t bytes_each_way);
void expect_delivered(const StreamResult &wrote, const StreamResult &read, uint64_t bytes);

// A fresh library initialised with `slots` channel slots (0: the default)
// and a connected pair. TearDown de-initialises and destroys the pair.
class PeerTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    virtual int32_t slots() const { return 0; }

    // Opens a channel on sc on both sides; fails the test unless both do.
    Channels open(uint8_t sc, uint32_t timeout_ms = 5000);
    void impair_both(uint64_t seed);

    int32_t sid_a = -1;
    int32_t sid_b = -1;
};

}  // namespace e2e
