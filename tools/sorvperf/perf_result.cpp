#include "perf_result.h"

#include "error_text.h"
#include "impairment.h"
#include "perf_streams.h"
#include "progress.h"

#include <cstdio>

namespace perf {

namespace {

// Checks one direction of every data channel: the receiver got exactly the
// sender's bytes.
void verify_direction(const char *label, const RunRequest &req,
                      const std::vector<StreamResult> &sent,
                      const std::vector<StreamResult> &received, RunResult &r) {
    for (uint32_t k = 0; k < req.channels; ++k) {
        uint64_t share = stream_share(req.amount, req.channels, k);
        std::string where = std::string(label) + " channel " + std::to_string(k + 1) + ": ";
        if (k >= sent.size() || k >= received.size()) {
            r.problems.push_back(where + "no result");
            continue;
        }
        const StreamResult &s = sent[k], &v = received[k];
        if (s.error) r.problems.push_back(where + "sender: " + tools::describe_error(s.error));
        if (v.error) r.problems.push_back(where + "receiver: " + tools::describe_error(v.error));
        if (v.bytes != share)
            r.problems.push_back(where + std::to_string(v.bytes) + " bytes received of " +
                                 std::to_string(share));
        else if (s.bytes != share || v.hash != s.hash)
            r.problems.push_back(where + "hash mismatch");
        else
            r.verified_bytes += share;
    }
}

double seconds(uint64_t us) { return static_cast<double>(us) / 1e6; }

double mib_per_s(const RunResult &r) {
    return r.elapsed_us ? static_cast<double>(r.verified_bytes) / (1024.0 * 1024.0) / seconds(r.elapsed_us)
                        : 0.0;
}

std::string fixed(double v, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, v);
    return text;
}

std::string json_string(const std::string &s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        if (static_cast<unsigned char>(c) < 0x20) continue;
        out += c;
    }
    return out + "\"";
}

} // namespace

RunResult make_result(const std::string &mode, const RunRequest &req, const ClientOutcome &client,
                      bool add_server_cpu) {
    RunResult r;
    r.mode = mode;
    r.request = req;
    r.elapsed_us = client.elapsed_us;
    r.cpu_us = client.cpu_us + (add_server_cpu ? client.server.cpu_us : 0);
    if (client.error) {
        r.problems.push_back(client.stage + ": " + tools::describe_error(client.error));
    } else {
        verify_direction("client to server", req, client.sent, client.server.received, r);
        if (req.both_ways) verify_direction("server to client", req, client.server.sent, client.received, r);
    }
    r.verified = r.problems.empty();
    r.client_written = client.counters.written;
    r.client_lost = client.counters.dropped_loss;
    r.server_lost = client.server.counters.dropped_loss;
    if (!req.both_ways && req.payload) {
        for (uint32_t k = 0; k < req.channels; ++k)
            r.data_packets += (stream_share(req.amount, req.channels, k) + req.payload - 1) / req.payload;
        r.retransmitted = static_cast<int64_t>(r.client_written) - static_cast<int64_t>(r.data_packets);
        if (r.retransmitted < 0) r.retransmitted = 0;
    }
    if (!client.sent.empty()) r.window = client.sent[0].window;
    return r;
}

std::string result_text(const RunResult &r) {
    const RunRequest &q = r.request;
    std::string t;
    t += "sorvperf: " + tools::format_bytes(q.amount) + (q.both_ways ? " each way" : " one way") +
         " over " + std::to_string(q.channels) + (q.channels == 1 ? " channel" : " channels") +
         " (" + r.mode + "), payload " + std::to_string(q.payload) + " B, delayed-ack threshold " +
         std::to_string(q.ack_threshold) + ", impairment " +
         tools::impairment_describe(q.impairment) + " each direction\n";
    if (r.verified) {
        t += "  verified     " + std::to_string(r.verified_bytes) + " bytes, hashes match\n";
    } else {
        t += "  FAILED       " + std::to_string(r.verified_bytes) + " bytes verified\n";
        for (const auto &p : r.problems) t += "               " + p + "\n";
    }
    t += "  time         " + fixed(seconds(r.elapsed_us), 2) + " s, throughput " +
         fixed(mib_per_s(r), 1) + " MiB/s (" + fixed(mib_per_s(r) * 8.388608, 1) + " Mbit/s)\n";
    if (r.retransmitted >= 0)
        t += "  packets      " + std::to_string(r.data_packets) + " data packets, " +
             std::to_string(r.retransmitted) + " retransmitted (datagrams sent beyond them, "
             "keep-alives and control included)\n";
    else
        t += "  datagrams    " + std::to_string(r.client_written) + " sent by the client\n";
    t += "  lost         " + std::to_string(r.client_lost) + " of the client's datagrams and " +
         std::to_string(r.server_lost) + " of the server's, by the impairment\n";
    t += "  window       final cwnd " + (r.window >= 0 ? std::to_string(r.window) + " packets" : "n/a") +
         " (rto is not reported by the status queries)\n";
    t += "  cpu          " + fixed(seconds(r.cpu_us), 2) + " s (" +
         fixed(r.elapsed_us ? 100.0 * static_cast<double>(r.cpu_us) / static_cast<double>(r.elapsed_us) : 0.0, 0) +
         "% of one core)\n";
    return t;
}

std::string result_json(const RunResult &r) {
    const RunRequest &q = r.request;
    const MeskImpairment &m = q.impairment;
    std::string j = "{";
    auto field = [&](const char *name, const std::string &value) {
        if (j.size() > 1) j += ",";
        j += "\"" + std::string(name) + "\":" + value;
    };
    auto num = [](uint64_t v) { return std::to_string(v); };
    field("tool", "\"sorvperf\"");
    field("mode", json_string(r.mode));
    field("direction", q.both_ways ? "\"both\"" : "\"one-way\"");
    field("channels", num(q.channels));
    field("amount", num(q.amount));
    field("bytes", num(r.verified_bytes));
    field("verified", r.verified ? "true" : "false");
    field("seconds", fixed(seconds(r.elapsed_us), 6));
    field("mib_per_s", fixed(mib_per_s(r), 3));
    field("payload", num(q.payload));
    field("ack_threshold", num(q.ack_threshold));
    field("send_buffer", std::to_string(q.send_buffer));
    field("loss_ppm", num(m.loss_ppm));
    field("duplicate_ppm", num(m.duplicate_ppm));
    field("reorder_ppm", num(m.reorder_ppm));
    field("delay_us", num(m.delay_us));
    field("jitter_us", num(m.jitter_us));
    field("rate_bytes_per_sec", num(m.rate_bytes_per_sec));
    field("data_packets", num(r.data_packets));
    field("client_datagrams", num(r.client_written));
    field("client_lost", num(r.client_lost));
    field("server_lost", num(r.server_lost));
    field("retransmitted", r.retransmitted >= 0 ? std::to_string(r.retransmitted) : "null");
    field("cwnd", r.window >= 0 ? std::to_string(r.window) : "null");
    field("cpu_seconds", fixed(seconds(r.cpu_us), 6));
    std::string problems = "[";
    for (const auto &p : r.problems) problems += (problems.size() > 1 ? "," : "") + json_string(p);
    field("problems", problems + "]");
    return j + "}";
}

} // namespace perf
