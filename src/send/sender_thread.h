#pragma once

#include <cstdint>

#include "channel/channel_table.h"
#include "core/platform.h"

namespace sorv {

// Entry of a channel's sender thread; arg is an orbo_mem_alloc block holding
// the slot index, which the thread frees. Always returns null.
void *sender_main(void *arg);

// Reasons to end that the thread keeps to itself; clear at its start.
struct SenderFlags {
    bool credit_exhausted = false;
    bool write_failed = false;
};

// One round up to its wait at now_us, so that a caller without a thread or
// a clock (a test, the fuzzer) can step it: with the SessionLock held on
// entry, the exit tests, the keep-alive HELLO, the packetising and the
// retransmission pass, whose deadline it stores in next_wait_ms. Returns the wait the thread would take, in ms (20..100; 1..100
// for a created channel in the model mode), with the SessionLock released;
// or -1 when the thread is to end, with the SessionLock held. clock times
// the pass's writes.
int32_t sender_round(ChannelRecord &ch, SenderFlags &flags, uint64_t now_us, ClockFn clock = mono_now_us) noexcept;

// What the thread does each time its wait wakes: writes the queued
// replies. No SessionLock held.
void sender_on_wake(ChannelRecord &ch) noexcept;

// The end of a round whose wait of wait_ms ended at now_us (monotonic):
// the FIN linger bound, then the keep-alive account. False when the thread
// is to end. No SessionLock held.
bool sender_wait_over(ChannelRecord &ch, int32_t wait_ms, uint64_t now_us) noexcept;

}  // namespace sorv
