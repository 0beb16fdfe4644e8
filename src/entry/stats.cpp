// Sorv_Get_Channel_Stats: the channel's traffic counters (channel/channel_stats.h)
// with its round-trip estimates, window and backlogs, in a record whose
// leading size field lets later versions grow it.
//
// It answers the same slots as Sorv_Status_Check, with the same codes in the
// same order, and takes the SessionLock as that query does, so that the
// estimates (plain fields kept under the lock) are read whole and the
// table cannot be freed under it. The counters are atomics, bumped by the
// receive callback and the sender thread.

#include "channel/channel_table.h"
#include "core/error_hook.h"
#include "core/globals.h"
#include "entry/status_checks.h"
#include "sorv.h"

namespace sorv {
namespace {

void fill_acks(const AckCounters &c, SorvAckCounts &out) noexcept {
    out.data_ack = c.data_ack;
    out.cum_ack = c.cum_ack;
    out.sack = c.sack;
    out.urgent_ack = c.urgent_ack;
    out.fin_ack = c.fin_ack;
    out.hello_ack = c.hello_ack;
    out.abort_ack = c.abort_ack;
}

// Every field of the first version but size and the reserved words.
// Caller holds the SessionLock.
void fill_stats(const ChannelRecord &ch, SorvChannelStats &out) noexcept {
    const ChannelStats &s = ch.stats;
    out.data_packets_sent = s.data_sent;
    out.data_packets_retransmitted = s.data_retransmitted;
    out.bytes_written = s.bytes_written;
    out.bytes_acked = s.bytes_acked;
    out.bytes_read = s.bytes_read;
    out.srtt_us = ch.cc.srtt;
    out.rttvar_us = ch.cc.rttvar;
    out.rto_us = ch.cc.rto;
    out.cwnd_packets = ch.cc.cwnd;
    out.in_flight_packets = ch.send.in_flight;
    out.unacked_bytes = ch.send.buffered_bytes;
    out.unread_bytes = ch.recv.unread_bytes;
    fill_acks(s.acks_sent, out.acks_sent);
    fill_acks(s.acks_received, out.acks_received);
}

}  // namespace
}  // namespace sorv

using namespace sorv;

// 0, or SORV_ERR_NOT_INITIALIZED (also while de-initialising),
// SORV_ERR_INVALID_ID, SORV_ERR_NOT_CONNECTED, SORV_ERR_INVALID_ARG (no
// record, or its size below the first version's). Leaves size and any bytes
// beyond the first version's record untouched.
extern "C" SORV_API int32_t Sorv_Get_Channel_Stats(int32_t id, SorvChannelStats *out) {
    const bool usable = out != nullptr && out->size >= SORV_CHANNEL_STATS_V1_SIZE;
    const int32_t rc = allocated_slot_call(id, usable, [out](const ChannelRecord &ch) { fill_stats(ch, *out); });
    return SORV_SLOT_RESULT(rc);
}
