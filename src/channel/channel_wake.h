// Wake-ups of a channel's blocked waits. The application's reads and
// writes sleep on app_wake, the sender thread on sender_wake; each sleep is
// still bounded by the time its old fixed sleep lasted, so a wake-up that
// never comes costs no more than before, and one that comes early only runs
// the same checks sooner.
//
// Who signals app_wake: the receive callback whenever a packet changes what
// a writer tests (app_view); the idle callback while unread bytes wait, and
// the receive callback when they reach kReadWakeBatchBytes, so a reader
// wakes once per burst of packets rather than once per packet (a wake per
// packet halves a bulk transfer); the closing functions, the sender
// thread when a write fails, the start of de-initialisation and every reset
// of the record. Who signals sender_wake: every reply queued, and a stop.
// Bytes a writer leaves in the write buffer wake nobody: they wait for more
// bytes, a flush or the sender thread's next round, as before (a wake per
// write would cost the sender thread a wake-up per message, which measured
// 60% on a 64-byte round trip).
#pragma once

#include <cstdint>

#include "channel/channel_table.h"

namespace sorv {

// Limit mode -1: a writer waits while more payload bytes than this are
// unacknowledged.
inline constexpr uint32_t kWriteWaitThresholdBytes = 1048576;

// The threshold in force for the channel: kWriteWaitThresholdBytes in the
// design's mode, scaled with the modelled path in the model mode.
uint64_t writer_wait_threshold_bytes(const ChannelRecord &ch) noexcept;

// Unread bytes that wake a reader even while the session keeps delivering.
inline constexpr uint32_t kReadWakeBatchBytes = 65536;

// The state blocked reads and writes test: any change wakes them.
struct WaitedState {
    bool send_room;  // send.buffered_bytes at or below the writer threshold
    uint8_t state, is_connected, destroying, fin_received, remote_abort, peer_exited, halted, local_abort;
    int32_t last_error;
    int32_t sid;
    bool operator==(const WaitedState &) const = default;
};

// What the wake-ups compare, as seen before a packet is handled.
struct AppView {
    WaitedState waited;
    uint32_t unread_bytes;  // wakes a reader only in batches (kReadWakeBatchBytes)
    uint8_t stop_flag;       // not tested by the application's waits: a stop wakes the sender thread
};
AppView app_view(const ChannelRecord &ch) noexcept;

inline void wake_app(ChannelRecord &ch) noexcept { event_signal(ch.app_wake); }
inline void wake_sender(ChannelRecord &ch) noexcept { event_signal(ch.sender_wake); }

// After a packet was handled: wakes the application's waits when anything
// they test changed, and the sender thread when the packet stopped it.
// SessionLock held.
void wake_on_change(ChannelRecord &ch, const AppView &before) noexcept;

// Runs wake_on_change at the end of a scope that handles a packet.
struct WakeOnChange {
    explicit WakeOnChange(ChannelRecord &c) noexcept : ch(c), before(app_view(c)) {}
    ~WakeOnChange() { wake_on_change(ch, before); }
    WakeOnChange(const WakeOnChange &) = delete;
    WakeOnChange &operator=(const WakeOnChange &) = delete;
    ChannelRecord &ch;
    const AppView before;
};

// Wakes every channel's application waits (de-initialisation begins).
void wake_all_apps() noexcept;

}  // namespace sorv
