/*
 * Tests the two-word sequence number: its successor, its ordering, and both together across the
 * point where the low word starts again at 0 and the high word goes up by one.
 */
#include <gtest/gtest.h>

#include "core/seqno.h"

namespace {

using sorv::SeqNo;

TEST(SeqNo, AdvanceWrapsLowWordAfterItsLastValue) {
    struct Case {
        SeqNo from, to;
    } const cases[] = {
        {{0, 0}, {1, 0}},
        {{0xEFFFFFFFu, 5}, {0xF0000000u, 5}},
        {{0xF0000000u, 5}, {0, 6}},
        {{0x7FFFFFFFu, 0xF1F2F3F4u}, {0x80000000u, 0xF1F2F3F4u}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.from.lo << "/" << c.from.hi);
        EXPECT_EQ(sorv::seqno_next(c.from), c.to);
        SeqNo s = c.from;
        sorv::seqno_advance(s);
        EXPECT_EQ(s, c.to);
    }
}

TEST(SeqNo, OrderComparesHighWordFirstAcrossTheBoundary) {
    const SeqNo last_lo{0xF0000000u, 5};
    const SeqNo next = sorv::seqno_next(last_lo);
    EXPECT_LT(last_lo, next);
    EXPECT_GT(next, last_lo);
    // Ordering looks at the high word alone when the two differ, even for a low word that counting
    // never reaches.
    EXPECT_LT((SeqNo{0xFFFFFFFFu, 0}), (SeqNo{0, 1}));
    EXPECT_LT((SeqNo{1, 7}), (SeqNo{2, 7}));
    EXPECT_NE((SeqNo{1, 2}), (SeqNo{2, 1}));
    // The FIN's number is above every data number.
    EXPECT_GT(sorv::kFinSeq, (SeqNo{0xF0000000u, 0xFFFFFFFEu}));
}

// Across the boundary every successor is strictly greater and the low word
// never passes 0xF0000000.
TEST(SeqNo, SuccessorsAscendThroughTheBoundary) {
    SeqNo s{0xF0000000u - 4, 9};
    for (int i = 0; i < 10; ++i) {
        const SeqNo n = sorv::seqno_next(s);
        ASSERT_LT(s, n) << i;
        ASSERT_LE(n.lo, sorv::kSeqLoLast);
        s = n;
    }
    // Four steps reach 0xF0000000, the fifth wraps to {0, 10}, and five more give {5, 10}.
    EXPECT_EQ(s, (SeqNo{5, 10}));
}

}  // namespace
