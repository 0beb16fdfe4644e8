// Arrivals per second through the receive callback: in-order DATA of 990
// bytes from a version-5 peer, each answered by a CUM_ACK (max_pending_acks
// 0; the fake session discards what is written), while the reader lags a
// constant number of packets behind. Each iteration is one arrival followed
// by one read refill, so the unread backlog stays at the argument. An
// arrival's cost must not depend on the backlog.
#include <benchmark/benchmark.h>

#include <vector>

#include "channel/channel_table.h"
#include "core/globals.h"
#include "fake_session.h"
#include "entry/dispatcher.h"
#include "wire/packet_header.h"
#include "channel/reply_queue.h"
#include "recv/read_queue.h"
#include "sorv.h"

namespace {

constexpr int32_t kSid = 7;
constexpr uint8_t kChan = 3;
constexpr uint8_t kPeerId = 42;
constexpr uint16_t kPayload = 990;

// An open, created channel on (kSid, kChan) with its receive callback
// registered; returns its id.
int32_t open_channel() {
    fake::reset();
    fake::set_capture(false);
    Sorv_Initialize();
    const int32_t id = sorv::slot_alloc(kSid, kChan);
    sorv::slot_reset_for_create(id);
    sorv::ChannelRecord &c = *sorv::channel_at(id);
    sorv::reply_queue_init(c.reply_queue, "ack_que");
    c.sid = kSid;
    c.session_channel = kChan;
    c.life.state = sorv::kStateOpen;
    c.is_created = 1;
    c.peer_version = 5;
    c.peer_conn_id = kPeerId;
    c.peer_id_latched = 1;
    c.life.alive_credit = sorv::kAliveCredit;
    Mesk_Session_Set_Channel_RcvCb(kSid, kChan, sorv::on_receive, sorv::kCallbackAccessValue);
    return id;
}

void close_channel(int32_t id) {
    sorv::slot_release(id);
    sorv::table_free();
    sorv::g_init_state = sorv::kInitNone;
}

void BM_InOrderArrivalWithBacklog(benchmark::State &state) {
    const auto backlog = uint32_t(state.range(0));
    const int32_t id = open_channel();
    const uint8_t conn_id = sorv::channel_at(id)->local_conn_id;

    std::vector<char> datagram(sorv::kHeaderSize + kPayload, 'x');
    auto *h = reinterpret_cast<uint8_t *>(datagram.data());
    const sorv::HeaderBytes hdr = sorv::header_make(sorv::PktType::Data, conn_id, {}, kPayload);
    std::copy(hdr.begin(), hdr.end(), h);

    sorv::SeqNo next{};
    auto arrive = [&] {
        sorv::hdr_set_seq(h, next);
        sorv::seqno_advance(next);
        sorv::on_receive(kSid, kChan, datagram.data(), int32_t(datagram.size()), 0);
    };
    for (uint32_t i = 0; i < backlog; ++i) arrive();

    for (auto _ : state) {
        arrive();
        sorv::SessionLock lock;
        sorv::pop_next(id);
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
    state.counters["unread_packets"] = double(backlog);
    close_channel(id);
}
BENCHMARK(BM_InOrderArrivalWithBacklog)->Arg(0)->Arg(10000)->Arg(100000);

}  // namespace
