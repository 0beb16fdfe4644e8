/*
 * Issues and checks cookies with one keyed hash over the source bytes and the nonce; neither
 * making nor checking changes the jar. cookie_jar_init has to run first, since it draws the secret
 * and starts the period. cookie_rotate must then be called regularly, because cookie_make and
 * cookie_check never look at the time.
 */
#include "secure_cookie.h"
#include "secure_noise.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>

namespace mesk {
namespace {

void mac(const uint8_t secret[kCookieSecretBytes], std::span<const char> source, uint64_t nonce,
         uint8_t out[kCookieBytes]) {
    static_assert(crypto_shorthash_siphashx24_KEYBYTES == kCookieSecretBytes &&
                  crypto_shorthash_siphashx24_BYTES == kCookieBytes);
    // Address and port (at most 18 bytes) and the nonce.
    uint8_t in[32];
    // Caps the source at 24 bytes so the nonce fits behind it: an 18-byte source gives n = 18 and
    // a 26-byte input.
    const size_t n = std::min(source.size(), sizeof in - 8);
    std::memcpy(in, source.data(), n);
    for (int i = 0; i < 8; ++i) in[n + i] = static_cast<uint8_t>(nonce >> (8 * i));
    crypto_shorthash_siphashx24(out, in, n + 8, secret);
}

} // namespace

void cookie_jar_init(CookieJar &jar, uint64_t now_us) {
    secure_init();
    randombytes_buf(jar.secret, sizeof jar.secret);
    jar.has_previous = false;
    jar.rotated_us = now_us;
    jar.generation = 0;
}

void cookie_rotate(CookieJar &jar, uint64_t now_us) {
    if (now_us - jar.rotated_us < jar.rotate_every_us) return;
    // The old secret is saved before the new draw overwrites it, or cookies already handed out
    // would fail at once.
    std::memcpy(jar.previous, jar.secret, sizeof jar.secret);
    jar.has_previous = true;
    randombytes_buf(jar.secret, sizeof jar.secret);
    jar.rotated_us = now_us;
    ++jar.generation;
}

void cookie_make(const CookieJar &jar, std::span<const char> source, uint64_t nonce, uint8_t out[kCookieBytes]) {
    mac(jar.secret, source, nonce, out);
}

bool cookie_check(const CookieJar &jar, std::span<const char> source, uint64_t nonce,
                  const uint8_t cookie[kCookieBytes]) {
    // A client's first HELLO (and a flood's) carries none: no MAC for it.
    static constexpr uint8_t kNone[kCookieBytes] = {};
    if (std::memcmp(cookie, kNone, kCookieBytes) == 0) return false;
    uint8_t want[kCookieBytes];
    mac(jar.secret, source, nonce, want);
    if (sodium_memcmp(want, cookie, kCookieBytes) == 0) return true;
    // Until the first rotation, previous holds no drawn secret and must not be tried.
    if (!jar.has_previous) return false;
    mac(jar.previous, source, nonce, want);
    return sodium_memcmp(want, cookie, kCookieBytes) == 0;
}

} // namespace mesk
