// Status queries and the two per-channel limits an application may set.
//
// The queries work on every allocated slot: during a creation that is still
// waiting, and after the channel closed for as long as its sender thread
// runs. They take the SessionLock, so that the record is read whole and the
// table cannot be freed under them, and fill the caller's record one whole
// field at a time, so no field is ever seen half-written.
#include "channel/channel_table.h"
#include "core/error_hook.h"
#include "core/globals.h"
#include "entry/status_checks.h"
#include "recv/recv_queue.h"
#include "send/send_list.h"
#include "sorv.h"

namespace sorv {

int32_t allocated_slot_checks(int32_t id) noexcept {
    if (!channel_id_valid(id)) return SORV_ERR_INVALID_ID;
    const ChannelRecord &ch = *channel_at(id);
    if (!ch.in_use) return SORV_ERR_INVALID_ID;
    if (ch.life.state == kStateClosed && ch.sender.state == kSenderEnded) return SORV_ERR_NOT_CONNECTED;
    return 0;
}

namespace {

// The four public fields. Caller holds the SessionLock.
template <class Record>
void fill_status(const ChannelRecord &ch, Record &out) noexcept {
    out.silent_rounds = uint16_t(kAliveCredit - ch.life.alive_credit);
    out.silent_limit = kAliveCredit;
    out.unacked_bytes = ch.send.buffered_bytes;
    out.unread_bytes = ch.recv.unread_bytes;
}

}  // namespace
}  // namespace sorv

using namespace sorv;

// Sorv_Status_Check: 0, or SORV_ERR_NOT_INITIALIZED (also while
// de-initialising), SORV_ERR_INVALID_ID, SORV_ERR_NOT_CONNECTED,
// SORV_ERR_INVALID_ARG (no record). Writes the four fields of SorvStatus
// and nothing beyond them.
extern "C" SORV_API int32_t Sorv_Status_Check(int32_t id, SorvStatus *out) {
    const int32_t rc =
        allocated_slot_call(id, out != nullptr, [out](const ChannelRecord &ch) { fill_status(ch, *out); });
    return SORV_SLOT_RESULT(rc);
}

// Sorv_Private_Status_Check: 0 without any effect when code is not the
// private access value; otherwise as Sorv_Status_Check, also filling the
// congestion window and the low 16 bits of the channels created.
extern "C" SORV_API int32_t Sorv_Private_Status_Check(uint32_t code, int32_t id, SorvPrivateStatus *out) {
    if (code != kPrivateAccessValue) return 0;
    const int32_t rc = allocated_slot_call(id, out != nullptr, [out](const ChannelRecord &ch) {
        fill_status(ch, *out);
        out->window = ch.cc.cwnd;
        out->created_count = uint16_t(g_channels_created.load() & 0xFFFFu);
    });
    return SORV_SLOT_RESULT(rc);
}

// Sorv_Set_Max_SendBuffer_Size: 0, or SORV_ERR_NOT_INITIALIZED,
// SORV_ERR_INVALID_ID (out of range, not in use or not open), the channel's
// last_error. bytes > 0 is a hard limit, -1 the 1048576-byte waiting
// threshold, 0 and other negative values no limit; from the next write.
extern "C" SORV_API int32_t Sorv_Set_Max_SendBuffer_Size(int32_t id, int32_t bytes) {
    ApiEntry entry;
    if (!entry.admitted) return SORV_FAIL(SORV_ERR_NOT_INITIALIZED);
    SessionLock lock;
    if (!channel_id_valid(id)) return SORV_FAIL(SORV_ERR_INVALID_ID);
    ChannelRecord &ch = *channel_at(id);
    if (const int32_t err = ch.life.last_error; err < 0) return SORV_FAIL(err);
    if (!ch.in_use || ch.life.state != kStateOpen) return SORV_FAIL(SORV_ERR_INVALID_ID);
    send_set_buffer_limit(ch, bytes);
    return 0;
}

// Sorv_Set_Max_Pending_ACK_Number: 0, or the codes of Sorv_Status_Check but
// SORV_ERR_INVALID_ARG. count in-order packets may wait for one CUM_ACK (0:
// every packet at once); applies from the next DATA that arrives.
extern "C" SORV_API int32_t Sorv_Set_Max_Pending_ACK_Number(int32_t id, uint32_t count) {
    const int32_t rc = allocated_slot_call(id, true, [count](ChannelRecord &ch) { acks_set_max_pending(ch, count); });
    return SORV_SLOT_RESULT(rc);
}
