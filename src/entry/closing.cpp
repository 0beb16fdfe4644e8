// Ending channels: Sorv_Destroy (graceful), Sorv_Abort (at once),
// Sorv_Create_Exit (abandon a waiting creation) and Sorv_DeInitialize.
//
// Graceful close: the bytes left in the write buffer become a last DATA
// packet and a FIN is appended behind everything written; the sender
// thread's pass sends the FIN once it is the only node left. The peer's
// FIN_ACK or RESET takes the FIN out and stops the sender thread; the
// destroy then sends a RESET of its own, switches the session channel off,
// unregisters the callbacks and releases the slot (finish). It reports
// success only when every byte written was acknowledged; otherwise it says
// why some were not (destroy_outcome). The sender
// thread has ended before finish and the callbacks are gone before the
// release, so nothing touches the slot after it is free.
//
// Abort drops both lists, tells the peer with ABORT and RESET (unless the
// peer aborted first), stops the sender thread and finishes likewise.
//
// De-initialisation first ends every waiting creation, as Sorv_Create_Exit
// would, then aborts every channel, retrying slots that another thread is
// destroying or aborting, then waits until no exported call is inside the
// library (ApiEntry refuses new ones meanwhile), and frees the table under
// the SessionLock in the same hold that marks the library uninitialised, so
// the receive callback either sees the table whole or not at all.
//
// The SessionLock is held while flags are tested and set and while ABORT,
// RESET and EXIT are sent; it is released while sleeping and while waiting
// for the sender thread, which needs it to finish its round.
#include "channel/channel_table.h"
#include "channel/channel_wake.h"
#include "core/error_hook.h"
#include "core/globals.h"
#include "core/platform.h"
#include "entry/closing.h"
#include "channel/channel_sends.h"
#include "recv/recv_queue.h"
#include "send/send_list.h"
#include "sorv.h"

namespace sorv {
namespace {

constexpr int kWriterWaitRounds = 50;
constexpr uint32_t kWriterWaitStepMs = 100;
constexpr uint32_t kDeinitRetryMs = 50;
constexpr uint32_t kDeinitDrainStepMs = 5;

// Writer wait: lets a Sorv_Write that is blocked in the channel notice the
// close (within one of its 100 ms rounds) and return. Caller holds the
// SessionLock once; it is released for each sleep. Gives up after 5 s.
void writer_wait(const ChannelRecord &ch) noexcept {
    for (int round = 0; round < kWriterWaitRounds && ch.send.write_busy; ++round) {
        Mesk_Session_unLock();
        sleep_ms(kWriterWaitStepMs);
        Mesk_Session_Lock();
    }
}

// After the sender thread has ended: switch the session channel off,
// unregister both callbacks (none runs for the pair once these return) and
// release the slot.
void finish(int32_t id) noexcept {
    {
        SessionLock lock;
        const ChannelRecord &ch = *channel_at(id);
        const int32_t sid = ch.sid;
        const uint8_t session_channel = ch.session_channel;
        Mesk_Session_Channel_OFF(sid, session_channel);
        Mesk_Session_Set_Channel_RcvCb(sid, session_channel, nullptr, kCallbackAccessValue);
        Mesk_Session_Set_Channel_RcvIdleCb(sid, session_channel, nullptr, kCallbackAccessValue);
    }
    slot_release(id);
}

// Frees both lists; unsent and unread data is dropped. The counters and
// cursors follow, so nothing points into freed nodes until the release.
void drop_lists(ChannelRecord &ch) noexcept {
    send_list_release(ch);
    recv_list_release(ch);
}

// Pending bytes become a last DATA packet, then the FIN goes behind
// everything written. The pass sends the FIN once it is the only node.
void queue_fin(ChannelRecord &ch, uint64_t now_us) noexcept {
    packetise(ch, now_us);
    ch.life.is_connected = 0;
    const HeaderBytes fin = header_make(PktType::Fin, ch.peer_conn_id, kFinSeq);
    send_list_append(ch, fin.data(), nullptr, now_us);
}

// Marks a waiting creation to be abandoned and tells the peer with EXIT and
// RESET. Caller holds the SessionLock.
void request_exit(ChannelRecord &ch) noexcept {
    ch.life.exit_requested = 1;
    send_control(ch, PktType::Exit);
    send_reset(ch);
}

// The refusals Sorv_Destroy and Sorv_Abort share, under the SessionLock.
int32_t closing_refusal(const ChannelRecord &ch) noexcept {
    if (!ch.is_created || !ch.in_use) return SORV_ERR_INVALID_ID;
    if (ch.life.local_abort) return SORV_ERR_LOCAL_ABORTED;
    if (ch.life.destroying) return SORV_ERR_NOT_CONNECTED;
    return 0;
}

// Bytes written that the peer has not acknowledged once the sender thread
// has ended: payload still in the send list and bytes never packetised. The
// FIN carries none, so a FIN left unanswered costs nothing here.
uint32_t unacknowledged_bytes(const ChannelRecord &ch) noexcept { return ch.send.buffered_bytes + ch.send.write_len; }

// What Sorv_Destroy reports once the sender thread has ended, under the
// SessionLock: SORV_ERR_REMOTE_ABORTED when the peer aborted; 0 when every
// byte written was acknowledged; otherwise why some were not: the channel's
// last_error (the session's failure, or a transmission's), the session's
// status when it has failed, SORV_ERR_REMOTE_CLOSED (the peer's FIN ended
// the channel first) or SORV_ERR_TIMEOUT (the peer fell silent until the
// credit ran out).
int32_t destroy_outcome(const ChannelRecord &ch) noexcept {
    if (ch.life.remote_abort) return SORV_ERR_REMOTE_ABORTED;
    if (unacknowledged_bytes(ch) == 0) return 0;
    if (const int32_t err = ch.life.last_error; err < 0) return err;
    if (const int32_t status = Mesk_Check_Session_Status(ch.sid); status < 0) return status;
    return ch.life.fin_received ? SORV_ERR_REMOTE_CLOSED : SORV_ERR_TIMEOUT;
}

// Sorv_Destroy's work: destroy_outcome (the slot is released whatever it
// says), or a refusal of closing_refusal.
int32_t destroy_channel(int32_t id) noexcept {
    ChannelRecord &ch = *channel_at(id);
    void *task = nullptr;
    {
        SessionLock lock;
        if (const int32_t rc = closing_refusal(ch); rc != 0) return rc;
        // From here the peer's packets renew the credit to 5 only, so a
        // vanished peer ends the sender thread after five keep-alives. The
        // credit is capped at once too: a peer that has already fallen
        // silent (its answer to our FIN lost) would otherwise be waited for
        // a full 120 rounds.
        ch.life.destroying = 1;
        if (ch.life.alive_credit > kAliveCreditDestroying) ch.life.alive_credit = kAliveCreditDestroying;
        wake_app(ch);  // a writer blocked at the threshold leaves before writer_wait gives up on it
        writer_wait(ch);
        if (!ch.life.remote_abort && ch.life.is_connected && ch.sender.state == kSenderRunning && ch.life.state == kStateOpen)
            queue_fin(ch, mono_now_us());  // after the writer wait
        task = ch.sender.task;
    }
    orbo_platform_WaitForTaskExit(task);
    int32_t outcome = 0;
    {
        SessionLock lock;
        outcome = destroy_outcome(ch);
    }
    send_reset(ch);
    finish(id);
    return outcome;
}

// Ends every creation still waiting for its handshake.
void end_waiting_creations() noexcept {
    SessionLock lock;
    for (int32_t id = 0; id < g_table_slots.load(); ++id) {
        ChannelRecord &ch = *channel_at(id);
        if (ch.in_use && !ch.is_created) request_exit(ch);
    }
}

// Aborts every created channel. A slot that another thread is destroying or
// aborting is retried every 50 ms until that thread has released it.
void abort_all_channels() noexcept {
    for (int32_t id = 0; id < g_table_slots.load(); ++id) {
        int32_t rc = abort_channel(id);
        while (rc == SORV_ERR_LOCAL_ABORTED || rc == SORV_ERR_NOT_CONNECTED) {
            sleep_ms(kDeinitRetryMs);
            rc = abort_channel(id);
        }
    }
}

// Waits until every exported call admitted before de-initialisation began
// has left (readers, writers and creations end their waits on seeing it).
void wait_for_api_callers() noexcept {
    while (g_api_entries.load() != 0) sleep_ms(kDeinitDrainStepMs);
}

}  // namespace

int32_t abort_channel(int32_t id) noexcept {
    if (!channel_id_valid(id)) return SORV_ERR_INVALID_ID;
    ChannelRecord &ch = *channel_at(id);
    void *task = nullptr;
    {
        SessionLock lock;
        if (const int32_t rc = closing_refusal(ch); rc != 0) return rc;
        drop_lists(ch);
        if (!ch.life.remote_abort) {
            send_control(ch, PktType::Abort);
            send_reset(ch);
        }
        ch.life.stop_flag = 1;
        ch.life.halted = 1;
        ch.life.state = kStateClosed;
        ch.life.is_connected = 0;
        ch.life.local_abort = 1;
        wake_app(ch);
        wake_sender(ch);
        writer_wait(ch);
        task = ch.sender.task;
    }
    orbo_platform_WaitForTaskExit(task);
    finish(id);
    return 0;
}

}  // namespace sorv

using namespace sorv;

// Sorv_Destroy: 0 once every byte written was acknowledged by the peer (a
// FIN it left unanswered does not matter); SORV_ERR_REMOTE_ABORTED when the
// peer had aborted. When the close ended with bytes unacknowledged: the
// session library's code (the session failed, or a transmission failed),
// SORV_ERR_REMOTE_CLOSED (the peer's FIN ended the channel first) or
// SORV_ERR_TIMEOUT (the peer fell silent). In all these cases the slot is
// released. Refused, with the slot untouched: SORV_ERR_NOT_INITIALIZED
// (also while de-initialising), SORV_ERR_INVALID_ID (out of range, not in
// use or not created), SORV_ERR_LOCAL_ABORTED (an abort is under way),
// SORV_ERR_NOT_CONNECTED (another destroy is under way).
extern "C" SORV_API int32_t Sorv_Destroy(int32_t id) {
    ApiEntry entry;
    if (!entry.admitted) return SORV_FAIL(SORV_ERR_NOT_INITIALIZED);
    if (!channel_id_valid(id)) return SORV_FAIL(SORV_ERR_INVALID_ID);
    const int32_t rc = destroy_channel(id);
    return rc < 0 ? SORV_FAIL(rc) : 0;
}

// Sorv_Abort: 0, or SORV_ERR_NOT_INITIALIZED (also while de-initialising),
// SORV_ERR_INVALID_ID, SORV_ERR_LOCAL_ABORTED, SORV_ERR_NOT_CONNECTED as
// Sorv_Destroy.
extern "C" SORV_API int32_t Sorv_Abort(int32_t id) {
    ApiEntry entry;
    if (!entry.admitted) return SORV_FAIL(SORV_ERR_NOT_INITIALIZED);
    const int32_t rc = abort_channel(id);
    return rc < 0 ? SORV_FAIL(rc) : 0;
}

// Sorv_Create_Exit: 0 once the slot of the pair is marked and EXIT and
// RESET are sent; SORV_ERR_INVALID_ARG (negative sid, session channel 32 or
// above); SORV_ERR_INVALID_ID (no slot has the pair, or the library is not
// initialised or is de-initialising). The slot is found and marked in one
// hold of the SessionLock, so a slot released meanwhile is never marked.
extern "C" SORV_API int32_t Sorv_Create_Exit(int32_t sid, uint8_t session_channel) {
    if (sid < 0 || session_channel >= kSessionChannels) return SORV_FAIL(SORV_ERR_INVALID_ARG);
    ApiEntry entry;
    if (!entry.admitted) return SORV_FAIL(SORV_ERR_INVALID_ID);
    SessionLock lock;
    const int32_t id = find_slot_by_pair(sid, session_channel);
    if (id < 0) return SORV_FAIL(SORV_ERR_INVALID_ID);
    request_exit(*channel_at(id));
    return 0;
}

// Sorv_DeInitialize: 0, or SORV_ERR_NOT_INITIALIZED, SORV_ERR_DEINITIALIZING
// (another de-initialisation runs).
extern "C" SORV_API int32_t Sorv_DeInitialize(void) {
    int32_t state = kInitDone;
    if (!g_init_state.v.compare_exchange_strong(state, kInitDeinitializing))
        return SORV_FAIL(state == kInitNone ? SORV_ERR_NOT_INITIALIZED : SORV_ERR_DEINITIALIZING);
    wake_all_apps();
    end_waiting_creations();
    abort_all_channels();
    wait_for_api_callers();
    SessionLock lock;
    table_free();
    g_init_state = kInitNone;
    return 0;
}
