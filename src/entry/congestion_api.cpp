// Sorv_Set_Congestion_Mode: selects a channel's sender mode. The mode acts
// on the sender alone and sends only the packets the wire format has, so
// either peer may use either mode whatever the other runs.
#include "control/congestion.h"
#include "core/platform.h"
#include "channel/channel_table.h"
#include "channel/channel_wake.h"
#include "core/error_hook.h"
#include "core/globals.h"
#include "sorv.h"

static_assert(SORV_CONGESTION_DEFAULT == int32_t(sorv::CongestionMode::Design));
static_assert(SORV_CONGESTION_MODEL == int32_t(sorv::CongestionMode::Model));

using namespace sorv;

// 0, or SORV_ERR_NOT_INITIALIZED (also while de-initialising),
// SORV_ERR_INVALID_ID (out of range, or no created channel in the slot),
// SORV_ERR_INVALID_ARG (mode neither SORV_CONGESTION_DEFAULT nor
// SORV_CONGESTION_MODEL). Takes effect at once: the packets in flight stay,
// the next transmission follows the new mode.
extern "C" SORV_API int32_t Sorv_Set_Congestion_Mode(int32_t id, int32_t mode) {
    ApiEntry entry;
    if (!entry.admitted) return SORV_FAIL(SORV_ERR_NOT_INITIALIZED);
    SessionLock lock;
    if (!channel_id_valid(id)) return SORV_FAIL(SORV_ERR_INVALID_ID);
    ChannelRecord &ch = *channel_at(id);
    if (!ch.in_use || !ch.is_created) return SORV_FAIL(SORV_ERR_INVALID_ID);
    if (mode != SORV_CONGESTION_DEFAULT && mode != SORV_CONGESTION_MODEL) return SORV_FAIL(SORV_ERR_INVALID_ARG);
    cc_set_mode(ch.cc, CongestionMode(mode), ch.send.in_flight, mono_now_us(), g_channels_created);
    wake_sender(ch);  // the next pass runs at the new mode's pace
    return 0;
}
