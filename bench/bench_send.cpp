// The sending path against a session that discards every datagram: bytes
// per second through Sorv_Write in 64 KiB writes (copy into the write
// buffer, node and payload copy, transmission), and datagrams per second
// through transmit_node alone.
#include <benchmark/benchmark.h>

#include <vector>

#include "channel/channel_table.h"
#include "core/globals.h"
#include "fake_session.h"
#include "send/send_list.h"
#include "sorv.h"

namespace {

constexpr int32_t kSid = 7;
constexpr uint8_t kChan = 3;
constexpr uint16_t kWindow = 6500;          // every packet leaves at once
constexpr uint32_t kClearAbovePackets = 6000;

// One open, created channel with no limit on its send buffer.
struct BenchChannel {
    BenchChannel() {
        fake::reset();
        fake::set_capture(false);
        Sorv_Initialize();
        id = sorv::slot_alloc(kSid, kChan);
        sorv::slot_reset_for_create(id);
        sorv::ChannelRecord &c = ch();
        c.sid = kSid;
        c.session_channel = kChan;
        c.life.state = sorv::kStateOpen;
        c.is_created = 1;
        c.life.is_connected = 1;
        c.peer_version = 5;
        c.peer_conn_id = 42;
        c.cc.cwnd = kWindow;
        c.send.max_buffer = 0;
    }
    ~BenchChannel() {
        sorv::slot_release(id);
        sorv::table_free();
        sorv::g_init_state = sorv::kInitNone;
    }
    sorv::ChannelRecord &ch() { return sorv::g_channels.load()[id]; }

    // Drops the send list as if everything had been acknowledged.
    void acknowledge_all() {
        sorv::SessionLock lock;
        sorv::ChannelRecord &c = ch();
        sorv::free_node_list(c.send.list);
        c.send.list = c.send.tail = c.send.cursor = nullptr;
        c.send.in_flight = 0;
        c.send.buffered_bytes = 0;
    }

    int32_t id = -1;
};

void BM_Write64KiB(benchmark::State &state) {
    BenchChannel bc;
    std::vector<uint8_t> data(64 * 1024);
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7);
    for (auto _ : state) {
        if (bc.ch().send.in_flight > kClearAbovePackets) {
            state.PauseTiming();
            bc.acknowledge_all();
            state.ResumeTiming();
        }
        benchmark::DoNotOptimize(Sorv_Write(bc.id, data.data(), int32_t(data.size())));
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}
BENCHMARK(BM_Write64KiB);

void BM_TransmitNode(benchmark::State &state) {
    BenchChannel bc;
    std::vector<uint8_t> payload(sorv::kDefaultMaxPacketData, 0x5A);
    const sorv::HeaderBytes h =
        sorv::header_make(sorv::PktType::Data, 42, sorv::SeqNo{}, uint16_t(payload.size()));
    sorv::PacketNode *node = sorv::node_create(h.data(), payload.data());
    {
        sorv::SessionLock lock;
        // The time comes from the entry (one reading per round or callback),
        // not from each transmission.
        const uint64_t now = sorv::mono_now_us();
        for (auto _ : state) benchmark::DoNotOptimize(sorv::transmit_node(bc.ch(), node, now));
    }
    sorv::node_free(node);
    state.SetItemsProcessed(int64_t(state.iterations()));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(sorv::kHeaderSize + payload.size()));
}
BENCHMARK(BM_TransmitNode);

}  // namespace
