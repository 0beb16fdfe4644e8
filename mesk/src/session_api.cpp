// The session functions libsorv calls (mesk_session.h), over either backend.
//
// Argument errors are reported before session errors: MESK_ERR_BAD_ARG (null
// pointer, channel above 31), MESK_ERR_BAD_SIZE, then
// MESK_ERR_UNKNOWN_SESSION and MESK_ERR_BROKEN. Writes on a channel that is
// OFF are still sent: OFF closes the receiving side of the channel.
#include <cstring>

#include "link.h"
#include "session_lock.h"

using namespace mesk;

namespace {

bool valid_channel(uint8_t channel) { return channel < MESK_CHANNELS; }

uint32_t callback_mask(const Session &s, bool idle) {
    uint32_t mask = 0;
    for (uint32_t ch = 0; ch < MESK_CHANNELS; ++ch) {
        if (idle ? s.idle_cb[ch] != nullptr : s.rcv_cb[ch] != nullptr) mask |= 1u << ch;
    }
    return mask;
}

void fill_info(Session &s, MeskSessionInfo &info) {
    info.sid = s.sid;
    info.state = s.state.load();
    info.backend = static_cast<uint32_t>(s.link->backend);
    info.remote_version = s.remote_version.load();
    info.channels_on = s.channels_on.load();
    {
        SessionLockGuard guard;
        info.receive_callbacks = callback_mask(s, false);
        info.idle_callbacks = callback_mask(s, true);
    }
    {
        std::lock_guard lock(s.link->pump.mu);
        info.queued_out = s.out->queued;
        info.queued_in = s.in->queued;
    }
    lane_read_counters(*s.out, &info.sent);
    lane_read_counters(*s.in, &info.received);
}

// Registrations change under the SessionLock, which the delivery thread holds
// around each callback: see delivery.cpp for why that makes unregistering safe.
template <typename Callback>
int32_t set_callback(int32_t sid, uint8_t channel, Callback (Session::*table)[MESK_CHANNELS], Callback cb) {
    if (!valid_channel(channel)) return MESK_ERR_BAD_ARG;
    SessionLockGuard guard;
    SessionRef ref = registry_find(sid);
    if (!ref) return MESK_ERR_UNKNOWN_SESSION;
    (ref.s->*table)[channel] = cb;
    return 0;
}

} // namespace

static_assert(sizeof(MeskSessionInfo) == MESK_SESSION_INFO_SIZE);

extern "C" {

MESK_API int32_t Mesk_Session_Write(int32_t sid, const char *buf, int32_t size, uint8_t channel) {
    if (!buf || !valid_channel(channel)) return MESK_ERR_BAD_ARG;
    if (size < MESK_MIN_DATAGRAM || size > MESK_MAX_DATAGRAM) return MESK_ERR_BAD_SIZE;
    SessionRef ref = registry_find(sid);
    if (!ref) return MESK_ERR_UNKNOWN_SESSION;
    const std::span<const char> bytes(buf, static_cast<size_t>(size));
    return ref.link->write(ref, channel, bytes);
}

MESK_API int32_t Mesk_Check_Session_Status(int32_t sid) {
    SessionRef ref = registry_find(sid);
    if (!ref) return MESK_ERR_UNKNOWN_SESSION;
    return ref.s->state.load() == MESK_STATE_OPEN ? 0 : MESK_ERR_BROKEN;
}

MESK_API int32_t Mesk_Session_Check_Ex(int32_t sid, void *info) {
    if (!info) return MESK_ERR_BAD_ARG;
    uint32_t size = 0;
    std::memcpy(&size, info, sizeof size);
    if (size != MESK_SESSION_INFO_SIZE) return MESK_ERR_BAD_ARG;
    SessionRef ref = registry_find(sid);
    if (!ref) return MESK_ERR_UNKNOWN_SESSION;
    MeskSessionInfo record{};
    record.size = MESK_SESSION_INFO_SIZE;
    fill_info(*ref.s, record);
    // The caller's record need not be aligned for the 64-bit counters.
    std::memcpy(info, &record, sizeof record);
    return record.state == MESK_STATE_OPEN ? 0 : MESK_ERR_BROKEN;
}

MESK_API uint8_t Mesk_Get_Remote_ProtocolVersion(int32_t sid) {
    SessionRef ref = registry_find(sid);
    return ref ? ref.s->remote_version.load() : 0;
}

MESK_API int32_t Mesk_Session_Channel_ON(int32_t sid, uint8_t channel) {
    if (!valid_channel(channel)) return MESK_ERR_BAD_ARG;
    SessionRef ref = registry_find(sid);
    if (!ref) return MESK_ERR_UNKNOWN_SESSION;
    ref.s->channels_on.fetch_or(1u << channel);
    return 0;
}

// Under the SessionLock, so that no datagram of the channel is handed to a
// callback once OFF has returned.
MESK_API int32_t Mesk_Session_Channel_OFF(int32_t sid, uint8_t channel) {
    if (!valid_channel(channel)) return MESK_ERR_BAD_ARG;
    SessionRef ref = registry_find(sid);
    if (!ref) return MESK_ERR_UNKNOWN_SESSION;
    SessionLockGuard guard;
    ref.s->channels_on.fetch_and(~(1u << channel));
    std::lock_guard lock(ref.link->pump.mu);
    lane_purge(*ref.s->in, channel);
    return 0;
}

// The access value is not checked by the stand-in.
MESK_API int32_t Mesk_Session_Set_Channel_RcvCb(int32_t sid, uint8_t channel, MeskRecvCallback cb,
                                                uint32_t access) {
    (void)access;
    return set_callback(sid, channel, &Session::rcv_cb, cb);
}

MESK_API int32_t Mesk_Session_Set_Channel_RcvIdleCb(int32_t sid, uint8_t channel,
                                                    MeskIdleCallback cb, uint32_t access) {
    (void)access;
    return set_callback(sid, channel, &Session::idle_cb, cb);
}

} // extern "C"
