// Sealed datagrams: what opens, what is refused and counted as what, the
// replay window against a plain model, and the key epochs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <set>
#include <vector>

#include "secure_cookie.h"
#include "secure_limits.h"
#include "secure_seal.h"

namespace mesk {
namespace {

constexpr uint8_t kKey[kNoiseKeyBytes] = {0xF1, 0xF2, 0xF3, 0xF4, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7,
                                          9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 0xE1, 0xE2};
// These bytes travel unencrypted at the front of each datagram, but the tag covers them.
constexpr char kHeader[kSealHeaderBytes] = {1, 2, 3, 4, 5, 6, 7, 8, 0x03};

using Datagram = std::vector<char>;

// One direction of a session: a sender and a receiver starting from the same key. The clock moves
// only when a test advances now_us, so a key rotation falls exactly where the test wants it and
// nothing has to sleep.
struct Link {
    SealSender tx;
    SealReceiver rx;
    uint64_t now_us = 1000;

    explicit Link(uint64_t rekey_after_us = 0) {
        seal_sender_init(tx, kKey, rekey_after_us, now_us);
        seal_receiver_init(rx, kKey);
    }
    Datagram seal(const std::string &body) {
        Datagram d(kSealHeaderBytes + kSealOverheadBytes + body.size());
        const size_t n = seal_datagram(tx, kHeader, body, d.data(), now_us);
        EXPECT_EQ(n, d.size());
        return d;
    }
    // Opening changes the receiver: a datagram that opened once is a replay the next time. The
    // body is handed out only on Ok, so after a refusal the caller's string keeps its old value.
    OpenResult open(const Datagram &d, std::string *body = nullptr) {
        std::vector<char> plain(d.size());
        size_t size = 0;
        const OpenResult r = open_datagram(rx, d, plain.data(), &size);
        if (r == OpenResult::Ok && body) body->assign(plain.data(), size);
        return r;
    }
};

TEST(SealTest, ADatagramOpensOnceIntoItsBody) {
    Link l;
    const Datagram d = l.seal("twenty bytes or more");
    EXPECT_EQ(std::memcmp(d.data(), kHeader, sizeof kHeader), 0);
    EXPECT_EQ(std::search(d.begin(), d.end(), std::begin("bytes"), std::end("bytes") - 1), d.end()); // no plain text
    std::string body;
    EXPECT_EQ(l.open(d, &body), OpenResult::Ok);
    EXPECT_EQ(body, "twenty bytes or more");
    EXPECT_EQ(l.open(d), OpenResult::Replayed);
}

// Header, counter, body and tag are all covered: no flipped bit opens.
TEST(SealTest, EveryFlippedBitIsRefused) {
    Link l;
    const Datagram d = l.seal("twenty bytes or more");
    for (size_t bit = 0; bit < d.size() * 8; ++bit) {
        SCOPED_TRACE(bit);
        Datagram f = d;
        f[bit / 8] ^= static_cast<char>(1u << (bit % 8));
        // Only Ok is ruled out, as the kind of refusal may depend on the field the bit falls in.
        EXPECT_NE(l.open(f), OpenResult::Ok);
    }
    // The same receiver has refused every altered copy, and the genuine datagram still opens: a
    // refused datagram must not use up its counter.
    EXPECT_EQ(l.open(d), OpenResult::Ok);
    EXPECT_EQ(l.open(Datagram(d.begin(), d.begin() + 32)), OpenResult::Malformed);
}

TEST(SealTest, AnotherSessionsKeyDoesNotOpen) {
    Link l;
    uint8_t other[kNoiseKeyBytes];
    std::memcpy(other, kKey, sizeof other);
    other[0] ^= 0x80;
    SealReceiver rx;
    seal_receiver_init(rx, other);
    // Sealed under kKey, which differs from the receiver's key in a single bit.
    const Datagram d = l.seal("twenty bytes or more");
    std::vector<char> plain(d.size());
    size_t size = 0;
    EXPECT_EQ(open_datagram(rx, d, plain.data(), &size), OpenResult::Unauthenticated);
}

// The window against a set of what was accepted: any order, repeats, and
// counters far behind.
TEST(ReplayWindowTest, AgreesWithAPlainModelForShuffledAndRepeatedCounters) {
    for (uint64_t seed = 1; seed <= 20; ++seed) {
        SCOPED_TRACE(seed);
        std::mt19937_64 rng(seed);
        ReplayWindow w;
        std::set<uint64_t> accepted;
        uint64_t top = 0;
        for (int i = 0; i < 20000; ++i) {
            // The base runs up to 63 past top, so the window keeps moving forward. Stepping back
            // by up to 2099 from there goes a little beyond the 2048 counters of the window, so
            // all three verdicts come up. While base is below 2100 the draw is from 0 to base,
            // which keeps the subtraction from wrapping.
            const uint64_t base = top + rng() % 64;
            const uint64_t n = base >= 2100 ? base - rng() % 2100 : rng() % (base + 1);
            ReplayVerdict want = ReplayVerdict::Fresh;
            // Adding on the left avoids an unsigned wrap while top is still small. With top 5001,
            // counter 2953 is still inside (2953 + 2048 = 5001) and 2952 is too old.
            if (n + kReplayWindowPkts < top) want = ReplayVerdict::TooOld;
            else if (accepted.count(n)) want = ReplayVerdict::Replayed;
            ASSERT_EQ(replay_check(w, n), want) << n << " top " << top;
            if (want == ReplayVerdict::Fresh) {
                // replay_check only asks; the counter is recorded here, in the window and the
                // model together.
                replay_accept(w, n);
                accepted.insert(n);
                // One past the highest accepted counter, so that 0 can mean nothing accepted yet.
                top = std::max(top, n + 1);
            }
        }
    }
}

TEST(ReplayWindowTest, EdgesOfTheWindow) {
    ReplayWindow w;
    replay_accept(w, 0);
    // A jump longer than the whole window, which must leave no old marks behind: 2953 is now the
    // oldest counter inside.
    replay_accept(w, 5000);
    // The window is the 2048 counters up to the newest.
    const uint64_t oldest = 5000 + 1 - kReplayWindowPkts;
    EXPECT_EQ(replay_check(w, oldest), ReplayVerdict::Fresh);
    EXPECT_EQ(replay_check(w, oldest - 1), ReplayVerdict::TooOld);
    // Counter 0 was accepted, but it has left the window, so it is too old and no longer known as
    // a replay.
    EXPECT_EQ(replay_check(w, 0), ReplayVerdict::TooOld);
    replay_accept(w, oldest);
    EXPECT_EQ(replay_check(w, oldest), ReplayVerdict::Replayed);
    // One step forward pushes out 2953 and makes 2954 the oldest, which was never accepted.
    replay_accept(w, 5001);
    EXPECT_EQ(replay_check(w, oldest), ReplayVerdict::TooOld);
    EXPECT_EQ(replay_check(w, oldest + 1), ReplayVerdict::Fresh);
}

// After the time limit the sender's next datagram is under a new key; the
// receiver follows without a lost datagram and still opens the previous
// epoch's stragglers, but not those two epochs back.
TEST(SealTest, KeysRotateAfterTheTimeLimitWithoutALostDatagram) {
    // The sender starts at time 1000 with a limit of 100, so the datagrams sealed at 1000, 1100
    // and 1200 belong to epochs 0, 1 and 2.
    Link l(100);
    const Datagram e0 = l.seal("epoch zero straggler");
    l.now_us += 100;
    const Datagram e1 = l.seal("first of epoch one..");
    // The counter is stored low byte first and the epoch sits above its low 40 bits, so byte 5
    // reads 1 in epoch 1.
    EXPECT_EQ(static_cast<uint8_t>(e1[kSealHeaderBytes + 5]), 1); // counter bit 40
    EXPECT_EQ(l.open(e1), OpenResult::Ok);
    EXPECT_EQ(l.open(e0), OpenResult::Ok);
    l.now_us += 100;
    const Datagram e2 = l.seal("first of epoch two..");
    const Datagram e1b = l.seal("another of epoch two");
    (void)e1b;
    EXPECT_EQ(l.open(e2), OpenResult::Ok);
    const Datagram old = e0;
    // This datagram was opened before, yet the verdict is Stale and not Replayed: its epoch is no
    // longer held.
    EXPECT_EQ(l.open(old), OpenResult::Stale);
    // Each round advances the clock by the full limit, so every datagram starts a new epoch, from
    // 3 to 14.
    for (int i = 0; i < 12; ++i) {
        l.now_us += 100;
        EXPECT_EQ(l.open(l.seal("a datagram per epoch")), OpenResult::Ok) << i;
    }
}

TEST(SealTest, AReceiverFollowsOverSkippedEpochsUpToTheLimit) {
    Link l(100);
    // Rotation happens inside sealing, so each step has to seal a datagram as well as move the
    // clock.
    for (uint64_t e = 0; e < kSealMaxEpochSkip; ++e) {
        l.now_us += 100;
        l.seal("lost on the way.....");
    }
    // The receiver is still at epoch 0 and the gap is exactly kSealMaxEpochSkip, the largest it
    // follows.
    EXPECT_EQ(l.open(l.seal("arrives after a gap.")), OpenResult::Ok);
    // One round more than before: counted from the epoch just opened, the gap is kSealMaxEpochSkip
    // + 1.
    for (uint64_t e = 0; e <= kSealMaxEpochSkip; ++e) {
        l.now_us += 100;
        l.seal("lost on the way.....");
    }
    EXPECT_EQ(l.open(l.seal("too far ahead.......")), OpenResult::Stale);
}

// Numbered first (in leaving order), sealed later and in another order:
// the same bytes as sealing each at once, across a key rotation, and the
// receiver opens them all.
TEST(SealTest, NumberedThenSealedOutOfOrderIsTheSameDatagram) {
    Link once(100), split(100);
    constexpr size_t kDatagrams = 6;
    std::vector<Datagram> expected, numbered;
    uint64_t counters[kDatagrams];
    // Each datagram keeps its own copy of the key, because the sender has moved to the next epoch
    // before the first three are sealed.
    uint8_t keys[kDatagrams][kNoiseKeyBytes];
    for (size_t i = 0; i < kDatagrams; ++i) {
        // Both clocks must move together, or the two links would rotate at different datagrams and
        // their bytes would differ.
        if (i == 3) once.now_us = split.now_us += 100; // the next epoch
        const std::string body = "datagram number " + std::to_string(i) + "...";
        expected.push_back(once.seal(body));
        Datagram d(kSealHeaderBytes + kSealOverheadBytes + body.size());
        std::memcpy(d.data(), kHeader, kSealHeaderBytes);
        // The plain body goes where its ciphertext will be, behind the space for the counter,
        // since sealing works in place.
        std::memcpy(d.data() + kSealHeaderBytes + kSealCounterBytes, body.data(), body.size());
        ASSERT_TRUE(seal_number(split.tx, d.data(), split.now_us, &counters[i], keys[i]));
        numbered.push_back(d);
    }
    // Counts 5 down to 0; testing before the decrement keeps the unsigned index from wrapping.
    // Epoch 1 is thus sealed before epoch 0.
    for (size_t i = kDatagrams; i-- > 0;) {
        const size_t body_bytes = numbered[i].size() - kSealHeaderBytes - kSealOverheadBytes;
        EXPECT_EQ(seal_numbered_in_place(keys[i], counters[i], numbered[i].data(), body_bytes), numbered[i].size());
        EXPECT_EQ(numbered[i], expected[i]) << "datagram " << i;
    }
    for (const Datagram &d : numbered) EXPECT_EQ(split.open(d), OpenResult::Ok);
}

TEST(CookieTest, BoundToSourceAndNonceAndLivesTwoPeriods) {
    CookieJar jar;
    jar.rotate_every_us = 1000;
    cookie_jar_init(jar, 0);
    // The explicit length is needed because the strings contain zero bytes: without it both would
    // end after the first byte and be equal. They differ only in the fourth byte.
    const std::string a("\x7f\0\0\x01\x12\x34", 6), b("\x7f\0\0\x02\x12\x34", 6);
    uint8_t c[kCookieBytes];
    cookie_make(jar, a, 42, c);
    EXPECT_TRUE(cookie_check(jar, a, 42, c));
    EXPECT_FALSE(cookie_check(jar, b, 42, c));
    EXPECT_FALSE(cookie_check(jar, a, 43, c));
    // One microsecond before the period is over, so nothing rotates.
    cookie_rotate(jar, 999);
    EXPECT_EQ(jar.generation, 0u);
    cookie_rotate(jar, 1000);
    // The cookie was made under the previous secret, which is still accepted for one more period.
    // The second rotation, at 2000, ends it; a cookie made at 999 would end there too, so the
    // lifetime lies between one and two periods.
    EXPECT_TRUE(cookie_check(jar, a, 42, c));
    cookie_rotate(jar, 2000);
    EXPECT_FALSE(cookie_check(jar, a, 42, c));
}

TEST(HandshakeLimitsTest, PerSourceAndTotalPerSecond) {
    HandshakeLimits l;
    l.per_source_per_sec = 2;
    l.total_per_sec = 3;
    EXPECT_TRUE(limits_admit(l, "a", 0));
    EXPECT_TRUE(limits_admit(l, "a", 10));
    // Refused by the source's own limit, as the total is only 2 of 3.
    EXPECT_FALSE(limits_admit(l, "a", 20));
    // This fits only because the refused attempt was not counted; otherwise the total would
    // already be 3.
    EXPECT_TRUE(limits_admit(l, "b", 30));
    EXPECT_FALSE(limits_admit(l, "c", 40)); // total reached
    // A new second starts both counts again.
    EXPECT_TRUE(limits_admit(l, "a", 1000000));
    // The sources of the past second are dropped, so the map does not keep growing with every
    // source ever seen.
    EXPECT_EQ(l.per_source.size(), 1u);
}

} // namespace
} // namespace mesk
