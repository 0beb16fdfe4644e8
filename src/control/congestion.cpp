// The congestion interface: each call dispatches on the channel's mode.
// Design keeps exactly the cubic window and estimator of the default
// behaviour; Model feeds the path model and keeps cwnd at the model's window
// in packets, so the status shows a window in either mode. The estimator
// runs in both: the model mode's timeout safety net uses its rto.
#include "control/congestion.h"

#include "control/cubic_window.h"
#include "control/path_model.h"
#include "control/rtt_estimator.h"

namespace sorv {
namespace {

constexpr uint32_t kStatusPacketBytes = uint32_t(kHeaderSize) + 990;  // the default payload

void publish_model_window(CongestionState &cc) noexcept {
    cc.cwnd = uint16_t(std::min<uint32_t>(model_window_packets(cc.model, kStatusPacketBytes), 6500));
}

// The round trip of a packet sent once, monotonic us; 0 when ambiguous.
uint32_t model_rtt_us(const PacketNode &n, uint64_t now_us) noexcept {
    if (hdr_transmissions(n.header.data()) != 1 || n.rate.sent_us == 0 || now_us < n.rate.sent_us) return 0;
    return uint32_t(std::min<uint64_t>(now_us - n.rate.sent_us, UINT32_MAX));
}

}  // namespace

void cc_set_mode(CongestionState &cc, CongestionMode mode, uint32_t in_flight, CcNow now,
                 uint32_t channels_created) noexcept {
    if (CongestionMode(cc.mode.load()) == mode) return;
    cc.mode = uint8_t(mode);
    if (mode == CongestionMode::Model) {
        model_start(cc.model, now.mono_us);
        publish_model_window(cc);
        return;
    }
    cwnd_reduce(cc, cc.cwnd, in_flight, now.wall, channels_created);
}

void cc_on_sent(CongestionState &cc, PacketNode &n, uint64_t now_us) noexcept {
    if (model_mode(cc)) model_on_sent(cc.model, n.rate, cc_bytes(n), now_us);
}

void cc_on_delivered(CongestionState &cc, const PacketNode &n, uint64_t now_us) noexcept {
    if (model_mode(cc)) model_on_delivered(cc.model, n.rate, cc_bytes(n), now_us);
}

void cc_on_ack(CongestionState &cc, const PacketNode *named, CcNow now) noexcept {
    if (named) rtt_sample(cc, WallTime{named->sent_sec, named->sent_usec}, now.wall);
    if (!model_mode(cc)) return;
    model_on_ack(cc.model, named ? model_rtt_us(*named, now.mono_us) : 0, now.mono_us);
    publish_model_window(cc);
}

void cc_on_loss(CongestionState &cc, PacketNode &n) noexcept {
    if (model_mode(cc)) model_on_loss(cc.model, n.rate, cc_bytes(n));
}

void cc_on_pass(CongestionState &cc, uint32_t in_flight, CcNow now, uint32_t channels_created) noexcept {
    if (!model_mode(cc)) return cwnd_update(cc, in_flight, now.wall, channels_created);
    model_tick(cc.model, now.mono_us);
    publish_model_window(cc);
}

void cc_on_idle(CongestionState &cc) noexcept {
    if (model_mode(cc)) model_app_limited(cc.model);
}

bool cc_may_send(const CongestionState &cc, uint32_t in_flight, uint16_t payload_len, uint64_t now_us) noexcept {
    if (!model_mode(cc)) return in_flight <= cc.cwnd;
    return model_window_open(cc.model, uint32_t(kHeaderSize) + payload_len) && model_pacer_open(cc.model, now_us);
}

uint64_t cc_next_send_us(const CongestionState &cc) noexcept { return model_mode(cc) ? cc.model.next_send_us : 0; }

}  // namespace sorv
