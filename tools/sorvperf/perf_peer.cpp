/*
 * Runs the two sides of one measurement over an open session. The client sends its request on a
 * control channel, both sides then create the same data channels, and the client's Go, sent after
 * the server's Ready, starts the transfer. From there the streams run on threads of their own
 * while the calling thread looks after the control channel: the server sends ticks with its
 * senders' figures, and the client turns running totals into interval lines and may ask for a
 * stop. The server's report ends the run, and the server then waits for the client to close.
 */
#include "perf_peer.h"

#include "channel_io.h"
#include "impairment.h"
#include "perf_streams.h"
#include "progress.h"
#include "system.h"

#include <sorv.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace perf {

namespace {

constexpr uint32_t kCreateTimeoutMs = 15000;
constexpr uint32_t kSetupTimeoutMs = 60000;
constexpr uint32_t kTeardownTimeoutMs = 5000;
// The longest the client waits on the control channel in one go; interrupts, ended streams and the
// progress line are looked at between two waits.
constexpr int32_t kControlSliceMs = 100;
constexpr uint64_t kIntervalUs = 1000000;
constexpr uint64_t kShortestLastIntervalUs = 50000;
// The server's ticks come a few times an interval, so that each interval
// line of the client has figures at most this old.
constexpr auto kTickPeriod = std::chrono::milliseconds(250);

// Turns a chain of steps joined with || into one that stops at the first failure, so error and
// stage describe that step and not a later one. It refers to the caller's outcome, which has to
// outlive it.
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

// The data channels of a run: forward streams, then reverse streams (a
// ping run has one forward channel), then the pings beside bulk.
struct DataChannels {
    std::vector<int32_t> forward, reverse, ping_beside;
};

int32_t create_one(int32_t sid, const RunRequest &req, uint8_t session_channel, std::vector<int32_t> &ids) {
    int32_t id = Sorv_Create(sid, kCreateTimeoutMs, session_channel);
    if (id < 0) return id;
    // Listed before the settings are applied: if those fail, the channel is already where
    // abort_all will find it.
    ids.push_back(id);
    return tools::channel_apply(id, {req.send_buffer, req.ack_threshold, req.congestion});
}

// Both sides run this with the same request and so create the same channels in the same order.
// That order matters, because Sorv_Create waits for the peer: sides that began with different
// channels would wait for each other until the timeout. On failure, out keeps the channels made so
// far for the caller to abort.
int32_t create_channels(int32_t sid, const RunRequest &req, DataChannels &out) {
    Sorv_Set_MaxPacketDataSize(static_cast<int32_t>(req.payload));
    const uint32_t n = req.kind == RunKind::Ping ? 1 : req.channels;
    for (int pass = 0; pass < 2; ++pass) {
        const bool reverse = pass == 1;
        // For the reverse pass, a ping run is skipped as well as one without reverse streams,
        // since the echo comes back on the forward channel.
        if (reverse ? !sends_reverse(req) || req.kind == RunKind::Ping : !sends_forward(req)) continue;
        for (uint32_t k = 0; k < n; ++k) {
            std::vector<int32_t> &ids = reverse ? out.reverse : out.forward;
            int32_t rc = create_one(sid, req, stream_session_channel(req, reverse, k), ids);
            if (rc < 0) return rc;
        }
    }
    return req.ping_beside ? create_one(sid, req, ping_session_channel(req), out.ping_beside) : 0;
}

// A set-up that failed: nothing is worth delivering any more.
void abort_all(const DataChannels &c, int32_t ctl) {
    for (int32_t id : c.forward) Sorv_Abort(id);
    for (int32_t id : c.reverse) Sorv_Abort(id);
    for (int32_t id : c.ping_beside) Sorv_Abort(id);
    Sorv_Abort(ctl);
}

MeskCounters session_counters(int32_t sid) {
    MeskCounters c{};
    Mesk_Session_Get_Counters(sid, &c);
    return c;
}

// The streams of one side, one thread each. A stream's result may be read
// once done(k) says it has ended.
struct StreamSet {
    // Both are sized before the first thread of their direction starts and not resized while it
    // runs, so each thread can write its own element without a lock.
    std::vector<StreamResult> sent, received;
    std::unique_ptr<std::atomic<bool>[]> sent_done;
    std::atomic<uint64_t> sent_bytes{0}, received_bytes{0};
    std::vector<std::thread> threads;
    std::mutex mu;
    std::condition_variable ended;
    uint32_t running = 0; // under mu

    void start_senders(int32_t sid, const std::vector<int32_t> &ids, const RunRequest &req, bool reverse,
                       const StreamEnd &end) {
        const uint32_t n = static_cast<uint32_t>(ids.size());
        sent.assign(n, StreamResult{});
        sent_done = std::make_unique<std::atomic<bool>[]>(n);
        // The size of a single write, worked out once because the streams share the same settings.
        const size_t piece = tools::write_piece_size(req.send_buffer, req.payload);
        for (uint32_t k = 0; k < n; ++k) {
            StreamEnd mine = end;
            mine.share = stream_share(req.amount, n, k);
            mine.limit_removed = send_limit_removed(req.send_buffer);
            const uint64_t seed = stream_seed(req.data_seed, k, reverse);
            launch([this, sid, id = ids[k], seed, mine, piece, k] {
                sent[k] = send_stream(id, sid, seed, mine, piece, sent_bytes);
                // The release pairs with the acquire in done(): whoever reads true also sees the
                // whole result stored in the line above.
                sent_done[k].store(true, std::memory_order_release);
            });
        }
    }
    void start_receivers(int32_t sid, const std::vector<int32_t> &ids) {
        received.assign(ids.size(), StreamResult{});
        for (size_t k = 0; k < ids.size(); ++k) {
            launch([this, sid, id = ids[k], k] {
                received[k] = receive_stream(id, sid, received_bytes);
                Sorv_Destroy(id); // closed by the peer already; frees the slot
            });
        }
    }
    template <typename F> void launch(F body) {
        {
            // Counted before the thread exists; otherwise wait_done could find 0 while a stream
            // was still about to start, and the run would be taken as over.
            std::lock_guard lock(mu);
            ++running;
        }
        threads.emplace_back([this, body] {
            body();
            // Changed under the lock, so that the count cannot drop to 0 between a waiter's test
            // and its sleep, which would lose the wake-up.
            std::lock_guard lock(mu);
            --running;
            ended.notify_all();
        });
    }
    bool done(uint32_t k) const { return sent_done[k].load(std::memory_order_acquire); }
    bool all_done() {
        std::lock_guard lock(mu);
        return running == 0;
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

// The sending side's figures summed over its channels, each the latest it
// could query, or its final figures once its stream has ended.
struct SenderTrack {
    std::vector<SenderFigures> last;

    SenderFigures sum(const std::vector<int32_t> &ids, const StreamSet &streams) {
        last.resize(ids.size());
        SenderFigures total;
        uint32_t with_rtt = 0;
        for (uint32_t k = 0; k < ids.size(); ++k) {
            // done(k) has to be asked first, because the stream's thread may still be writing its
            // result. The final figures also replace a query on a channel whose stream is over.
            if (streams.done(k)) last[k] = streams.sent[k].sender;
            else sender_figures(ids[k], last[k]);
            add_figures(total, last[k], with_rtt);
        }
        return total;
    }
};

uint64_t since(uint64_t t_us) { return tools::monotonic_us() - t_us; }

// The client's side of a run once "go" has been sent.
struct ClientRun {
    const RunRequest &req;
    int32_t sid;
    const DataChannels &channels;
    const ClientHooks &hooks;
    ClientOutcome &out;
    ControlReader control;
    StreamSet streams;
    PingLog ping;
    std::thread ping_thread;
    bool ping_done = false;
    std::atomic<bool> ping_running{false};
    std::atomic<bool> ping_stop{false}; // pings beside bulk end with the streams, or an interrupt
    SenderTrack forward_track;
    // Filled from the server's ticks on the thread that runs follow(), which is also where it is
    // read.
    SenderFigures server_latest; // the latest tick
    bool report_seen = false;
    const std::atomic<bool> *stop = nullptr;
    bool stop_sent = false;
    uint64_t t_start = 0;
    IntervalSample previous_totals; // cumulative figures at the last interval's end
    size_t ping_seen = 0;

    ClientRun(const RunRequest &r, int32_t session, const DataChannels &c, const ClientHooks &h, ClientOutcome &o)
        : req(r), sid(session), channels(c), hooks(h), out(o) {}

    void start(const std::atomic<bool> &interrupted) {
        stop = &interrupted;
        // Taken before the streams start, so that the deadline and the interval lines count from
        // the same moment.
        t_start = tools::monotonic_us();
        StreamEnd end;
        end.stop = stop;
        // With an amount there is no deadline: the streams end once their shares are through, or
        // on an interrupt.
        if (!req.amount) end.deadline_us = t_start + uint64_t{req.duration_ms} * 1000;
        if (req.kind == RunKind::Ping) {
            end.share = req.amount;
            // Set here and not in the thread; otherwise local_done could find it false before the
            // thread had begun and take the run as finished.
            ping_running = true;
            ping_thread = std::thread([this, end] {
                out.ping_error = ping_stream(channels.forward[0], sid, end, ping);
                ping_running = false;
            });
            return;
        }
        if (sends_forward(req)) streams.start_senders(sid, channels.forward, req, false, end);
        if (sends_reverse(req)) streams.start_receivers(sid, channels.reverse);
        // In a run by amount this deadline is unset, and the pings then go on until local_done
        // raises ping_stop.
        if (req.ping_beside) start_ping_beside(end.deadline_us);
    }

    // Pings on a channel of their own while the streams write: what a
    // short message waits behind the bulk in the same session. They end
    // when the writing does (its time, or the streams' end).
    void start_ping_beside(uint64_t deadline_us) {
        ping_running = true;
        StreamEnd end;
        end.deadline_us = deadline_us;
        end.stop = &ping_stop;
        ping_thread = std::thread([this, end] {
            out.ping_error = ping_stream(channels.ping_beside[0], sid, end, ping);
            ping_running = false;
        });
    }

    // Tells whether this side's threads have finished their work. It also acts: once the streams
    // are over it stops the pings beside them, so the answer may stay false for some more calls
    // until the last round trip is in.
    bool local_done() {
        if (req.kind == RunKind::Ping) return !ping_running;
        if (!streams.all_done()) return false;
        ping_stop = true;
        return !ping_running;
    }

    void take_messages() {
        while (auto m = control.next()) {
            if (m->type == MsgType::Tick) {
                decode_figures(m->body, server_latest);
            } else if (m->type == MsgType::Report && decode_report(m->body, out.server)) {
                report_seen = true;
            } else {
                // A message of another type, or a report that cannot be decoded, is treated as a
                // broken control channel, which ends follow().
                control.error = SORV_ERR_INVALID_ARG;
            }
        }
    }

    IntervalSample totals_now() {
        IntervalSample t;
        t.end_us = since(t_start);
        if (req.kind == RunKind::Ping) return t;
        if (sends_forward(req)) {
            const SenderFigures f = forward_track.sum(channels.forward, streams);
            // Acknowledged bytes are shown and not written ones, so data still waiting in the send
            // buffer does not inflate the rate.
            t.directions.push_back({false, f.bytes_acked, f.retransmitted, f.cwnd, f.srtt_us});
        }
        if (sends_reverse(req)) {
            const SenderFigures &f = server_latest;
            // The bytes are counted here as they arrive; the other three figures are known to the
            // sender alone and come from the server's latest tick.
            t.directions.push_back({true, streams.received_bytes.load(), f.retransmitted, f.cwnd, f.srtt_us});
        }
        return t;
    }

    // The interval since the last one, from the cumulative totals.
    void emit_interval() {
        IntervalSample now = totals_now();
        IntervalSample line = now;
        line.start_us = previous_totals.end_us;
        // Bytes and retransmissions are differences: totals of 180 MB at 1 s and 300 MB at 2 s
        // make a line of 120 MB. The window and the round-trip time stay as sampled. The first
        // line has no earlier totals, so its figures are the totals themselves.
        for (size_t d = 0; d < line.directions.size() && d < previous_totals.directions.size(); ++d) {
            line.directions[d].bytes -= previous_totals.directions[d].bytes;
            line.directions[d].retransmitted -= previous_totals.directions[d].retransmitted;
        }
        if (times_pings(req)) {
            // The ping thread may append at the same time, and growing the vector moves its
            // elements. The new part is therefore copied under the lock, and its start is
            // remembered as an index and not as an iterator.
            std::lock_guard lock(ping.mu);
            line.ping = ping_summary({ping.rtt_us.begin() + static_cast<long>(ping_seen), ping.rtt_us.end()});
            ping_seen = ping.rtt_us.size();
        }
        // The totals are kept here, not the line: later differences have to be taken from
        // cumulative figures.
        previous_totals = now;
        out.intervals.push_back(line);
        if (hooks.interval) hooks.interval(line);
    }

    uint64_t bytes_moved() {
        if (req.kind != RunKind::Ping) return streams.sent_bytes.load() + streams.received_bytes.load();
        std::lock_guard lock(ping.mu);
        // Ten round trips of 64 bytes count as 640 bytes, each message once and not once per
        // direction.
        return ping.rtt_us.size() * kPingMessage;
    }

    // An interrupted client asks the server's senders to end too.
    void pass_on_stop() {
        // Local senders and pings watch a flag of their own, so a message is needed only where the
        // server sends bulk. It goes out once, however often the loop comes by.
        if (stop_sent || !stop->load() || !sends_reverse(req) || req.kind != RunKind::Bulk) return;
        stop_sent = true;
        send_message(control.id, sid, MsgType::Stop, {});
    }

    // The control channel's wait: a slice, cut short to end at the next
    // interval's boundary.
    int32_t slice_to_next_interval() {
        const uint64_t next = previous_totals.end_us + kIntervalUs, now = since(t_start);
        if (now >= next) return 0;
        // With the last line at 1000000 us and now at 1930000, 70000 us remain and the wait is 71
        // ms. The added millisecond makes up for the division rounding down: without it the wait
        // would end just short of the boundary and the loop would spin with waits of 0.
        return static_cast<int32_t>(std::min<uint64_t>(kControlSliceMs, (next - now) / 1000 + 1));
    }

    // Samples and reports until every stream has ended and the report is in.
    void follow() {
        // Both conditions are needed: the report may come while local threads are still finishing,
        // and these may finish before it arrives. An error on the control channel ends the loop
        // early, as no report can be expected then.
        while (!(local_done() && report_seen) && control.error == 0) {
            control.poll(slice_to_next_interval());
            take_messages();
            pass_on_stop();
            // A line covers the time that has really passed, so after a delay it may be longer
            // than a second; the next one starts where it ended.
            if (since(t_start) - previous_totals.end_us >= kIntervalUs) emit_interval();
            if (hooks.progress) hooks.progress({since(t_start), bytes_moved()});
        }
        if (last_part_due()) emit_interval();
    }

    // The last part, unless too short to show a rate; a ping run's tail is
    // kept whenever it holds round trips, so that its intervals count them all.
    bool last_part_due() {
        if (since(t_start) - previous_totals.end_us >= kShortestLastIntervalUs) return true;
        if (req.kind != RunKind::Ping) return false;
        std::lock_guard lock(ping.mu);
        return ping_seen != ping.rtt_us.size();
    }

    void finish() {
        // The threads write to these results until they end, so the copies are taken after the
        // joins.
        streams.join();
        if (ping_thread.joinable()) ping_thread.join();
        out.sent = streams.sent;
        out.received = streams.received;
        out.ping_rtt_us = ping.rtt_us;
    }
};

// Waits until the peer has ended the channel (or the bound passes).
void wait_peer_close(int32_t id, int32_t sid, uint32_t bound_ms) {
    uint64_t deadline = tools::monotonic_us() + uint64_t{bound_ms} * 1000;
    uint8_t byte = 0;
    // A timeout means that the channel is still open, and a byte that arrives is dropped; another
    // negative code is the end waited for. The session is checked as well, so that a peer that is
    // gone altogether does not use up the whole bound.
    while (tools::monotonic_us() < deadline) {
        int32_t rc = Sorv_Read(id, &byte, 1, 100);
        if (rc != SORV_ERR_TIMEOUT && rc < 0) return;
        if (Mesk_Check_Session_Status(sid) < 0) return;
    }
}

int32_t client_setup(int32_t sid, const RunRequest &req, int32_t &ctl, DataChannels &channels,
                     ClientOutcome &out) {
    Failure failed{out.error, out.stage};
    std::vector<uint8_t> body;
    // Applied before the first channel is opened, so that opening them already happens over the
    // emulated link.
    if (failed(tools::impairment_apply(sid, req.impairment), "setting the impairment")) return out.error;
    const uint64_t create_start_us = tools::monotonic_us();
    ctl = Sorv_Create(sid, kCreateTimeoutMs, kControlChannel);
    out.create_us = tools::monotonic_us() - create_start_us;
    // Nothing has been opened at this point, so there is nothing to abort.
    if (failed(ctl, "opening the control channel")) return out.error;
    // The request has to go first: the server learns from it which data channels to create, and
    // creating them here waits for the server to do the same. Ready then tells that its channels
    // exist, so Go starts a transfer that finds both ends in place.
    if (failed(send_message(ctl, sid, MsgType::Request, encode_request(req)), "sending the request") ||
        failed(create_channels(sid, req, channels), "opening the data channels") ||
        failed(receive_message(ctl, sid, MsgType::Ready, kSetupTimeoutMs, body), "waiting for the server") ||
        failed(send_message(ctl, sid, MsgType::Go, {}), "starting the transfer")) {
        abort_all(channels, ctl);
        return out.error;
    }
    return 0;
}

// The server's tick: the figures of its sending channels.
void send_tick(int32_t ctl, int32_t sid, const DataChannels &channels, StreamSet &streams, SenderTrack &track) {
    send_message(ctl, sid, MsgType::Tick, encode_figures(track.sum(channels.reverse, streams)));
}

// True once the client has asked the run to stop.
bool stop_asked(ControlReader &control) {
    // Polled without waiting, so that looking for a stop does not hold up the next tick.
    control.poll(0);
    // Messages of other types are taken out and dropped on the way.
    while (auto m = control.next())
        if (m->type == MsgType::Stop) return true;
    return false;
}

void serve_streams(int32_t sid, int32_t ctl, const RunRequest &req, const DataChannels &channels,
                   RunReport &report) {
    StreamSet streams;
    SenderTrack track;
    std::atomic<bool> stop{false};
    ControlReader control;
    control.id = ctl;
    StreamEnd end;
    end.stop = &stop;
    // Counted from the server's own clock after Go has arrived, so the two machines need not agree
    // on the time.
    if (!req.amount) end.deadline_us = tools::monotonic_us() + uint64_t{req.duration_ms} * 1000;
    // The id is captured by value because the inner body runs on a thread after this call has
    // returned. What is taken by reference belongs to serve_streams and lasts until the join at
    // its end.
    auto echo = [&](int32_t id) { streams.launch([&, id] { echo_stream(id, sid, report.echoed); Sorv_Destroy(id); }); };
    if (req.kind == RunKind::Ping) {
        echo(channels.forward[0]);
    } else {
        if (sends_forward(req)) streams.start_receivers(sid, channels.forward);
        if (sends_reverse(req)) streams.start_senders(sid, channels.reverse, req, true, end);
        if (req.ping_beside) echo(channels.ping_beside[0]);
    }
    // The wait doubles as the tick timer: it returns false after each 250 ms in which streams are
    // still running, and true as soon as the last one ends.
    while (!streams.wait_done(kTickPeriod)) {
        // Without bulk from the server there are no sender figures to report and no senders to
        // stop, so the loop only waits.
        if (!sends_reverse(req) || req.kind != RunKind::Bulk) continue;
        send_tick(ctl, sid, channels, streams, track);
        if (stop_asked(control)) stop = true;
    }
    streams.join();
    report.received = streams.received;
    report.sent = streams.sent;
}

} // namespace

// Takes its own copy, as sorting the log itself would lose the order of the round trips. An empty
// interval gives a count of 0 and leaves the other figures at their defaults.
PingSample ping_summary(std::vector<uint32_t> rtt) {
    PingSample s;
    s.count = rtt.size();
    if (rtt.empty()) return s;
    std::sort(rtt.begin(), rtt.end());
    // Positions are rounded down: of 200 values the median is at index 199 / 2 = 99 and the 99th
    // percentile at 199 * 99 / 100 = 197.
    s.median_us = rtt[(rtt.size() - 1) / 2];
    s.p99_us = rtt[(rtt.size() - 1) * 99 / 100];
    s.max_us = rtt.back();
    return s;
}

uint64_t process_cpu_us() { return tools::process_cpu_us(); }

void run_client(int32_t sid, const RunRequest &req, const ClientHooks &hooks, const std::atomic<bool> &stop,
                ClientOutcome &out) {
    int32_t ctl = -1;
    DataChannels channels;
    // The set-up has already recorded the error and its stage and aborted what it had opened.
    if (client_setup(sid, req, ctl, channels, out) < 0) return;
    // Counters and CPU time are first read here, so the figures leave out the set-up.
    const MeskCounters counters_start = session_counters(sid);
    const uint64_t cpu_start = process_cpu_us();
    ClientRun run(req, sid, channels, hooks, out);
    run.control.id = ctl;
    run.start(stop);
    run.follow();
    if (run.control.error) Failure{out.error, out.stage}(run.control.error, "reading the server's figures");
    // Measured before finish(), so that joining the threads and copying the results do not count
    // towards the run.
    out.elapsed_us = since(run.t_start);
    out.cpu_us = process_cpu_us() - cpu_start;
    out.counters = counters_delta(session_counters(sid), counters_start);
    run.finish();
    // Closing the control channel is what the server waits for in wait_peer_close after its
    // report.
    Sorv_Destroy(ctl);
}

void run_server(int32_t sid, ServerOutcome &out) {
    Failure failed{out.error, out.stage};
    RunRequest &req = out.request;
    int32_t ctl = Sorv_Create(sid, kCreateTimeoutMs, kControlChannel);
    if (failed(ctl, "opening the control channel")) return;
    DataChannels channels;
    std::vector<uint8_t> body;
    int32_t rc = receive_message(ctl, sid, MsgType::Request, kSetupTimeoutMs, body);
    // A request that arrives but cannot be decoded becomes an error code, so the chain below
    // handles it like a failed read and applies nothing from it.
    if (rc >= 0 && !decode_request(body, req)) rc = SORV_ERR_INVALID_ARG;
    // Changed in a copy, so that the request in the outcome stays as the client sent it.
    MeskImpairment imp = req.impairment;
    imp.seed += 1; // the other direction draws its own decisions
    if (failed(rc, "reading the request") || failed(tools::impairment_apply(sid, imp), "setting the impairment") ||
        failed(create_channels(sid, req, channels), "opening the data channels") ||
        failed(send_message(ctl, sid, MsgType::Ready, {}), "answering the client") ||
        failed(receive_message(ctl, sid, MsgType::Go, kSetupTimeoutMs, body), "waiting for the start")) {
        abort_all(channels, ctl);
        return;
    }
    const MeskCounters counters_start = session_counters(sid);
    const uint64_t cpu_start = process_cpu_us();
    serve_streams(sid, ctl, req, channels, out.report);
    out.report.cpu_us = process_cpu_us() - cpu_start;
    out.report.counters = counters_delta(session_counters(sid), counters_start);
    // The report goes last, once the streams are joined and the counters read. The wait after it
    // matters because destroying the channel ends it in both directions; the client closes first,
    // when it has read the report, or the 5 s bound passes.
    if (!failed(send_message(ctl, sid, MsgType::Report, encode_report(out.report)), "sending the report"))
        wait_peer_close(ctl, sid, kTeardownTimeoutMs);
    Sorv_Destroy(ctl);
}

} // namespace perf
