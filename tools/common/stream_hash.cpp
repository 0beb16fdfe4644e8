#include "stream_hash.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace tools {

namespace {

constexpr uint64_t kMulA = 0x9E3779B97F4A7C15ull;
constexpr uint64_t kMulB = 0xBF58476D1CE4E5B9ull;

uint64_t load_le64(const uint8_t *p) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
    return w;
}

uint64_t mix_word(uint64_t state, uint64_t word) {
    return std::rotl(state ^ (word * kMulA), 29) * kMulB;
}

uint64_t finalise(uint64_t z) {
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

} // namespace

void hash_update(StreamHash &h, std::span<const uint8_t> bytes) {
    if (bytes.empty()) return;  // an empty span may have no data pointer, which memcpy must not get
    const uint8_t *p = bytes.data();
    size_t n = bytes.size();
    h.length += n;
    if (h.pending_len > 0) {
        size_t take = std::min<size_t>(8 - h.pending_len, n);
        std::memcpy(h.pending + h.pending_len, p, take);
        h.pending_len += static_cast<uint32_t>(take);
        p += take;
        n -= take;
        if (h.pending_len < 8) return;
        h.state = mix_word(h.state, load_le64(h.pending));
        h.pending_len = 0;
    }
    uint64_t state = h.state;
    for (; n >= 8; n -= 8, p += 8) state = mix_word(state, load_le64(p));
    h.state = state;
    std::memcpy(h.pending + h.pending_len, p, n);
    h.pending_len += static_cast<uint32_t>(n);
}

uint64_t hash_value(const StreamHash &h) {
    uint8_t tail[8]{};
    std::memcpy(tail, h.pending, h.pending_len);
    uint64_t state = mix_word(h.state, load_le64(tail));
    return finalise(state ^ h.length);
}

uint64_t pattern_word(uint64_t seed, uint64_t index) {
    return finalise(seed + (index + 1) * kMulA);
}

void pattern_fill(uint64_t seed, uint64_t offset, std::span<uint8_t> out) {
    uint8_t *p = out.data();
    size_t n = out.size();
    uint64_t index = offset / 8;
    size_t skip = offset % 8;
    while (n > 0) {
        uint64_t w = pattern_word(seed, index++);
        if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
        size_t take = 8 - skip;
        if (take > n) take = n;
        if (take == 8) {
            std::memcpy(p, &w, 8);
        } else {
            std::memcpy(p, reinterpret_cast<const uint8_t *>(&w) + skip, take);
        }
        p += take;
        n -= take;
        skip = 0;
    }
}

} // namespace tools
