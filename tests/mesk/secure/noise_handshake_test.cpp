// The session handshake against known answers made independently
// (make_noise_vectors.py), and what an altered or foreign message does.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "secure_noise.h"

namespace mesk {
namespace {

#include "noise_vectors.inc"

using Bytes = std::vector<uint8_t>;

Bytes of(std::span<const uint8_t> s) { return Bytes(s.begin(), s.end()); }

// Both ends of one handshake in one process, driven by hand in the order write first, read first,
// write second, read second, then a split on each side. The message buffers are sized exactly for
// their payloads, so comparing a whole buffer also checks the message length.
struct Pair {
    NoiseHandshake i, r;
    Bytes msg1 = Bytes(noise_message_bytes(sizeof kPayload1));
    Bytes msg2 = Bytes(noise_message_bytes(sizeof kPayload2));
    Bytes got1 = Bytes(sizeof kPayload1), got2 = Bytes(sizeof kPayload2);

    // Fixed ephemerals give the known answers; null draws them.
    Pair(const uint8_t *ie, const uint8_t *re, const uint8_t *responder_psk = kPsk) {
        // The initiator is given kPsk in every test; only the responder's key can be made to
        // differ.
        noise_init(i, true, kPrologue, kPsk, ie);
        noise_init(r, false, kPrologue, responder_psk, re);
    }
};

TEST(NoiseHandshakeTest, MessagesAndKeysMatchTheKnownAnswers) {
    Pair p(kInitiatorEphemeral, kResponderEphemeral);
    noise_write_first(p.i, kPayload1, p.msg1.data());
    // With the ephemeral fixed nothing in the message is random, so it can be compared byte for
    // byte.
    EXPECT_EQ(p.msg1, of(kMessage1));
    ASSERT_TRUE(noise_read_first(p.r, p.msg1, p.got1.data()));
    EXPECT_EQ(p.got1, of(kPayload1));
    ASSERT_TRUE(noise_write_second(p.r, kPayload2, p.msg2.data()));
    EXPECT_EQ(p.msg2, of(kMessage2));
    ASSERT_TRUE(noise_read_second(p.i, p.msg2, p.got2.data()));
    EXPECT_EQ(p.got2, of(kPayload2));
    // Each side splits only after both messages have passed, and one side's send key must be the
    // other's receive key.
    NoiseSessionKeys ik, rk;
    noise_split(p.i, &ik);
    noise_split(p.r, &rk);
    EXPECT_EQ(of(ik.send), of(kInitiatorToResponder));
    EXPECT_EQ(of(ik.recv), of(kResponderToInitiator));
    EXPECT_EQ(of(rk.send), of(kResponderToInitiator));
    EXPECT_EQ(of(rk.recv), of(kInitiatorToResponder));
}

TEST(NoiseHandshakeTest, CipherAndRekeyMatchTheKnownAnswers) {
    const char ad[] = "header", plain[] = "session bytes";
    // The minus one leaves out the literal's closing zero: 13 bytes of text plus the tag.
    Bytes out(sizeof plain - 1 + kNoiseTagBytes);
    noise_encrypt(kInitiatorToResponder, 5, {reinterpret_cast<const uint8_t *>(ad), sizeof ad - 1},
                  {reinterpret_cast<const uint8_t *>(plain), sizeof plain - 1}, out.data());
    EXPECT_EQ(out, of(kTransportNonce5));
    uint8_t key[kNoiseKeyBytes];
    // noise_rekey replaces the key in place, so it works on a copy of the constant.
    std::memcpy(key, kInitiatorToResponder, sizeof key);
    noise_rekey(key);
    EXPECT_EQ(of(key), of(kRekeyed));
}

TEST(NoiseHandshakeTest, DrawnEphemeralsAgreeOnKeys) {
    Pair p(nullptr, nullptr);
    noise_write_first(p.i, kPayload1, p.msg1.data());
    ASSERT_TRUE(noise_read_first(p.r, p.msg1, p.got1.data()));
    ASSERT_TRUE(noise_write_second(p.r, kPayload2, p.msg2.data()));
    ASSERT_TRUE(noise_read_second(p.i, p.msg2, p.got2.data()));
    NoiseSessionKeys ik, rk;
    noise_split(p.i, &ik);
    noise_split(p.r, &rk);
    EXPECT_EQ(of(ik.send), of(rk.recv));
    EXPECT_EQ(of(ik.recv), of(rk.send));
    // Agreement alone would also hold with the fixed ephemerals; differing from the known key
    // shows that others were drawn.
    EXPECT_NE(of(ik.send), of(kInitiatorToResponder));
}

TEST(NoiseHandshakeTest, AnotherKeyOrPrologueDoesNotOpenTheFirstMessage) {
    uint8_t other_psk[kNoiseKeyBytes];
    std::memcpy(other_psk, kPsk, sizeof other_psk);
    // One bit of difference in the key must be enough.
    other_psk[31] ^= 1;
    Pair p(kInitiatorEphemeral, kResponderEphemeral, other_psk);
    noise_write_first(p.i, kPayload1, p.msg1.data());
    EXPECT_FALSE(noise_read_first(p.r, p.msg1, p.got1.data()));

    // A new responder, since p.r has already taken a message. Its key is right this time, so only
    // the prologue can cause the refusal.
    NoiseHandshake r;
    const uint8_t other_prologue[] = {'x'};
    noise_init(r, false, other_prologue, kPsk, kResponderEphemeral);
    EXPECT_FALSE(noise_read_first(r, kMessage1, p.got1.data()));
}

// Every bit of either message matters, and a short message is refused.
TEST(NoiseHandshakeTest, EveryFlippedBitAndEveryShortMessageIsRefused) {
    for (size_t bit = 0; bit < sizeof kMessage1 * 8; ++bit) {
        SCOPED_TRACE(bit);
        Bytes m = of(kMessage1);
        // Bit 13, for example, is byte 1 with mask 0x20.
        m[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
        // A new pair for each bit, so that no state left by the previous refusal can cause this
        // one.
        Pair p(kInitiatorEphemeral, kResponderEphemeral);
        EXPECT_FALSE(noise_read_first(p.r, m, p.got1.data()));
    }
    for (size_t bit = 0; bit < sizeof kMessage2 * 8; ++bit) {
        SCOPED_TRACE(bit);
        Bytes m = of(kMessage2);
        m[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
        Pair p(kInitiatorEphemeral, kResponderEphemeral);
        // kMessage2 answers exactly this first message, so the initiator has to write it before
        // reading; otherwise the refusal could come from the missing step and not from the flipped
        // bit.
        noise_write_first(p.i, kPayload1, p.msg1.data());
        EXPECT_FALSE(noise_read_second(p.i, m, p.got2.data()));
    }
    // These lengths are all below that of a message with an empty payload, down to no bytes at
    // all.
    for (size_t n = 0; n < noise_message_bytes(0); ++n) {
        Pair p(kInitiatorEphemeral, kResponderEphemeral);
        EXPECT_FALSE(noise_read_first(p.r, std::span(kMessage1, n), p.got1.data()));
    }
}

// The all-zero point (small order) gives an all-zero exchange: refused.
TEST(NoiseHandshakeTest, AnEphemeralOfSmallOrderIsRefused) {
    Pair p(kInitiatorEphemeral, kResponderEphemeral);
    Bytes m = of(kMessage1);
    // The ephemeral public key is the first kNoiseDhBytes of the message; the rest stays as it
    // was.
    std::memset(m.data(), 0, kNoiseDhBytes);
    noise_read_first(p.r, m, p.got1.data()); // its tag fails; the state is what matters
    // The responder would have to mix an exchange with the zero point into its second message, so
    // the write itself reports failure.
    EXPECT_FALSE(noise_write_second(p.r, kPayload2, p.msg2.data()));
}

} // namespace
} // namespace mesk
