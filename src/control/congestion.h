// The one interface between the send machinery and congestion control, the
// same for both modes: what happens on a transmission, on a packet's
// delivery, on an acknowledgement with its round-trip sample, on a loss
// mark, on the retransmission pass's events (its first retransmission, a
// slow send, its end), and "may a packet leave now / when next".
//
// The default mode (Design) is the cubic window with its estimator; the
// pass reports the events that reduce it and this decides what they do. The
// model mode (Model) paces at its path model and never reduces on loss.
// Every function takes the monotonic time it decides by; none reads a clock.
// The state is congestion_state.h's record, which nothing outside control/
// changes: the send side hands in the facts of a packet (its size, its
// transmission stamp), never the packet itself.
#pragma once

#include <cstdint>

#include "control/congestion_state.h"
#include "wire/packet_header.h"

namespace sorv {

// What the node an acknowledgement names tells of its latest transmission.
struct NamedSample {
    uint64_t sent_us;       // monotonic time of its latest successful transmission; 0 = never sent
    uint8_t transmissions;  // its header's count: 1 = sent once, so its round trip is unambiguous
    const RateStamp *rate;  // the model mode's stamp of that transmission
};

// A fresh record for a slot being set up: no sample, the initial rto.
void cc_reset(CongestionState &cc) noexcept;
// The handshake completed at now: the window starts its first epoch.
void cc_on_created(CongestionState &cc, uint64_t now_us) noexcept;

// Selects a mode at now. Entering Model starts the model afresh; entering
// Design starts a new epoch at the current window.
void cc_set_mode(CongestionState &cc, CongestionMode mode, uint32_t in_flight, uint64_t now_us,
                 uint32_t channels_created) noexcept;

// Before a transmission attempt: the window to stamp the packet with.
inline uint16_t cc_window_stamp(const CongestionState &cc) noexcept { return cc.cwnd; }
// After a successful transmission of a datagram of `bytes` at now.
void cc_on_sent(CongestionState &cc, RateStamp &r, uint32_t bytes, uint64_t now_us) noexcept;
// A packet leaves the send list because the peer has it (acknowledged, or the
// FIN taken out by the close). Inside an acknowledgement, before cc_on_ack.
void cc_on_delivered(CongestionState &cc, const RateStamp &r, uint32_t bytes, uint64_t now_us) noexcept;
// The end of an acknowledgement; named is the sample of the node it names,
// or null when it named none in the list: the round-trip sample.
void cc_on_ack(CongestionState &cc, const NamedSample *named, uint64_t now_us) noexcept;
// A packet found lost by an acknowledgement (model mode only counts it).
void cc_on_loss(CongestionState &cc, RateStamp &r, uint32_t bytes) noexcept;
// Every node of the send list was dropped at once (an abort).
void cc_on_list_dropped(CongestionState &cc) noexcept;

// The pass's events. Design reduces the window: at the pass's first
// retransmission (w_max from that packet's window stamp) and at every
// transmission the session library took longer than the slow-send bound
// over (w_max the current window). Model ignores both.
void cc_on_first_retransmission(CongestionState &cc, uint16_t window_stamp, uint32_t in_flight, uint64_t now_us,
                                uint32_t channels_created) noexcept;
void cc_on_slow_send(CongestionState &cc, uint32_t in_flight, uint64_t now_us, uint32_t channels_created) noexcept;
// The pass's window evaluation at its end (Design: cwnd_update; Model: the
// model's time-driven changes and cwnd in packets).
void cc_on_pass(CongestionState &cc, uint32_t in_flight, uint64_t now_us, uint32_t channels_created) noexcept;
// Nothing waits to be sent (model: the pipe is application-limited).
void cc_on_idle(CongestionState &cc) noexcept;

// Model: did the acknowledgement just handled deliver bytes that no named
// node fed to the model (so cc_on_ack(null) must)?
bool cc_delivery_unreported(const CongestionState &cc) noexcept;
// Model: the latest acknowledgement's newest transmission, for loss
// detection, once (0 when there is none, or it was taken).
uint64_t cc_take_loss_reference(CongestionState &cc) noexcept;
// Model: when to probe the flight's tail (model_tail_probe_at_us; 0 =
// not at all), and the probe has left.
uint64_t cc_tail_probe_at_us(const CongestionState &cc) noexcept;
void cc_on_tail_probe(CongestionState &cc) noexcept;
// Model: the pass walks the list for timeouts at most this often.
inline constexpr uint64_t kModelWalkPeriodUs = 10000;
// Model: is the pass's timeout walk due at now? Due moves the next one on.
bool cc_walk_due(CongestionState &cc, uint64_t now_us) noexcept;

// May a new packet of payload_len leave now? Design: in_flight (not
// counting it) is not above cwnd. Model: the window has room and the pacer
// allows it.
bool cc_may_send(const CongestionState &cc, uint32_t in_flight, uint16_t payload_len, uint64_t now_us) noexcept;
// Model: the pacer's next departure time (monotonic us); 0 in Design.
uint64_t cc_next_send_us(const CongestionState &cc) noexcept;

}  // namespace sorv
