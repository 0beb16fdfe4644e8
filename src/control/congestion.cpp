// The congestion interface: each call dispatches on the channel's mode.
// Design keeps exactly the cubic window and estimator of the default
// behaviour; Model feeds the path model and keeps cwnd at the model's window
// in packets, so the status shows a window in either mode. The estimator
// runs in both: the model mode's timeout safety net uses its rto.
#include "control/congestion.h"

#include <algorithm>

#include "control/cubic_window.h"
#include "control/path_model.h"
#include "control/rtt_estimator.h"

namespace sorv {
namespace {

constexpr uint32_t kRtoInitialUs = 500000;
// The status shows the model's window in packets of the default payload.
constexpr uint32_t kDefaultPayloadBytes = 990;
constexpr uint32_t kStatusPacketBytes = uint32_t(kHeaderSize) + kDefaultPayloadBytes;
// The largest window the status shows in the model mode, as the cubic
// window's own ceiling.
constexpr uint32_t kStatusWindowMaxPkts = 6500;

void publish_model_window(CongestionState &cc) noexcept {
    cc.cwnd = uint16_t(std::min<uint32_t>(model_window_packets(cc.model, kStatusPacketBytes), kStatusWindowMaxPkts));
}

// The round trip of a packet sent once, monotonic us; 0 when ambiguous.
uint32_t model_rtt_us(const NamedSample &n, uint64_t now_us) noexcept {
    if (n.transmissions != 1 || n.rate->sent_us == 0 || now_us < n.rate->sent_us) return 0;
    return uint32_t(std::min<uint64_t>(now_us - n.rate->sent_us, UINT32_MAX));
}

}  // namespace

void cc_reset(CongestionState &cc) noexcept {
    cc = CongestionState{};
    cc.rto = kRtoInitialUs;
}

void cc_on_created(CongestionState &cc, uint64_t now_us) noexcept { cwnd_init(cc, now_us); }

void cc_set_mode(CongestionState &cc, CongestionMode mode, uint32_t in_flight, uint64_t now_us,
                 uint32_t channels_created) noexcept {
    if (CongestionMode(cc.mode.load()) == mode) return;
    cc.mode = uint8_t(mode);
    if (mode == CongestionMode::Model) {
        model_start(cc.model, now_us);
        publish_model_window(cc);
        return;
    }
    cwnd_reduce(cc, cc.cwnd, in_flight, now_us, channels_created);
}

void cc_on_sent(CongestionState &cc, RateStamp &r, uint32_t bytes, uint64_t now_us) noexcept {
    if (model_mode(cc)) model_on_sent(cc.model, r, bytes, now_us);
}

void cc_on_delivered(CongestionState &cc, const RateStamp &r, uint32_t bytes, uint64_t now_us) noexcept {
    if (model_mode(cc)) model_on_delivered(cc.model, r, bytes, now_us);
}

void cc_on_ack(CongestionState &cc, const NamedSample *named, uint64_t now_us) noexcept {
    if (named) rtt_sample(cc, named->sent_us, now_us);
    if (!model_mode(cc)) return;
    model_on_ack(cc.model, named ? model_rtt_us(*named, now_us) : 0, now_us);
    publish_model_window(cc);
}

void cc_on_loss(CongestionState &cc, RateStamp &r, uint32_t bytes) noexcept {
    if (model_mode(cc)) model_on_loss(cc.model, r, bytes);
}

void cc_on_list_dropped(CongestionState &cc) noexcept { cc.model.pipe_bytes = 0; }

void cc_on_first_retransmission(CongestionState &cc, uint16_t window_stamp, uint32_t in_flight, uint64_t now_us,
                                uint32_t channels_created) noexcept {
    if (!model_mode(cc)) cwnd_reduce(cc, window_stamp, in_flight, now_us, channels_created);
}

void cc_on_slow_send(CongestionState &cc, uint32_t in_flight, uint64_t now_us, uint32_t channels_created) noexcept {
    if (!model_mode(cc)) cwnd_reduce(cc, cc.cwnd, in_flight, now_us, channels_created);
}

void cc_on_pass(CongestionState &cc, uint32_t in_flight, uint64_t now_us, uint32_t channels_created) noexcept {
    if (!model_mode(cc)) return cwnd_update(cc, in_flight, now_us, channels_created);
    model_tick(cc.model, now_us);
    publish_model_window(cc);
}

void cc_on_idle(CongestionState &cc) noexcept {
    if (model_mode(cc)) model_app_limited(cc.model);
}

bool cc_delivery_unreported(const CongestionState &cc) noexcept {
    return cc.model.delivered != cc.model.ack_delivered_before;
}

uint64_t cc_take_loss_reference(CongestionState &cc) noexcept {
    const uint64_t order = cc.model.ack_ref_order;
    cc.model.ack_ref_order = 0;
    return order;
}

bool cc_walk_due(CongestionState &cc, uint64_t now_us) noexcept {
    if (now_us < cc.model.next_walk_us) return false;
    cc.model.next_walk_us = now_us + kModelWalkPeriodUs;
    return true;
}

bool cc_may_send(const CongestionState &cc, uint32_t in_flight, uint16_t payload_len, uint64_t now_us) noexcept {
    if (!model_mode(cc)) return in_flight <= cc.cwnd;
    return model_window_open(cc.model, uint32_t(kHeaderSize) + payload_len) && model_pacer_open(cc.model, now_us);
}

uint64_t cc_tail_probe_at_us(const CongestionState &cc) noexcept {
    return model_mode(cc) ? model_tail_probe_at_us(cc.model, cc.srtt) : 0;
}

void cc_on_tail_probe(CongestionState &cc) noexcept { model_on_tail_probe(cc.model); }

uint64_t cc_next_send_us(const CongestionState &cc) noexcept { return model_mode(cc) ? cc.model.next_send_us : 0; }

}  // namespace sorv
