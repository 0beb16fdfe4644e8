// Seeded pseudo-random numbers for impairment decisions (splitmix64): the
// same seed replays the same decisions in any process on any machine.
#ifndef MESK_PRNG_H
#define MESK_PRNG_H

#include <cstdint>

namespace mesk {

struct Prng {
    uint64_t state = 0;
};

inline void prng_seed(Prng &p, uint64_t seed) { p.state = seed; }

inline uint64_t prng_next(Prng &p) {
    uint64_t z = (p.state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

constexpr uint32_t kPpmOne = 1000000;

// True with probability ppm / 1e6, from one draw: the top 32 bits scaled to
// 0..999999 (the product fits in 52 bits).
constexpr bool prng_chance(uint64_t draw, uint32_t ppm) {
    return ((draw >> 32) * kPpmOne >> 32) < ppm;
}

// Uniform in 0..max inclusive.
constexpr uint64_t prng_upto(uint64_t draw, uint64_t max) {
    return max == UINT64_MAX ? draw : draw % (max + 1);
}

} // namespace mesk

#endif
