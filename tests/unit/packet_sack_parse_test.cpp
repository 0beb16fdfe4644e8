/*
 * Checks how ranges are read back out of a SACK payload, both from packets made by
 * sack_build_ranges() and from bytes laid out by hand. payload_with() writes any count over four
 * fixed ranges, and parse() hands the bytes and a four-element array to sack_parse(). The result
 * must be the smallest of the stated count, four and the whole ranges present, with a negative
 * count taken as zero.
 */
#include <gtest/gtest.h>

#include <array>
#include <climits>
#include <cstring>
#include <vector>

#include "wire/packet.h"

namespace {

using sorv::SackRange;
using sorv::SeqNo;

// A 72-byte SACK payload with the given count and four distinct ranges.
std::vector<uint8_t> payload_with(int32_t count) {
    std::vector<uint8_t> p(sorv::kSackPayloadSize, 0);
    // The cast keeps the bit pattern, so -1 is stored as FF FF FF FF and must be read back as
    // signed.
    sorv::store_le32(p.data() + 4, uint32_t(count));
    for (uint32_t i = 0; i < 4; ++i) {
        // Ranges start at bytes 8, 24, 40 and 56, and the last ends at 72, the payload size.
        uint8_t *r = p.data() + 8 + 16 * i;
        sorv::store_le32(r, 0xF1F2F3F0u + i);
        sorv::store_le32(r + 4, 0xE1E2E3E0u + i);
        sorv::store_le32(r + 8, 0xD1D2D3D0u + i);
        sorv::store_le32(r + 12, 0xC1C2C3C0u + i);
    }
    return p;
}

int parse(const std::vector<uint8_t> &p, std::array<SackRange, 4> &out) {
    return sorv::sack_parse(std::span<const uint8_t>(p), std::span<SackRange, 4>(out));
}

TEST(SackParse, RoundTripOfABuiltSack) {
    const sorv::HeaderBytes tmpl = sorv::header_make(sorv::PktType::Data, 1);
    // The first range ends on a smaller first word but a larger second one, and the third starts
    // and ends on the same number. Both must come back unchanged.
    const std::vector<SackRange> ranges = {
        {{0xF1F2F3F4u, 7}, {0xF0000000u, 8}}, {{2, 9}, {5, 9}}, {{7, 9}, {7, 9}}, {{0, 10}, {1, 10}}};
    for (size_t n = 1; n <= ranges.size(); ++n) {
        SCOPED_TRACE(n);
        const auto d = sorv::sack_build_ranges(tmpl.data(), {1, 2}, std::span(ranges.data(), n), 9);
        const std::vector<uint8_t> p(d.begin() + sorv::kHeaderSize, d.end());
        std::array<SackRange, 4> out{};
        ASSERT_EQ(parse(p, out), int(n));
        for (size_t i = 0; i < n; ++i) {
            EXPECT_EQ(out[i].start, ranges[i].start);
            EXPECT_EQ(out[i].end, ranges[i].end);
        }
    }
}

TEST(SackParse, CountIsBoundedByFourAndByThePayload) {
    struct Case {
        int32_t count;
        int ranges;
    } const cases[] = {{1, 1}, {3, 3}, {4, 4}, {5, 4}, {INT32_MAX, 4}, {0, 0}, {-1, 0}, {INT32_MIN, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.count);
        std::array<SackRange, 4> out{};
        ASSERT_EQ(parse(payload_with(c.count), out), c.ranges);
        for (int i = 0; i < c.ranges; ++i) {
            EXPECT_EQ(out[size_t(i)].start, (SeqNo{0xF1F2F3F0u + uint32_t(i), 0xE1E2E3E0u + uint32_t(i)}));
            EXPECT_EQ(out[size_t(i)].end, (SeqNo{0xD1D2D3D0u + uint32_t(i), 0xC1C2C3C0u + uint32_t(i)}));
        }
    }
}

// Every shorter prefix, each in a heap block of exactly its size, so that a
// read past the end is caught by the address sanitizer: only whole ranges
// present are taken.
TEST(SackParse, EveryTruncatedPrefixYieldsOnlyWholeRanges) {
    const std::vector<uint8_t> full = payload_with(4);
    for (size_t len = 0; len < full.size(); ++len) {
        SCOPED_TRACE(len);
        const std::vector<uint8_t> prefix(full.begin(), full.begin() + long(len));
        std::array<SackRange, 4> out{};
        // The guard keeps the unsigned subtraction from wrapping below 8. The count says 4
        // throughout, so the length alone decides: 39 bytes give 31 / 16 = 1 range, 40 give 2, and
        // 71 still only 3.
        const int expected = len < 8 ? 0 : int((len - 8) / 16);
        EXPECT_EQ(parse(prefix, out), expected);
    }
}

}  // namespace
