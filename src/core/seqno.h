// SeqNo: the 64-bit packet sequence number, two 32-bit words lo then hi, in
// the same order as on the wire. lo runs from 0 to 0xF0000000 inclusive before
// hi moves on, so both peers must advance with seqno_next and compare with the
// operators below; nothing else touches the words' arithmetic.
#pragma once

#include <compare>
#include <cstdint>

namespace sorv {

struct SeqNo {
    uint32_t lo = 0;
    uint32_t hi = 0;

    friend constexpr bool operator==(SeqNo a, SeqNo b) noexcept { return a.lo == b.lo && a.hi == b.hi; }
    friend constexpr std::strong_ordering operator<=>(SeqNo a, SeqNo b) noexcept {
        if (auto c = a.hi <=> b.hi; c != 0) return c;
        return a.lo <=> b.lo;
    }
};
static_assert(sizeof(SeqNo) == 8);

inline constexpr uint32_t kSeqLoLast = 0xF0000000u;

// The successor of s.
constexpr SeqNo seqno_next(SeqNo s) noexcept {
    if (s.lo < kSeqLoLast) return SeqNo{s.lo + 1, s.hi};
    return SeqNo{0, s.hi + 1};
}

// Advances s in place.
constexpr void seqno_advance(SeqNo &s) noexcept { s = seqno_next(s); }

// The FIN's sequence number: above every data packet's.
inline constexpr SeqNo kFinSeq{0xFFFFFFFFu, 0xFFFFFFFFu};

}  // namespace sorv
