// Which sorvperf senders bound their own backlog: only a time-bound stream
// whose channel has no send-buffer limit. Where the library waits (its
// default) or refuses (a hard limit), a second bound in the tool would hold
// the channel's start-up back and the run would measure the tool.
#include "perf_streams.h"

#include <gtest/gtest.h>

#include <climits>

namespace {

TEST(SendLimitRemoved, OnlyTheLimitsThatLeaveTheBacklogUnbounded) {
    struct Case {
        int32_t send_buffer;
        bool removed;
    };
    const Case cases[] = {
        {-1, false},             // the library's default wait
        {1, false},              // hard limits, the smallest to the largest
        {1 << 20, false},
        {INT32_MAX, false},
        {0, true},               // no limit
        {-2, true},              // other negative values: no limit either
        {INT32_MIN, true},
    };
    for (const Case &c : cases)
        EXPECT_EQ(perf::send_limit_removed(c.send_buffer), c.removed) << "send buffer " << c.send_buffer;
}

} // namespace
