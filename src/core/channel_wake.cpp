/*
 * Decides which sleepers a change to a channel record must wake. The caller takes an app_view
 * before the change and hands it to wake_on_change afterwards, which compares it with a fresh one.
 * wake_all_apps wakes every slot without comparing.
 */
#include "core/channel_wake.h"

namespace sorv {

AppView app_view(const ChannelRecord &ch) noexcept {
    return AppView{ch.recv_buffered,   ch.send_buffered <= kWriteWaitThresholdBytes,
                   ch.state,           ch.is_connected,
                   ch.destroying,      ch.fin_received,
                   ch.remote_abort,    ch.peer_exited,
                   ch.halted,          ch.local_abort,
                   ch.last_error,      ch.sid,
                   ch.stop_flag};
}

namespace {
// Leaves out recv_buffered and stop_flag, which wake_on_change tests by their own rules.
bool same(const AppView &a, const AppView &b) noexcept {
    return a.send_room == b.send_room && a.state == b.state &&
           a.is_connected == b.is_connected && a.destroying == b.destroying && a.fin_received == b.fin_received &&
           a.remote_abort == b.remote_abort && a.peer_exited == b.peer_exited && a.halted == b.halted &&
           a.local_abort == b.local_abort && a.last_error == b.last_error && a.sid == b.sid;
}
}  // namespace

void wake_on_change(ChannelRecord &ch, const AppView &before) noexcept {
    // True only on crossing the threshold upwards: smaller arrivals, or more data once past it,
    // cause no wake by themselves.
    const bool batch_filled =
        before.recv_buffered < kReadWakeBatchBytes && ch.recv_buffered >= kReadWakeBatchBytes;
    if (batch_filled || !same(before, app_view(ch))) wake_app(ch);
    // Only the change from clear to set wakes the sender.
    if (!before.stop_flag && ch.stop_flag) wake_sender(ch);
}

void wake_all_apps() noexcept {
    ChannelRecord *table = g_channels.load();
    if (!table) return;
    for (int32_t i = 0; i < g_table_slots.load(); ++i) wake_app(table[i]);
}

}  // namespace sorv
