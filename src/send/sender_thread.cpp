// The channel's sender thread, "sorv_send".
//
// One loop per round: under the SessionLock, the exit tests, the keep-alive
// HELLO, the packetising of bytes left in the write buffer and the
// retransmission pass; then, without it, a wait of 20 to 100 ms on the
// channel's sender_wake (down to 1 ms in the model mode while its pacer
// holds a packet back). The round reads the monotonic clock once it holds
// the SessionLock and hands that time to its packetising and pass; the wait
// reads it to know how long it has waited. Every reply the receive
// callback queues wakes the wait, which writes it at once and sleeps on to
// the wait's end; a stop ends it. An idle channel's thread so wakes once a
// round, not every 5 ms. In virtual time (test hooks) the wait keeps its old
// 5 ms timer steps, so a test can stop the thread at a known step. A round is also callable on
// its own (sender_round, sender_on_wake, sender_wait_over), so a caller
// can step it with a time of its own choosing and no thread.
//
// Timers: keepalive_elapsed_ms adds up the waits proposed, not the time
// slept; a HELLO goes out when it reaches 100 ms before the handshake has
// completed (the first in the thread's first round) and 1000 ms after. Once
// created, every HELLO costs one unit of
// alive_credit (unless g_no_timeout is set), which any packet from the peer
// restores; at 0 the channel is halted and the thread ends. A FIN left alone
// in the send list ends the thread when a pass and the wait after it have
// lasted 4 x rto on the monotonic clock without an acknowledgement.
//
// This thread alone writes sender_state, next_wait_ms and
// keepalive_elapsed_ms; it reads stop_flag, fin_lingering, fin_sent_us
// and rto without the SessionLock (all Shared<>).
#include "send/sender_thread.h"

#include <cstring>

#include "channel/channel_table.h"
#include "core/globals.h"
#include "core/platform.h"
#include "channel/channel_sends.h"
#include "channel/reply_queue.h"
#include "send/send_list.h"

namespace sorv {
namespace {

constexpr int32_t kHelloPeriodMs = 1000;
constexpr int32_t kHelloPeriodCreatingMs = 100;
constexpr int32_t kMinWaitMs = 20;
constexpr int32_t kMinPacedWaitMs = 1;
constexpr int32_t kMaxWaitMs = 100;
constexpr uint64_t kLingerRtos = 4;

int32_t take_slot_index(void *arg) noexcept {
    int32_t id = -1;
    if (arg) std::memcpy(&id, arg, sizeof id);
    orbo_mem_free(&arg);
    return id;
}

// The exit tests at the top of every round, in their order. SessionLock held.
bool should_leave(const ChannelRecord &ch, const SenderFlags &flags) noexcept {
    if (ch.is_created && !ch.life.is_connected && ch.send.in_flight == 0) return true;  // destroyed and delivered
    return flags.credit_exhausted || flags.write_failed || ch.life.stop_flag;
}

// Sends the HELLO when it is due and takes the credit it costs. False when
// the session library refused the HELLO. SessionLock held.
bool keepalive(ChannelRecord &ch, SenderFlags &flags) noexcept {
    const int32_t elapsed = ch.sender.keepalive_elapsed_ms;
    if (elapsed < kHelloPeriodMs && (ch.is_created || elapsed < kHelloPeriodCreatingMs)) return true;
    if (send_hello(ch) < 0) return false;
    ch.sender.keepalive_elapsed_ms = 0;
    if (!ch.is_created || g_no_timeout) return true;
    const uint8_t credit = ch.life.alive_credit;
    ch.life.alive_credit = credit > 1 ? uint8_t(credit - 1) : uint8_t(0);
    if (credit <= 1) {
        flags.credit_exhausted = true;
        ch.life.halted = 1;
    }
    return true;
}

// The pass's proposal clamped to 20..100 ms (always 20 before creation);
// a created channel in the model mode may wait down to 1 ms, its pacer's tick.
int32_t clamped_wait_ms(ChannelRecord &ch) noexcept {
    int32_t wait = ch.sender.next_wait_ms;
    const int32_t floor = ch.is_created && model_mode(ch.cc) ? kMinPacedWaitMs : kMinWaitMs;
    if (wait < floor || !ch.is_created) wait = floor;
    if (wait > kMaxWaitMs) wait = kMaxWaitMs;
    ch.sender.next_wait_ms = wait;
    return wait;
}

// One sleep of the wait: until sender_wake moves past `seen` or ms have
// passed; a 5 ms timer step in virtual time.
void sleep_until_event(ChannelRecord &ch, uint32_t seen, uint32_t ms) noexcept {
    if (platform_virtual_time()) return timer_step_5ms();
    event_wait(ch.sender_wake, seen, ms);
}

// Waits at least wait_ms on the monotonic clock without the SessionLock,
// writing the queued replies whenever it wakes; a stop ends it early.
// Returns the monotonic time at its end.
uint64_t wait_sending_replies(ChannelRecord &ch, int32_t wait_ms) noexcept {
    const uint64_t start = mono_now_us();
    uint64_t now = start;
    uint64_t waited_ms = 0;
    do {
        const uint32_t seen = event_note(ch.sender_wake);
        sender_on_wake(ch);
        sleep_until_event(ch, seen, uint32_t(uint64_t(wait_ms) - waited_ms));
        now = mono_now_us();
        waited_ms = (now - start) / 1000;
    } while (waited_ms < uint64_t(wait_ms) && !ch.life.stop_flag);
    if (ch.life.stop_flag) reply_queue_flush(ch);  // what the stopping packet asked for, a FIN_ACK say
    return now;
}

}  // namespace

void sender_on_wake(ChannelRecord &ch) noexcept {
    reply_queue_flush(ch);
}

int32_t sender_round(ChannelRecord &ch, SenderFlags &flags, uint64_t now_us, ClockFn clock) noexcept {
    if (should_leave(ch, flags)) return -1;
    if (!keepalive(ch, flags)) {
        flags.write_failed = true;
        return -1;
    }
    packetise(ch, now_us);
    // Held on through the pass (which takes the recursive lock again), so
    // that no callback comes between and makes now_us stale.
    const PassOutcome pass = retransmission_pass(ch, now_us, clock);
    ch.sender.next_wait_ms = pass.due_in_ms;
    if (pass.result != 0) flags.write_failed = true;  // last_error holds the code
    if (ch.life.stop_flag) return -1;
    Mesk_Session_unLock();
    return clamped_wait_ms(ch);
}

bool sender_wait_over(ChannelRecord &ch, int32_t wait_ms, uint64_t now_us) noexcept {
    if (ch.sender.fin_lingering && now_us - ch.sender.fin_sent_us >= kLingerRtos * ch.cc.rto) return false;
    ch.sender.keepalive_elapsed_ms += wait_ms;
    return true;
}

void *sender_main(void *arg) {
    ChannelRecord *chp = channel_at(take_slot_index(arg));
    if (!chp) return nullptr;
    ChannelRecord &ch = *chp;
    orbo_platform_set_thread_name("sorv_send");
    SenderFlags flags;
    Mesk_Session_Lock();
    ch.sender.state = kSenderRunning;
    // The handshake's first HELLO leaves in the first round rather than 100 ms
    // in: a peer already waiting completes one round trip after the call.
    if (!ch.is_created) ch.sender.keepalive_elapsed_ms = kHelloPeriodCreatingMs;
    for (;;) {
        // The round's reading of the clock, once it holds the SessionLock:
        // a wait for the lock would make an earlier reading stale.
        const int32_t wait_ms = sender_round(ch, flags, mono_now_us());
        if (wait_ms < 0) break;
        const uint64_t waited_until = wait_sending_replies(ch, int32_t(wait_bound_ms(uint32_t(wait_ms))));
        const bool go_on = sender_wait_over(ch, wait_ms, waited_until);
        Mesk_Session_Lock();
        if (!go_on) break;
    }
    ch.sender.state = kSenderEnded;
    Mesk_Session_unLock();
    return nullptr;
}

}  // namespace sorv
