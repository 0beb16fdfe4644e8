// The symmetric state and the two messages of NNpsk0, step for step as the
// framework names them (MixKey, MixHash, MixKeyAndHash, EncryptAndHash,
// DecryptAndHash, Split). HASHLEN is 64, so each key HKDF gives is cut to
// its first 32 bytes, as the framework says for 64-byte hashes.
#include "secure_noise.h"

#include <sodium.h>

#include <cstring>

namespace mesk {
namespace {

using Hash = uint8_t[kNoiseHashBytes];

// HMAC-SHA-512 over a followed by b. Taking two parts lets hkdf append its counter byte without
// joining buffers; either part may be empty.
void hmac(const uint8_t *key, size_t key_len, std::span<const uint8_t> a, std::span<const uint8_t> b, Hash out) {
    crypto_auth_hmacsha512_state st;
    crypto_auth_hmacsha512_init(&st, key, key_len);
    crypto_auth_hmacsha512_update(&st, a.data(), a.size());
    crypto_auth_hmacsha512_update(&st, b.data(), b.size());
    crypto_auth_hmacsha512_final(&st, out);
    sodium_memzero(&st, sizeof st);
}

// HKDF(chaining_key, ikm, n) for n = 2 or 3 (out3 null for 2).
void hkdf(const Hash ck, std::span<const uint8_t> ikm, Hash out1, Hash out2, Hash out3) {
    Hash temp;
    // ck is read only here, before out1 is written, which is why callers can pass hs.ck as both
    // the input and out1.
    hmac(ck, kNoiseHashBytes, ikm, {}, temp);
    const uint8_t one = 1, two = 2, three = 3;
    hmac(temp, sizeof temp, {&one, 1}, {}, out1);
    hmac(temp, sizeof temp, {out1, kNoiseHashBytes}, {&two, 1}, out2);
    if (out3) hmac(temp, sizeof temp, {out2, kNoiseHashBytes}, {&three, 1}, out3);
    sodium_memzero(temp, sizeof temp);
}

// h becomes SHA-512(h | data), so it depends on everything mixed so far and on the order. Both
// sides must mix the same bytes in the same sequence, or the next tag fails.
void mix_hash(NoiseHandshake &hs, std::span<const uint8_t> data) {
    crypto_hash_sha512_state st;
    crypto_hash_sha512_init(&st);
    crypto_hash_sha512_update(&st, hs.h, sizeof hs.h);
    crypto_hash_sha512_update(&st, data.data(), data.size());
    crypto_hash_sha512_final(&st, hs.h);
}

// Replaces ck as well as k, so each new key also depends on all the key material mixed before it.
void mix_key(NoiseHandshake &hs, std::span<const uint8_t> ikm) {
    Hash temp_k;
    hkdf(hs.ck, ikm, hs.ck, temp_k, nullptr);
    std::memcpy(hs.k, temp_k, kNoiseKeyBytes);
    sodium_memzero(temp_k, sizeof temp_k);
}

void mix_key_and_hash(NoiseHandshake &hs, std::span<const uint8_t> ikm) {
    Hash temp_h, temp_k;
    hkdf(hs.ck, ikm, hs.ck, temp_h, temp_k);
    // Puts a value derived from the input into the transcript too, not just into the keys.
    mix_hash(hs, temp_h);
    std::memcpy(hs.k, temp_k, kNoiseKeyBytes);
    sodium_memzero(temp_k, sizeof temp_k);
}

// Every key of the handshake encrypts once, so the nonce is always 0.
void encrypt_and_hash(NoiseHandshake &hs, std::span<const uint8_t> plain, uint8_t *out) {
    // h goes in as associated data before this ciphertext is mixed in, so the tag also covers the
    // transcript up to here. The reader has to use h at the same point.
    noise_encrypt(hs.k, 0, hs.h, plain, out);
    mix_hash(hs, {out, plain.size() + kNoiseTagBytes});
}

bool decrypt_and_hash(NoiseHandshake &hs, std::span<const uint8_t> sealed, uint8_t *out) {
    if (!noise_decrypt(hs.k, 0, hs.h, sealed, out)) return false;
    // Mixes the sealed bytes, not the plain ones, to match what encrypt_and_hash mixed. A failed
    // tag returns before this and leaves h as it was.
    mix_hash(hs, sealed);
    return true;
}

// The "e" token of a handshake with a pre-shared key: MixHash, then MixKey.
void mix_ephemeral(NoiseHandshake &hs, const uint8_t pub[kNoiseDhBytes]) {
    mix_hash(hs, {pub, kNoiseDhBytes});
    mix_key(hs, {pub, kNoiseDhBytes});
}

// "ee"; false when the result is all zeros (a point of small order).
bool mix_dh(NoiseHandshake &hs) {
    uint8_t shared[kNoiseDhBytes];
    const bool ok = crypto_scalarmult_curve25519(shared, hs.e_priv, hs.re) == 0;
    if (ok) mix_key(hs, shared);
    sodium_memzero(shared, sizeof shared);
    return ok;
}

void nonce_of(uint64_t n, uint8_t out[crypto_aead_chacha20poly1305_ietf_NPUBBYTES]) {
    std::memset(out, 0, 4);
    // Little-endian on any host: n = 258 gives four zero bytes, then 2, 1 and six more zeros.
    for (int i = 0; i < 8; ++i) out[4 + i] = static_cast<uint8_t>(n >> (8 * i));
}

} // namespace

bool secure_init() {
    // The static runs sodium_init once even when threads race here. It returns 1 if the library
    // was already initialised, hence >= 0.
    static const bool ready = sodium_init() >= 0;
    return ready;
}

void noise_init(NoiseHandshake &hs, bool initiator, std::span<const uint8_t> prologue,
                const uint8_t psk[kNoiseKeyBytes], const uint8_t *fixed_e_priv) {
    secure_init();
    // The name is shorter than HASHLEN: h is the name padded with zeros.
    static_assert(sizeof kNoiseProtocolName - 1 <= kNoiseHashBytes);
    std::memset(hs.h, 0, sizeof hs.h);
    // Copies 36 characters without the terminator, leaving 28 zero bytes behind them.
    std::memcpy(hs.h, kNoiseProtocolName, sizeof kNoiseProtocolName - 1);
    // ck is taken before the prologue goes into h. Differing prologues therefore leave ck equal
    // and show up as a tag that does not open.
    std::memcpy(hs.ck, hs.h, sizeof hs.ck);
    std::memset(hs.k, 0, sizeof hs.k);
    std::memcpy(hs.psk, psk, kNoiseKeyBytes);
    hs.initiator = initiator;
    mix_hash(hs, prologue);
    if (fixed_e_priv) std::memcpy(hs.e_priv, fixed_e_priv, kNoiseDhBytes);
    else randombytes_buf(hs.e_priv, kNoiseDhBytes);
    crypto_scalarmult_curve25519_base(hs.e_pub, hs.e_priv);
}

// Needs a fresh noise_init. The pre-shared key is mixed before the ephemeral, and noise_read_first
// repeats that order. A 10-byte payload makes 32 + 10 + 16 = 58 bytes.
void noise_write_first(NoiseHandshake &hs, std::span<const uint8_t> payload, uint8_t *out) {
    mix_key_and_hash(hs, hs.psk);
    std::memcpy(out, hs.e_pub, kNoiseDhBytes);
    mix_ephemeral(hs, hs.e_pub);
    encrypt_and_hash(hs, payload, out + kNoiseDhBytes);
}

// A message under 48 bytes is refused with hs untouched. Once past that test ck, h and k have
// moved on, so after a failed tag hs cannot read another first message.
bool noise_read_first(NoiseHandshake &hs, std::span<const uint8_t> msg, uint8_t *payload_out) {
    if (msg.size() < noise_message_bytes(0)) return false;
    mix_key_and_hash(hs, hs.psk);
    std::memcpy(hs.re, msg.data(), kNoiseDhBytes);
    mix_ephemeral(hs, hs.re);
    return decrypt_and_hash(hs, msg.subspan(kNoiseDhBytes), payload_out);
}

// Must follow noise_read_first, which stores the peer's ephemeral that mix_dh uses. On false, out
// already holds the public key but no sealed payload.
bool noise_write_second(NoiseHandshake &hs, std::span<const uint8_t> payload, uint8_t *out) {
    std::memcpy(out, hs.e_pub, kNoiseDhBytes);
    mix_ephemeral(hs, hs.e_pub);
    if (!mix_dh(hs)) return false;
    encrypt_and_hash(hs, payload, out + kNoiseDhBytes);
    return true;
}

bool noise_read_second(NoiseHandshake &hs, std::span<const uint8_t> msg, uint8_t *payload_out) {
    if (msg.size() < noise_message_bytes(0)) return false;
    std::memcpy(hs.re, msg.data(), kNoiseDhBytes);
    mix_ephemeral(hs, hs.re);
    // mix_dh has to come first, because it sets the key that the payload opens with.
    return mix_dh(hs) && decrypt_and_hash(hs, msg.subspan(kNoiseDhBytes), payload_out);
}

void noise_split(NoiseHandshake &hs, NoiseSessionKeys *out) {
    Hash k1, k2;
    hkdf(hs.ck, {}, k1, k2, nullptr);
    // Both sides derive the same k1 and k2; the initiator sends with k1 and the responder receives
    // with it. The copies come before noise_wipe, which clears ck and the initiator flag, so a
    // handshake can be split only once.
    std::memcpy(out->send, hs.initiator ? k1 : k2, kNoiseKeyBytes);
    std::memcpy(out->recv, hs.initiator ? k2 : k1, kNoiseKeyBytes);
    sodium_memzero(k1, sizeof k1);
    sodium_memzero(k2, sizeof k2);
    noise_wipe(hs);
}

void noise_wipe(NoiseHandshake &hs) { sodium_memzero(&hs, sizeof hs); }

void noise_encrypt(const uint8_t key[kNoiseKeyBytes], uint64_t n, std::span<const uint8_t> ad,
                   std::span<const uint8_t> plain, uint8_t *out) {
    uint8_t nonce[crypto_aead_chacha20poly1305_ietf_NPUBBYTES];
    nonce_of(n, nonce);
    crypto_aead_chacha20poly1305_ietf_encrypt(out, nullptr, plain.data(), plain.size(), ad.data(), ad.size(),
                                              nullptr, nonce, key);
}

bool noise_decrypt(const uint8_t key[kNoiseKeyBytes], uint64_t n, std::span<const uint8_t> ad,
                   std::span<const uint8_t> sealed, uint8_t *out) {
    // Anything shorter than a tag is refused here; otherwise out gets sealed.size() - 16 bytes.
    if (sealed.size() < kNoiseTagBytes) return false;
    uint8_t nonce[crypto_aead_chacha20poly1305_ietf_NPUBBYTES];
    nonce_of(n, nonce);
    return crypto_aead_chacha20poly1305_ietf_decrypt(out, nullptr, nullptr, sealed.data(), sealed.size(), ad.data(),
                                                     ad.size(), nonce, key) == 0;
}

void noise_rekey(uint8_t key[kNoiseKeyBytes]) {
    const uint8_t zeros[kNoiseKeyBytes] = {};
    uint8_t out[kNoiseKeyBytes + kNoiseTagBytes];
    // Encrypts into a separate buffer because the result is 48 bytes, tag included, and key holds
    // 32. Each call is one step, so both ends must rekey the same number of times to stay on the
    // same key.
    noise_encrypt(key, UINT64_MAX, {}, zeros, out);
    std::memcpy(key, out, kNoiseKeyBytes);
    sodium_memzero(out, sizeof out);
}

} // namespace mesk
