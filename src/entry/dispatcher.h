// Entry points the session library calls: the receive callback, once per
// datagram, and the idle callback. Both run on the session library's thread
// and hold the SessionLock for their whole run.
#pragma once

#include <cstdint>

#include "channel/channel_table.h"

namespace sorv {

void on_receive(int32_t sid, uint8_t session_channel, char *datagram, int32_t length, int32_t status);
void on_idle(int32_t sid, uint8_t session_channel);

// The channel a packet is for: by conn_id when it is non-zero and the packet
// is not a HELLO, else by (sid, session_channel) alone. -1 when none.
int32_t find_channel_for_packet(int32_t sid, uint8_t session_channel, const uint8_t *header) noexcept;

}  // namespace sorv
