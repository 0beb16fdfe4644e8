// The one interface between the send machinery and congestion control, the
// same for both modes: what happens on a transmission, on a packet's
// delivery, on an acknowledgement with its round-trip sample, on a loss
// mark, at each pass, and "may a packet leave now / when next".
//
// The default mode (Design) is the cubic window with its estimator; its
// reductions stay where it makes them, in the retransmission pass. The
// model mode (Model) paces at its path model and never reduces on loss.
// Every function takes the time it decides by; none reads a clock.
#pragma once

#include <cstdint>

#include "control/congestion_state.h"
#include "core/channel_table.h"
#include "core/platform.h"

namespace sorv {

// Both clocks at one instant: the wall clock the estimator and the cubic
// window use, the monotonic one the model uses.
struct CcNow {
    WallTime wall;
    uint64_t mono_us = 0;
};

// Selects a mode at now. Entering Model starts the model afresh; entering
// Design starts a new epoch at the current window.
void cc_set_mode(CongestionState &cc, CongestionMode mode, uint32_t in_flight, CcNow now,
                 uint32_t channels_created) noexcept;

// Before a transmission attempt: the window stamp (both modes).
inline void cc_on_attempt(const CongestionState &cc, PacketNode &n) noexcept { n.window_stamp = cc.cwnd; }
// After a successful transmission at now.
void cc_on_sent(CongestionState &cc, PacketNode &n, uint64_t now_us) noexcept;
// A node leaves the send list because the peer has it (acknowledged, or the
// FIN taken out by the close). Inside an acknowledgement, before cc_on_ack.
void cc_on_delivered(CongestionState &cc, const PacketNode &n, uint64_t now_us) noexcept;
// The end of an acknowledgement; named is the node it names (still linked),
// or null when it named none in the list: the round-trip sample.
void cc_on_ack(CongestionState &cc, const PacketNode *named, CcNow now) noexcept;
// A node found lost by an acknowledgement (model mode only counts it).
void cc_on_loss(CongestionState &cc, PacketNode &n) noexcept;
// The pass's window evaluation at its end (Design: cwnd_update; Model: the
// model's time-driven changes and cwnd in packets).
void cc_on_pass(CongestionState &cc, uint32_t in_flight, CcNow now, uint32_t channels_created) noexcept;
// Nothing waits to be sent (model: the pipe is application-limited).
void cc_on_idle(CongestionState &cc) noexcept;

// May a new packet of payload_len leave now? Design: in_flight (not
// counting it) is not above cwnd. Model: the window has room and the pacer
// allows it.
bool cc_may_send(const CongestionState &cc, uint32_t in_flight, uint16_t payload_len, uint64_t now_us) noexcept;
// Model: the pacer's next departure time (monotonic us); 0 in Design.
uint64_t cc_next_send_us(const CongestionState &cc) noexcept;

// The datagram size of a node, as the model counts it.
inline uint32_t cc_bytes(const PacketNode &n) noexcept { return uint32_t(kHeaderSize) + node_payload_len(n); }

}  // namespace sorv
