/*
 * Moves seeded pseudo-random streams over pairs of channels and checks them by length and hash.
 * The writer generates each chunk from seed and offset, hashes what Sorv_Write accepted and
 * flushes at the end; the reader hashes what arrives, so the two sides are compared without a
 * stored copy. exchange() runs both directions at once, and PeerTest supplies the initialised
 * library, the session pair and the channels.
 */
#include "e2e_peers.h"

#include <cstdlib>
#include <cstring>
#include <future>
#include <thread>

namespace e2e {

bool full_run() noexcept {
    const char *env = std::getenv("SORV_E2E_FULL");
    // Looks at the first character alone: "1" and "10" both ask for a full run, while "true" or an
    // unset variable does not.
    return env && env[0] == '1';
}

std::chrono::seconds stream_guard() noexcept { return full_run() ? std::chrono::seconds(1200) : kHangGuard; }

void Fnv64::add(const uint8_t *p, size_t n) noexcept {
    // Carries on from the stored value, so 3 bytes and then 5 hash the same as 8 at once. Writer
    // and reader cut the stream into different pieces and rely on this.
    uint64_t h = value;
    for (size_t i = 0; i < n; ++i) {
        h ^= p[i];
        h *= 0x100000001B3ull;
    }
    value = h;
}

namespace {

// Keeps no state: the same x gives the same word, which lets fill_stream() begin at any offset.
// The arithmetic wraps modulo 2^64.
uint64_t splitmix64(uint64_t x) noexcept {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

}  // namespace

void fill_stream(uint64_t seed, uint64_t offset, uint8_t *out, size_t n) noexcept {
    // Word k of the stream is splitmix64(seed * 2^32 + k); byte i is byte
    // i % 8 of word i / 8.
    const uint64_t base = seed << 32;
    size_t done = 0;
    // With offset 5 and n 10, the first pass takes bytes 5 to 7 of word 0 (from 5, take 3) and the
    // second bytes 0 to 6 of word 1 (from 0, take 7).
    while (done < n) {
        const uint64_t pos = offset + done;
        // Neighbouring seeds lie 2^32 words apart, so their streams use separate words up to 32
        // GiB.
        const uint64_t word = splitmix64(base + pos / 8);
        const size_t from = size_t(pos % 8);
        const size_t take = std::min<size_t>(8 - from, n - done);
        for (size_t i = 0; i < take; ++i) out[done + i] = uint8_t(word >> (8 * (from + i)));
        done += take;
    }
}

MeskImpairment lossy_link(uint64_t seed) noexcept {
    MeskImpairment imp{};
    imp.loss_ppm = 50000;
    imp.duplicate_ppm = 10000;
    imp.reorder_ppm = 20000;
    imp.delay_us = 2000;
    imp.jitter_us = 2000;
    imp.seed = seed;
    return imp;
}

MeskImpairment dead_link() noexcept {
    MeskImpairment imp{};
    imp.loss_ppm = 1000000;
    return imp;
}

CreateResults create_both(int32_t sid_a, int32_t sid_b, uint8_t sc, uint32_t timeout_ms) {
    // std::launch::async forces a thread; a deferred call would begin only at b.get(), after side
    // a had already returned.
    auto b = std::async(std::launch::async, [=] { return Sorv_Create(sid_b, timeout_ms, sc); });
    const int32_t a = Sorv_Create(sid_a, timeout_ms, sc);
    return {a, b.get()};
}

StreamResult write_stream(int32_t id, uint64_t seed, uint64_t bytes, size_t chunk) {
    StreamResult r;
    Fnv64 hash;
    std::vector<uint8_t> buf(chunk);
    while (r.bytes < bytes) {
        // Shortens the last chunk: 150000 bytes in chunks of 65536 go out as 65536, 65536 and
        // 18928.
        const size_t n = size_t(std::min<uint64_t>(chunk, bytes - r.bytes));
        fill_stream(seed, r.bytes, buf.data(), n);
        const int32_t rc = Sorv_Write(id, buf.data(), int32_t(n));
        // A refused chunk is neither hashed nor counted, so bytes and hash describe the same
        // accepted data.
        if (rc < 0) {
            r.error = rc;
            break;
        }
        hash.add(buf.data(), n);
        r.bytes += n;
    }
    // Skipped after a failed write so that the first error stays in r.error.
    if (r.error == 0) {
        if (const int32_t rc = Sorv_Flush(id); rc < 0) r.error = rc;
    }
    r.hash = hash.value;
    return r;
}

namespace {

// Reads until `bytes` (0: no limit) or an ending code; TIMEOUT goes on
// until the hang guard.
StreamResult read_until(int32_t id, uint64_t bytes) {
    StreamResult r;
    Fnv64 hash;
    std::vector<uint8_t> buf(64 * 1024);
    const auto deadline = std::chrono::steady_clock::now() + stream_guard();
    while (bytes == 0 || r.bytes < bytes) {
        // Asks for a full buffer even near the end, so surplus data in the last read pushes
        // r.bytes past the target and expect_delivered() reports it.
        const int32_t rc = Sorv_Read(id, buf.data(), int32_t(buf.size()), 200);
        // Only a timeout is held against the deadline; one that comes later falls through and
        // becomes r.error.
        if (rc == SORV_ERR_TIMEOUT && std::chrono::steady_clock::now() < deadline) continue;
        if (rc < 0) {
            r.error = rc;
            break;
        }
        hash.add(buf.data(), size_t(rc));
        r.bytes += uint64_t(rc);
    }
    r.hash = hash.value;
    return r;
}

}  // namespace

StreamResult read_stream(int32_t id, uint64_t bytes) { return read_until(id, bytes); }
StreamResult read_to_end(int32_t id) { return read_until(id, 0); }

Exchange exchange(const Channels &ch, uint64_t seed, uint64_t bytes_each_way) {
    Exchange x;
    const auto start = std::chrono::steady_clock::now();
    auto a_wrote = std::async(std::launch::async, [&] { return write_stream(ch.a, seed, bytes_each_way); });
    auto b_wrote = std::async(std::launch::async, [&] { return write_stream(ch.b, seed + 1, bytes_each_way); });
    auto b_read = std::async(std::launch::async, [&] { return read_stream(ch.b, bytes_each_way); });
    // Runs on the calling thread beside the three tasks, so both directions are written and
    // drained together.
    x.a_read = read_stream(ch.a, bytes_each_way);
    x.b_read = b_read.get();
    x.a_wrote = a_wrote.get();
    x.b_wrote = b_wrote.get();
    x.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return x;
}

void expect_delivered(const StreamResult &wrote, const StreamResult &read, uint64_t bytes) {
    EXPECT_EQ(wrote.error, 0) << sorv_error_name(wrote.error);
    EXPECT_EQ(read.error, 0) << sorv_error_name(read.error);
    EXPECT_EQ(wrote.bytes, bytes);
    EXPECT_EQ(read.bytes, bytes);
    EXPECT_EQ(read.hash, wrote.hash);
}

void PeerTest::SetUp() {
    if (slots() > 0) {
        ASSERT_EQ(Sorv_Set_Max_Channel_Number(slots()), slots());
    }
    ASSERT_GT(Sorv_Initialize(), 0);
    ASSERT_EQ(Mesk_Pair_Create(&sid_a, &sid_b), 0);
}

void PeerTest::TearDown() {
    // Runs even if SetUp() failed, hence the check of sid_a below. The library stops first, while
    // the sessions its channels use still exist.
    Sorv_DeInitialize();
    if (sid_a >= 0) Mesk_Pair_Destroy(sid_a);
}

Channels PeerTest::open(uint8_t sc, uint32_t timeout_ms) {
    const CreateResults r = create_both(sid_a, sid_b, sc, timeout_ms);
    // ASSERT_* cannot be used in a function that returns a value, so a failed open is recorded and
    // the caller still receives the negative id.
    EXPECT_GE(r.a, 0) << sorv_error_name(r.a);
    EXPECT_GE(r.b, 0) << sorv_error_name(r.b);
    return {r.a, r.b};
}

void PeerTest::impair_both(uint64_t seed) {
    const MeskImpairment ab = lossy_link(seed);
    // A different seed per direction keeps the two links from replaying the same decisions: seed 7
    // gives 7 and 1007.
    const MeskImpairment ba = lossy_link(seed + 1000);
    ASSERT_EQ(Mesk_Session_Set_Impairment(sid_a, &ab), 0);
    ASSERT_EQ(Mesk_Session_Set_Impairment(sid_b, &ba), 0);
}

}  // namespace e2e
