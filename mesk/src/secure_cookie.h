// The listener's stateless cookie: proof that a client receives datagrams
// at the address it sends from, before the listener keeps anything for it.
//
// cookie = SipHash-2-4 with 128-bit output (libsodium's siphashx24) keyed
// with the secret, of address | port | nonce
//
// A keyed PRF is all a cookie needs (nobody but the listener checks it),
// and SipHash costs a few dozen nanoseconds, so a flood of HELLOs costs
// the listener little more than receiving them. The secret is random and
// replaced every rotation period; a cookie made
// under the current or the previous secret is accepted, so a cookie lives
// one to two periods. Nothing is stored per client: checking a cookie is
// recomputing it. The jar belongs to the listener's receive thread.
#ifndef MESK_SECURE_COOKIE_H
#define MESK_SECURE_COOKIE_H

#include <cstddef>
#include <cstdint>
#include <span>

namespace mesk {

constexpr size_t kCookieBytes = 16;
constexpr size_t kCookieSecretBytes = 16;
constexpr uint64_t kCookieRotateUs = 60ull * 1000 * 1000;

struct CookieJar {
    uint8_t secret[kCookieSecretBytes] = {};
    uint8_t previous[kCookieSecretBytes] = {};
    bool has_previous = false;
    uint64_t rotated_us = 0;
    uint64_t rotate_every_us = kCookieRotateUs;
    uint64_t generation = 0; // counts rotations; what was seen under older ones has expired
};

void cookie_jar_init(CookieJar &jar, uint64_t now_us);
// Replaces the secret when its period is over.
void cookie_rotate(CookieJar &jar, uint64_t now_us);
// The cookie for a source (address and port bytes) and a client nonce.
void cookie_make(const CookieJar &jar, std::span<const char> source, uint64_t nonce, uint8_t out[kCookieBytes]);
// Whether the cookie is this source's under the current or the previous
// secret; an all-zero one (what a first HELLO carries) never is.
bool cookie_check(const CookieJar &jar, std::span<const char> source, uint64_t nonce,
                  const uint8_t cookie[kCookieBytes]);

} // namespace mesk

#endif
