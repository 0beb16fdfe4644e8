// Integrity check of a byte stream: a 64-bit hash that gives the same value
// however the stream is cut into pieces, and a seeded pattern generator that
// can produce any stretch of an endless pseudo-random stream.
//
// The hash is not cryptographic; it catches lost, duplicated, reordered and
// corrupted bytes (every word is mixed with its position by the chain), at
// several GB/s so that it never limits a measured transfer.
#ifndef SORV_TOOLS_STREAM_HASH_H
#define SORV_TOOLS_STREAM_HASH_H

#include <cstddef>
#include <cstdint>
#include <span>

namespace tools {

// Word k of the stream (bytes 8k to 8k+7) goes into chain k % kHashChains:
// independent chains let the processor mix several words at once.
constexpr uint32_t kHashChains = 4;

struct StreamHash {
    uint64_t state[kHashChains] = {0x6A09E667F3BCC908ull, 0xBB67AE8584CAA73Bull, 0x3C6EF372FE94F82Bull,
                                   0xA54FF53A5F1D36F1ull};
    uint64_t length = 0;  // bytes fed so far
    uint8_t pending[8]{}; // bytes of an incomplete word
    uint32_t pending_len = 0;
};

void hash_update(StreamHash &h, std::span<const uint8_t> bytes);
// The hash of everything fed so far (h itself is unchanged).
uint64_t hash_value(const StreamHash &h);

// Byte at offset o of the stream seeded with seed is byte o % 8 (little
// endian) of pattern_word(seed, o / 8).
uint64_t pattern_word(uint64_t seed, uint64_t index);
// Fills out with the stream's bytes from offset on.
void pattern_fill(uint64_t seed, uint64_t offset, std::span<uint8_t> out);

} // namespace tools

#endif
