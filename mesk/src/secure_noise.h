// The session handshake: Noise_NNpsk0_25519_ChaChaPoly_SHA512, as the Noise
// protocol framework (revision 34) defines it, on libsodium's primitives.
//
//   NNpsk0:
//     -> psk, e        client: its ephemeral key; the payload sealed under
//                      the pre-shared key and that key
//     <- e, ee         listener: its ephemeral key; the payload sealed under
//                      the X25519 result of both ephemerals
//
// Both sides prove they hold the pre-shared key (the first message's tag
// opens only with it, the second's only with it and the exchange), and the
// session keys come from ephemerals alone, so a key leaked later opens no
// recorded session. SHA-512 rather than BLAKE2 because libsodium has HMAC
// over SHA-512 itself: HKDF needs no construction of ours.
//
// The record is plain and one side owns it: the client's connecting thread,
// or the listener's receive thread for the moment it answers.
#ifndef MESK_SECURE_NOISE_H
#define MESK_SECURE_NOISE_H

#include <cstddef>
#include <cstdint>
#include <span>

namespace mesk {

constexpr size_t kNoiseKeyBytes = 32;
constexpr size_t kNoiseHashBytes = 64;
constexpr size_t kNoiseTagBytes = 16;
constexpr size_t kNoiseDhBytes = 32;
constexpr char kNoiseProtocolName[] = "Noise_NNpsk0_25519_ChaChaPoly_SHA512";

// A message's size: ephemeral key, payload and its tag.
constexpr size_t noise_message_bytes(size_t payload_bytes) {
    return kNoiseDhBytes + payload_bytes + kNoiseTagBytes;
}

struct NoiseHandshake {
    uint8_t ck[kNoiseHashBytes];  // chaining key
    uint8_t h[kNoiseHashBytes];   // transcript hash
    uint8_t k[kNoiseKeyBytes];    // key of the handshake's cipher (nonce 0 each time it is set)
    uint8_t psk[kNoiseKeyBytes];
    uint8_t e_priv[kNoiseDhBytes], e_pub[kNoiseDhBytes]; // own ephemeral
    uint8_t re[kNoiseDhBytes];                            // the peer's ephemeral
    bool initiator = false;
};

// The two transport keys Split gives: initiator to responder, and back.
struct NoiseSessionKeys {
    uint8_t send[kNoiseKeyBytes];
    uint8_t recv[kNoiseKeyBytes];
};

// Makes libsodium ready (its fastest implementations for this processor);
// false when it cannot start. Every init function below calls it; once
// done it costs an atomic load.
bool secure_init();

// Starts a handshake with the prologue both sides must agree on. The
// ephemeral key is drawn from the system; a test passes its own private key.
void noise_init(NoiseHandshake &hs, bool initiator, std::span<const uint8_t> prologue,
                const uint8_t psk[kNoiseKeyBytes], const uint8_t *fixed_e_priv = nullptr);
// Initiator: writes "psk, e" and the sealed payload into out
// (noise_message_bytes(payload.size()) bytes).
void noise_write_first(NoiseHandshake &hs, std::span<const uint8_t> payload, uint8_t *out);
// Responder: reads the first message; false when it does not open (another
// key, or altered). payload_out gets message size - 48 bytes.
bool noise_read_first(NoiseHandshake &hs, std::span<const uint8_t> msg, uint8_t *payload_out);
// Responder: writes "e, ee" and the sealed payload; false when the peer's
// ephemeral is a point of small order.
bool noise_write_second(NoiseHandshake &hs, std::span<const uint8_t> payload, uint8_t *out);
// Initiator: reads the second message; false when it does not open.
bool noise_read_second(NoiseHandshake &hs, std::span<const uint8_t> msg, uint8_t *payload_out);
// The transport keys for this side, after the second message. The
// handshake's secrets are wiped.
void noise_split(NoiseHandshake &hs, NoiseSessionKeys *out);
// Wipes a handshake left unfinished.
void noise_wipe(NoiseHandshake &hs);

// The cipher of the framework: ChaCha20-Poly1305 (IETF), nonce = 4 zero
// bytes and the counter little-endian. Shared with the session's datagrams.
void noise_encrypt(const uint8_t key[kNoiseKeyBytes], uint64_t n, std::span<const uint8_t> ad,
                   std::span<const uint8_t> plain, uint8_t *out);
bool noise_decrypt(const uint8_t key[kNoiseKeyBytes], uint64_t n, std::span<const uint8_t> ad,
                   std::span<const uint8_t> sealed, uint8_t *out);
// The framework's Rekey: the key becomes the first 32 bytes of the
// encryption of 32 zero bytes under nonce 2^64-1.
void noise_rekey(uint8_t key[kNoiseKeyBytes]);

} // namespace mesk

#endif
