/*
 * Turns changes in a channel record into wake-ups: app_view snapshots what blocked waits test, the
 * packet handler runs, then wake_on_change compares that snapshot with a fresh one.
 */
#include "channel/channel_wake.h"

#include "control/path_model.h"

namespace sorv {

uint64_t writer_wait_threshold_bytes(const ChannelRecord &ch) noexcept {
    if (!model_mode(ch.cc)) return kWriteWaitThresholdBytes;
    return model_writer_wait_bytes(ch.cc.model, kWriteWaitThresholdBytes);
}

AppView app_view(const ChannelRecord &ch) noexcept {
    // Buffered bytes enter only as a yes or no, so an acknowledgement that leaves the count above
    // the threshold wakes no writer.
    const WaitedState waited{ch.send.buffered_bytes <= writer_wait_threshold_bytes(ch),
                             ch.life.state,
                             ch.life.is_connected,
                             ch.life.destroying,
                             ch.life.fin_received,
                             ch.life.remote_abort,
                             ch.life.peer_exited,
                             ch.life.halted,
                             ch.life.local_abort,
                             ch.life.last_error,
                             ch.sid};
    return AppView{waited, ch.recv.unread_bytes, ch.life.stop_flag};
}

void wake_on_change(ChannelRecord &ch, const AppView &before) noexcept {
    // Only the crossing counts: going from 60000 to 66000 unread bytes signals, going on to 70000
    // does not.
    const bool batch_filled =
        before.unread_bytes < kReadWakeBatchBytes && ch.recv.unread_bytes >= kReadWakeBatchBytes;
    if (batch_filled || before.waited != app_view(ch).waited) wake_app(ch);
    if (!before.stop_flag && ch.life.stop_flag) wake_sender(ch);
}

void wake_all_apps() noexcept {
    ChannelRecord *table = g_channels.load();
    if (!table) return;
    // in_use is not tested; free slots are signalled as well.
    for (int32_t i = 0; i < g_table_slots.load(); ++i) wake_app(table[i]);
}

}  // namespace sorv
