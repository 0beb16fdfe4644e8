// The slot checks the status queries, the statistics query and the
// pending-ack limit share, and the frame of those calls.
#pragma once

#include <cstdint>

#include "channel/channel_table.h"
#include "core/globals.h"
#include "sorv.h"

namespace sorv {

// Under the SessionLock, in this order: 0, SORV_ERR_INVALID_ID (out of
// range or not in use), SORV_ERR_NOT_CONNECTED (closed and its sender
// thread ended). Every allocated slot passes, also while its creation waits
// and after it closed for as long as its sender thread runs.
int32_t allocated_slot_checks(int32_t id) noexcept;

// The frame of those calls: SORV_ERR_NOT_INITIALIZED (also while
// de-initialising), the slot checks under the SessionLock, then
// SORV_ERR_INVALID_ARG when the caller's record is not usable; otherwise
// act(channel) with the lock held, and 0.
template <class Act>
int32_t allocated_slot_call(int32_t id, bool record_usable, Act act) noexcept {
    ApiEntry entry;
    if (!entry.admitted) return SORV_ERR_NOT_INITIALIZED;
    SessionLock lock;
    if (const int32_t rc = allocated_slot_checks(id); rc != 0) return rc;
    if (!record_usable) return SORV_ERR_INVALID_ARG;
    act(*channel_at(id));
    return 0;
}

// A result of allocated_slot_call, reported through the error hook.
#define SORV_SLOT_RESULT(rc) ((rc) < 0 ? SORV_FAIL(rc) : (rc))

}  // namespace sorv
