// Application read: Sorv_Read hands out a channel's received bytes strictly
// in sequence order. A packet whose payload fits whole in what the caller
// still wants is copied straight from its node; read_buf holds the rest of
// one that does not, and is refilled (pop_next) only with the packet
// numbered recv.next_seq. Packets beyond a gap wait in the receive list
// until it is filled. The copies run under the SessionLock, which the
// receive callback needs for every packet, so each one saved there is time
// given back to the session's other direction.
//
// A call returns as soon as it has delivered at least one byte. Otherwise it
// sleeps on the channel's app_wake with the SessionLock released, so the
// receive callback can file new packets meanwhile; filing a packet, a close,
// an abort, an exit or the release of the slot wakes it, and it looks again
// at least every 10 ms until its timeout; while the channel has packets in
// flight each sleep is preceded by a spin of 50 us on the same count. About
// once a second it asks the
// session library whether the session still exists.
//
// A channel closed by the peer's FIN (state 3) still delivers what is in
// order: the rest of read_buf and the in-order head of the list. The FIN
// closes the channel when it arrives, so a read that finds nothing left is
// told SORV_ERR_NOT_CONNECTED; only a read already waiting when the FIN
// arrives is told SORV_ERR_REMOTE_CLOSED. Those two graceful codes belong
// to a FIN-ended stream alone: a channel that ended any other way (abort,
// exit, a RESET before any FIN, silence, a failed session) may have lost
// bytes, and its reader gets a code that says so at once.
//
// Everything changed here (read_buf and its counters, recv.next_seq,
// recv.list, recv.tail, acks.cursor, recv.unread_bytes, state) is changed under
// the SessionLock.
#include <algorithm>
#include <cstring>

#include "channel/channel_table.h"
#include "core/error_hook.h"
#include "core/globals.h"
#include "core/platform.h"
#include "channel/session_check.h"
#include "recv/read_queue.h"
#include "sorv.h"

namespace sorv {

namespace {

// Unlinks the in-order head of the receive list (numbered recv.next_seq)
// and moves the reading point past it; null when it is not there.
PacketNode *take_next(ChannelRecord &ch) noexcept {
    PacketNode *head = ch.recv.list;
    if (head == nullptr || node_seq(*head) != ch.recv.next_seq) return nullptr;
    seqno_advance(ch.recv.next_seq);
    if (ch.acks.cursor == head) ch.acks.cursor = nullptr;
    if (ch.recv.tail == head) ch.recv.tail = nullptr;
    if (ch.recv.last_filled == head) ch.recv.last_filled = nullptr;
    ch.recv.list = head->next;
    return head;
}

// The payload bytes a node hands out. The receive side stores no payload
// above kReadBufSize; the bound keeps read_buf safe whatever a node says.
uint16_t deliverable_len(const PacketNode &n) noexcept { return std::min<uint16_t>(node_payload_len(n), kReadBufSize); }

}  // namespace

void pop_next(int32_t id) noexcept {
    ChannelRecord &ch = *channel_at(id);
    ch.recv.read_len = 0;
    ch.recv.read_pos = 0;
    PacketNode *head = take_next(ch);
    if (head == nullptr) return;
    const uint16_t len = deliverable_len(*head);
    if (len != 0) std::memcpy(ch.recv.read_buf, head->payload, len);
    node_free(head);
    ch.recv.read_len = len;
}

namespace {

constexpr uint32_t kReadPollMs = 10;
// A waiting read on a channel with packets of its own in flight (an
// exchange: the answer to what it sent is on its way) watches app_wake this
// long before it sleeps: an answer within it (a round trip on a fast path)
// wakes the reader with no wake-up to schedule, at the price of that much
// CPU per wait. A reader that only receives sleeps at once, and so does a
// thread whose last spin found nothing, for its next kReadSpinRestWaits
// waits: on a loaded machine a spin only takes the processor from the
// threads that would bring the answer.
constexpr uint32_t kReadSpinUs = 50;
constexpr uint32_t kReadSpinRestWaits = 16;
thread_local uint32_t tl_spin_rest = 0;  // waits this thread still sleeps at once

// One wait of the reader, spinning first when the rules above allow.
void reader_sleep(ChannelRecord &ch, uint32_t seen) noexcept {
    const uint32_t bound_ms = wait_bound_ms(kReadPollMs);
    if (ch.send.in_flight.load() == 0) return event_wait(ch.app_wake, seen, bound_ms);
    if (tl_spin_rest > 0) {
        --tl_spin_rest;
        return event_wait(ch.app_wake, seen, bound_ms);
    }
    if (!event_wait_spinning(ch.app_wake, seen, kReadSpinUs, bound_ms)) tl_spin_rest = kReadSpinRestWaits;
}

// One Sorv_Read call's progress across its passes.
struct ReadCall {
    int32_t id;
    ChannelRecord *ch;
    uint8_t *out;
    int32_t size;
    int32_t timeout_ms;
    uint8_t conn_id;         // local_conn_id at entry: another value means the slot was reused
    int32_t delivered = 0;   // bytes copied to out so far
    uint32_t elapsed_ms = 0;
    uint32_t last_check_ms = 0;
    uint64_t start_us = 0;   // monotonic time of the call's entry
};

// The end of a pass: done with a result, or go on after the poll sleep.
struct PassResult {
    bool done;
    int32_t value;
};
constexpr PassResult finished(int32_t value) noexcept { return {true, value}; }
constexpr PassResult kAgain{false, 0};

bool read_buf_empty(const ChannelRecord &ch) noexcept { return ch.recv.read_len <= ch.recv.read_pos; }

void copy_bytes(uint8_t *dst, const uint8_t *src, int32_t n) noexcept {
    if (n > 0) std::memcpy(dst, src, size_t(n));
}

// A stream the peer did not end with its FIN may have been cut short, so it
// never ends in the graceful codes: the peer's EXIT gives
// SORV_ERR_REMOTE_EXITED; any other close (a RESET whose ABORT was lost, a
// peer fallen silent until the credit ran out, a packet the closed gate
// answered) gives SORV_ERR_REMOTE_ABORTED. Either comes at once, unread
// bytes or not, as after an ABORT. A channel our own destroy is closing is
// not cut short for its reader. 0 while none of this applies.
int32_t cut_short_code(const ChannelRecord &ch) noexcept {
    if (ch.life.peer_exited) return SORV_ERR_REMOTE_EXITED;
    if (ch.life.fin_received || ch.life.destroying) return 0;
    if (ch.life.state == kStateClosed || (ch.is_created && ch.life.halted)) return SORV_ERR_REMOTE_ABORTED;
    return 0;
}

// Entry checks under the SessionLock, in order: 0 to go on, else
// SORV_ERR_INVALID_ID (slot not in use), SORV_ERR_REMOTE_ABORTED,
// last_error, SORV_ERR_INVALID_ARG (negative size or timeout, or no buffer
// for a positive size), SORV_ERR_LOCAL_ABORTED, the code of a stream cut
// short (cut_short_code), SORV_ERR_NOT_CONNECTED (closed with nothing in
// order left), SORV_ERR_REMOTE_CLOSED (FIN and nothing left). None of them
// consumes a byte.
int32_t read_entry_checks(const ChannelRecord &ch, const void *buf, int32_t size, int32_t timeout_ms) noexcept {
    if (!ch.in_use) return SORV_ERR_INVALID_ID;
    if (ch.life.remote_abort) return SORV_ERR_REMOTE_ABORTED;
    if (const int32_t err = ch.life.last_error; err < 0) return err;
    if (size < 0 || timeout_ms < 0 || (buf == nullptr && size > 0)) return SORV_ERR_INVALID_ARG;
    if (ch.life.local_abort) return SORV_ERR_LOCAL_ABORTED;
    if (const int32_t cut = cut_short_code(ch); cut < 0) return cut;
    const bool nothing_left = read_buf_empty(ch) && ch.recv.list == nullptr;
    if (nothing_left && ch.life.state != kStateOpen) return SORV_ERR_NOT_CONNECTED;
    if (ch.life.state == kStateClosed && ch.recv.list != nullptr && node_seq(*ch.recv.list) != ch.recv.next_seq)
        return SORV_ERR_NOT_CONNECTED;
    if (ch.life.fin_received && nothing_left) return SORV_ERR_REMOTE_CLOSED;
    return 0;
}

// Copies the in-order head of the receive list straight to dst when all of
// its payload fits in room bytes, and frees it: a packet read whole needs no
// stop in read_buf. Returns the bytes copied, 0 when the head is missing,
// empty or larger than room (pop_next's business).
int32_t copy_whole_next(ChannelRecord &ch, uint8_t *dst, int32_t room) noexcept {
    const PacketNode *head = ch.recv.list;
    if (head == nullptr || node_seq(*head) != ch.recv.next_seq) return 0;
    const uint16_t len = deliverable_len(*head);
    if (len == 0 || len > room) return 0;
    PacketNode *n = take_next(ch);
    std::memcpy(dst, n->payload, len);
    node_free(n);
    return len;
}

// Copies up to want bytes to dst: the rest of read_buf, then as many
// in-order packets as needed, whole ones straight from their nodes, a
// packet that does not fit through read_buf (pop_next). A packet with no
// payload (or none in order) ends the copy. Returns the bytes copied.
int32_t copy_out(ChannelRecord &ch, int32_t id, uint8_t *dst, int32_t want) noexcept {
    const int32_t left = ch.recv.read_len - ch.recv.read_pos;
    if (want <= left) {
        copy_bytes(dst, ch.recv.read_buf + ch.recv.read_pos, want);
        ch.recv.read_pos = uint16_t(ch.recv.read_pos + want);
        return want;
    }
    int32_t copied = 0;
    if (ch.recv.read_len != 0) {
        copy_bytes(dst, ch.recv.read_buf + ch.recv.read_pos, left);
        copied = left;
        ch.recv.read_pos = ch.recv.read_len;
    }
    for (;;) {
        const int32_t whole = copy_whole_next(ch, dst + copied, want - copied);
        copied += whole;
        if (copied == want) break;
        if (whole > 0) continue;
        pop_next(id);
        if (ch.recv.read_len == 0) break;
        const int32_t rest = want - copied;
        if (rest <= ch.recv.read_len) {
            copy_bytes(dst + copied, ch.recv.read_buf, rest);
            ch.recv.read_pos = uint16_t(rest);
            copied += rest;
            break;
        }
        copy_bytes(dst + copied, ch.recv.read_buf, ch.recv.read_len);
        ch.recv.read_pos = ch.recv.read_len;
        copied += ch.recv.read_len;
    }
    return copied;
}

// One pass, with the SessionLock held: the channel checks, the copy, the
// FIN rule, the time (read by the call once per pass, now_us) and the
// session check, then the decision to return.
PassResult read_pass(ReadCall &c, uint64_t now_us) noexcept {
    ChannelRecord &ch = *c.ch;
    if (g_init_state.load() != kInitDone) return finished(SORV_ERR_NOT_INITIALIZED);
    if (ch.life.local_abort) return finished(SORV_ERR_LOCAL_ABORTED);
    if (ch.life.remote_abort) return finished(SORV_ERR_REMOTE_ABORTED);
    if (ch.life.peer_exited) return finished(SORV_ERR_REMOTE_EXITED);
    if (const int32_t err = ch.life.last_error; err < 0) return finished(err);
    // Released, or released and taken by another creation between passes.
    if (ch.sid == -1 || ch.local_conn_id != c.conn_id) return finished(SORV_ERR_INVALID_ID);
    if (const int32_t cut = cut_short_code(ch); cut < 0) return finished(cut);

    const int32_t copied = copy_out(ch, c.id, c.out + c.delivered, c.size - c.delivered);
    c.delivered += copied;
    ch.recv.unread_bytes -= uint32_t(copied);
    ch.stats.bytes_read += uint64_t(copied);
    if (c.delivered == 0 && ch.life.fin_received && read_buf_empty(ch) && ch.recv.list == nullptr)
        return finished(SORV_ERR_REMOTE_CLOSED);

    c.elapsed_ms = elapsed_ms_between(c.start_us, now_us);
    if (c.elapsed_ms - c.last_check_ms > kSessionCheckIntervalMs) {
        if (const int32_t gone = session_check_code(ch.sid); gone < 0) {
            // The session's code, not the graceful end: later calls on the
            // channel report it too.
            ch.life.state = kStateClosed;
            if (ch.life.last_error >= 0) ch.life.last_error = gone;
            if (c.delivered == 0) return finished(gone);
        } else {
            c.last_check_ms = c.elapsed_ms;
        }
    }
    if (c.delivered > 0) return finished(c.delivered);
    if (c.timeout_ms == 0 || c.elapsed_ms > uint32_t(c.timeout_ms)) return finished(SORV_ERR_TIMEOUT);
    return kAgain;
}

// The reader's wait: sleeps without the SessionLock until the channel's
// app_wake moves past `seen` (noted under the lock by the pass before) or
// 10 ms have passed, then runs a pass with it, until a pass is done.
// Returns that pass's result.
int32_t read_wait(ReadCall &c, uint32_t seen) noexcept {
    for (;;) {
        reader_sleep(*c.ch, seen);
        SessionLock lock;
        if (const PassResult r = read_pass(c, mono_now_us()); r.done) return r.value;
        seen = event_note(c.ch->app_wake);
    }
}

}  // namespace
}  // namespace sorv

using namespace sorv;

// Sorv_Read: the bytes delivered (1 to size), or SORV_ERR_NOT_INITIALIZED
// (also while de-initialising), SORV_ERR_INVALID_ID (id out of range, slot
// not in use or released while waiting), a code of the entry checks
// (read_entry_checks; SORV_ERR_INVALID_ARG for a null buf with a positive
// size, before anything is consumed), SORV_ERR_LOCAL_ABORTED,
// SORV_ERR_REMOTE_ABORTED, SORV_ERR_REMOTE_EXITED (cut_short_code), the
// channel's last_error, SORV_ERR_REMOTE_CLOSED (the FIN arrived while
// waiting), the session's code (the session check failed) or
// SORV_ERR_TIMEOUT. timeout_ms 0 makes one attempt.
extern "C" SORV_API int32_t Sorv_Read(int32_t id, void *buf, int32_t size, int32_t timeout_ms) {
    ApiEntry entry;
    if (!entry.admitted) return SORV_FAIL(SORV_ERR_NOT_INITIALIZED);
    if (!channel_id_valid(id)) return SORV_FAIL(SORV_ERR_INVALID_ID);
    ReadCall c{id, channel_at(id), static_cast<uint8_t *>(buf), size, timeout_ms, 0};
    PassResult first{};
    uint32_t seen = 0;
    {
        SessionLock lock;
        if (const int32_t rc = read_entry_checks(*c.ch, buf, size, timeout_ms); rc < 0) return SORV_FAIL(rc);
        c.conn_id = c.ch->local_conn_id;
        c.start_us = mono_now_us();
        first = read_pass(c, c.start_us);
        seen = event_note(c.ch->app_wake);
    }
    const int32_t result = first.done ? first.value : read_wait(c, seen);
    return result < 0 ? SORV_FAIL(result) : result;
}
