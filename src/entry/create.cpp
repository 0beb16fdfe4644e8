// Channel creation: Sorv_Create turns a session channel that both peers have
// open into a channel. It takes a slot, sets it up, opens the session channel
// afresh, routes its datagrams to the receive and idle callbacks, starts the
// sender thread (whose HELLOs are the handshake's requests) and waits until
// the handshake completes, fails, is abandoned or times out.
//
// The SessionLock is held from the slot's allocation until its reply queue
// exists: slot_alloc stores the (sid, session channel) pair at
// once, and the receive callback finds slots by that pair, so it must never
// meet a half-set-up slot. The wait polls Shared<> flags that the receive
// callback, the sender thread and Sorv_Create_Exit set, and takes the lock
// only to mark the channel created.
//
// Completion: a peer whose session protocol is 6 or newer has answered once
// both its HELLO and its HELLO_ACK to one of ours have arrived; an older peer
// once any of its packets has renewed the keep-alive credit.
//
// Every failure after the slot was taken leaves the slot free again before
// the call returns. The session channel stays on and the callbacks stay
// registered: datagrams that reach them find no slot and are dropped.
#include <cstring>

#include "control/congestion.h"
#include "channel/channel_table.h"
#include "core/error_hook.h"
#include "core/globals.h"
#include "core/platform.h"
#include "channel/session_check.h"
#include "entry/dispatcher.h"
#include "channel/reply_queue.h"
#include "send/sender_thread.h"
#include "sorv.h"

namespace sorv {
namespace {

constexpr uint32_t kCreateStepMs = 5;
constexpr uint8_t kBothWaysSessionVersion = 6;  // from here completion needs HELLO and HELLO_ACK

// Takes and sets up a slot for the pair under one hold of the SessionLock.
// Returns the index, or SORV_ERR_NO_FREE_CHANNEL, SORV_ERR_CHANNEL_EXISTS,
// SORV_ERR_OUT_OF_MEMORY (the slot is released again).
int32_t create_slot(int32_t sid, uint8_t session_channel) noexcept {
    SessionLock lock;
    const int32_t index = slot_alloc(sid, session_channel);
    if (index == -1) return SORV_ERR_NO_FREE_CHANNEL;
    if (index < 0) return SORV_ERR_CHANNEL_EXISTS;
    if (int32_t rc = slot_reset_for_create(index); rc != 0) {
        slot_release(index);
        return rc;
    }
    ChannelRecord &ch = *channel_at(index);
    ch.sid = sid;
    ch.session_channel = session_channel;
    reply_queue_init(ch.reply_queue, "ack_que");
    return index;
}

// Opens the session channel afresh and routes its datagrams here.
void attach_session_channel(int32_t sid, uint8_t session_channel) noexcept {
    Mesk_Session_Channel_OFF(sid, session_channel);
    Mesk_Session_Channel_ON(sid, session_channel);
    Mesk_Session_Set_Channel_RcvCb(sid, session_channel, on_receive, kCallbackAccessValue);
    Mesk_Session_Set_Channel_RcvIdleCb(sid, session_channel, on_idle, kCallbackAccessValue);
}

// Starts the sender thread with a heap block holding the slot index, which
// the thread frees. False when the block or the thread cannot be had; the
// block is freed then.
bool start_sender(ChannelRecord &ch, int32_t index) noexcept {
    void *arg = nullptr;
    if (orbo_mem_alloc(sizeof index, &arg) != 0 || arg == nullptr) return false;
    std::memcpy(arg, &index, sizeof index);
    int32_t status = 0;
    void *task = orbo_platform_CreateTask(&status, sender_main, arg, 0, 0);
    if (status < 0) {
        orbo_mem_free(&arg);
        return false;
    }
    SessionLock lock;
    ch.sender.task = task;
    // A packet that closed the slot meanwhile keeps it closed.
    if (ch.life.state == kStateSetup) ch.life.state = kStateOpen;
    return true;
}

bool handshake_complete(const ChannelRecord &ch, uint8_t session_version) noexcept {
    if (session_version >= kBothWaysSessionVersion) return ch.hello_seen && ch.hello_ack_seen;
    return ch.life.alive_credit != 0;
}

// Marks the channel created. Refused once de-initialisation has begun: its
// abort loop may already have passed this slot, so the creation is ended
// instead of leaving a channel nobody closes.
bool mark_created(ChannelRecord &ch, uint64_t now_us) noexcept {
    SessionLock lock;
    if (g_init_state.load() != kInitDone) return false;
    ch.life.is_connected = 1;
    ch.is_created = 1;
    cc_on_created(ch.cc, now_us);
    return true;
}

// The handshake wait, in 5 ms rounds. Returns 0 once the channel is created;
// otherwise the code Sorv_Create returns after releasing the slot:
// SORV_ERR_CREATE_EXITED (Sorv_Create_Exit, or de-initialisation began),
// SORV_ERR_REMOTE_EXITED, a negative session status, the channel's
// last_error or SORV_ERR_TIMEOUT (closed or sender thread ended), and
// SORV_ERR_TIMEOUT when timeout_ms (0: none) has passed.
int32_t create_wait(ChannelRecord &ch, int32_t sid, uint32_t timeout_ms, uint8_t session_version) noexcept {
    const uint64_t start_us = mono_now_us();
    uint64_t now_us = start_us;
    uint32_t elapsed_ms = 0;
    uint32_t last_check_ms = 0;
    for (;;) {
        if (handshake_complete(ch, session_version)) return mark_created(ch, now_us) ? 0 : SORV_ERR_CREATE_EXITED;
        if (ch.life.exit_requested || g_init_state.load() != kInitDone) return SORV_ERR_CREATE_EXITED;
        if (ch.life.peer_exited) return SORV_ERR_REMOTE_EXITED;
        if (int32_t status = Mesk_Check_Session_Status(sid); status < 0) return status;
        if (ch.sender.state == kSenderEnded || ch.life.state == kStateClosed) {
            const int32_t err = ch.life.last_error;
            return err < 0 ? err : SORV_ERR_TIMEOUT;
        }
        sleep_ms(kCreateStepMs);
        now_us = mono_now_us();
        elapsed_ms = elapsed_ms_between(start_us, now_us);
        if (timeout_ms != 0 && elapsed_ms > timeout_ms) return SORV_ERR_TIMEOUT;
        if (last_check_ms != 0 && elapsed_ms - last_check_ms <= kSessionCheckIntervalMs) continue;
        // A session gone closes the channel; the next round returns.
        if (session_gone(sid)) {
            SessionLock lock;
            ch.life.state = kStateClosed;
        }
        last_check_ms = elapsed_ms;
    }
}

}  // namespace
}  // namespace sorv

using namespace sorv;

// Sorv_Create: the ChannelId (0 or more), or SORV_ERR_NOT_INITIALIZED (also
// while de-initialising), SORV_ERR_BAD_SESSION_ID (negative sid),
// SORV_ERR_INVALID_ARG (session channel 32 or above, which no session has),
// SORV_ERR_NO_FREE_CHANNEL, SORV_ERR_CHANNEL_EXISTS, SORV_ERR_OUT_OF_MEMORY,
// SORV_ERR_THREAD_FAILED, or a code of the handshake wait (create_wait).
// timeout_ms 0 waits without end.
extern "C" SORV_API int32_t Sorv_Create(int32_t sid, uint32_t timeout_ms, uint8_t session_channel) {
    ApiEntry entry;
    if (!entry.admitted) return SORV_FAIL(SORV_ERR_NOT_INITIALIZED);
    if (sid < 0) return SORV_FAIL(SORV_ERR_BAD_SESSION_ID);
    if (session_channel >= kSessionChannels) return SORV_FAIL(SORV_ERR_INVALID_ARG);
    const int32_t index = create_slot(sid, session_channel);
    if (index < 0) return SORV_FAIL(index);
    ChannelRecord &ch = *channel_at(index);
    attach_session_channel(sid, session_channel);
    if (!start_sender(ch, index)) {
        slot_release(index);
        return SORV_FAIL(SORV_ERR_THREAD_FAILED);
    }
    const uint8_t session_version = Mesk_Get_Remote_ProtocolVersion(sid);
    const int32_t rc = create_wait(ch, sid, timeout_ms, session_version);
    if (rc == 0) return index;
    slot_release_after_stop(index);
    return SORV_FAIL(rc);
}
