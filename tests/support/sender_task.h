// Starts a channel's sender thread as Sorv_Create does, for tests that
// drive a channel set up by hand.
#pragma once

#include <cstdint>
#include <cstring>

#include "send/sender_thread.h"
#include "mesk_session.h"

namespace test {

// The task, or null when the slot index could not be handed over or the
// task could not be created.
inline void *start_sender_task(int32_t id) {
    void *arg = nullptr;
    if (orbo_mem_alloc(sizeof id, &arg) != 0 || !arg) return nullptr;
    std::memcpy(arg, &id, sizeof id);
    int32_t status = -1;
    void *task = orbo_platform_CreateTask(&status, sorv::sender_main, arg, 0, 0);
    return status >= 0 ? task : nullptr;
}

}  // namespace test
