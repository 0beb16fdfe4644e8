// The application's write path: Sorv_Write, Sorv_Flush, Sorv_Write_UrgentData.
//
// Bytes are copied once into the channel's write buffer (write_cap bytes, the
// packet size in force when the channel was created) and once more into
// their packet node by the packetiser; nothing else is allocated per write.
// A full buffer becomes a DATA packet at once; a partial one waits for the
// next write, a flush, the sender thread's next loop or a destroy. Whole
// packets of a long write skip the buffer and go straight into their nodes:
// the copy runs under the SessionLock, which the session's receive callback
// waits for.
//
// The send-buffer limit (send.max_buffer) has three modes: a positive value
// refuses a write that would exceed it, after a 5 ms pause that paces callers
// retrying at once; -1 makes the writer wait while more than 1048576 bytes
// are unacknowledged (in the model mode, more than twice the modelled
// bandwidth-delay product when that is larger, so that the limit does not
// hold a long path to 1 MiB per round trip); anything else is no limit. The wait sleeps on the
// channel's app_wake without the SessionLock, at most 100 ms at a time, and
// ends when the channel stops being writable, so that a destroy, an abort, a
// close by the peer or the start of de-initialisation never waits for a
// writer that cannot progress. The acknowledgement that brings the total to
// the threshold wakes it at once; the 100 ms bound covers what signals
// nothing (the session's status).
//
// write_busy is set from the limit check to the return, so that the closing
// functions wait until a write has left the channel.
#include <cstring>

#include "channel/channel_table.h"
#include "channel/channel_wake.h"
#include "core/error_hook.h"
#include "core/globals.h"
#include "core/platform.h"
#include "send/send_list.h"
#include "sorv.h"

namespace sorv {
namespace {

constexpr int32_t kLimitWaitAtThreshold = -1;
constexpr uint32_t kFullPacingMs = 5;
constexpr uint32_t kWaitRoundMs = 100;

// The entry checks shared by Sorv_Write and Sorv_Flush, in their order.
// SessionLock held. 0 with *out set, or SORV_ERR_INVALID_ID,
// SORV_ERR_NOT_CONNECTED or the channel's last_error.
int32_t check_writable(int32_t id, ChannelRecord **out) noexcept {
    ChannelRecord *ch = channel_id_valid(id) ? channel_at(id) : nullptr;
    if (!ch) return SORV_ERR_INVALID_ID;
    if (ch->life.last_error < 0) return ch->life.last_error;
    if (!ch->in_use || ch->life.state != kStateOpen) return SORV_ERR_INVALID_ID;
    if (!ch->life.is_connected) return SORV_ERR_NOT_CONNECTED;
    *out = ch;
    return 0;
}

void set_fill(ChannelRecord &ch, uint16_t n) noexcept {
    ch.send.write_pos = n;
    ch.send.write_len = n;
}

// Appends n bytes at the fill position (room already checked).
void append_bytes(ChannelRecord &ch, const uint8_t *src, uint32_t n) noexcept {
    if (n) std::memcpy(ch.send.write_buf + ch.send.write_pos, src, n);
    set_fill(ch, uint16_t(ch.send.write_pos + n));
}

// Why a waiting writer cannot go on, in the order tested: 0, or
// SORV_ERR_NOT_CONNECTED (the channel is closing or closed, or the library
// is being de-initialised), the channel's last_error or the session's status.
int32_t writer_refusal(const ChannelRecord &ch) noexcept {
    if (!ch.life.is_connected || ch.life.destroying || ch.life.state != kStateOpen || g_init_state == kInitDeinitializing)
        return SORV_ERR_NOT_CONNECTED;
    if (ch.life.last_error < 0) return ch.life.last_error;
    const int32_t status = Mesk_Check_Session_Status(ch.sid);
    return status < 0 ? status : 0;
}

// The writer wait of limit mode -1. Holds the SessionLock except while it
// sleeps. 0 once send.buffered_bytes is at most the threshold; otherwise a code of
// writer_refusal. The refusals are tested again when the wait ends, because
// an abort empties the send list too: its bytes must not be taken as
// written into a channel that is gone.
int32_t wait_for_send_room(ChannelRecord &ch) noexcept {
    bool waited = false;
    while (ch.send.buffered_bytes > writer_wait_threshold_bytes(ch)) {
        if (const int32_t rc = writer_refusal(ch); rc < 0) return rc;
        const uint32_t seen = event_note(ch.app_wake);
        Mesk_Session_unLock();
        event_wait(ch.app_wake, seen, wait_bound_ms(kWaitRoundMs));
        Mesk_Session_Lock();
        waited = true;
    }
    return waited ? writer_refusal(ch) : 0;
}

// 0 when length bytes may be stored now; SORV_ERR_SEND_BUFFER_FULL or a
// code of the writer wait otherwise.
int32_t apply_send_limit(ChannelRecord &ch, int32_t length) noexcept {
    const int32_t limit = ch.send.max_buffer;
    if (limit > 0)
        return uint64_t(ch.send.buffered_bytes) + uint64_t(length) > uint64_t(limit) ? SORV_ERR_SEND_BUFFER_FULL : 0;
    if (limit == kLimitWaitAtThreshold) return wait_for_send_room(ch);
    return 0;
}

// Copies the caller's bytes, packetising each time the buffer fills.
// Returns length; or, when a packet cannot be built for lack of memory, the
// bytes accepted so far (those already in packets plus the full buffer,
// which stays for a later attempt), and SORV_ERR_OUT_OF_MEMORY when that is
// none of them. Accepted bytes are never dropped or accepted twice.
int32_t copy_into_packets(ChannelRecord &ch, const uint8_t *src, int32_t length, uint64_t now_us) noexcept {
    const uint32_t cap = ch.send.write_cap;
    const uint32_t len = uint32_t(length);
    const uint32_t room = cap - ch.send.write_pos;
    if (len <= room) {
        append_bytes(ch, src, len);
        return length;
    }
    const uint16_t fill_before = ch.send.write_pos;
    append_bytes(ch, src, room);
    if (!packetise(ch, now_us)) {
        set_fill(ch, fill_before);
        return SORV_ERR_OUT_OF_MEMORY;
    }
    uint32_t done = room;
    while (len - done >= cap) {
        if (!packetise_from(ch, src + done, uint16_t(cap), now_us)) {
            // Kept in the buffer, as bytes the next attempt packetises.
            append_bytes(ch, src + done, cap);
            return int32_t(done + cap);
        }
        done += cap;
    }
    if (done < len) {
        std::memcpy(ch.send.write_buf, src + done, len - done);
        set_fill(ch, uint16_t(len - done));
    }
    return length;
}

// Sorv_Write's work under the SessionLock.
int32_t write_locked(int32_t id, const uint8_t *src, int32_t length) noexcept {
    ChannelRecord *ch = nullptr;
    if (const int32_t r = check_writable(id, &ch); r < 0) return r;
    if (length < 0 || (!src && length > 0)) return SORV_ERR_INVALID_ARG;
    ch->send.write_busy = 1;
    int32_t r = apply_send_limit(*ch, length);
    // The clock is read once the limit's wait is over: the time the
    // packets built now leave at.
    if (r == 0) r = copy_into_packets(*ch, src, length, mono_now_us());
    if (r > 0) ch->stats.bytes_written += uint64_t(r);
    ch->send.write_busy = 0;
    return r;
}

}  // namespace
}  // namespace sorv

using namespace sorv;

// Accepts length bytes for the channel. Returns length, or fewer when a
// packet could not be built for lack of memory (the bytes not counted were
// not taken), or: SORV_ERR_NOT_INITIALIZED, SORV_ERR_INVALID_ID (no such
// channel, not open, closed), the channel's pending error,
// SORV_ERR_NOT_CONNECTED (handshake not complete, closing, or closed while
// waiting), SORV_ERR_INVALID_ARG (negative length, or no buffer with a
// positive length), SORV_ERR_SEND_BUFFER_FULL (after 5 ms), the session's
// status while waiting, SORV_ERR_OUT_OF_MEMORY (nothing taken).
extern "C" SORV_API int32_t Sorv_Write(int32_t id, const void *buf, int32_t length) {
    ApiEntry entry;
    if (!entry.admitted) return SORV_FAIL(SORV_ERR_NOT_INITIALIZED);
    int32_t r;
    {
        SessionLock lock;
        r = write_locked(id, static_cast<const uint8_t *>(buf), length);
    }
    if (r == SORV_ERR_SEND_BUFFER_FULL) sleep_ms(kFullPacingMs);
    return r < 0 ? SORV_FAIL(r) : r;
}

// Turns the bytes waiting in the write buffer into a packet now. 0, or the
// codes of Sorv_Write's entry checks, or SORV_ERR_OUT_OF_MEMORY (the bytes
// stay for a later attempt).
extern "C" SORV_API int32_t Sorv_Flush(int32_t id) {
    ApiEntry entry;
    if (!entry.admitted) return SORV_FAIL(SORV_ERR_NOT_INITIALIZED);
    SessionLock lock;
    ChannelRecord *ch = nullptr;
    if (const int32_t r = check_writable(id, &ch); r < 0) return SORV_FAIL(r);
    if (!packetise(*ch, mono_now_us())) return SORV_FAIL(SORV_ERR_OUT_OF_MEMORY);
    return 0;
}

// Sends length bytes as one URGENT packet behind what is pending, from the
// moment the sender thread runs until the channel closes. Does nothing with a
// wrong access code, on a channel that is not open or has a pending error,
// for a negative length, no buffer, or more bytes than the write buffer
// holds, and when the pending bytes cannot be packetised first. Bytes whose
// URGENT packet cannot be built for lack of memory stay pending and leave as
// ordinary data.
extern "C" SORV_API void Sorv_Write_UrgentData(uint32_t code, int32_t id, const void *buf, int32_t length) {
    if (code != kPrivateAccessValue) return;
    ApiEntry entry;
    if (!entry.admitted || !channel_id_valid(id)) return;
    SessionLock lock;
    ChannelRecord *ch = channel_at(id);
    if (!ch || ch->life.last_error < 0 || !ch->in_use || ch->life.state != kStateOpen) return;
    if (length < 0 || uint32_t(length) > ch->send.write_cap || (!buf && length > 0)) return;
    const uint64_t now = mono_now_us();
    if (!packetise(*ch, now)) return;
    append_bytes(*ch, static_cast<const uint8_t *>(buf), uint32_t(length));
    packetise(*ch, now, PktType::Urgent);
}
