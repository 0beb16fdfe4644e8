#include "perf_peer.h"

#include "channel_io.h"
#include "impairment.h"
#include "perf_streams.h"

#include <sorv.h>

#include <sys/resource.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace perf {

namespace {

constexpr uint32_t kCreateTimeoutMs = 15000;
constexpr uint32_t kSetupTimeoutMs = 60000;
constexpr uint32_t kTeardownTimeoutMs = 5000;
constexpr auto kProgressPeriod = std::chrono::milliseconds(100);

// Data channel index k runs on session channel k + 1.
uint8_t data_channel(uint32_t index) { return static_cast<uint8_t>(index + 1); }

struct Failure {
    int32_t &error;
    std::string &stage;
    // Records rc (when negative) with the stage; true when it failed.
    bool operator()(int32_t rc, const char *what) {
        if (rc >= 0) return false;
        error = rc;
        stage = what;
        return true;
    }
};

int32_t create_channels(int32_t sid, uint32_t count, const RunRequest &req,
                        std::vector<int32_t> &ids) {
    Sorv_Set_MaxPacketDataSize(static_cast<int32_t>(req.payload));
    for (uint32_t k = 0; k < count; ++k) {
        int32_t id = Sorv_Create(sid, kCreateTimeoutMs, data_channel(k));
        if (id < 0) return id;
        ids.push_back(id);
        int32_t rc = tools::channel_apply(id, {req.send_buffer, req.ack_threshold});
        if (rc < 0) return rc;
    }
    return 0;
}

MeskCounters session_counters(int32_t sid) {
    MeskCounters c{};
    Mesk_Session_Get_Counters(sid, &c);
    return c;
}

// The streams of one side: senders and receivers, one thread each.
struct StreamSet {
    std::vector<StreamResult> sent, received;
    std::atomic<uint64_t> sent_bytes{0}, received_bytes{0};
    std::vector<std::thread> threads;
    std::mutex mu;
    std::condition_variable ended; // a stream finished
    uint32_t running = 0;          // streams not finished, under mu

    void start(int32_t sid, const std::vector<int32_t> &ids, const RunRequest &req, bool sends,
               bool receives, bool server_side) {
        uint32_t n = static_cast<uint32_t>(ids.size());
        if (sends) sent.assign(n, StreamResult{});
        if (receives) received.assign(n, StreamResult{});
        size_t piece = tools::write_piece_size(req.send_buffer, req.payload);
        for (uint32_t k = 0; k < n; ++k) {
            uint64_t share = stream_share(req.amount, n, k);
            if (sends) {
                uint64_t seed = stream_seed(req.data_seed, k, server_side);
                launch([this, sid, id = ids[k], seed, share, piece, k] {
                    sent[k] = send_stream(id, sid, seed, share, piece, sent_bytes);
                });
            }
            if (receives) {
                launch([this, sid, id = ids[k], share, k] {
                    received[k] = receive_stream(id, sid, share, received_bytes);
                });
            }
        }
    }
    template <typename F> void launch(F body) {
        {
            std::lock_guard lock(mu);
            ++running;
        }
        threads.emplace_back([this, body] {
            body();
            std::lock_guard lock(mu);
            --running;
            ended.notify_all();
        });
    }
    // True once every stream has finished; waits at most period.
    bool wait_done(std::chrono::milliseconds period) {
        std::unique_lock lock(mu);
        return ended.wait_for(lock, period, [this] { return running == 0; });
    }
    void join() {
        for (auto &t : threads) t.join();
        threads.clear();
    }
};

void destroy_all(const std::vector<int32_t> &ids) {
    for (int32_t id : ids) Sorv_Destroy(id);
}

// A set-up that failed: nothing is worth delivering any more.
void abort_all(const std::vector<int32_t> &ids, int32_t ctl) {
    for (int32_t id : ids) Sorv_Abort(id);
    Sorv_Abort(ctl);
}

// Waits until the peer has ended the channel (or the bound passes).
void wait_peer_close(int32_t id, int32_t sid, uint32_t bound_ms) {
    uint64_t deadline = tools::monotonic_us() + uint64_t{bound_ms} * 1000;
    uint8_t byte = 0;
    while (tools::monotonic_us() < deadline) {
        int32_t rc = Sorv_Read(id, &byte, 1, 100);
        if (rc != SORV_ERR_TIMEOUT && rc < 0) return;
        if (Mesk_Check_Session_Status(sid) < 0) return;
    }
}

} // namespace

uint64_t process_cpu_us() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    auto us = [](const timeval &tv) {
        return static_cast<uint64_t>(tv.tv_sec) * 1000000u + static_cast<uint64_t>(tv.tv_usec);
    };
    return us(ru.ru_utime) + us(ru.ru_stime);
}

void run_client(int32_t sid, const RunRequest &req, const ProgressHook &hook, ClientOutcome &out) {
    Failure failed{out.error, out.stage};
    if (failed(tools::impairment_apply(sid, req.impairment), "setting the impairment")) return;
    int32_t ctl = Sorv_Create(sid, kCreateTimeoutMs, kControlChannel);
    if (failed(ctl, "opening the control channel")) return;
    std::vector<int32_t> ids;
    std::vector<uint8_t> body;
    if (failed(send_message(ctl, sid, MsgType::Request, encode_request(req)), "sending the request") ||
        failed(create_channels(sid, req.channels, req, ids), "opening the data channels") ||
        failed(receive_message(ctl, sid, MsgType::Ready, kSetupTimeoutMs, body),
               "waiting for the server")) {
        abort_all(ids, ctl);
        return;
    }

    StreamSet streams;
    MeskCounters counters_start = session_counters(sid);
    uint64_t cpu_start = process_cpu_us();
    uint64_t t_start = tools::monotonic_us();
    if (!failed(send_message(ctl, sid, MsgType::Go, {}), "starting the transfer")) {
        streams.start(sid, ids, req, true, req.both_ways != 0, false);
        while (!streams.wait_done(kProgressPeriod)) {
            if (!hook) continue;
            tools::ChannelLoad load = tools::channel_load(ids);
            hook({streams.sent_bytes.load(), streams.received_bytes.load(), load.unacked_bytes,
                  load.unread_bytes});
        }
        streams.join();
        int32_t rc = receive_message(ctl, sid, MsgType::Report, 0, body);
        if (!failed(rc, "reading the server's report") &&
            !decode_report(body, out.server))
            failed(SORV_ERR_INVALID_ARG, "reading the server's report");
    }
    out.elapsed_us = tools::monotonic_us() - t_start;
    out.cpu_us = process_cpu_us() - cpu_start;
    out.counters = counters_delta(session_counters(sid), counters_start);
    out.sent = streams.sent;
    out.received = streams.received;
    if (hook) hook({streams.sent_bytes.load(), streams.received_bytes.load(), 0, 0});
    destroy_all(ids);
    Sorv_Destroy(ctl);
}

void run_server(int32_t sid, ServerOutcome &out) {
    Failure failed{out.error, out.stage};
    RunRequest &req = out.request;
    int32_t ctl = Sorv_Create(sid, kCreateTimeoutMs, kControlChannel);
    if (failed(ctl, "opening the control channel")) return;
    std::vector<int32_t> ids;
    std::vector<uint8_t> body;
    int32_t rc = receive_message(ctl, sid, MsgType::Request, kSetupTimeoutMs, body);
    if (rc >= 0 && !decode_request(body, req)) rc = SORV_ERR_INVALID_ARG;
    MeskImpairment imp = req.impairment;
    imp.seed += 1; // the other direction draws its own decisions
    if (failed(rc, "reading the request") ||
        failed(tools::impairment_apply(sid, imp), "setting the impairment") ||
        failed(create_channels(sid, req.channels, req, ids), "opening the data channels") ||
        failed(send_message(ctl, sid, MsgType::Ready, {}), "answering the client") ||
        failed(receive_message(ctl, sid, MsgType::Go, kSetupTimeoutMs, body),
               "waiting for the start")) {
        abort_all(ids, ctl);
        return;
    }

    StreamSet streams;
    MeskCounters counters_start = session_counters(sid);
    uint64_t cpu_start = process_cpu_us();
    streams.start(sid, ids, req, req.both_ways != 0, true, true);
    streams.join();
    out.report.received = streams.received;
    out.report.sent = streams.sent;
    out.report.cpu_us = process_cpu_us() - cpu_start;
    out.report.counters = counters_delta(session_counters(sid), counters_start);
    if (!failed(send_message(ctl, sid, MsgType::Report, encode_report(out.report)),
                "sending the report"))
        wait_peer_close(ctl, sid, kTeardownTimeoutMs);
    destroy_all(ids);
    Sorv_Destroy(ctl);
}

} // namespace perf
