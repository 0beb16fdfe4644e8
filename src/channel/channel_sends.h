// The datagrams a channel sends directly, outside the send list: the
// control packets (HELLO, RESET, ABORT, EXIT), the replies it queues for the
// sender thread, and the write of an acknowledgement the receive side built.
#pragma once

#include <cstddef>
#include <cstdint>

#include "channel/channel_table.h"
#include "wire/packet_header.h"

namespace sorv {

// Direct sends on the channel's session channel; the write's result is
// returned but callers in the protocol do not rely on it.
int32_t send_control(const ChannelRecord &ch, PktType type) noexcept;  // RESET, ABORT, EXIT: conn_id = peer_conn_id
int32_t send_hello(const ChannelRecord &ch) noexcept;                 // conn_id = local_conn_id
int32_t send_reset(const ChannelRecord &ch) noexcept;
// Writes an acknowledgement built by the receive side, counted in the
// channel's statistics when the session library took it.
int32_t send_counted_ack(ChannelRecord &ch, const uint8_t *bytes, size_t size) noexcept;
// Queues the reply to a received header on the channel's reply queue and
// wakes the sender thread, which writes it.
void queue_reply(ChannelRecord &ch, const uint8_t *request) noexcept;
// Queues a HELLO of ours behind it, written at the same wake as the reply.
void queue_hello(ChannelRecord &ch) noexcept;

}  // namespace sorv
