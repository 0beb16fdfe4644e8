#pragma once

namespace sorv {

// Entry of a channel's sender thread; arg is an orbo_mem_alloc block holding
// the slot index, which the thread frees. Always returns null.
void *sender_main(void *arg);

}  // namespace sorv
