#include "stream_hash.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace tools {

namespace {

constexpr uint64_t kMulA = 0x9E3779B97F4A7C15ull;
constexpr uint64_t kMulB = 0xBF58476D1CE4E5B9ull;

// The little-endian value of a native word, and back: the same swap.
uint64_t to_le64(uint64_t w) {
    if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
    return w;
}

uint64_t load_le64(const uint8_t *p) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    return to_le64(w);
}

uint64_t mix_word(uint64_t state, uint64_t word) {
    return std::rotl(state ^ (word * kMulA), 29) * kMulB;
}

uint64_t finalise(uint64_t z) {
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// pattern_word, for the loops of this file to inline.
inline uint64_t pattern_at(uint64_t seed, uint64_t index) { return finalise(seed + (index + 1) * kMulA); }

// Mixes whole words from p into the chains, word index `word` first;
// returns the words taken.
size_t mix_words(StreamHash &h, const uint8_t *p, size_t words, uint64_t word) {
    size_t done = 0;
    for (; done < words && (word + done) % kHashChains != 0; ++done) {
        uint64_t &s = h.state[(word + done) % kHashChains];
        s = mix_word(s, load_le64(p + 8 * done));
    }
    uint64_t s0 = h.state[0], s1 = h.state[1], s2 = h.state[2], s3 = h.state[3];
    static_assert(kHashChains == 4);
    for (; done + 4 <= words; done += 4) {
        const uint8_t *q = p + 8 * done;
        s0 = mix_word(s0, load_le64(q));
        s1 = mix_word(s1, load_le64(q + 8));
        s2 = mix_word(s2, load_le64(q + 16));
        s3 = mix_word(s3, load_le64(q + 24));
    }
    h.state[0] = s0, h.state[1] = s1, h.state[2] = s2, h.state[3] = s3;
    for (; done < words; ++done) {
        uint64_t &s = h.state[(word + done) % kHashChains];
        s = mix_word(s, load_le64(p + 8 * done));
    }
    return done;
}

} // namespace

void hash_update(StreamHash &h, std::span<const uint8_t> bytes) {
    if (bytes.empty()) return;  // an empty span may have no data pointer, which memcpy must not get
    const uint8_t *p = bytes.data();
    size_t n = bytes.size();
    uint64_t word = h.length / 8;  // index of the word the next byte belongs to
    h.length += n;
    if (h.pending_len > 0) {
        size_t take = std::min<size_t>(8 - h.pending_len, n);
        std::memcpy(h.pending + h.pending_len, p, take);
        h.pending_len += static_cast<uint32_t>(take);
        p += take;
        n -= take;
        if (h.pending_len < 8) return;
        mix_words(h, h.pending, 1, word++);
        h.pending_len = 0;
    }
    const size_t words = n / 8;
    mix_words(h, p, words, word);
    std::memcpy(h.pending, p + 8 * words, n % 8);
    h.pending_len = static_cast<uint32_t>(n % 8);
}

uint64_t hash_value(const StreamHash &h) {
    uint8_t tail[8]{};
    std::memcpy(tail, h.pending, h.pending_len);
    uint64_t state = mix_word(h.state[0], load_le64(tail));
    for (uint32_t i = 1; i < kHashChains; ++i) state = mix_word(state, h.state[i]);
    return finalise(state ^ h.length);
}

uint64_t pattern_word(uint64_t seed, uint64_t index) { return pattern_at(seed, index); }

void pattern_fill(uint64_t seed, uint64_t offset, std::span<uint8_t> out) {
    uint8_t *p = out.data();
    size_t n = out.size();
    uint64_t index = offset / 8;
    if (const size_t skip = offset % 8; skip != 0 && n > 0) {
        const uint64_t w = to_le64(pattern_at(seed, index++));
        const size_t take = std::min<size_t>(8 - skip, n);
        std::memcpy(p, reinterpret_cast<const uint8_t *>(&w) + skip, take);
        p += take;
        n -= take;
    }
    // Whole words in a loop the compiler can keep in registers.
    for (; n >= 8; p += 8, n -= 8) {
        const uint64_t w = to_le64(pattern_at(seed, index++));
        std::memcpy(p, &w, 8);
    }
    if (n > 0) {
        const uint64_t w = to_le64(pattern_at(seed, index));
        std::memcpy(p, &w, n);
    }
}

} // namespace tools
